#include "simulator/weather.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double degree = pi / 180.0;
constexpr qint64 julianDayOfEpoch = 2440588; // 1970-01-01
constexpr double daySeconds = 86400.0;

// The site and the collector.
constexpr double latitude = 50.0 * degree;
constexpr double tilt = 45.0 * degree;
// The site lies west of its zone's meridian, so the sun stands highest at a
// quarter to one on the wall clock.
constexpr double solarNoonHour = 12.75;

// Passing clouds: a sky that changes every ten minutes, blended over the slot.
constexpr double cloudSlotSeconds = 600.0;

enum Salt : quint64 {
    CloudDay = 1,
    CloudDayB,
    CloudDayC,
    Warmth,
    CloudSlot,
    OfDay = 0x100, // and up: randomOfDay's salts
};

quint64 mix(quint64 x)
{
    // splitmix64's finaliser: every input bit reaches every output bit.
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

int dayOfYear(qint64 julianDay)
{
    return QDate::fromJulianDay(julianDay).dayOfYear();
}

// -1 in the depth of winter (mid January), +1 at the height of summer (mid July).
double season(int dayOfYear)
{
    return std::sin(2 * pi * (dayOfYear - 110) / 365.0);
}

// Rises from a to b as x goes from 0 to 1, flat at both ends.
double ease(double a, double b, double x)
{
    return a + (b - a) * (1.0 - std::cos(pi * std::clamp(x, 0.0, 1.0))) / 2.0;
}

} // namespace

Weather::Weather(quint32 seed, bool clearSky)
    : randomSeed(seed)
    , clear(clearSky)
{
}

qint64 Weather::julianDay(double wallSeconds)
{
    return julianDayOfEpoch + qint64(std::floor(wallSeconds / daySeconds));
}

double Weather::unit(quint64 salt, qint64 index) const
{
    const quint64 x = mix(mix((quint64(randomSeed) << 8) ^ salt) ^ quint64(index));
    return double(x >> 11) * (1.0 / 9007199254740992.0);
}

double Weather::randomOfDay(qint64 julianDay, quint64 salt) const
{
    return unit(OfDay + salt, julianDay);
}

double Weather::cloudiness(qint64 jd) const
{
    if (clear)
        return 0.05;
    // Weather comes in spells: today's sky leans on the last two days'. Winter
    // is the greyer half of the year.
    const double spell =
        0.5 * unit(CloudDay, jd) + 0.3 * unit(CloudDay, jd - 1) + 0.2 * unit(CloudDay, jd - 2);
    const double base = 0.58 - 0.14 * season(dayOfYear(jd));
    return std::clamp(base + 2.2 * (spell - 0.5), 0.0, 1.0);
}

const Weather::DayCache &Weather::cached(qint64 jd) const
{
    if (dayCache.julianDay != jd) {
        if (dayCache.julianDay == jd - 1) {
            dayCache.yesterday = dayCache.today;
            dayCache.today = dayCache.tomorrow;
        } else {
            dayCache.yesterday = computeDay(jd - 1);
            dayCache.today = computeDay(jd);
        }
        dayCache.tomorrow = computeDay(jd + 1);
        const int yearDay = dayOfYear(jd);
        const double declination = 23.44 * degree * std::sin(2 * pi * (284 + yearDay) / 365.0);
        dayCache.sinDeclination = std::sin(declination);
        dayCache.cosDeclination = std::cos(declination);
        // The ground lags the air by a month or two.
        dayCache.coldWater = 11.0 + 4.0 * std::sin(2 * pi * (yearDay - 140) / 365.0);
        dayCache.julianDay = jd;
    }
    return dayCache;
}

DayWeather Weather::day(qint64 jd) const
{
    if (jd >= dayCache.julianDay - 1 && jd <= dayCache.julianDay + 1) {
        return jd < dayCache.julianDay    ? dayCache.yesterday
               : jd == dayCache.julianDay ? dayCache.today
                                          : dayCache.tomorrow;
    }
    return computeDay(jd);
}

