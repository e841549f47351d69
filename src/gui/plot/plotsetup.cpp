/*
 * Gives a plot its five styled, empty graphs, then the time axis, labels, legend and mouse
 * interactions.
 */
#include "plot/plotsetup.h"

#include <qcustomplot.h>

namespace {

struct GraphStyle
{
    const char *name;
    Qt::GlobalColor color;
};

// The outside temperature has always been labelled TMA in the legend.
constexpr GraphStyle graphStyles[] = {
    {"TSA", Qt::red}, {"TW", Qt::blue}, {"TSV", Qt::yellow}, {"TMA", Qt::black}, {"TSE", Qt::green},
};

} // namespace

void setupTemperaturePlot(QCustomPlot *plot, GraphMaker newGraph)
{
    QPen pen;
    // The order of graphStyles becomes the graphs' indexes, and TemperaturePlot fills them by
    // index as tsa, tw, tsv, tam, tse: a row moved here alone would put its name and colour on
    // another series.
    for (const GraphStyle &style : graphStyles) {
        if (newGraph)
            newGraph(plot->xAxis, plot->yAxis);
        else
            plot->addGraph();
        // Without an index, graph() returns the graph added last, so newGraph's must have
        // registered itself with this plot.
        QCPGraph *graph = plot->graph();
        graph->setName(QLatin1String(style.name));
        pen.setColor(style.color);
        graph->setLineStyle(QCPGraph::lsLine);
        graph->setPen(pen);
        graph->data()->clear();
    }

    // The ticker reads keys as seconds since the epoch, which PlotRun::key() yields from its
    // milliseconds.
    QSharedPointer<QCPAxisTickerDateTime> timeTicker(new QCPAxisTickerDateTime);
    timeTicker->setDateTimeFormat(QStringLiteral("dd.MM.yyyy\nhh:mm:ss"));
    plot->xAxis->setTicker(timeTicker);

    const QFont tickFont(QFont().family(), 8);
    plot->xAxis->setTickLabelFont(tickFont);
    plot->yAxis->setTickLabelFont(tickFont);

    plot->xAxis->setLabel(QStringLiteral("Zeit"));
    plot->yAxis->setLabel(QStringLiteral("°C"));
    plot->yAxis->setRange(0, 15);
    plot->legend->setVisible(true);
    plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom | QCP::iSelectPlottables);
}
