#pragma once

#include "state/reading.h"

#include <QDate>
#include <optional>

// The yield of one day, from the rows of that day's file in file order (live
// or read back, as Readings: only confirmed counts count).
//
// The controller counts the day's energy (Tagesleistung) from its own
// midnight, which may be some minutes (or hours) off the host's, whose
// midnight starts the day file. So the first rows of a file may still carry
// the day before's count until the controller starts again, and the last ones
// may already count the next day. A fall of the confirmed count is the
// controller's midnight: one in the file's first half (before noon) ends the
// rows of the day before, one in its second half begins those of the next
// day. The day's yield is the highest confirmed count between the two, booked
// to the file's date. A day whose count stays 0, or is never confirmed,
// yielded 0. Rows of the next day at the end of a file are not counted there:
// the next day's own file holds that count again, or more.
class DayYield
{
public:
    explicit DayYield(const QDate &day);

    // The next row of the day's file, taken at `milliseconds` since the epoch.
    void add(qint64 milliseconds, const Reading &reading);
    // A confirmed count seen at `milliseconds`, in time order, for those who
    // keep the counts and not the rows (the store of the history keeps one a
    // minute).
    void addCount(qint64 milliseconds, int count);

    int kWh() const { return best; }
    // Whether any row was added: a day with rows is a day of the yields.
    bool hasRows() const { return rows > 0; }

private:
    qint64 noonMs;
    std::optional<int> previous; // the last confirmed count
    int best = 0;
    bool nextDay = false;
    qint64 rows = 0;
};
