#pragma once

#include "bus/measurement.h"

// A measurement of a sunny morning with the collector at `tsa` °C.
inline Measurement sampleMeasurement(double tsa, const QString &status = QStringLiteral("Ok"))
{
    Measurement m;
    m.tsa = tsa;
    m.tw = 48.1;
    m.tsv = 52;
    m.tam = -3.5;
    m.tse = 40.2;
    m.flow = 6.5;
    m.pwm = 75;
    m.energyDay = 12;
    m.energyTotal = 815;
    m.status = status;
    return m;
}
