#include "state/reading.h"

#include <QtGlobal>

bool namesFailedSensor(int errorCode)
{
    return errorCode == 22 || errorCode == 23 || errorCode == 27;
}

UnknownValues unmeasuredValues(const Measurement &m)
{
    // The decoder gives tenths; the raw extremes come back exactly.
    const auto extreme = [](double value) {
        const qint64 tenths = qRound64(value * 10);
        return tenths == 0x7FFF || tenths == -0x8000;
    };
    UnknownValues unknown;
    unknown[UnknownTsa] = extreme(m.tsa) || m.errorCode == 22;
    unknown[UnknownTw] = extreme(m.tw);
    unknown[UnknownTsv] = extreme(m.tsv);
    unknown[UnknownTam] = extreme(m.tam) || m.errorCode == 27;
    unknown[UnknownTse] = extreme(m.tse) || m.errorCode == 23;
    return unknown;
}

void ConfirmedCounter::see(int value)
{
    if (previous && *previous == value)
        confirmed = value;
    previous = value;
}

std::optional<int> ConfirmedCounter::value() const
{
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
