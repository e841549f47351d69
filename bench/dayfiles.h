#pragma once

#include "../tests/support/samples.h"
#include "record/csvrecording.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <cmath>

// Day files as the recorder writes them, a row a second from the midnight of
// `first`'s day up to `end`: the collector's temperature a half sine over each
// day, the day's energy rising by one every two hours, the rest as in the
// tests' sample.
inline void writeDayFiles(const QString &dir, const QDate &first, const QDateTime &end)
{
    Measurement m = sampleMeasurement(0);
    for (QDate date = first; QDateTime(date, QTime(0, 0)) < end; date = date.addDays(1)) {
        QFile file(QDir(dir).filePath(dayFileName(QStringLiteral("velsor"), date)));
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(file.fileName()));
        QByteArray bytes = csvHeader().toLatin1();
        const QDateTime start(date, QTime(0, 0));
        const qint64 seconds = start.secsTo(std::min(end, start.addDays(1)));
        for (qint64 s = 0; s < seconds; ++s) {
            m.tsa = 20 + 40 * std::sin(double(s) / 86400.0 * 3.14159);
            m.energyDay = int(s / 7200);
            bytes += csvRow(m, start.addSecs(s)).toLatin1();
            if (bytes.size() > (1 << 20)) {
                file.write(bytes);
                bytes.clear();
            }
        }
        file.write(bytes);
    }
}
