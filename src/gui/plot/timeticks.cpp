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

// The ticks the ticker makes for `count` over `range`, with their labels when
// asked. A date-time ticker converts ticks a day or more apart, and every
// label, to local time, which is slow enough to be done sparingly.
QVector<double> ticksFor(QCPAxis *axis, const QCPRange &range, int count,
                         QVector<QString> *labels = nullptr)
{
    QSharedPointer<QCPAxisTicker> ticker = axis->ticker();
    ticker->setTickCount(count);
    QVector<double> ticks;
    const QString format = axis->numberFormat();
    ticker->generate(range, axis->parentPlot()->locale(),
                     format.isEmpty() ? QLatin1Char('g') : format.at(0), axis->numberPrecision(),
                     ticks, nullptr, labels);
    return ticks;
}

// A fit holds while the axis' range stays within this factor of the length
// it was fitted at, either way.
constexpr double rangeSlack = 0.01;
// Labels are kept this much further apart than they need: for a range up to
// rangeSlack longer on the same ticks, and for months of 28 days where the
// fit saw 31.
constexpr double labelSlack = 1.12;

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
    ticksFor(axis, axis->range(), axis->ticker()->tickCount(), &labels);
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
    const int labels = labelRoom(axis);
    const QCPRange range = axis->range();
    const int length = axis->axisRect()->width();
    // The time step lengthens the range by a few seconds at a time, and a
    // drag only moves it: most redraws keep the fit.
    if (inUse == fitted.count && labels == fitted.room && length == fitted.length &&
        std::abs(range.size() - fitted.range) <= rangeSlack * fitted.range)
        return inUse;

    // The labels of `count` ticks stand apart over this range, and over one
    // shorter by the slack, where the ticker may choose a finer step.
    const auto standApart = [&](int count, const QCPRange &over) {
        const QVector<double> ticks = ticksFor(axis, over, count);
        const double pixelsPerKey = length / over.size();
        for (int i = 1; i < ticks.size(); ++i) {
            if ((ticks.at(i) - ticks.at(i - 1)) * pixelsPerKey < labels * labelSlack)
                return false;
        }
        return true;
    };
    const auto fits = [&](int count) {
        return count == 1 ||
               (standApart(count, range) &&
                standApart(count,
                           QCPRange(range.lower, range.lower + (1 - rangeSlack) * range.size())));
    };

    // No more labels than would fit evenly spaced; fewer while the ticker's
    // readable steps crowd them. The count that fitted last time is the
    // likely answer, so the search starts there.
    const int most = std::max(1, int(length / (labels * labelSlack)));
    int count = std::min(inUse, most);
    if (fits(count)) {
        while (count < most && fits(count + 1))
            ++count;
    } else {
        while (!fits(--count)) {
        }
    }

    ticker->setTickCount(count);
    fitted = Fit{count, labels, length, range.size()};
    if (count != inUse)
        axis->axisRect()->update(QCPLayoutElement::upPreparation);
    return count;
}
