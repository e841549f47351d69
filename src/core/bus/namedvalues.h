#pragma once

#include "bus/measurement.h"

#include <QLatin1String>
#include <QString>
#include <array>

// One named value of a data packet as it leaves the program: the forwarding
// line and the MQTT state message carry the same names and the same number
// texts.
struct NamedValue
{
    QLatin1String name;
    QString text;
    bool isNumber;
};

// The eleven values in the order of the forwarding line.
std::array<NamedValue, 11> namedValues(const Measurement &m);
