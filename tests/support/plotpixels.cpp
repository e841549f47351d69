/*
 * Compares two renderings of a plot graph by graph, tolerating lines that land a pixel off.
 * graphInk() turns a picture into one mask per graph, and inkDifference() passes the masks to
 * strayPixels() in both directions, once for missing and once for surplus pixels. The masks are
 * indexed with a single width, so both plots need axis rectangles of equal size.
 */
#include "support/plotpixels.h"

#include <QImage>
#include <qcustomplot.h>

QVector<QVector<bool>> graphInk(QCustomPlot *plot)
{
    const QImage picture = plot->toPixmap().toImage();
    const QRect area = plot->axisRect()->rect();
    QVector<QVector<bool>> ink(plot->graphCount(), QVector<bool>(area.width() * area.height()));
    for (int g = 0; g < plot->graphCount(); ++g) {
        const QRgb colour = plot->graph(g)->pen().color().rgb();
        for (int y = 0; y < area.height(); ++y) {
            for (int x = 0; x < area.width(); ++x)
                ink[g][y * area.width() + x] =
                    picture.pixel(area.topLeft() + QPoint(x, y)) == colour;
        }
    }
    return ink;
}

// `first` is left untouched when the result is 0.
int strayPixels(const QVector<QVector<bool>> &ink, const QVector<QVector<bool>> &other, int g,
                int width, QPoint *first)
{
    const int height = ink[g].size() / width;
    // Neighbours outside the picture are skipped: at the corner 0,0 four of the nine positions are
    // tested.
    const auto near = [&](int x, int y, int graph) {
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const int nx = x + dx;
                const int ny = y + dy;
                if (nx >= 0 && ny >= 0 && nx < width && ny < height &&
                    other[graph][ny * width + nx])
                    return true;
            }
        }
        return false;
    };
    int stray = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (!ink[g][y * width + x] || near(x, y, g))
                continue;
            bool hidden = false;
            // Later graphs are painted on top, so ink of a higher index nearby may explain the
            // gap.
            for (int above = g + 1; above < other.size() && !hidden; ++above)
                hidden = near(x, y, above);
            // The count is 0 at the first stray alone, so `first` keeps the topmost one, leftmost
            // in its row.
            if (!hidden && stray++ == 0)
                *first = QPoint(x, y);
        }
    }
    return stray;
}

QString inkDifference(QCustomPlot *drawn, QCustomPlot *reference)
{
    const QVector<QVector<bool>> fromDrawn = graphInk(drawn);
    const QVector<QVector<bool>> fromReference = graphInk(reference);
    const int width = drawn->axisRect()->width();
    for (int g = 0; g < fromReference.size(); ++g) {
        // An empty reference mask has no pixels to miss, so the check below would pass without
        // testing anything.
        if (!fromReference[g].contains(true))
            return QStringLiteral("graph %1 is not in the reference at all").arg(g);
        QPoint at;
        const int missing = strayPixels(fromReference, fromDrawn, g, width, &at);
        if (missing > 0)
            return QStringLiteral("graph %1: %2 pixels missing, first at %3,%4")
                .arg(g)
                .arg(missing)
                .arg(at.x())
                .arg(at.y());
        const int extra = strayPixels(fromDrawn, fromReference, g, width, &at);
        if (extra > 0)
            return QStringLiteral("graph %1: %2 pixels too many, first at %3,%4")
                .arg(g)
                .arg(extra)
                .arg(at.x())
                .arg(at.y());
    }
    return QString();
}
