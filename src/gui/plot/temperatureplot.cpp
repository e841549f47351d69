#include "plot/temperatureplot.h"

#include "bus/measurement.h"
#include "plot/columngraph.h"
#include "plot/plotsetup.h"
#include "plot/timeticks.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr int seriesCount = PlotHistory::seriesCount;

// Up to this many points a column gets them all: no more than the four
// that stand for a longer run.
constexpr qint64 pointsKeptWhole = 4;

// A walk over whole buckets takes them from a level with at least this many
// to a column on average: small enough that most lie within a column or
// reach just into the next, large enough to read few of them.
constexpr qint64 bucketsPerColumn = 2;

// Pixel column of a time, computed as the axis computes pixels. Far off the
// range (a neighbour a year away on a range of a second) it is only "far".
qint64 pixelColumn(double key, const QCPRange &range, int columns)
{
    const double column = std::floor((key - range.lower) / range.size() * columns);
    return qint64(std::clamp(column, -1e15, 1e15));
}

void addRow(const PlotRun &points, qint64 row, QVector<QCPGraphData> *graphs)
{
    const double key = points.key(row);
    for (int s = 0; s < seriesCount; ++s)
        graphs[s].append(QCPGraphData(key, points.value(row, s)));
}

// A point that no line passes: the graphs break there.
void addBreak(double key, QVector<QCPGraphData> *graphs)
{
    for (int s = 0; s < seriesCount; ++s)
        graphs[s].append(QCPGraphData(key, std::numeric_limits<double>::quiet_NaN()));
}

// The points that draw the rows [from, to) of one column: all of them, or
// the lowest and the highest, with the first and the last where the line
// comes from or goes on to a column further away than the next. Between
// neighbouring columns of many points each, the line runs from one's
// extremes to the other's, as QCustomPlot draws a dense graph.
void addColumn(const PlotRun &points, qint64 from, qint64 to, const PlotRun::Extremes &extremes,
               QVector<QCPGraphData> *graphs, bool withFirst = true, bool withLast = true)
{
    if (to - from <= pointsKeptWhole) {
        for (qint64 row = from; row < to; ++row)
            addRow(points, row, graphs);
        return;
    }
    // The extremes go in the middle, so that no two of the points lie more
    // than about half the column apart.
    const double first = points.key(from);
    const double last = points.key(to - 1);
    const double middle = first + (last - first) / 2;
    for (int s = 0; s < seriesCount; ++s) {
        if (withFirst)
            graphs[s].append(QCPGraphData(first, points.value(from, s)));
        // None of the column's rows has a value of the series: the line
        // breaks.
        const bool none = extremes.min[size_t(s)] > extremes.max[size_t(s)];
        const double nan = std::numeric_limits<double>::quiet_NaN();
        graphs[s].append(QCPGraphData(middle, none ? nan : extremes.min[size_t(s)] / 10.0));
        graphs[s].append(QCPGraphData(middle, none ? nan : extremes.max[size_t(s)] / 10.0));
        if (withLast)
            graphs[s].append(QCPGraphData(last, points.value(to - 1, s)));
    }
}

// Walks rows in time order and hands each pixel column its points. Where rows
// are dense it goes a bucket at a time, on a level with a few buckets to a
// column: a bucket within one column, or reaching just into the next, is
// taken whole for the column it starts in; one over a longer stretch (a
// pause of the bus, say) is split. So the walk costs about the same for an
// hour as for a year, and reads the rows only at the columns' ends.
class ColumnWalk
{
public:
    // Rows further apart than `breakAfter` milliseconds (none when 0) are
    // not joined by a line.
    ColumnWalk(const PlotRun &points, const QCPRange &range, int columns, qint64 breakAfter,
               QVector<QCPGraphData> *graphs)
        : points(points)
        , range(range)
        , columns(columns)
        , breakAfter(breakAfter)
        , graphs(graphs)
    {
    }

