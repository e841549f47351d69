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
    if (nextDay || !reading.known(UnknownEnergyDay))
        return;
    const int count = reading.measurement.energyDay;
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
