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
    m.controllerClock = QStringLiteral("%1:%2  %3.%4.20%5")
                            .arg(byteAt(body, 24))
                            .arg(byteAt(body, 25), 2, 10, QLatin1Char('0'))
                            .arg(byteAt(body, 26))
                            .arg(byteAt(body, 27))
                            .arg(byteAt(body, 28), 2, 10, QLatin1Char('0'));
    return m;
}
