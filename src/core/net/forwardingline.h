#pragma once

#include "bus/measurement.h"

#include <QString>

// The line a forwarding client receives: named fields, each ended by ";", no
// line terminator.
QString forwardingLine(const Measurement &m);
