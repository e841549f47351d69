#include "plot/columngraph.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// A stretch of points in neighbouring columns is painted as runs when it
// has at least this many points to a column on average: the points that
// stand for a column of many (QCustomPlot too draws a graph with more points
// than that by sampling it). A line of about one point to a pixel or fewer
// is drawn as a line, smoothed.
constexpr int densePoints = 2;
// Shorter stretches are drawn as lines.
constexpr int denseRun = 8;
// Points further off the plot than this are not in a dense stretch.
constexpr double farOff = 1e6;

// std::floor and an int, without the library call: the pixels here lie within
// a few of the plot.
int floorToInt(double value)
{
    const int truncated = int(value);
    return truncated - (value < truncated);
}

} // namespace

ColumnRuns::ColumnRuns(const QPointF *points, int count, QPointF offset, int clipTop,
                       int clipBottom)
{
    firstColumn = floorToInt(points[0].x() + offset.x());
    const size_t columns = size_t(floorToInt(points[count - 1].x() + offset.x()) - firstColumn + 1);
    std::vector<double> high(columns, std::numeric_limits<double>::infinity());
    std::vector<double> low(columns, -std::numeric_limits<double>::infinity());
    const auto cover = [&](int column, double y0, double y1) {
        const size_t i = size_t(column - firstColumn);
        if (y0 > y1)
            std::swap(y0, y1);
        if (y0 < high[i])
            high[i] = y0;
        if (y1 > low[i])
            low[i] = y1;
    };

    double x = points[0].x() + offset.x();
    double y = points[0].y() + offset.y();
    int column = firstColumn;
    for (int i = 1; i < count; ++i) {
        const double nextX = points[i].x() + offset.x();
        const double nextY = points[i].y() + offset.y();
        const int nextColumn = floorToInt(nextX);
        if (nextColumn == column) {
            cover(column, y, nextY);
        } else {
            // A segment across column borders covers in each column what lies
            // between its crossings of the borders.
            const double slope = (nextY - y) / (nextX - x);
            double enterY = y;
            for (int c = column; c < nextColumn; ++c) {
                const double leaveY = y + slope * (c + 1 - x);
                cover(c, enterY, leaveY);
                enterY = leaveY;
            }
            cover(nextColumn, enterY, nextY);
        }
        x = nextX;
        y = nextY;
        column = nextColumn;
    }

    // Row r is covered when its centre r + 0.5 lies within half a pixel of
    // the line: high - 0.5 <= r + 0.5 < low + 0.5. Rows beyond the clip are
    // of no interest, and a value far off the axis lies far beyond an int.
    const double above = clipTop - 1.0;
    const double below = clipBottom + 2.0;
    tops.resize(columns);
    bottoms.resize(columns);
    for (size_t i = 0; i < columns; ++i) {
        tops[i] = -floorToInt(-(std::clamp(high[i], above, below) - 1));
        bottoms[i] = std::max(tops[i], -floorToInt(-std::clamp(low[i], above, below)) - 1);
    }
}

ColumnGraph::ColumnGraph(QCPAxis *keyAxis, QCPAxis *valueAxis)
    : QCPGraph(keyAxis, valueAxis)
{
}