    // Rows [from, to); `before` and `after` are the columns of the rows on
    // either side, if any.
    void walk(qint64 from, qint64 to, qint64 before, qint64 after)
    {
        previousColumn = before;
        brokenBefore = from > 0 && breaksBefore(from);
        const qint64 perColumn = (to - from) / columns;
        int level = -1;
        while (level + 1 < points.levelCount() &&
               (PlotRun::bucketRows << (level + 1)) * bucketsPerColumn <= perColumn)
            ++level;
        walkRange(from, to, level);
        if (count > 0)
            finishColumn(after);
    }

    qint64 lastColumn = -1;
    qint64 lastColumnRow = 0;

private:
    qint64 column(qint64 milliseconds) const
    {
        return pixelColumn(milliseconds / 1000.0, range, columns);
    }

    // Rows [from, to) as whole buckets of `level` and, at the ends, finer ones.
    void walkRange(qint64 from, qint64 to, int level)
    {
        if (level < 0) {
            for (qint64 row = from; row < to; ++row)
                take(column(points.keyMilliseconds(row)), points.rowExtremes(row), row, 1);
            return;
        }
        const qint64 size = PlotRun::bucketRows << level;
        const qint64 firstWhole = (from + size - 1) / size;
        const qint64 endWhole = std::min(to / size, points.bucketCount(level));
        if (firstWhole >= endWhole) {
            walkRange(from, to, level - 1);
            return;
        }
        walkRange(from, firstWhole * size, level - 1);
        for (qint64 index = firstWhole; index < endWhole; ++index)
            walkBucket(level, index);
        walkRange(endWhole * size, to, level - 1);
    }

    void walkBucket(int level, qint64 index)
    {
        const qint64 size = PlotRun::bucketRows << level;
        const PlotRun::Bucket &bucket = points.bucket(level, index);
        const qint64 end = (index + 1) * size;
        // The next row's time bounds this bucket's last one.
        qint64 next;
        if (index + 1 < points.bucketCount(level))
            next = points.bucket(level, index + 1).firstKey;
        else
            next = points.keyMilliseconds(std::min(end, points.size() - 1));
        const qint64 first = column(bucket.firstKey);
        if (column(next) - first <= 1) {
            take(first, bucket.extremes, index * size, size);
        } else if (level > 0) {
            walkBucket(level - 1, 2 * index);
            walkBucket(level - 1, 2 * index + 1);
        } else {
            walkRange(index * size, end, -1);
        }
    }

    // Whether the line breaks between row `row` and the one before.
    bool breaksBefore(qint64 row) const
    {
        return breakAfter > 0 &&
               points.keyMilliseconds(row) - points.keyMilliseconds(row - 1) > breakAfter;
    }

    // Hands on the column taken so far; `next` is the column that follows.
    // A line that breaks after it ends on its last point.
    void finishColumn(qint64 next, bool breakFollows = false)
    {
        addColumn(points, columnFirst, columnFirst + count, extremes, graphs,
                  brokenBefore || previousColumn != lastColumn - 1,
                  breakFollows || next != lastColumn + 1);
        previousColumn = lastColumn;
        brokenBefore = breakFollows;
        count = 0;
    }

    void take(qint64 inColumn, const PlotRun::Extremes &more, qint64 row, qint64 rows)
    {
        if (count > 0 && breaksBefore(row)) {
            finishColumn(inColumn, true);
            addBreak(points.key(row - 1) + (points.key(row) - points.key(row - 1)) / 2, graphs);
        } else if (count > 0 && inColumn != lastColumn) {
            finishColumn(inColumn);
        }
        if (count == 0) {
            lastColumn = inColumn;
            lastColumnRow = row;
            columnFirst = row;
            extremes = more;
        } else {
            extremes.merge(more);
        }
        count += rows;
    }

    const PlotRun &points;
    const QCPRange range;
    const int columns;
    const qint64 breakAfter;
    QVector<QCPGraphData> *graphs;
    qint64 previousColumn = 0;
    bool brokenBefore = false;
    qint64 columnFirst = 0;
    qint64 count = 0;
    PlotRun::Extremes extremes{};
};

} // namespace

