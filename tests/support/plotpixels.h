#pragma once

#include <QPoint>
#include <QString>
#include <QVector>

class QCustomPlot;

// Where each graph shows in the plot's picture, inside the axis rectangle
// (row-major): the pixels in its pen's colour. Drawn without smoothing, a line
// is its colour or not there; where lines cross, the later graph is on top.
QVector<QVector<bool>> graphInk(QCustomPlot *plot);

// Pixels of graph `g` in `ink` with no pixel of the same graph in `other`
// within one pixel in any direction, nor one of a graph drawn over it there
// (which may hide a pixel more or less); the first of them goes to `first`.
int strayPixels(const QVector<QVector<bool>> &ink, const QVector<QVector<bool>> &other, int g,
                int width, QPoint *first);

// Graph by graph, every pixel of either picture has one of the other within a
// pixel: empty, or which graph has how many pixels missing or too many in
// `drawn`, and where the first is. Every graph must show in `reference`.
QString inkDifference(QCustomPlot *drawn, QCustomPlot *reference);
