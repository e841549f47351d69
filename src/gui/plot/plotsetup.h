#pragma once

class QCPAxis;
class QCPGraph;
class QCustomPlot;

// Makes a graph on the given axes; it registers itself with their plot.
using GraphMaker = QCPGraph *(*)(QCPAxis *keyAxis, QCPAxis *valueAxis);

// Five graphs (TSA, TW, TSV, TMA, TSE), a date-time time axis in local time,
// the legend and the mouse interactions. The graphs are plain QCPGraphs
// unless `newGraph` makes them. The window's plot is set up by a
// TemperaturePlot, which keeps the points.
void setupTemperaturePlot(QCustomPlot *plot, GraphMaker newGraph = nullptr);
