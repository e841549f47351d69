#pragma once

#include <QImage>
#include <qcustomplot.h>
#include <vector>

class ColumnCanvas;

// A QCPGraph that draws the dense stretches of its line column by column.
//
// Where a graph holds many points per pixel, QCustomPlot's line zigzags
// between each column's lowest and highest point, and the painter strokes
// every one of those near-vertical segments pixel by pixel: with months of
// daily swings on the screen that is millions of pixels a redraw. The pixels
// a line covers in one column are a single vertical run (it never turns back
// in time), so a dense stretch is painted as those runs, in the pen's colour,
// into a ColumnCanvas. Stretches of fewer than two points to a column are
// drawn as lines, as QCPGraph draws them, smoothed; the whole graph is left
// to QCPGraph when there is no canvas, the pen is not solid, or the axes or
// the painter are of a kind the runs do not stand for.
class ColumnGraph : public QCPGraph
{
    Q_OBJECT

public:
    ColumnGraph(QCPAxis *keyAxis, QCPAxis *valueAxis);

    // The canvas must lie on this graph's layer, after it.
    void setCanvas(ColumnCanvas *canvas) { this->canvas = canvas; }

protected:
    void draw(QCPPainter *painter) override;

private:
    void drawPoints(QCPPainter *painter, const QVector<QPointF> &points, const QPen &pen) const;

    ColumnCanvas *canvas = nullptr;
};

// The rows a polyline one pixel wide covers in each pixel column it crosses:
// from the top of the column's piece of it to the bottom, reaching half a
// pixel beyond either end, by where the pixel centres fall.
struct ColumnRuns
{
    // `points` in pixels, ascending in x, moved by `offset`; rows only as far
    // as just beyond clipTop and clipBottom.
    ColumnRuns(const QPointF *points, int count, QPointF offset, int clipTop, int clipBottom);

    int firstColumn = 0;
    std::vector<int> tops;    // first row covered, per column from firstColumn
    std::vector<int> bottoms; // last row covered
};

// Where the ColumnGraphs of a layer leave their dense stretches during a
// redraw, in the order they draw; painted onto the plot in one piece when the
// layer reaches the canvas, after the graphs. Kept until then, so that the
// stretches are painted from the topmost down, each pixel once: with five
// graphs' daily swings over a year the bands cover one another many times.
// The picture is kept from one redraw to the next, and only the columns that
// changed are painted again.
class ColumnCanvas : public QCPLayerable
{
    Q_OBJECT

public:
    explicit ColumnCanvas(QCustomPlot *plot);

    // Adds `runs` in the pen's colour and width within `clip` (in device
    // pixels), above those added before.
    void paint(ColumnRuns runs, const QPen &pen, const QRect &clip);

protected:
    void applyDefaultAntialiasingHint(QCPPainter *) const override {}
    void draw(QCPPainter *painter) override;

private:
    struct Stroke
    {
        ColumnRuns runs;
        QRgb ink; // premultiplied
        int sideways;
        int upAndDown;
    };
    struct Rows
    {
        int from;
        int to;
    };

    std::vector<Stroke> strokes; // of the redraw under way
    QRect area;                  // device pixels, of the strokes and the image
    QImage image;                // the last picture
    std::vector<Rows> drawn;     // in it: each column's rows of each stroke
    std::vector<QRgb> drawnInks; // and the strokes' colours
    std::vector<Rows> extents;   // and the rows each column covers
};
