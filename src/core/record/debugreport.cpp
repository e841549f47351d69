/*
 * Formats one packet as a hex dump, built up in a single byte array.
 */
#include "record/debugreport.h"

#include <QString>

QByteArray syncReport(int type, qint64 elapsedMs, const QByteArray &body, int length)
{
    static const char crlf[] = "\r\n";
    static const char digits[] = "0123456789abcdef";

    QByteArray report = QStringLiteral("Sync%1 (%2 msec):").arg(type).arg(elapsedMs).toLatin1();
    const int count = qMin(length, body.size());
    for (int i = 0; i < count; ++i) {
        // Also true at i = 0, where the break ends the header line.
        if (i % 10 == 0)
            report.append(crlf);
        // Unsigned, so 0xA5 gives the indices 10 and 5, never a negative one.
        const auto byte = static_cast<quint8>(body.at(i));
        report.append(digits[byte >> 4]);
        report.append(digits[byte & 0x0F]);
        report.append(' ');
    }
    report.append(crlf);
    return report;
}
