#include "bus/measurement.h"

#include "bus/packetkinds.h"
#include "bus/statustext.h"

namespace {

quint8 byteAt(const QByteArray &body, int offset)
{
    return static_cast<quint8>(body.at(offset));
}

qint16 int16At(const QByteArray &body, int offset)
{
    return static_cast<qint16>(byteAt(body, offset) | (byteAt(body, offset + 1) << 8));
}

qint32 int32At(const QByteArray &body, int offset)
{
    const quint32 raw = quint32(byteAt(body, offset)) | (quint32(byteAt(body, offset + 1)) << 8) |
                        (quint32(byteAt(body, offset + 2)) << 16) |
                        (quint32(byteAt(body, offset + 3)) << 24);
    return static_cast<qint32>(raw);
}

// Writes a byte's value in decimal, with leading zeros up to minDigits (at most
// 3), and returns the end of what it wrote.
char *putDecimal(char *out, quint8 value, int minDigits = 1)
{
    char reversed[3];
    int count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count < minDigits)
        reversed[count++] = '0';
    while (count > 0)
        *out++ = reversed[--count];
    return out;
}

double tenthsAt(const QByteArray &body, int offset)
{
    return int16At(body, offset) / 10.0;
}

} // namespace

std::optional<Measurement> decodeMeasurement(const QByteArray &body)
{
    if (body.size() != dataBodyLength)
        return std::nullopt;

    Measurement m;
    m.tsa = tenthsAt(body, 2);
    m.tw = tenthsAt(body, 4);
    m.tsv = tenthsAt(body, 6);
    m.tam = tenthsAt(body, 8);
    m.tse = tenthsAt(body, 12);
    m.flow = tenthsAt(body, 14);
    m.pwm = byteAt(body, 16);
    m.errorCode = byteAt(body, 20);
    m.energyDay = int16At(body, 31);
    m.energyTotal = int32At(body, 35);
    m.status = statusText(m.errorCode);
    // "9:05  3.6.2025": the year byte is the year within the century. Written
    // by hand, since the five QString::arg calls this takes otherwise, or one
    // snprintf, cost more than all the rest of decoding a packet.
    char clock[24];
    char *end = putDecimal(clock, byteAt(body, 24));
    *end++ = ':';
    end = putDecimal(end, byteAt(body, 25), 2);
    *end++ = ' ';
    *end++ = ' ';
    end = putDecimal(end, byteAt(body, 26));
    *end++ = '.';
    end = putDecimal(end, byteAt(body, 27));
    *end++ = '.';
    *end++ = '2';
    *end++ = '0';
    end = putDecimal(end, byteAt(body, 28), 2);
    m.controllerClock = QString::fromLatin1(clock, int(end - clock));
    return m;
}