// The graph as QCPGraph::draw would draw it with a line style of straight
// lines, no symbols and no fill, its points mapped to pixels here directly
// (QCustomPlot's own sampling is of no use on points that already stand for
// whole columns).
void ColumnGraph::draw(QCPPainter *painter)
{
    QCPAxis *keys = keyAxis();
    QCPAxis *values = valueAxis();
    const bool isSelected = selected() && mSelectionDecorator;
    const QPen pen = isSelected ? mSelectionDecorator->pen() : mPen;
    if (!canvas || !keys || !values || lineStyle() != lsLine || !scatterStyle().isNone() ||
        (isSelected ? mSelectionDecorator->brush() : mBrush).style() != Qt::NoBrush ||
        pen.style() != Qt::SolidLine || keys->orientation() != Qt::Horizontal ||
        keys->rangeReversed() || keys->scaleType() != QCPAxis::stLinear ||
        values->scaleType() != QCPAxis::stLinear ||
        painter->transform().type() > QTransform::TxTranslate ||
        painter->modes().testFlag(QCPPainter::pmVectorized)) {
        QCPGraph::draw(painter);
        return;
    }
    if (keys->range().size() <= 0 || data()->isEmpty())
        return;

    QCPGraphDataContainer::const_iterator begin;
    QCPGraphDataContainer::const_iterator end;
    getVisibleDataBounds(begin, end, data()->dataRange());
    // Both axes are linear: a pixel is an offset plus a multiple of the
    // coordinate, as the axis computes it.
    const QCPRange keyRange = keys->range();
    const double keyPixel = keys->coordToPixel(keyRange.lower);
    const double keyScale = (keys->coordToPixel(keyRange.upper) - keyPixel) / keyRange.size();
    const QCPRange valueRange = values->range();
    const double valuePixel = values->coordToPixel(valueRange.lower);
    const double valueScale =
        (values->coordToPixel(valueRange.upper) - valuePixel) / valueRange.size();

    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    QVector<QPointF> points;
    points.reserve(int(end - begin));
    for (QCPGraphDataContainer::const_iterator it = begin;; ++it) {
        if (it != end && std::isfinite(it->key) && std::isfinite(it->value)) {
            points.append(QPointF(keyPixel + (it->key - keyRange.lower) * keyScale,
                                  valuePixel + (it->value - valueRange.lower) * valueScale));
            continue;
        }
        // The end, or a gap in the line.
        drawPoints(painter, points, pen);
        points.clear();
        if (it == end)
            break;
    }
    if (mSelectionDecorator)
        mSelectionDecorator->drawDecoration(painter, selection());
}

void ColumnGraph::drawPoints(QCPPainter *painter, const QVector<QPointF> &points,
                             const QPen &pen) const
{
    // The canvas is in device pixels.
    const QPointF offset(painter->transform().dx(), painter->transform().dy());
    const QRect clip = clipRect().translated(offset.toPoint());
    // Device column of each point, or none far off the plot.
    constexpr int none = std::numeric_limits<int>::min();
    QVector<int> columns(points.size());
    for (int i = 0; i < points.size(); ++i) {
        const double x = points.at(i).x() + offset.x();
        columns[i] = std::abs(x) < farOff ? floorToInt(x) : none;
    }
    const auto neighbours = [&](int i) {
        return columns.at(i) != none && columns.at(i + 1) != none &&
               unsigned(columns.at(i + 1) - columns.at(i)) <= 1;
    };
    // Lines from point `start` to point `end` as the library draws them.
    const auto drawLines = [&](int start, int end) {
        if (end > start) {
            applyDefaultAntialiasingHint(painter);
            drawPolyline(painter, points.mid(start, end - start + 1));
        }
    };

    int linesFrom = 0;
    int i = 0;
    const int segments = points.size() - 1;
    while (i < segments) {
        if (!neighbours(i)) {
            ++i;
            continue;
        }
        int runEnd = i;
        while (runEnd < segments && neighbours(runEnd))
            ++runEnd;
        const int pointCount = runEnd - i + 1;
        const int columnCount = columns.at(runEnd) - columns.at(i) + 1;
        if (runEnd - i >= denseRun && pointCount >= densePoints * columnCount) {
            drawLines(linesFrom, i);
            canvas->paint(
                ColumnRuns(points.constData() + i, pointCount, offset, clip.top(), clip.bottom()),
                pen, clip);
            linesFrom = runEnd;
        }
        i = runEnd;
    }
    drawLines(linesFrom, points.size() - 1);
}

ColumnCanvas::ColumnCanvas(QCustomPlot *plot)
    : QCPLayerable(plot)
{
}

void ColumnCanvas::paint(ColumnRuns runs, const QPen &pen, const QRect &clip)
{
    if (clip != area) {
        strokes.clear();
        area = clip;
    }
    // A wider pen widens each run both ways.
    const double widening = std::max(0.0, pen.widthF() - 1) / 2;
    strokes.push_back(Stroke{std::move(runs), qPremultiply(pen.color().rgba()),
                             int(std::lround(widening)), int(std::ceil(widening))});
}

