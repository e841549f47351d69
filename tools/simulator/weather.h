#pragma once

#include <QDate>
#include <QtGlobal>
#include <limits>

// The weather of one day at the controller's site.
struct DayWeather
{
    double cloudiness = 0; // 0: clear sky all day; 1: overcast all day
    double low = 0;        // air around dawn, °C
    double high = 0;       // air in the afternoon, °C
};

// The weather over a roof in central Europe (50° north, the collector tilted
// 45° to the south): seasons, runs of sunny and of cloudy days, passing
// clouds, mild summer afternoons and frosty clear winter nights.
//
// Every value is a function of the seed and the moment alone, so that any
// stretch of a year can be had on its own and comes out the same however
// finely a model steps through it. Moments are wall-clock seconds since
// 1970-01-01 00:00 on the site's own clock, without a zone.
class Weather
{
public:
    explicit Weather(quint32 seed = 1, bool clearSky = false);

    quint32 seed() const { return randomSeed; }
    // Every day cloudless, as in the days of the simulator before it had
    // weather.
    bool isClearSky() const { return clear; }

    DayWeather day(qint64 julianDay) const;
    DayWeather day(const QDate &date) const { return day(date.toJulianDay()); }

    // The air, °C.
    double air(double wallSeconds) const;
    // Sun on the collector's plane, W/m².
    double irradiance(double wallSeconds) const;
    // Sun on the collector's plane without a cloud, W/m².
    double clearSkyIrradiance(double wallSeconds) const;
    // The share of the clear-sky sun that the clouds let through, 0 to 1.
    double transmission(double wallSeconds) const;
    // Mains water as it enters the tank, °C.
    double coldWater(double wallSeconds) const;

    // A number in [0, 1) fixed by the seed, the day and `salt`, for whatever
    // else changes from day to day at the site (the household's use of water).
    double randomOfDay(qint64 julianDay, quint64 salt) const;

    static qint64 julianDay(double wallSeconds);

private:
    // What a model stepping through a day asks for again and again, worked
    // out once a day.
    struct DayCache
    {
        qint64 julianDay = std::numeric_limits<qint64>::min();
        DayWeather yesterday, today, tomorrow;
        double sinDeclination = 0;
        double cosDeclination = 0;
        double coldWater = 0;
    };
    struct SlotCache
    {
        qint64 slot = std::numeric_limits<qint64>::min();
        double value = 0;
    };

    double unit(quint64 salt, qint64 index) const;
    double cloudiness(qint64 julianDay) const;
    DayWeather computeDay(qint64 julianDay) const;
    const DayCache &cached(qint64 julianDay) const;
    double slotTransmission(qint64 slot) const;

    quint32 randomSeed;
    bool clear;
    mutable DayCache dayCache;
    mutable SlotCache slotCache[2];
};
