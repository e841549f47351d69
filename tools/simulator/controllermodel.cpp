#include "simulator/controllermodel.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double pi = 3.14159265358979323846;

// Collector: 6 m² flat plate, 75 % optical efficiency, heat losses of
// 3.5 W/(m²K) plus 0.015 W/(m²K²), the heat capacity of its fluid and metal.
// Left without flow in full sun it stagnates at about 150 °C.
constexpr double collectorArea = 6.0;
constexpr double opticalEfficiency = 0.75;
constexpr double collectorLinearLoss = 3.5 * collectorArea;      // W/K
constexpr double collectorQuadraticLoss = 0.015 * collectorArea; // W/K²
constexpr double collectorCapacity = 45000.0;                    // J/K
// Tank: 300 l of water, insulated, in a cellar at 18 °C.
constexpr double tankCapacity = 300.0 * 4186.0; // J/K
constexpr double tankLoss = 2.5;                // W/K
constexpr double cellar = 18.0;
constexpr double waterHeat = 4186.0; // J/(kg K), one litre is one kg
constexpr double startTotalKWh = 12873.0;

double clampTo(double v, double low, double high)
{
    return std::min(high, std::max(low, v));
}

// Moves `value` toward `target` as a first-order lag with time constant tau.
double approach(double value, double target, double dt, double tau)
{
    return target + (value - target) * std::exp(-dt / tau);
}

} // namespace

QDateTime ControllerModel::defaultStart()
{
    return QDateTime(QDate(2025, 6, 21), QTime(9, 0), Qt::UTC);
}

ControllerModel::ControllerModel(quint32 seed, const QDateTime &startTime)
    : random(seed)
    , start(startTime.isValid() ? startTime : defaultStart())
{
    const double h = hourOfDay();
    const double air = 17.0 + 8.0 * std::sin(2 * pi * (h - 9.0) / 24.0);
    tank = 36.0 + random.bounded(4.0);
    collector = air + 4.0;
    flowPipe = 22.0;
    returnPipe = 21.0;
    totalWh = 0;
    dayNumber = start.date().toJulianDay();
    nextCloudChange = 0;
    updateReadings();
}

double ControllerModel::hourOfDay() const
{
    const QDateTime now = start.addMSecs(qint64(std::llround(elapsed * 1000.0)));
    return now.time().msecsSinceStartOfDay() / 3600000.0;
}

double ControllerModel::irradiance() const
{
    // Clear sky between 6 and 20 o'clock, highest at 13, times the clouds.
    const double h = hourOfDay();
    if (h <= 6.0 || h >= 20.0)
        return 0.0;
    return 900.0 * std::pow(std::sin(pi * (h - 6.0) / 14.0), 1.3) * cloud;
}

double ControllerModel::noise(double amplitude)
{
    return (random.generateDouble() * 2.0 - 1.0) * amplitude;
}

void ControllerModel::advance(double seconds)
{
    if (!(seconds > 0))
        return;
    // Short steps keep the explicit integration stable; the fastest time
    // constant (the collector at full flow) is about a minute.
    const int steps = int(std::ceil(seconds / 2.0));
    const double dt = seconds / steps;
    for (int i = 0; i < steps; ++i)
        step(dt);
    updateReadings();
}

