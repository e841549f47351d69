#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// The values of one data packet.
struct Measurement
{
    double tsa = 0;  // collector, °C
    double tw = 0;   // storage, °C
    double tsv = 0;  // solar flow, °C
    double tam = 0;  // outside, °C
    double tse = 0;  // solar return, °C
    double flow = 0; // l/min
    int pwm = 0;     // pump modulation, %, 0..255 as sent
    int errorCode = 0;
    int energyDay = 0;   // kWh, signed 16 bit on the wire
    int energyTotal = 0; // kWh, signed 32 bit on the wire
    QString status;
    QString controllerClock;
    double receivedAt = 0; // host time, seconds since the epoch (UTC)
};

// Decodes the 63-byte body of a data packet. receivedAt stays 0: the caller
// takes the host time at its own moment. Returns nothing for a body of another
// length.
std::optional<Measurement> decodeMeasurement(const QByteArray &body);
