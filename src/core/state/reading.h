#pragma once

#include "bus/measurement.h"

#include <bitset>
#include <optional>

// Which of the eleven values of a data packet the monitor does not vouch
// for, by their place among the named values (see bus/namedvalues.h).
using UnknownValues = std::bitset<11>;
enum UnknownValue {
    UnknownTsa = 0,
    UnknownTw,
    UnknownTsv,
    UnknownTam,
    UnknownTse,
    UnknownEnergyDay = 7,
    UnknownEnergyTotal = 8
};

// The codes by which the controller says a sensor failed: 22 TSA, 23 TSE,
// 27 TAM. Its reading of that sensor is then no temperature.
bool namesFailedSensor(int errorCode);

// The temperatures no sensor measured: the raw extremes 0x7FFF and 0x8000
// (open and short-circuited sensors), and the sensor the status names as
// failed.
UnknownValues unmeasuredValues(const Measurement &m);

// A counter of the controller (the day's and the total energy) counts once
// two consecutive packets agree on it: a single corrupted packet that passes
// the 8-bit sum never gets through. Until then the last confirmed value
// stands; before any, it is unknown. A negative count is unknown too.
class ConfirmedCounter
{
public:
    void see(int value);
    void reset() { *this = ConfirmedCounter(); }
    std::optional<int> value() const;

private:
    std::optional<int> confirmed;
    std::optional<int> previous;
};

// One data packet as the monitor vouches for it: the values as the bus said
// them, but the energy counters replaced by their confirmed values (0 where
// none is), and the values it does not vouch for marked unknown.
struct Reading
{
    Measurement measurement;
    UnknownValues unknown;

    bool known(UnknownValue value) const { return !unknown[value]; }
};

// Turns consecutive data packets, live or the rows of a recording, into
// Readings. The counters are confirmed across packets, so one maker follows
// one stream; reset() when a new one starts (another file, another day).
class ReadingMaker
{
public:
    Reading take(const Measurement &m);
    void reset();

private:
    ConfirmedCounter energyDay;
    ConfirmedCounter energyTotal;
};