void ControllerModel::step(double dt)
{
    elapsed += dt;
    const double h = hourOfDay();

    // A sunny day: now and then a thin cloud takes a little of the sun.
    if (elapsed >= nextCloudChange) {
        cloudTarget = random.bounded(10) < 8 ? 1.0 : 0.75 + random.bounded(0.2);
        nextCloudChange = elapsed + 300.0 + random.bounded(900.0);
    }
    cloud = approach(cloud, cloudTarget, dt, 120.0);

    const double air = 17.0 + 8.0 * std::sin(2 * pi * (h - 9.0) / 24.0);

    // Controller: differential switching with hysteresis, modulation by the
    // difference, a tank limit, and a pump that ramps rather than jumps.
    const double difference = collector - tank;
    if (!pumpOn && difference > pumpOnDifference && tank < tankLimit)
        pumpOn = true;
    else if (pumpOn && (difference < pumpOffDifference || tank >= tankLimit + 0.5))
        pumpOn = false;
    const double wanted =
        pumpOn ? clampTo(30.0 + (difference - pumpOffDifference) * 8.0, 30.0, 100.0) : 0.0;
    const double ramp = 2.0 * dt; // % per second
    pwm = pumpOn ? clampTo(wanted, std::max(30.0, pwm - ramp), std::max(30.0, pwm + ramp)) : 0.0;

    const double flow = maxFlow * pwm / 100.0;       // l/min
    const double massFlow = flow / 60.0 * waterHeat; // W/K
    const double gain = collectorArea * opticalEfficiency * irradiance();
    const double carried = massFlow * (collector - returnPipe);

    const double overAir = collector - air;
    const double lost =
        collectorLinearLoss * overAir + collectorQuadraticLoss * overAir * std::abs(overAir);
    collector += (gain - lost - carried) * dt / collectorCapacity;

    if (pumpOn) {
        flowPipe = approach(flowPipe, collector - 0.8, dt, 25.0);
        returnPipe = approach(returnPipe, tank - 3.0, dt, 40.0);
    } else {
        flowPipe = approach(flowPipe, cellar + 3.0, dt, 1800.0);
        returnPipe = approach(returnPipe, cellar + 2.0, dt, 2400.0);
    }

    const double delivered = pumpOn ? std::max(0.0, massFlow * (flowPipe - returnPipe)) : 0.0;
    tank += (delivered - tankLoss * (tank - cellar)) * dt / tankCapacity;

    const qint64 today =
        start.addMSecs(qint64(std::llround(elapsed * 1000.0))).date().toJulianDay();
    if (today != dayNumber) {
        dayNumber = today;
        dayWh = 0;
    }
    dayWh += delivered * dt / 3600.0;
    totalWh += delivered * dt / 3600.0;
}

void ControllerModel::updateReadings()
{
    const double h = hourOfDay();
    const double air = 17.0 + 8.0 * std::sin(2 * pi * (h - 9.0) / 24.0);
    current.tsa = collector + noise(0.15);
    current.tw = tank + noise(0.05);
    current.tsv = flowPipe + noise(0.1);
    current.tam = air + noise(0.2);
    current.tse = returnPipe + noise(0.1);
    current.pwm = int(std::lround(pwm));
    current.flow = current.pwm > 0 ? std::max(0.0, maxFlow * pwm / 100.0 + noise(0.1)) : 0.0;
    current.energyDay = int(dayWh / 1000.0);
    current.energyTotal = qint32(startTotalKWh + totalWh / 1000.0);
    current.clock = start.addMSecs(qint64(std::llround(elapsed * 1000.0)));
}

DataFields ControllerModel::fields() const
{
    const auto tenths = [](double v) {
        return static_cast<qint16>(clampTo(std::lround(v * 10.0), -32768, 32767));
    };
    DataFields f;
    f.tsa = tenths(current.tsa);
    f.tw = tenths(current.tw);
    f.tsv = tenths(current.tsv);
    f.tam = tenths(current.tam);
    f.tse = tenths(current.tse);
    f.flow = tenths(current.flow);
    f.pwm = static_cast<quint8>(clampTo(current.pwm, 0, 255));
    f.hour = static_cast<quint8>(current.clock.time().hour());
    f.minute = static_cast<quint8>(current.clock.time().minute());
    f.day = static_cast<quint8>(current.clock.date().day());
    f.month = static_cast<quint8>(current.clock.date().month());
    f.year = static_cast<quint8>(current.clock.date().year() % 100);
    f.energyDay = static_cast<qint16>(clampTo(current.energyDay, -32768, 32767));
    f.energyTotal = current.energyTotal;
    return f;
}