DayWeather Weather::computeDay(qint64 jd) const
{
    const double s = season(dayOfYear(jd));
    const double c = cloudiness(jd);
    // A warm or cold spell over a few days, ±7 K at most.
    const double spell =
        0.45 * unit(Warmth, jd) + 0.35 * unit(Warmth, jd - 1) + 0.2 * unit(Warmth, jd - 2);
    const double mean = 9.0 + 9.5 * s + 16.0 * (spell - 0.5) + 3.0 * (0.5 - c) * s;
    // Clear skies warm the afternoon and cool the night; clouds keep both in.
    const double swing = 3.0 + 9.0 * (1.0 - c);
    return {c, mean - 0.55 * swing, mean + 0.45 * swing};
}

double Weather::air(double wallSeconds) const
{
    const qint64 jd = julianDay(wallSeconds);
    const double hour = (wallSeconds - double(jd - julianDayOfEpoch) * daySeconds) / 3600.0;
    // Coldest at six, warmest at three in the afternoon, and a smooth way
    // between them across midnight.
    const DayCache &days = cached(jd);
    if (hour < 6.0)
        return ease(days.yesterday.high, days.today.low, (hour + 9.0) / 15.0);
    if (hour < 15.0)
        return ease(days.today.low, days.today.high, (hour - 6.0) / 9.0);
    return ease(days.today.high, days.tomorrow.low, (hour - 15.0) / 15.0);
}

double Weather::clearSkyIrradiance(double wallSeconds) const
{
    const qint64 jd = julianDay(wallSeconds);
    const double hour = (wallSeconds - double(jd - julianDayOfEpoch) * daySeconds) / 3600.0;
    const DayCache &days = cached(jd);
    const double hourAngle = 15.0 * degree * (hour - solarNoonHour);
    const double cosH = std::cos(hourAngle);
    const double sinAltitude =
        std::sin(latitude) * days.sinDeclination + std::cos(latitude) * days.cosDeclination * cosH;
    if (sinAltitude <= 0.01)
        return 0.0;
    // Direct sun through the air mass of its altitude; a south-facing plane
    // sees it as if it lay at a latitude smaller by its tilt.
    const double airMass = 1.0 / sinAltitude;
    const double direct = 1353.0 * std::pow(0.7, std::pow(airMass, 0.678));
    const double cosIncidence = days.sinDeclination * std::sin(latitude - tilt) +
                                days.cosDeclination * std::cos(latitude - tilt) * cosH;
    const double diffuse = 0.11 * direct * (1.0 + std::cos(tilt)) / 2.0;
    return direct * std::max(0.0, cosIncidence) + diffuse;
}

double Weather::slotTransmission(qint64 slot) const
{
    if (clear)
        return 0.97;
    for (const SlotCache &entry : slotCache) {
        if (entry.slot == slot)
            return entry.value;
    }
    const qint64 jd = julianDay((double(slot) + 0.5) * cloudSlotSeconds);
    const double c = day(jd).cloudiness;
    // On a day of cloudiness c, that share of the time the sun is behind a
    // cloud; in between the haze of the day takes a little.
    const double value = unit(CloudSlot, slot) < c ? 0.15 + 0.15 * (1.0 - c) : 0.98 - 0.2 * c;
    // Time moves forward: the older of the two entries goes.
    SlotCache &old = slotCache[0].slot < slotCache[1].slot ? slotCache[0] : slotCache[1];
    old = {slot, value};
    return value;
}

double Weather::transmission(double wallSeconds) const
{
    const double at = wallSeconds / cloudSlotSeconds;
    const qint64 slot = qint64(std::floor(at));
    return ease(slotTransmission(slot), slotTransmission(slot + 1), at - double(slot));
}

double Weather::irradiance(double wallSeconds) const
{
    const double sun = clearSkyIrradiance(wallSeconds);
    return sun > 0 ? sun * transmission(wallSeconds) : 0.0;
}

double Weather::coldWater(double wallSeconds) const
{
    return cached(julianDay(wallSeconds)).coldWater;
}
