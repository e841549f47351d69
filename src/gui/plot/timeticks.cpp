#include "plot/timeticks.h"

#include <QFontMetrics>
#include <algorithm>
#include <qcustomplot.h>

namespace {

// The width QCustomPlot gives a tick label: its widest line.
int labelWidth(const QFontMetrics &metrics, const QString &label)
{
    return metrics.boundingRect(QRect(), Qt::TextDontClip | Qt::AlignHCenter, label).width();
}

// The ticks the ticker makes for `count` at the axis' range, with their
// labels when asked: making labels converts every tick to local time, which
// is slow enough to do once, not for every count tried.
QVector<double> ticksFor(QCPAxis *axis, int count, QVector<QString> *labels = nullptr)
{
    QSharedPointer<QCPAxisTicker> ticker = axis->ticker();
    ticker->setTickCount(count);
    QVector<double> ticks;
    const QString format = axis->numberFormat();
    ticker->generate(axis->range(), axis->parentPlot()->locale(),
                     format.isEmpty() ? QLatin1Char('g') : format.at(0), axis->numberPrecision(),
                     ticks, nullptr, labels);
    return ticks;
}

bool standApart(QCPAxis *axis, const QVector<double> &ticks, int room)
{
    for (int i = 1; i < ticks.size(); ++i) {
        if (std::abs(axis->coordToPixel(ticks.at(i)) - axis->coordToPixel(ticks.at(i - 1))) < room)
            return false;
    }
    return true;
}

} // namespace

int TimeTicks::labelRoom(QCPAxis *axis)
{
    const auto dateTime = qSharedPointerDynamicCast<QCPAxisTickerDateTime>(axis->ticker());
    const QString tickFormat = dateTime ? dateTime->dateTimeFormat() : QString();
    if (room > 0 && dateTime && font == axis->tickLabelFont() && format == tickFormat)
        return room;
    font = axis->tickLabelFont();
    format = tickFormat;

    // A date-time format gives labels of one width, near enough (digits are
    // all as wide); take the widest of those the axis has now.
    const QFontMetrics metrics(font);
    QVector<QString> labels;
    ticksFor(axis, axis->ticker()->tickCount(), &labels);
    int widest = 0;
    for (const QString &label : labels)
        widest = std::max(widest, labelWidth(metrics, label));
    // Two digits' width between labels keeps neighbouring dates apart.
    room = widest + 2 * metrics.horizontalAdvance(QLatin1Char('0'));
    return room;
}

int TimeTicks::fit(QCPAxis *axis)
{
    QSharedPointer<QCPAxisTicker> ticker = axis->ticker();
    const int inUse = ticker->tickCount();
    const int room = labelRoom(axis);

    // No more labels than would fit evenly spaced; fewer while the ticker's
    // readable steps crowd them. The count that fitted last time is the
    // likely answer, so the search starts there.
    const int most = std::max(1, axis->axisRect()->width() / room);
    const auto fits = [&](int count) {
        return count == 1 || standApart(axis, ticksFor(axis, count), room);
    };
    int count = std::min(inUse, most);
    if (fits(count)) {
        while (count < most && fits(count + 1))
            ++count;
    } else {
        while (!fits(--count)) {
        }
    }

    ticker->setTickCount(count);
    if (count != inUse)
        axis->axisRect()->update(QCPLayoutElement::upPreparation);
    return count;
}
