#include "simulator/controllermodel.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// Collector: 5 m² flat plate, 78 % optical efficiency, heat losses of
// 3.5 W/(m²K) plus 0.015 W/(m²K²), the heat capacity of its fluid and metal.
// Left without flow in full summer sun it stagnates at about 150 °C.
constexpr double collectorArea = 5.0;
constexpr double opticalEfficiency = 0.78;
constexpr double collectorLinearLoss = 3.5 * collectorArea;      // W/K
constexpr double collectorQuadraticLoss = 0.015 * collectorArea; // W/K²
constexpr double collectorCapacity = 40000.0;                    // J/K
// A clear night sky draws heat from the glass: the collector cools to a few
// kelvin below the air.
constexpr double skyCooling = 3.0; // K under a clear sky
// Tank: 300 l of water, insulated, in a cellar at 16 °C.
constexpr double tankCapacity = 300.0 * 4186.0; // J/K
constexpr double tankLoss = 2.0;                // W/K
constexpr double cellar = 16.0;
constexpr double waterHeat = 4186.0; // J/(kg K), one litre is one kg
// The plant was put to work on 1 January 2020; its total counter then stood
// at this, and the seed adds up to 999.
constexpr double baseTotalKWh = 1000.0;
constexpr qint64 baseTotalDay = 2458850; // 2020-01-01
// The heater keeps the tank between these when the sun does not.
constexpr double heaterOn = 40.0;
constexpr double heaterOff = 47.0;
constexpr double heaterPower = 3000.0; // W
// Faults that set the state.
constexpr double heatLossPwm = 35.0;
constexpr double stagnation = 130.0;
constexpr double overheatedTank = 92.0;
constexpr double faultTankLimit = 95.0;

// Hot water drawn from the tank: litres a day and when.
constexpr double dailyDraw = 170.0;
struct DrawWindow
{
    double fromHour;
    double toHour;
    double share;
};
constexpr DrawWindow drawWindows[] = {
    {6.75, 7.25, 0.35},  // showers
    {12.0, 12.25, 0.10}, // washing up
    {18.5, 19.0, 0.20},  // kitchen
    {20.5, 21.25, 0.35}, // baths and showers
};

// Step limits: the collector's fastest time constant (at full flow) is about
// a minute and a half; without flow it is most of an hour.
constexpr double pumpStep = 5.0;
constexpr double sunStep = 10.0;
constexpr double nightStep = 30.0;

double clampTo(double v, double low, double high)
{
    return std::min(high, std::max(low, v));
}

// Moves `value` toward `target` as a first-order lag with time constant tau.
double approach(double value, double target, double dt, double tau)
{
    return target + (value - target) * std::exp(-dt / tau);
}

quint32 bit(FaultKind kind)
{
    return 1U << unsigned(kind);
}

double wallSecondsOf(const QDateTime &t)
{
    // The date and time as they read, whatever zone they were given in.
    return double(QDateTime(t.date(), t.time(), Qt::UTC).toMSecsSinceEpoch()) / 1000.0;
}

QDateTime wallDateTime(double seconds)
{
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)), Qt::UTC);
}

// What the collector could deliver at most on a day of the year, kWh: the
// sun of a cloudless sky on its plane through its optics, with nothing lost,
// a margin for the sums and for the heat of the loop's pipes. The sky does not
// depend on the seed, and only the day of the year moves the sun.
double mostOfDay(int dayOfYear)
{
    static const auto table = [] {
        std::array<double, 367> kWh{};
        const Weather sky;
        constexpr int samples = 144;
        for (int day = 1; day <= 366; ++day) {
            // 2020 was a leap year, so it holds every day of a year.
            const double midnight = double(baseTotalDay + day - 1 - 2440588) * 86400.0;
            double sum = 0;
            for (int i = 0; i < samples; ++i)
                sum += sky.clearSkyIrradiance(midnight + (i + 0.5) * 86400.0 / samples);
            const double wattHours = collectorArea * opticalEfficiency * sum * 24.0 / samples;
            kWh[size_t(day)] = 1.05 * wattHours / 1000.0 + 1.0;
        }
        return kWh;
    }();
    return table[size_t(std::clamp(dayOfYear, 1, 366))];
}

