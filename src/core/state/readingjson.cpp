#include "state/readingjson.h"

#include "bus/namedvalues.h"

#include <QtGlobal>
#include <ctime>

QByteArray jsonString(const QString &text)
{
    QByteArray out = "\"";
    for (const char c : text.toUtf8()) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += QByteArray::number(byte, 16).rightJustified(2, '0');
        } else {
            out += c;
        }
    }
    return out + '"';
}

QString isoTimeWithOffset(const QDateTime &time)
{
    // Qt writes no offset for local time and "Z" for UTC; a reader should
    // always find one form. Written by hand, too: QDateTime::toString() reads
    // its format anew on every call, which costs more than the rest of the
    // state message.
    const int offset = time.offsetFromUtc();
    const QDate date = time.date();
    const QTime clock = time.time();
    const int minutes = qAbs(offset) / 60;
    return QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", date.year(),
                             date.month(), date.day(), clock.hour(), clock.minute(), clock.second(),
                             clock.msec(), offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

QDateTime localTime(double secondsSinceEpoch)
{
    // Qt finds the local offset through tzset(), which reads the zone file
    // again each time unless TZ is set: some 20 us per packet. localtime_r
    // keeps the zone it loaded first, which follows daylight saving time all
    // the same.
    // Where time_t cannot hold the time (32 bits, past 2038), Qt's own
    // conversion still finds the offset.
    const qint64 msecs = qRound64(secondsSinceEpoch * 1000.0);
    const qint64 wholeSeconds = msecs >= 0 ? msecs / 1000 : (msecs - 999) / 1000;
    const time_t seconds = time_t(wholeSeconds);
    tm local{};
    if (qint64(seconds) != wholeSeconds || !localtime_r(&seconds, &local))
        return QDateTime::fromMSecsSinceEpoch(msecs);
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::OffsetFromUTC, int(local.tm_gmtoff));
}

void writeReadingMembers(QByteArray &json, const Reading *reading, const QDateTime &hostTime)
{
    // Written by hand rather than through QJsonDocument, which would write the
    // numbers in its own way instead of the forwarding line's.
    const Reading none{Measurement(), UnknownValues().set()};
    const Reading &shown = reading ? *reading : none;
    int index = 0;
    for (const NamedValue &value : namedValues(shown.measurement)) {
        json += jsonString(value.name) + ':';
        if (shown.unknown[size_t(index++)])
            json += "null";
        else
            json += value.isNumber ? value.text.toLatin1() : jsonString(value.text);
        json += ',';
    }
    // No packet, no clock and no host time of one.
    json += "\"ControllerClock\":";
    json += reading ? jsonString(reading->measurement.controllerClock) : QByteArray("null");
    json += ",\"HostTime\":";
    json += reading ? jsonString(isoTimeWithOffset(hostTime)) : QByteArray("null");
}

QByteArray readingJson(const Reading &reading, const QDateTime &hostTime)
{
    QByteArray json = "{";
    writeReadingMembers(json, &reading, hostTime);
    return json + '}';
}
