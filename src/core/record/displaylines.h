#pragma once

#include "bus/measurement.h"

#include <QStringList>

// The twelve labelled value lines of the live display.
QStringList valueLines(const Measurement &m);

// The packet counter line; its leading line break leaves an empty line above it.
QString statisticsLine(quint64 ok, quint64 bad);
