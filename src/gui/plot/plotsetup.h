#pragma once

class QCustomPlot;
struct Measurement;

// Five graphs (TSA, TW, TSV, TMA, TSE), a date-time time axis in local time,
// the legend and the mouse interactions.
void setupTemperaturePlot(QCustomPlot *plot);

// Adds the five temperatures at m.receivedAt, without redrawing.
void addTemperaturePoints(QCustomPlot *plot, const Measurement &m);
