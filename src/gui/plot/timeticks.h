#pragma once

#include <QFont>
#include <QString>

class QCPAxis;

// Keeps the labels of a horizontal date-time axis from running into each
// other: sets the ticker's tick count to the largest for which its labels, at
// the axis' present range and length in pixels, stand apart with a gap
// between neighbours. The ticker picks readable steps near range / count,
// often more ticks than asked for, so each count is tried with the ticker
// itself rather than estimated. Ticks already laid out for this redraw are
// made again when the count changes. A fit holds, with some room to spare,
// until the axis' length or the length of its range changes by more than a
// little.
class TimeTicks
{
public:
    // Returns the count now in use.
    int fit(QCPAxis *axis);

private:
    int labelRoom(QCPAxis *axis);

    // Label widths depend only on the font and the format; finding them
    // means labelling ticks, which converts each to local time.
    QFont font;
    QString format;
    int room = 0;

    struct Fit
    {
        int count = 0;
        int room = 0;
        int length = 0;
        double range = 0;
    };
    Fit fitted;
};
