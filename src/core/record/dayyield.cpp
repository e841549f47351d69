/*
 * Each row counts for hasRows(), but only a confirmed count reaches addCount(), which keeps a
 * running maximum.
 */
#include "record/dayyield.h"

#include <QDateTime>
#include <algorithm>

DayYield::DayYield(const QDate &day)
    : noonMs(QDateTime(day, QTime(12, 0)).toMSecsSinceEpoch())
{
}

void DayYield::add(qint64 milliseconds, const Reading &reading)
{
    ++rows;
    if (reading.known(UnknownEnergyDay))
        addCount(milliseconds, reading.measurement.energyDay);
}

void DayYield::addCount(qint64 milliseconds, int count)
{
    if (nextDay)
        return;
    // Before noon, 30, 0, 12 gives 12; after noon, 12, 0 keeps 12 and ignores all later counts.
    if (previous && count < *previous) {
        if (milliseconds >= noonMs) {
            nextDay = true;
            return;
        }
        // What came before was the day before's count.
        best = 0;
    }
    previous = count;
    best = std::max(best, count);
}
