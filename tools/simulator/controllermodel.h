#pragma once

#include "simulator/packetencoder.h"

#include <QDateTime>
#include <QRandomGenerator>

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
};

// A small thermal model of a solar heating system on a sunny day: a collector
// heated by the sun and cooled by the air and the pumped fluid, a storage tank
// that takes the heat, and a controller that switches and modulates the pump
// by the difference between collector and tank.
class ControllerModel
{
public:
    static QDateTime defaultStart();

    explicit ControllerModel(quint32 seed = 1, const QDateTime &start = defaultStart());

    // Lets `seconds` of simulated time pass.
    void advance(double seconds);

    const ModelReadings &readings() const { return current; }

    // The readings in the units of the wire (tenths, whole kWh, clock bytes).
    // The error code is left 0; the stream chooses it.
    DataFields fields() const;

    // Pump switching thresholds of the controller, collector minus tank, K.
    static constexpr double pumpOnDifference = 7.0;
    static constexpr double pumpOffDifference = 3.0;
    // The controller stops loading when the tank reaches this, °C.
    static constexpr double tankLimit = 80.0;
    static constexpr double maxFlow = 6.0; // l/min at 100 % PWM

private:
    void step(double dt);
    void updateReadings();
    double irradiance() const;
    double hourOfDay() const;
    double noise(double amplitude);

    QRandomGenerator random;
    QDateTime start;
    double elapsed = 0; // simulated seconds since start

    // Physical state.
    double collector = 0; // °C
    double tank = 0;      // °C
    double flowPipe = 0;  // °C, sensor TSV
    double returnPipe = 0;
    double pwm = 0; // %, 0 while the pump is off
    bool pumpOn = false;
    double cloud = 1.0;       // share of the clear-sky irradiance that arrives
    double cloudTarget = 1.0; // where `cloud` drifts to
    double nextCloudChange = 0;
    double dayWh = 0;
    double totalWh = 0;
    qint64 dayNumber = 0;

    ModelReadings current;
};