// The total counter at the start of a day. It follows from the seed and the
// date alone, so that every run (live, day files, a test) starting on a day
// shows the same total, and it grows each day by the most that day could
// bring: a run started on a later day never shows less than a run through
// the days between counted. A run before 2020 starts at the first total.
double totalAtStartOf(quint32 seed, qint64 julianDay)
{
    double total = baseTotalKWh + double(seed % 1000U);
    for (qint64 jd = baseTotalDay; jd < julianDay; ++jd)
        total += mostOfDay(QDate::fromJulianDay(jd).dayOfYear());
    return total;
}

} // namespace

QDateTime ControllerModel::defaultStart()
{
    return QDateTime(QDate(2025, 6, 21), QTime(9, 0), Qt::UTC);
}

ControllerModel::ControllerModel(quint32 seed, const QDateTime &start)
    : ControllerModel(ModelOptions{seed, start, false, {}})
{
}

ControllerModel::ControllerModel(const ModelOptions &options)
    : sky(options.seed, options.clearSky)
    , random(options.seed)
    , startWall(wallSecondsOf(options.start.isValid() ? options.start : defaultStart()))
    , startTotalKWh(totalAtStartOf(options.seed, Weather::julianDay(startWall)))
    , faultList(options.faults)
{
    for (const Fault &fault : faultList)
        faultStarts.append(wallSecondsOf(fault.start));
    const double air = sky.air(startWall);
    tank = 36.0 + random.bounded(4.0);
    collector = air;
    flowPipe = cellar + 3.0;
    returnPipe = cellar + 2.0;
    updateFaults();
    controllerDay = Weather::julianDay(startWall + clockOffset);
    sunUp = sky.irradiance(startWall) > 0;
    updateReadings();
}

bool ControllerModel::faultActive(FaultKind kind) const
{
    return activeFaults & bit(kind);
}

void ControllerModel::updateFaults()
{
    const double wall = wallSeconds();
    quint32 now = 0;
    clockOffset = 0;
    for (int i = 0; i < faultList.size(); ++i) {
        const Fault &fault = faultList.at(i);
        const double from = faultStarts.at(i);
        if (wall >= from && (fault.durationSeconds <= 0 || wall < from + fault.durationSeconds)) {
            now |= bit(fault.kind);
            if (fault.kind == FaultKind::Clock)
                clockOffset = double(fault.clockOffsetSeconds);
        }
    }
    const quint32 tankHot = bit(FaultKind::TankHot);
    if ((now & tankHot) && !(activeFaults & tankHot)) {
        tankBeforeFault = tank;
        tankRecovering = false;
    } else if (!(now & tankHot) && (activeFaults & tankHot)) {
        tankRecovering = true;
    }
    activeFaults = now;
}

double ControllerModel::noise(double amplitude)
{
    return (random.generateDouble() * 2.0 - 1.0) * amplitude;
}

double ControllerModel::drawOff(double wall) const
{
    const qint64 jd = Weather::julianDay(wall);
    const double hour = std::fmod(wall, 86400.0) / 3600.0;
    for (const DrawWindow &w : drawWindows) {
        if (hour >= w.fromHour && hour < w.toHour) {
            // Some days the household uses half again as much as on others.
            const double litres = dailyDraw * (0.75 + 0.5 * sky.randomOfDay(jd, 1));
            return litres * w.share / ((w.toHour - w.fromHour) * 3600.0);
        }
    }
    return 0.0;
}

void ControllerModel::advance(double seconds)
{
    if (!(seconds > 0))
        return;
    // Short steps keep the explicit integration stable while fluid flows; the
    // night, with nothing but slow cooling, takes long ones.
    double left = seconds;
    while (left > 1e-9) {
        const bool flowing = pwm > 0 || loading || cooling || faultActive(FaultKind::HeatLoss);
        const double limit = flowing ? pumpStep : sunUp ? sunStep : nightStep;
        const double dt = std::min(left, limit);
        step(dt);
        left -= dt;
    }
    updateReadings();
}