void ColumnCanvas::draw(QCPPainter *painter)
{
    const int columns = area.width();
    const int rows = area.height();
    if (image.size() != area.size()) {
        image = QImage(area.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(0);
        drawn.clear();
        drawnInks.clear();
        extents.assign(size_t(std::max(columns, 0)), Rows{0, -1});
    }
    const size_t count = strokes.size();
    if (columns <= 0 || rows <= 0 || (count == 0 && drawn.empty())) {
        strokes.clear();
        return;
    }

    // Each stroke's rows in each column of the area (none: from > to), a
    // wider pen's over all the columns it reaches.
    std::vector<Rows> runs(size_t(columns) * count, Rows{0, -1});
    std::vector<QRgb> inks(count);
    for (size_t s = 0; s < count; ++s) {
        const Stroke &stroke = strokes[s];
        inks[s] = stroke.ink;
        for (size_t i = 0; i < stroke.runs.tops.size(); ++i) {
            const int from =
                std::max(stroke.runs.tops[i] - stroke.upAndDown, area.top()) - area.top();
            const int to =
                std::min(stroke.runs.bottoms[i] + stroke.upAndDown, area.bottom()) - area.top();
            if (from > to)
                continue;
            const int centre = stroke.runs.firstColumn + int(i) - area.left();
            const int left = std::max(centre - stroke.sideways, 0);
            const int right = std::min(centre + stroke.sideways, columns - 1);
            for (int column = left; column <= right; ++column) {
                Rows &run = runs[size_t(column) * count + s];
                run = run.from > run.to ? Rows{from, to}
                                        : Rows{std::min(run.from, from), std::max(run.to, to)};
            }
        }
    }
    strokes.clear();

    // The image keeps the last picture: only columns whose runs differ from
    // it are painted again, which after a new point is the last one or two.
    const qsizetype stride = image.bytesPerLine() / qsizetype(sizeof(QRgb));
    QRgb *const pixels = reinterpret_cast<QRgb *>(image.bits());
    const auto clearColumn = [&](int column) {
        Rows &extent = extents[size_t(column)];
        for (int row = extent.from; row <= extent.to; ++row)
            pixels[row * stride + column] = 0;
        extent = Rows{0, -1};
    };
    // Other strokes than last time: start from a clear picture.
    if (drawn.size() != size_t(columns) * count || inks != drawnInks) {
        for (int column = 0; column < columns; ++column)
            clearColumn(column);
        drawn.assign(size_t(columns) * count, Rows{-1, -2}); // unlike any run
        drawnInks = inks;
    }
    std::vector<Rows> taken;
    taken.reserve(count);
    for (int column = 0; column < columns; ++column) {
        const Rows *now = runs.data() + size_t(column) * count;
        Rows *before = drawn.data() + size_t(column) * count;
        if (std::equal(now, now + count, before,
                       [](Rows a, Rows b) { return a.from == b.from && a.to == b.to; }))
            continue;
        std::copy(now, now + count, before);
        clearColumn(column);
        Rows &extent = extents[size_t(column)];

        // A stroke painted later lies above those before it. Painting from
        // the last back, a stroke fills only the rows not taken yet: no pixel
        // is written twice, however many graphs cross it.
        taken.clear();
        for (size_t s = count; s-- > 0;) {
            const Rows run = now[s];
            if (run.from > run.to)
                continue;
            int row = run.from;
            while (row <= run.to) {
                int end = run.to;
                bool covered = false;
                for (const Rows &have : taken) {
                    if (have.from <= row && row <= have.to) {
                        row = have.to + 1;
                        covered = true;
                        break;
                    }
                    if (have.from > row)
                        end = std::min(end, have.from - 1);
                }
                if (covered)
                    continue;
                QRgb *pixel = pixels + row * stride + column;
                for (int r = row; r <= end; ++r, pixel += stride)
                    *pixel = inks[s];
                row = end + 1;
            }
            taken.push_back(run);
            extent = extent.from > extent.to
                         ? run
                         : Rows{std::min(extent.from, run.from), std::max(extent.to, run.to)};
        }
    }
    int left = columns;
    int right = -1;
    int top = rows;
    int bottom = -1;
    for (int column = 0; column < columns; ++column) {
        const Rows &extent = extents[size_t(column)];
        if (extent.from > extent.to)
            continue;
        left = std::min(left, column);
        right = column;
        top = std::min(top, extent.from);
        bottom = std::max(bottom, extent.to);
    }
    if (left > right)
        return;
    // The runs were painted in device pixels.
    const QRect painted(left, top, right - left + 1, bottom - top + 1);
    painter->save();
    painter->resetTransform();
    painter->drawImage(painted.topLeft() + area.topLeft(), image, painted);
    painter->restore();
}
