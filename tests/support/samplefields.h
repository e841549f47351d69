#pragma once

#include "simulator/packetencoder.h"

// The fields of a data packet of a sunny morning, with the collector at
// `tsa` tenths of a degree: the bytes that sampleMeasurement's values come
// from.
inline DataFields sampleFields(qint16 tsa, quint8 errorCode = 0)
{
    DataFields f;
    f.tsa = tsa;
    f.tw = 481;
    f.tsv = 520;
    f.tam = -35;
    f.tse = 402;
    f.flow = 65;
    f.pwm = 75;
    f.errorCode = errorCode;
    f.energyDay = 12;
    f.energyTotal = 815;
    return f;
}
