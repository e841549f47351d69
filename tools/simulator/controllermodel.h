#pragma once

#include "simulator/fault.h"
#include "simulator/packetencoder.h"
#include "simulator/weather.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QVector>

// What the controller's sensors and counters read at one moment, in the units
// the monitor shows.
struct ModelReadings
{
    double tsa = 0;  // collector, °C
    double tw = 0;   // storage tank, °C
    double tsv = 0;  // solar flow, °C
    double tam = 0;  // outside, °C
    double tse = 0;  // solar return, °C
    double flow = 0; // l/min
    int pwm = 0;     // pump modulation, %
    int energyDay = 0;
    qint32 energyTotal = 0;
    QDateTime clock; // the controller's clock (no time zone)
    // The wall clock of the site, which the host keeps right (no time zone):
    // the controller's clock too, unless the clock fault stands.
    QDateTime wallTime;
    bool silent = false; // the bus carries nothing (the silence fault)
};

// The model's seed for the seed a user gives: the stream and the simulation
// take the same, so that one seed makes the same weather either way. (The
// stream's own choices start from the seed itself.)
inline quint32 modelSeed(quint32 seed)
{
    return seed ^ 0x5eed5eedU;
}

struct ModelOptions
{
    quint32 seed = 1;
    // The wall clock at the start; only date and time count.
    QDateTime start;
    bool clearSky = false; // every day cloudless
    QVector<Fault> faults;
};

// A small thermal model of a solar water heater under the weather of a year:
// a collector heated by the sun and cooled by the air, the night sky and the
// pumped fluid; a tank that takes the heat, loses some to the cellar, gives
// hot water to the household morning, noon and evening and is kept warm by a
// heater when the sun is not enough; and a differential controller that
// switches and modulates the pump by the difference between collector and
// tank, stops loading at the tank's limit and cools the collector into the
// tank before it stagnates. Faults, when given, change it from their start
// to their end.
class ControllerModel
{
public:
    static QDateTime defaultStart();

    explicit ControllerModel(quint32 seed = 1, const QDateTime &start = defaultStart());
    explicit ControllerModel(const ModelOptions &options);

    // Lets `seconds` of simulated time pass.
    void advance(double seconds);

    const ModelReadings &readings() const { return current; }

    // The readings in the units of the wire (tenths, whole kWh, clock bytes).
    // The error code is left 0; the stream chooses it.
    DataFields fields() const;

    const Weather &weather() const { return sky; }
    const QVector<Fault> &faults() const { return faultList; }
    // Whether a fault of this kind stands now.
    bool faultActive(FaultKind kind) const;
    // Simulated seconds since the start.
    double elapsedSeconds() const { return elapsed; }

    // Pump switching thresholds of the controller, collector minus tank, K.
    static constexpr double pumpOnDifference = 7.0;
    static constexpr double pumpOffDifference = 3.0;
    // The controller stops loading when the tank reaches this, °C.
    static constexpr double tankLimit = 75.0;
    // Above this the controller runs the pump to cool the collector into the
    // tank, as long as the tank is below tankEmergency, °C.
    static constexpr double collectorLimit = 110.0;
    static constexpr double tankEmergency = 85.0;
    static constexpr double maxFlow = 6.0; // l/min at 100 % PWM
    // What a sensor that reads open sends: 0x7FFF tenths.
    static constexpr double sensorFaultValue = 3276.7;

private:
    void step(double dt);
    void updateReadings();
    void updateFaults();
    double wallSeconds() const { return startWall + elapsed; }
    double noise(double amplitude);
    double drawOff(double wall) const; // litres per second

    Weather sky;
    QRandomGenerator random;
    double startWall = 0;     // wall-clock seconds since 1970 at the start
    double startTotalKWh = 0; // the total counter at the start
    double elapsed = 0;       // simulated seconds since start

    QVector<Fault> faultList;
    QVector<double> faultStarts; // wall-clock seconds
    quint32 activeFaults = 0;    // a bit per FaultKind
    double clockOffset = 0;      // s, the controller's clock ahead of the wall
    double tankBeforeFault = 0;
    bool tankRecovering = false;

    // Physical state.
    double collector = 0; // °C
    double tank = 0;      // °C
    double flowPipe = 0;  // °C, sensor TSV
    double returnPipe = 0;
    double pwm = 0;       // %, 0 while the pump is off
    bool loading = false; // the pump runs to load the tank
    bool cooling = false; // the pump runs to cool the collector
    bool heating = false; // the backup heater runs
    bool sunUp = false;
    double dayWh = 0; // the controller's count of today
    double totalWh = 0;
    qint64 controllerDay = 0; // the day of the controller's clock the count belongs to

    ModelReadings current;
};
