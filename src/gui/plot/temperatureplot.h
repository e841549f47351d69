#pragma once

#include "plot/plothistory.h"
#include "plot/timeticks.h"

#include <QObject>
#include <QVector>
#include <qcustomplot.h>
#include <vector>

struct Measurement;

// The five temperature graphs of a plot, with all their points.
//
// Every point is kept in a PlotHistory; the graphs themselves get only what
// the time axis shows at its width in pixels. A pixel column with up to four
// points gets them as they are; one with more gets its first point, its
// lowest and highest value and its last point, which is all a line through
// all of them shows in that column. So what a redraw reads depends on the
// width, not on the history, and zoomed in far enough the graphs hold every
// point. The points just outside the range come along, so that the lines run
// on to the edges. The graphs are ColumnGraphs, which paint the dense
// stretches column by column.
//
// The choice is made again when the range or the width changes, right after
// the plot's layout and before it draws: the fit buttons, the time step, the
// mouse and a resize all end there. A new point only redoes the last column
// of its run.
// The time axis' tick count is fitted to its length at the same moment.
class TemperaturePlot : public QObject
{
    Q_OBJECT

public:
    // Sets up `plot` as setupTemperaturePlot does, with ColumnGraphs, and
    // becomes a child of it.
    explicit TemperaturePlot(QCustomPlot *plot);

    // Adds the five temperatures at m.receivedAt, without redrawing.
    void addPoints(const Measurement &m);
    void addPoints(double key, const PlotHistory::Values &celsius);

    const PlotHistory &history() const { return points; }
    // Takes `history` in place of the points there were.
    void setHistory(PlotHistory history);
    // Points further apart than this are not joined by a line; 0 joins all.
    void setBreakAfter(double seconds);

private:
    // What the graphs hold of one run of the history.
    struct RunSelection
    {
        bool beyondRange = false; // the first point after the range is in
        qint64 lastColumn = -1;
        qint64 lastColumnRow = 0; // its first row
        // With more than one run, the run's points, which the graphs hold
        // merged by time.
        QVector<QCPGraphData> graphs[PlotHistory::seriesCount];
    };
    struct Selection
    {
        bool valid = false;
        QCPRange range;
        int columns = 0;
        qint64 rows = 0;       // of the history, when chosen
        qint64 runChanges = 0; // of the history, when chosen
        std::vector<RunSelection> runs;
    };

    void layoutDone();
    int axisColumns() const;
    bool selectionFits() const;
    void selectAll();
    void selectRun(const PlotRun &run, RunSelection *chosen, QVector<QCPGraphData> *graphs);
    void selectNewRow(int run);
    void showRuns();
    void keepSelectedLook();

    QCustomPlot *plot;
    PlotHistory points;
    qint64 breakAfterMs = 0;
    Selection selection;
    TimeTicks timeTicks;
    QCPRange ticksRange;
    int ticksLength = -1;
};
