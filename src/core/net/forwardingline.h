#pragma once

#include "bus/measurement.h"

#include <QLatin1String>
#include <QString>
#include <array>

// One named value of a data packet as it leaves the program: the forwarding
// line and the MQTT state message carry the same names and the same number
// texts.
struct ForwardedValue
{
    QLatin1String name;
    QString text;
    bool isNumber;
};

// The eleven values in the order of the forwarding line.
std::array<ForwardedValue, 11> forwardedValues(const Measurement &m);

// The line a forwarding client receives: named fields, each ended by ";", no
// line terminator.
QString forwardingLine(const Measurement &m);
