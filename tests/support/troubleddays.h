#pragma once

// Four day files of a controller with troubles, a row every 20 s, as the
// recorder writes them, for everything that reads recordings back:
//
// - 1 December: sunny, 6 kWh. The collector's sensor open from 10:00 to
//   11:00 (3276.7 °C), one corrupted packet at 13:00 with a day's count of
//   250. The controller's midnight 5 minutes after the host's, so the day
//   file begins with the day before's 4.
// - 2 December: grey, 0 kWh, its first 5 minutes still on the 1st's 6. The
//   controller names the collector's sensor failed from 12:00 to 13:00 (code
//   22, its reading 85 °C), the outside sensor short-circuited from 14:00 to
//   15:00 (-3276.8 °C).
// - 3 December: sunny, 9 kWh, the controller's midnight now 5 minutes before
//   the host's: the file's last 5 minutes count the 4th already.
// - 4 December: 3 kWh.
//
// Otherwise the collector goes from 20 °C at midnight to 44 °C before the
// next, every other sensor as in sampleMeasurement().

#include "bus/statustext.h"
#include "record/csvrecording.h"
#include "support/samples.h"

#include <QDir>
#include <QFile>
#include <QVector>
#include <cmath>

namespace support {

struct TroubledDays
{
    static QDate first() { return QDate(2026, 12, 1); }
    static constexpr int count = 4;
    static constexpr int rowSeconds = 20;
    static constexpr int rowsPerDay = 86400 / rowSeconds;
    // The yields the controller counted, day by day.
    static QVector<int> yields() { return {6, 0, 9, 3}; }
    // The hours (of the first day on) whose collector, and whose outside
    // temperature, no sensor measured.
    static QVector<int> collectorUnknownHours() { return {10, 24 + 12}; }
    static QVector<int> outsideUnknownHours() { return {24 + 14}; }
    // The most the collector measured, and the least outside.
    static constexpr double collectorMax = 44.0;
    static constexpr double outsideMin = -3.5;

    // The paths written.
    static QStringList write(const QString &dir)
    {
        const QVector<int> counted = yields();
        // Minutes the controller's clock is ahead of the host's.
        const int ahead[count] = {-5, -5, 5, 5};
        // The controller's count at its own minute of the day.
        const auto countAt = [](int finalCount, int minute) {
            const int from = 9 * 60;
            const int to = 15 * 60;
            return minute < from  ? 0
                   : minute >= to ? finalCount
                                  : finalCount * (minute - from) / (to - from);
        };
        QStringList paths;
        int total = 800;
        for (int d = 0; d < count; ++d) {
            const QDate date = first().addDays(d);
            QByteArray bytes = csvHeader().toLatin1();
            for (int second = 0; second < 86400; second += rowSeconds) {
                const int minute = second / 60;
                // In tenths, as the bus sends them.
                Measurement m = sampleMeasurement(std::round(200 + minute / 6.0) / 10);
                const int controllerMinute = minute + ahead[d];
                if (controllerMinute < 0)
                    m.energyDay = d == 0 ? 4 : counted[d - 1];
                else if (controllerMinute >= 24 * 60)
                    m.energyDay = 0;
                else
                    m.energyDay = countAt(counted[d], controllerMinute);
                m.energyTotal = total + (controllerMinute < 0 ? 0 : m.energyDay);
                const int hour = minute / 60;
                if (d == 0 && hour == 10)
                    m.tsa = 3276.7;
                if (d == 0 && second == 13 * 3600)
                    m.energyDay = 250;
                if (d == 1 && hour == 12) {
                    m.errorCode = 22;
                    m.tsa = 85;
                }
                if (d == 1 && hour == 14)
                    m.tam = -3276.8;
                m.status = statusText(m.errorCode);
                bytes += csvRow(m, QDateTime(date, QTime(0, 0).addSecs(second))).toLatin1();
            }
            total += counted[d];
            const QString path = QDir(dir).filePath(dayFileName(QStringLiteral("velsor"), date));
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
                return {};
            paths.append(path);
        }
        return paths;
    }
};

} // namespace support