TemperaturePlot::TemperaturePlot(QCustomPlot *plot)
    : QObject(plot)
    , plot(plot)
{
    setupTemperaturePlot(plot, [](QCPAxis *keyAxis, QCPAxis *valueAxis) -> QCPGraph * {
        return new ColumnGraph(keyAxis, valueAxis);
    });
    // Made after the graphs, so that it comes after them on their layer.
    auto *canvas = new ColumnCanvas(plot);
    for (int s = 0; s < seriesCount; ++s)
        static_cast<ColumnGraph *>(plot->graph(s))->setCanvas(canvas);
    connect(plot, &QCustomPlot::afterLayout, this, &TemperaturePlot::layoutDone);
}

void TemperaturePlot::addPoints(const Measurement &m)
{
    addPoints(m.receivedAt, {m.tsa, m.tw, m.tsv, m.tam, m.tse});
}

void TemperaturePlot::addPoints(double key, const PlotHistory::Values &celsius)
{
    const qint64 count = points.size();
    const int run = points.append(key, celsius);
    // Whoever looks at the graphs between now and the next layout sees the
    // new point already.
    if (breakAfterMs == 0 && selectionFits() && selection.rows == count &&
        selection.runChanges == points.runChanges())
        selectNewRow(run);
    else
        selectAll();
}

void TemperaturePlot::setHistory(PlotHistory history)
{
    points = std::move(history);
    selectAll();
}

void TemperaturePlot::setBreakAfter(double seconds)
{
    breakAfterMs = PlotHistory::toMilliseconds(seconds);
    selectAll();
}

// Both the choice of points and the tick count depend on the axis' length,
// which is known only now; the plot draws right after.
void TemperaturePlot::layoutDone()
{
    if (!selectionFits())
        selectAll();

    QCPAxis *time = plot->xAxis;
    const int length = time->axisRect()->width();
    if (length != ticksLength || time->range() != ticksRange) {
        timeTicks.fit(time);
        ticksLength = length;
        ticksRange = time->range();
    }
}

int TemperaturePlot::axisColumns() const
{
    return std::max(1, plot->xAxis->axisRect()->width());
}

bool TemperaturePlot::selectionFits() const
{
    return selection.valid && selection.range == plot->xAxis->range() &&
           selection.columns == axisColumns();
}

void TemperaturePlot::selectAll()
{
    selection = Selection();
    selection.valid = true;
    selection.range = plot->xAxis->range();
    selection.columns = axisColumns();
    selection.rows = points.size();
    selection.runChanges = points.runChanges();
    selection.runs.resize(size_t(points.runCount()));

    if (points.runCount() > 1) {
        for (int r = 0; r < points.runCount(); ++r) {
            RunSelection &chosen = selection.runs[size_t(r)];
            selectRun(points.run(r), &chosen, chosen.graphs);
        }
        showRuns();
    } else {
        QVector<QCPGraphData> graphs[seriesCount];
        if (points.runCount() == 1)
            selectRun(points.run(0), &selection.runs[0], graphs);
        for (int s = 0; s < seriesCount; ++s)
            plot->graph(s)->data()->set(graphs[s], true);
    }
    keepSelectedLook();
}

void TemperaturePlot::selectRun(const PlotRun &run, RunSelection *chosen,
                                QVector<QCPGraphData> *graphs)
{
    const qint64 first = run.lowerBound(selection.range.lower);
    const qint64 end = run.upperBound(selection.range.upper);
    for (int s = 0; s < seriesCount; ++s)
        graphs[s].reserve(graphs[s].size() +
                          int(std::min<qint64>(end - first, 4 * qint64(selection.columns + 1))) +
                          4);

    const auto columnOf = [&](qint64 row) {
        return pixelColumn(run.key(row), selection.range, selection.columns);
    };
    const auto breakBetween = [&](qint64 row) {
        if (breakAfterMs > 0 &&
            run.keyMilliseconds(row) - run.keyMilliseconds(row - 1) > breakAfterMs)
            addBreak(run.key(row - 1) + (run.key(row) - run.key(row - 1)) / 2, graphs);
    };
    constexpr qint64 none = std::numeric_limits<qint64>::min();
    if (first > 0) {
        addRow(run, first - 1, graphs);
        if (first < run.size())
            breakBetween(first);
    }
    ColumnWalk walk(run, selection.range, selection.columns, breakAfterMs, graphs);
    walk.walk(first, end, first > 0 ? columnOf(first - 1) : none,
              end < run.size() ? columnOf(end) : none);
    chosen->lastColumn = walk.lastColumn;
    chosen->lastColumnRow = walk.lastColumnRow;
    if (end < run.size()) {
        if (end > first)
            breakBetween(end);
        addRow(run, end, graphs);
        chosen->beyondRange = true;
    }
}