void ControllerModel::step(double dt)
{
    elapsed += dt;
    updateFaults();
    const double wall = wallSeconds();
    const double air = sky.air(wall);
    const double sun = sky.irradiance(wall);
    sunUp = sun > 0;
    const double clearness = clampTo((sky.transmission(wall) - 0.15) / 0.83, 0.0, 1.0);
    const double surroundings = air - skyCooling * clearness;

    // Controller: differential switching with hysteresis, modulation by the
    // difference, a tank limit, collector cooling, and a pump that ramps
    // rather than jumps.
    const double difference = collector - tank;
    const double limit = faultActive(FaultKind::TankHot) ? faultTankLimit : tankLimit;
    if (!loading && difference > pumpOnDifference && tank < limit)
        loading = true;
    else if (loading && (difference < pumpOffDifference || tank >= limit + 0.5))
        loading = false;
    if (!cooling && collector >= collectorLimit && tank < tankEmergency)
        cooling = true;
    else if (cooling && (collector < collectorLimit - 10.0 || difference < pumpOffDifference ||
                         tank >= tankEmergency + 0.5))
        cooling = false;

    bool pumpOn = loading || cooling;
    double wanted =
        cooling ? 100.0 : clampTo(30.0 + (difference - pumpOffDifference) * 8.0, 30.0, 100.0);
    if (faultActive(FaultKind::HeatLoss)) {
        pumpOn = true;
        wanted = heatLossPwm;
    }
    if (faultActive(FaultKind::CollectorHot))
        pumpOn = false;
    const double ramp = 2.0 * dt; // % per second
    pwm = pumpOn ? clampTo(wanted, std::max(30.0, pwm - ramp), std::max(30.0, pwm + ramp)) : 0.0;

    const double flow = maxFlow * pwm / 100.0;       // l/min
    const double massFlow = flow / 60.0 * waterHeat; // W/K
    const double gain = collectorArea * opticalEfficiency * sun;
    const double carried = massFlow * (collector - returnPipe);
    const double overSurroundings = collector - surroundings;
    const double lost = collectorLinearLoss * overSurroundings +
                        collectorQuadraticLoss * overSurroundings * std::abs(overSurroundings);
    collector += (gain - lost - carried) * dt / collectorCapacity;
    if (faultActive(FaultKind::CollectorHot))
        collector = std::max(collector, stagnation);

    if (pumpOn) {
        flowPipe = approach(flowPipe, collector - 0.8, dt, 25.0);
        returnPipe = approach(returnPipe, tank - 3.0, dt, 40.0);
    } else {
        flowPipe = approach(flowPipe, cellar + 3.0, dt, 1800.0);
        returnPipe = approach(returnPipe, cellar + 2.0, dt, 2400.0);
    }

    // At night a pump that runs brings the roof's cold down: delivered < 0.
    const double delivered = pumpOn ? massFlow * (flowPipe - returnPipe) : 0.0;
    const double drawn = drawOff(wall) * waterHeat * (tank - sky.coldWater(wall));
    if (!heating && tank < heaterOn)
        heating = true;
    else if (heating && tank > heaterOff)
        heating = false;
    const double heater = heating ? heaterPower : 0.0;
    tank += (delivered - tankLoss * (tank - cellar) - drawn + heater) * dt / tankCapacity;
    if (faultActive(FaultKind::TankHot)) {
        tank = std::max(tank, overheatedTank);
    } else if (tankRecovering) {
        // Hot water drawn off until the tank is where it was before.
        tank = approach(tank, tankBeforeFault, dt, 60.0);
        tankRecovering = tank > tankBeforeFault + 0.5;
    }

    // The controller counts from flow and the two line temperatures; a flow
    // meter that reads nothing counts nothing.
    const qint64 today = Weather::julianDay(wall + clockOffset);
    if (today != controllerDay) {
        controllerDay = today;
        dayWh = 0;
    }
    if (!faultActive(FaultKind::NoFlow) && delivered > 0) {
        dayWh += delivered * dt / 3600.0;
        totalWh += delivered * dt / 3600.0;
    }
}

void ControllerModel::updateReadings()
{
    const double wall = wallSeconds();
    current.tsa = faultActive(FaultKind::SensorTsa) ? sensorFaultValue : collector + noise(0.15);
    current.tw = faultActive(FaultKind::SensorTw) ? sensorFaultValue : tank + noise(0.05);
    current.tsv = flowPipe + noise(0.1);
    current.tam = sky.air(wall) + noise(0.2);
    current.tse = returnPipe + noise(0.1);
    current.pwm = int(std::lround(pwm));
    current.flow = current.pwm > 0 && !faultActive(FaultKind::NoFlow)
                       ? std::max(0.0, maxFlow * pwm / 100.0 + noise(0.1))
                       : 0.0;
    current.energyDay = int(dayWh / 1000.0);
    current.energyTotal = qint32(startTotalKWh + totalWh / 1000.0);
    current.wallTime = wallDateTime(wall);
    current.clock = clockOffset != 0 ? wallDateTime(wall + clockOffset) : current.wallTime;
    current.silent = faultActive(FaultKind::Silence);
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
