/*
 * Decides which values of a packet can be relied on. ReadingMaker::take() feeds the two energy
 * counters to their ConfirmedCounter, gets the temperature flags from unmeasuredValues(), and
 * joins both in one Reading.
 */
#include "state/reading.h"

#include <QtGlobal>

namespace {

// The codes by which the controller names a failed sensor, and that sensor.
const struct
{
    int errorCode;
    UnknownValue sensor;
} failedSensors[] = {{22, UnknownTsa}, {23, UnknownTse}, {27, UnknownTam}};

} // namespace

bool namesFailedSensor(int errorCode)
{
    for (const auto &failed : failedSensors) {
        if (failed.errorCode == errorCode)
            return true;
    }
    return false;
}

UnknownValues unmeasuredValues(const Measurement &m)
{
    // The decoder gives tenths; the raw extremes come back exactly.
    const auto extreme = [](double value) {
        // 3276.7 has no exact binary form, so the product is rounded before comparing: 3276.7
        // gives 32767 (0x7FFF), -3276.8 gives -32768.
        const qint64 tenths = qRound64(value * 10);
        return tenths == 0x7FFF || tenths == -0x8000;
    };
    UnknownValues unknown;
    unknown[UnknownTsa] = extreme(m.tsa);
    unknown[UnknownTw] = extreme(m.tw);
    unknown[UnknownTsv] = extreme(m.tsv);
    unknown[UnknownTam] = extreme(m.tam);
    unknown[UnknownTse] = extreme(m.tse);
    for (const auto &failed : failedSensors) {
        if (failed.errorCode == m.errorCode)
            unknown[failed.sensor] = true;
    }
    return unknown;
}

void ConfirmedCounter::see(int value)
{
    // Compare before previous is overwritten. For 12, 12, 99, 13, 13 the confirmed value stays 12
    // until the second 13.
    if (previous && *previous == value)
        confirmed = value;
    previous = value;
}

std::optional<int> ConfirmedCounter::value() const
{
    // A negative count seen twice has already replaced the older confirmed value, so the result is
    // unknown, not that older value.
    if (!confirmed || *confirmed < 0)
        return std::nullopt;
    return confirmed;
}

Reading ReadingMaker::take(const Measurement &m)
{
    energyDay.see(m.energyDay);
    energyTotal.see(m.energyTotal);
    Reading reading{m, unmeasuredValues(m)};
    const std::optional<int> day = energyDay.value();
    const std::optional<int> total = energyTotal.value();
    // The flag tells an unknown counter from a real 0, as both leave 0 in the measurement.
    reading.unknown[UnknownEnergyDay] = !day;
    reading.unknown[UnknownEnergyTotal] = !total;
    reading.measurement.energyDay = day.value_or(0);
    reading.measurement.energyTotal = total.value_or(0);
    return reading;
}

void ReadingMaker::reset()
{
    energyDay.reset();
    energyTotal.reset();
}