// Run `index` has grown by one row at its end since the selection was made,
// and the range and width are the same: only its last column changes, or a
// new one begins.
void TemperaturePlot::selectNewRow(int index)
{
    const PlotRun &run = points.run(index);
    RunSelection &chosen = selection.runs[size_t(index)];
    const qint64 row = run.size() - 1;
    const double key = run.key(row);
    selection.rows = points.size();
    QVector<QCPGraphData> graphs[seriesCount];
    // The run's points from this time on are chosen anew.
    double replacedFrom = std::numeric_limits<double>::infinity();

    if (key > selection.range.upper) {
        if (chosen.beyondRange)
            return;
        addRow(run, row, graphs);
        chosen.beyondRange = true;
    } else if (key < selection.range.lower) {
        // It takes the place of the point before the range.
        selectAll();
        return;
    } else {
        const qint64 inColumn = pixelColumn(key, selection.range, selection.columns);
        if (chosen.lastColumn == inColumn) {
            const qint64 from = chosen.lastColumnRow;
            // The column's points go by time; one of the same time before
            // it would go with them.
            if (from > 0 && run.keyMilliseconds(from - 1) == run.keyMilliseconds(from)) {
                selectAll();
                return;
            }
            replacedFrom = run.key(from);
        } else {
            chosen.lastColumn = inColumn;
            chosen.lastColumnRow = row;
        }
        const qint64 from = chosen.lastColumnRow;
        addColumn(run, from, run.size(), run.extremes(from, run.size()), graphs);
    }

    if (points.runCount() == 1) {
        for (int s = 0; s < seriesCount; ++s) {
            QCPGraphDataContainer &data = *plot->graph(s)->data();
            if (replacedFrom < std::numeric_limits<double>::infinity())
                data.remove(replacedFrom, std::numeric_limits<double>::infinity());
            data.add(graphs[s], true);
        }
    } else {
        for (int s = 0; s < seriesCount; ++s) {
            QVector<QCPGraphData> &kept = chosen.graphs[s];
            while (!kept.isEmpty() && kept.constLast().key >= replacedFrom)
                kept.removeLast();
            kept += graphs[s];
        }
        showRuns();
    }
    keepSelectedLook();
}

// The points of several runs into the graphs, merged by time: each run's are
// in time order already. Of the same time, the earlier run's come first.
void TemperaturePlot::showRuns()
{
    const size_t count = selection.runs.size();
    std::vector<int> next(count);
    for (int s = 0; s < seriesCount; ++s) {
        int total = 0;
        for (const RunSelection &run : selection.runs)
            total += run.graphs[s].size();
        QVector<QCPGraphData> merged;
        merged.reserve(total);
        std::fill(next.begin(), next.end(), 0);
        for (int n = 0; n < total; ++n) {
            size_t earliest = count;
            double earliestKey = 0;
            for (size_t r = 0; r < count; ++r) {
                const QVector<QCPGraphData> &graph = selection.runs[r].graphs[s];
                if (next[r] < graph.size() &&
                    (earliest == count || graph.at(next[r]).key < earliestKey)) {
                    earliest = r;
                    earliestKey = graph.at(next[r]).key;
                }
            }
            merged.append(selection.runs[earliest].graphs[s].at(next[earliest]++));
        }
        plot->graph(s)->data()->set(merged, true);
    }
}

// A graph selected by a click is selected as a whole, over the points it had
// then; with other points it has to be selected over those.
void TemperaturePlot::keepSelectedLook()
{
    for (int s = 0; s < seriesCount; ++s) {
        QCPGraph *graph = plot->graph(s);
        if (graph->selected())
            graph->setSelection(QCPDataSelection(graph->data()->dataRange()));
    }
}
