#include "app/mainwindow.h"
#include "app/resources.h"
#include "plot/plothistory.h"
#include "plot/plotranges.h"
#include "plot/plotsetup.h"
#include "plot/temperatureplot.h"
#include "record/displaylines.h"
#include "simulator/packetencoder.h"
#include "support/localzone.h"
#include "support/plotpixels.h"
#include "support/windowfixture.h"

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QPushButton>
#include <QScopeGuard>
#include <QTextEdit>
#include <QTimer>
#include <QWheelEvent>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <qcustomplot.h>
#include <random>
#include <tuple>

namespace {

double nowSeconds()
{
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

// The window on a pseudo-terminal, with the plot's parts at hand.
struct Rig : PtyWindow
{
    QCustomPlot *plot() const { return widget<QCustomPlot>("customPlot"); }
    QAction *plotAction() const { return widget<QAction>("actionZeige_Plotfenster"); }
    QWidget *plotPane() const { return widget<QWidget>("widget_Plot"); }

    bool send(const DataFields &fields) { return pty.write(encodeDataPacket(fields)); }
};

DataFields temperatures(qint16 tsa, qint16 tw = 0, qint16 tsv = 0, qint16 tam = 0, qint16 tse = 0)
{
    DataFields f;
    f.tsa = tsa;
    f.tw = tw;
    f.tsv = tsv;
    f.tam = tam;
    f.tse = tse;
    return f;
}

// A history of `seconds` at one row a second from `start`, as the bus gives
// it (whole milliseconds, tenths of a degree): a collector that follows the
// sun with some noise, the other sensors at a distance, a pause of the bus of
// three hours in the second half, and wild readings: one on the first day,
// one just before the pause and one just after it.
struct HistoryRow
{
    double key;
    PlotHistory::Values values;
};

QVector<HistoryRow> weatherHistory(double start, qint64 seconds)
{
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0, 0.4);
    const double offsets[] = {0, -15, -5, -30, -10};
    QVector<HistoryRow> rows;
    rows.reserve(int(seconds));
    // Odd, so that the pause falls inside envelope buckets.
    const qint64 pauseFrom = seconds * 3 / 5 + 37;
    const qint64 pauseTo = pauseFrom + 3 * 3600;
    for (qint64 i = 0; i < seconds; ++i) {
        if (i >= pauseFrom && i < pauseTo)
            continue;
        HistoryRow row;
        // A little late now and then, as the host clock reads.
        row.key = start + double(i) + double(i % 7) / 1000.0;
        const double collector = 40 + 30 * std::sin(2 * M_PI * double(i) / 86400) + noise(random);
        for (size_t s = 0; s < 5; ++s)
            row.values[s] = std::round((collector + offsets[s]) * 10) / 10;
        if (i == 20000)
            row.values[0] = 140.5;
        if (i == pauseFrom - 3)
            row.values[1] = -20.0;
        if (i == pauseTo + 5)
            row.values[0] = 130.0;
        rows.append(row);
    }
    return rows;
}

// A wheel turn over the plot, as the mouse gives it.
void turnWheel(QCustomPlot *plot, const QPoint &at, int steps)
{
    QWheelEvent wheel(at, plot->mapToGlobal(at), QPoint(), QPoint(0, 120 * steps), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(plot, &wheel);
}

// A drag with the left button from `from` to `to`.
void drag(QCustomPlot *plot, const QPoint &from, const QPoint &to)
{
    QMouseEvent press(QEvent::MouseButtonPress, from, plot->mapToGlobal(from), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(plot, &press);
    QMouseEvent move(QEvent::MouseMove, to, plot->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(plot, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, to, plot->mapToGlobal(to), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(plot, &release);
}

// Where QCustomPlot puts a tick label on a bottom axis: centred under the
// tick, as wide as its widest line, as high as its lines.
QVector<QRect> timeLabelRects(QCPAxis *axis)
{
    const QFontMetrics metrics(axis->tickLabelFont());
    QVector<QRect> rects;
    const QVector<double> ticks = axis->tickVector();
    const QVector<QString> labels = axis->tickVectorLabels();
    for (int i = 0; i < ticks.size(); ++i) {
        QRect rect =
            metrics.boundingRect(QRect(), Qt::TextDontClip | Qt::AlignHCenter, labels.at(i));
        rect.moveCenter(QPoint(qRound(axis->coordToPixel(ticks.at(i))), rect.center().y()));
        rects.append(rect);
    }
    return rects;
}

} // namespace

// Lets a failing comparison of axis ranges show both ranges.
char *toString(const QCPRange &range)
{
    return QTest::toString(
        QStringLiteral("%1 .. %2").arg(range.lower, 0, 'g', 15).arg(range.upper, 0, 'g', 15));
}

class TestPlot : public QObject
{
    Q_OBJECT

private:
    void checkEnvelopes(const PlotRun &run, std::mt19937 &random);

private slots:
    void initTestCase();

    void legendEntries_data();
    void legendEntries();
    void axesBeforeFirstPacket();
    void timeLabelsInLocalTime_data();
    void timeLabelsInLocalTime();

    void valueRangeFollowsCollector_data();
    void valueRangeFollowsCollector();
    void fitSamplesBeforeFirstPacket();
    void valueAxisFollowsTheChosenCurves_data();
    void valueAxisFollowsTheChosenCurves();
    void timeRangeSteps_data();
    void timeRangeSteps();
    void fitTimeBeforeFirstPacket();

    void firstPacketAddsOnePointPerGraph();
    void pointsFollowOneSecondPace();
    void hiddenPlotGetsNoPointsButRefitsValues();
    void redrawOnlyWhileShown_data();
    void redrawOnlyWhileShown();
    void unchangedPictureIsNotRedrawn();
    void timeStepRefitsDraggedAxis();

    void historyKeepsEveryRow_data();
    void historyKeepsEveryRow();
    void pictureMatchesAllPoints_data();
    void pictureMatchesAllPoints();
    void zoomShowsEveryPoint();
    void timeLabelsStandApart_data();
    void timeLabelsStandApart();
    void firstRunWidthIsStored();
};

void TestPlot::initTestCase()
{
    initResources();
}

void TestPlot::legendEntries_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QColor>("color");

    QTest::newRow("collector") << 0 << "TSA" << QColor(255, 0, 0);
    QTest::newRow("storage") << 1 << "TW" << QColor(0, 0, 255);
    QTest::newRow("solar flow") << 2 << "TSV" << QColor(255, 255, 0);
    QTest::newRow("outside") << 3 << "TMA" << QColor(0, 0, 0);
    QTest::newRow("solar return") << 4 << "TSE" << QColor(0, 255, 0);
}

void TestPlot::legendEntries()
{
    QFETCH(int, index);
    QFETCH(QString, name);
    QFETCH(QColor, color);

    Rig rig;
    QCustomPlot *plot = rig.plot();
    QVERIFY(plot);
    QCOMPARE(plot->graphCount(), 5);
    QVERIFY(plot->legend->visible());
    QCOMPARE(plot->legend->itemCount(), 5);

    auto *entry = qobject_cast<QCPPlottableLegendItem *>(plot->legend->item(index));
    QVERIFY(entry);
    QCPGraph *graph = plot->graph(index);
    QCOMPARE(entry->plottable(), static_cast<QCPAbstractPlottable *>(graph));
    QCOMPARE(graph->name(), name);
    QCOMPARE(graph->keyAxis(), plot->xAxis);
    QCOMPARE(graph->valueAxis(), plot->yAxis);

    const QPen pen = graph->pen();
    QCOMPARE(pen.color(), color);
    QCOMPARE(pen.style(), Qt::SolidLine);
    QCOMPARE(pen.widthF(), 1.0);
    QCOMPARE(graph->lineStyle(), QCPGraph::lsLine);
    QCOMPARE(graph->scatterStyle().shape(), QCPScatterStyle::ssNone);
    QCOMPARE(graph->brush().style(), Qt::NoBrush);
    QCOMPARE(graph->dataCount(), 0);
}

void TestPlot::axesBeforeFirstPacket()
{
    Rig rig;
    QCustomPlot *plot = rig.plot();

    auto ticker = qSharedPointerDynamicCast<QCPAxisTickerDateTime>(plot->xAxis->ticker());
    QVERIFY2(ticker, "the time axis needs a date-time ticker");
    QCOMPARE(ticker->dateTimeFormat(), QStringLiteral("dd.MM.yyyy\nhh:mm:ss"));
    QCOMPARE(ticker->dateTimeSpec(), Qt::LocalTime);

    for (QCPAxis *axis : {plot->xAxis, plot->yAxis}) {
        const QFont font = axis->tickLabelFont();
        QCOMPARE(font.family(), QFont().family());
        QCOMPARE(font.pointSize(), 8);
        QCOMPARE(font.weight(), int(QFont::Normal));
        QVERIFY(!font.italic());
    }
    QCOMPARE(plot->xAxis->label(), QStringLiteral("Zeit"));
    QCOMPARE(plot->yAxis->label(), QStringLiteral("°C"));
    QCOMPARE(plot->yAxis->range(), QCPRange(0, 15));
    QCOMPARE(int(plot->interactions()), 0x0B);
}

void TestPlot::timeLabelsInLocalTime_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QDateTime>("tick");
    QTest::addColumn<QString>("label");

    const QDateTime noon(QDate(2024, 3, 5), QTime(12, 0), Qt::UTC);
    QTest::newRow("one hour ahead") << QByteArray("XXX-1") << noon << "05.03.2024\n13:00:00";
    QTest::newRow("UTC") << QByteArray("UTC0") << noon << "05.03.2024\n12:00:00";
    QTest::newRow("behind, previous day")
        << QByteArray("XXX5") << QDateTime(QDate(2024, 3, 5), QTime(2, 0), Qt::UTC)
        << "04.03.2024\n21:00:00";
}

void TestPlot::timeLabelsInLocalTime()
{
    QFETCH(QByteArray, zone);
    QFETCH(QDateTime, tick);
    QFETCH(QString, label);

    LocalZone local(zone);
    Rig rig;
    QCustomPlot *plot = rig.plot();
    const double key = tick.toMSecsSinceEpoch() / 1000.0;
    plot->xAxis->setRange(key - 60, key + 60);
    plot->replot();

    const QVector<double> ticks = plot->xAxis->tickVector();
    const QVector<QString> labels = plot->xAxis->tickVectorLabels();
    QCOMPARE(labels.size(), ticks.size());
    int at = -1;
    for (int i = 0; i < ticks.size(); ++i) {
        if (qAbs(ticks.at(i) - key) < 1e-3)
            at = i;
    }
    QVERIFY2(at >= 0, "no tick on the full minute");
    QCOMPARE(labels.at(at), label);
}

void TestPlot::valueRangeFollowsCollector_data()
{
    QTest::addColumn<QVector<double>>("collector");
    QTest::addColumn<bool>("lastChanged");
    QTest::addColumn<double>("valueMin");
    QTest::addColumn<double>("valueMax");

    QTest::newRow("first value sets both ends") << QVector<double>{20} << true << 15.0 << 25.0;
    QTest::newRow("first value 0") << QVector<double>{0} << true << -5.0 << 5.0;
    QTest::newRow("upper end is no new extreme")
        << QVector<double>{20, 25} << false << 15.0 << 25.0;
    QTest::newRow("lower end is no new extreme")
        << QVector<double>{20, 15} << false << 15.0 << 25.0;
    QTest::newRow("new maximum") << QVector<double>{20, 25, 27.5} << true << 15.0 << 32.5;
    QTest::newRow("new minimum") << QVector<double>{20, 14.5} << true << 9.5 << 25.0;
    QTest::newRow("inside the range") << QVector<double>{20, 27.5, 18} << false << 15.0 << 32.5;
    QTest::newRow("negative") << QVector<double>{-4.5} << true << -9.5 << 0.5;
    QTest::newRow("frost after sun") << QVector<double>{60, -12} << true << -17.0 << 65.0;
    // The start range is inverted only between -100 and 200: a first value
    // outside it moves just one end.
    QTest::newRow("first value below -100")
        << QVector<double>{-3276.8} << true << -3281.8 << -100.0;
    QTest::newRow("first value above 200") << QVector<double>{250} << true << 200.0 << 255.0;
}

void TestPlot::valueRangeFollowsCollector()
{
    QFETCH(QVector<double>, collector);
    QFETCH(bool, lastChanged);
    QFETCH(double, valueMin);
    QFETCH(double, valueMax);

    PlotRanges ranges;
    bool changed = false;
    for (double tsa : collector)
        changed = ranges.followValue(tsa);
    QCOMPARE(changed, lastChanged);
    QCOMPARE(ranges.valueMin, valueMin);
    QCOMPARE(ranges.valueMax, valueMax);
}

void TestPlot::fitSamplesBeforeFirstPacket()
{
    Rig rig;
    QVERIFY(QMetaObject::invokeMethod(rig.window.get(), "yFit"));
    QCOMPARE(rig.plot()->yAxis->range(), QCPRange(-100, 200));
}

void TestPlot::valueAxisFollowsTheChosenCurves_data()
{
    // One packet (TSA, TW, TSV, TAM, TSE in tenths of a degree), then the
    // value axis with the collector alone and with all five curves.
    QTest::addColumn<QVector<qint16>>("packet");
    QTest::addColumn<double>("collectorMin");
    QTest::addColumn<double>("collectorMax");
    QTest::addColumn<double>("allMin");
    QTest::addColumn<double>("allMax");

    QTest::newRow("outside below the collector")
        << QVector<qint16>{450, 300, 400, 230, 350} << 40.0 << 50.0 << 18.0 << 50.0;
    QTest::newRow("storage above the collector at night")
        << QVector<qint16>{50, 600, 100, -20, 80} << 0.0 << 10.0 << -7.0 << 65.0;
    QTest::newRow("collector the hottest and the coldest")
        << QVector<qint16>{-100, -100, -100, -100, -100} << -15.0 << -5.0 << -15.0 << -5.0;
}

// Off, as at first: the axis follows the collector alone. On, from the menu:
// the axis and "Fit Samples" take in all five temperatures at once, also
// those that came before; off again, the collector's range is back.
void TestPlot::valueAxisFollowsTheChosenCurves()
{
    QFETCH(QVector<qint16>, packet);
    QFETCH(double, collectorMin);
    QFETCH(double, collectorMax);
    QFETCH(double, allMin);
    QFETCH(double, allMax);

    Rig rig;
    QVERIFY2(rig.portOpen(), qPrintable(rig.pty.errorString()));
    QCustomPlot *plot = rig.plot();
    auto *allCurves = rig.widget<QAction>("actionAchse_alle_Kurven");
    QVERIFY(!allCurves->isChecked());
    QVERIFY(rig.send(temperatures(packet[0], packet[1], packet[2], packet[3], packet[4])));
    QTRY_COMPARE(plot->graph(0)->dataCount(), 1);
    QCOMPARE(plot->yAxis->range(), QCPRange(collectorMin, collectorMax));

    allCurves->trigger();
    QVERIFY(allCurves->isChecked());
    QCOMPARE(plot->yAxis->range(), QCPRange(allMin, allMax));
    plot->yAxis->setRange(100, 120);
    QTest::mouseClick(rig.widget<QPushButton>("pb_YFit"), Qt::LeftButton);
    QCOMPARE(plot->yAxis->range(), QCPRange(allMin, allMax));

    allCurves->trigger();
    QCOMPARE(plot->yAxis->range(), QCPRange(collectorMin, collectorMax));
}

void TestPlot::timeRangeSteps_data()
{
    QTest::addColumn<QVector<double>>("offsets"); // receivedAt - start, per packet
    QTest::addColumn<bool>("lastMoved");
    QTest::addColumn<double>("timeMax"); // - start

    QTest::newRow("inside the first 10 s") << QVector<double>{0.3, 5, 9.9} << false << 10.0;
    QTest::newRow("at the end is inside") << QVector<double>{10} << false << 10.0;
    QTest::newRow("just past the end") << QVector<double>{10.4} << true << 20.0;
    // A pause of the bus, or the host clock set forward: the axis follows at
    // once, to the end of the step the packet falls in.
    QTest::newRow("a jump at once") << QVector<double>{61} << true << 70.0;
    QTest::newRow("a jump to a step's end") << QVector<double>{60} << true << 60.0;
    QTest::newRow("a day ahead at once") << QVector<double>{86400.5} << true << 86410.0;
    QTest::newRow("ahead after a jump") << QVector<double>{61, 62, 69.9, 70} << false << 70.0;
    QTest::newRow("clock set back") << QVector<double>{10.4, -3600} << false << 20.0;
}

void TestPlot::timeRangeSteps()
{
    QFETCH(QVector<double>, offsets);
    QFETCH(bool, lastMoved);
    QFETCH(double, timeMax);

    const double start = 1709640000; // whole seconds, as at start-up
    PlotRanges ranges;
    ranges.startAt(start);
    QCOMPARE(ranges.timeMax, start + 10);
    bool moved = false;
    for (double offset : offsets)
        moved = ranges.followTime(start + offset);
    QCOMPARE(moved, lastMoved);
    QCOMPARE(ranges.timeMin, start);
    QCOMPARE(ranges.timeMax, start + timeMax);
}

void TestPlot::fitTimeBeforeFirstPacket()
{
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    Rig rig;
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    QCPAxis *time = rig.plot()->xAxis;

    const double start = time->range().lower;
    QCOMPARE(start, std::floor(start));
    QVERIFY(start >= before && start <= after);
    QCOMPARE(time->range().upper, start + 10);

    // As if the user had dragged the axis away.
    time->setRange(start - 500, start - 100);
    QVERIFY(QMetaObject::invokeMethod(rig.window.get(), "xFit"));
    QCOMPARE(time->range(), QCPRange(start, start + 10));
}

void TestPlot::firstPacketAddsOnePointPerGraph()
{
    Rig rig;
    QVERIFY2(rig.portOpen(), qPrintable(rig.pty.errorString()));
    QCustomPlot *plot = rig.plot();

    const double before = nowSeconds();
    QVERIFY(rig.send(temperatures(235, 451, 302, -45, 187)));
    QTRY_COMPARE(plot->graph(0)->dataCount(), 1);
    const double after = nowSeconds();

    const double values[] = {23.5, 45.1, 30.2, -4.5, 18.7};
    for (int i = 0; i < 5; ++i) {
        QCPGraph *graph = plot->graph(i);
        QCOMPARE(graph->dataCount(), 1);
        const double key = graph->data()->constBegin()->key;
        QVERIFY2(key >= before && key <= after, qPrintable(QString::number(key - before)));
        QCOMPARE(graph->data()->constBegin()->value, values[i]);
    }
    QCOMPARE(plot->yAxis->range(), QCPRange(18.5, 28.5));
}

void TestPlot::pointsFollowOneSecondPace()
{
    Rig rig;
    QVERIFY2(rig.portOpen(), qPrintable(rig.pty.errorString()));
    QCustomPlot *plot = rig.plot();

    // Two packets in one go, well within a second. The second one is a new
    // extreme, so the refitted value axis tells when it has been processed.
    QVERIFY(
        rig.pty.write(encodeDataPacket(temperatures(200)) + encodeDataPacket(temperatures(300))));
    QTRY_COMPARE(plot->yAxis->range(), QCPRange(15, 35));
    for (int i = 0; i < 5; ++i)
        QCOMPARE(plot->graph(i)->dataCount(), 1);
    QCOMPARE(plot->graph(0)->data()->constBegin()->value, 20.0);

    const double firstKey = plot->graph(0)->data()->constBegin()->key;
    QTRY_VERIFY_WITH_TIMEOUT(nowSeconds() > firstKey + 1.0, 3000);
    QVERIFY(rig.send(temperatures(250)));
    QTRY_COMPARE(plot->graph(0)->dataCount(), 2);
    for (int i = 1; i < 5; ++i)
        QCOMPARE(plot->graph(i)->dataCount(), 2);
    const QCPGraphData second = *(plot->graph(0)->data()->constEnd() - 1);
    QVERIFY(second.key >= firstKey + 1.0);
    QCOMPARE(second.value, 25.0);
}

void TestPlot::hiddenPlotGetsNoPointsButRefitsValues()
{
    Rig rig;
    QVERIFY2(rig.portOpen(), qPrintable(rig.pty.errorString()));
    QCustomPlot *plot = rig.plot();
    QAction *action = rig.plotAction();
    QVERIFY(action->isChecked());

    action->trigger(); // as from the menu
    QVERIFY(!action->isChecked());
    QVERIFY(rig.plotPane()->isHidden());

    QVERIFY(rig.send(temperatures(200, 400)));
    QTRY_COMPARE(plot->yAxis->range(), QCPRange(15, 25));
    QVERIFY(rig.send(temperatures(-50, 400)));
    QTRY_COMPARE(plot->yAxis->range(), QCPRange(-10, 25));
    for (int i = 0; i < 5; ++i)
        QCOMPARE(plot->graph(i)->dataCount(), 0);
}

void TestPlot::redrawOnlyWhileShown_data()
{
    QTest::addColumn<bool>("shown");
    QTest::addColumn<int>("redraws");

    QTest::newRow("shown") << true << 1;
    QTest::newRow("hidden") << false << 0;
}

void TestPlot::redrawOnlyWhileShown()
{
    QFETCH(bool, shown);
    QFETCH(int, redraws);

    Rig rig;
    QVERIFY2(rig.portOpen(), qPrintable(rig.pty.errorString()));
    QCustomPlot *plot = rig.plot();
    auto *display = rig.widget<QTextEdit>("te_Data");
    if (!shown)
        rig.plotAction()->trigger();
    QCOMPARE(rig.plotAction()->isChecked(), shown);

    QVERIFY(rig.send(temperatures(200)));
    QTRY_COMPARE(plot->yAxis->range(), QCPRange(15, 25));
    const double firstDone = nowSeconds();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();

    // A second packet after the pace has passed, inside both ranges: only
    // the time step may redraw.
    QSignalSpy replots(plot, &QCustomPlot::afterReplot);
    QTRY_VERIFY_WITH_TIMEOUT(nowSeconds() > firstDone + 1.0, 3000);
    QVERIFY(rig.send(temperatures(200)));
    QTRY_VERIFY(display->toPlainText().contains(statisticsLine(2, 0).trimmed()));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(replots.count(), redraws);
    QCOMPARE(plot->yAxis->range(), QCPRange(15, 25));
}

// A packet inside the second of the previous one adds no point; inside both
// ranges it leaves the picture as it was, and with days of points a redraw
// costs milliseconds. The debug report, written after everything else a
// packet does, tells when it has been handled.
void TestPlot::unchangedPictureIsNotRedrawn()
{
    Rig rig;
    QVERIFY2(rig.portOpen(), qPrintable(rig.pty.errorString()));
    QCustomPlot *plot = rig.plot();
    auto *debug = rig.widget<QCheckBox>("cbDebug");
    click(debug);
    QVERIFY(debug->isChecked());
    QFile reports(debugPath());
    const auto removeReports = qScopeGuard([&] {
        click(debug);
        reports.remove();
    });
    const auto reportCount = [&] {
        if (!reports.open(QIODevice::ReadOnly))
            return -1;
        const int count = int(reports.readAll().count("Sync1"));
        reports.close();
        return count;
    };

    QVERIFY(rig.send(temperatures(200)));
    QTRY_COMPARE(reportCount(), 1);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(plot->graph(0)->dataCount(), 1);

    QSignalSpy replots(plot, &QCustomPlot::afterReplot);
    QVERIFY(rig.send(temperatures(210)));
    QTRY_COMPARE(reportCount(), 2);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(plot->graph(0)->dataCount(), 1);
    QCOMPARE(replots.count(), 0);

    // A new extreme in the same second does change the picture.
    QVERIFY(rig.send(temperatures(300)));
    QTRY_COMPARE(reportCount(), 3);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(replots.count(), 1);
    QCOMPARE(plot->yAxis->range(), QCPRange(15, 35));
}

void TestPlot::timeStepRefitsDraggedAxis()
{
    Rig rig;
    QVERIFY2(rig.portOpen(), qPrintable(rig.pty.errorString()));
    QCPAxis *time = rig.plot()->xAxis;
    const double start = time->range().lower;
    QCOMPARE(time->range().upper, start + 10);

    // A range the user dragged to lasts until the time axis steps.
    const QCPRange dragged(start - 300, start - 200);
    time->setRange(dragged);
    QVERIFY(rig.send(temperatures(200)));
    QTRY_COMPARE(rig.plot()->graph(0)->dataCount(), 1);
    QCOMPARE(time->range(), dragged);

    // The first packet later than 10 s after start moves the axis on.
    QTimer feeder;
    connect(&feeder, &QTimer::timeout, [&] { rig.send(temperatures(200)); });
    feeder.start(250);
    QTRY_COMPARE_WITH_TIMEOUT(time->range().upper, start + 20, 15000);
    feeder.stop();
    QCOMPARE(time->range().lower, start);
    QVERIFY(nowSeconds() > start + 10);
}

// The history keeps every row as given (to the millisecond and the tenth),
// in time order, and every envelope bucket holds its rows' first time and
// extremes; any stretch's extremes, ragged ends and all, are those of its rows.
void TestPlot::historyKeepsEveryRow_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("lateEvery"); // a row earlier than the one before
    QTest::addColumn<int>("sameTimeEvery");
    QTest::addColumn<bool>("backwards"); // every row earlier than all before
    QTest::addColumn<int>("mostRuns");

    QTest::newRow("empty") << 0 << 0 << 0 << false << 0;
    QTest::newRow("one row") << 1 << 0 << 0 << false << 1;
    QTest::newRow("one short of a bucket") << 15 << 0 << 0 << false << 1;
    QTest::newRow("one bucket") << 16 << 0 << 0 << false << 1;
    QTest::newRow("a bucket and one") << 17 << 0 << 0 << false << 1;
    QTest::newRow("uneven levels") << 16 * 37 + 5 << 0 << 0 << false << 1;
    QTest::newRow("many levels") << 20000 << 0 << 0 << false << 1;
    QTest::newRow("rows of the same time") << 3000 << 0 << 5 << false << 1;
    // Each row late by the same, as after a clock set back once: one run
    // more, whatever the history.
    QTest::newRow("late rows") << 3000 << 97 << 0 << false << 2;
    QTest::newRow("late rows at bucket ends") << 3000 << 16 << 7 << false << 2;
    QTest::newRow("every row older than all") << 3000 << 0 << 0 << true << PlotHistory::mostRuns;
}

void TestPlot::historyKeepsEveryRow()
{
    QFETCH(int, count);
    QFETCH(int, lateEvery);
    QFETCH(int, sameTimeEvery);
    QFETCH(bool, backwards);
    QFETCH(int, mostRuns);

    struct Row
    {
        qint64 milliseconds;
        std::array<qint16, 5> tenths;

        bool operator<(const Row &other) const
        {
            return std::tie(milliseconds, tenths) < std::tie(other.milliseconds, other.tenths);
        }
        bool operator==(const Row &other) const
        {
            return milliseconds == other.milliseconds && tenths == other.tenths;
        }
    };
    std::mt19937 random{quint32(count)};
    std::uniform_int_distribution<int> anyTenths(-32767, 32767);
    QVector<Row> expected;
    PlotHistory history;
    qint64 now = 1709640000000;
    for (int i = 0; i < count; ++i) {
        if (backwards)
            now -= 1000;
        else if (!(sameTimeEvery && i % sameTimeEvery == 0))
            now += 1000 + i % 3;
        const bool late = lateEvery && i % lateEvery == lateEvery - 1;
        Row row{late ? now - 37500 : now, {}};
        PlotHistory::Values values;
        for (size_t s = 0; s < 5; ++s) {
            row.tenths[s] = qint16(anyTenths(random));
            values[s] = row.tenths[s] / 10.0;
        }
        // Beyond what the bus can send: held at the ends, the lowest value
        // of all standing for none.
        if (i % 97 == 3) {
            values[1] = 5000.0;
            row.tenths[1] = 32767;
            values[2] = -5000.0;
            row.tenths[2] = -32767;
        }
        // A value that is not known, as a failed sensor's read back.
        if (i % 89 == 5) {
            values[3] = std::numeric_limits<double>::quiet_NaN();
            row.tenths[3] = PlotHistory::noValue;
        }
        history.append(row.milliseconds / 1000.0, values);
        expected.append(row);
    }

    // Every row is kept, to the millisecond and the tenth, in one of a few
    // runs, each in time order.
    QCOMPARE(history.size(), qint64(count));
    QCOMPARE(history.runCount(), mostRuns);
    QVector<Row> kept;
    for (int r = 0; r < history.runCount(); ++r) {
        const PlotRun &run = history.run(r);
        QVERIFY(run.size() > 0);
        for (qint64 i = 0; i < run.size(); ++i) {
            if (i > 0)
                QVERIFY(run.keyMilliseconds(i - 1) <= run.keyMilliseconds(i));
            QCOMPARE(run.key(i), run.keyMilliseconds(i) / 1000.0);
            Row row{run.keyMilliseconds(i), {}};
            for (int s = 0; s < 5; ++s) {
                const double value = run.value(i, s);
                if (std::isnan(value)) {
                    row.tenths[size_t(s)] = PlotHistory::noValue;
                    continue;
                }
                row.tenths[size_t(s)] = qint16(std::lround(value * 10));
                QCOMPARE(value, row.tenths[size_t(s)] / 10.0);
            }
            kept.append(row);
        }
    }
    std::sort(kept.begin(), kept.end());
    std::sort(expected.begin(), expected.end());
    QVERIFY(kept == expected);

    for (int r = 0; r < history.runCount(); ++r)
        checkEnvelopes(history.run(r), random);
}

// Every envelope bucket of `run` holds its rows' first time and extremes, and
// any stretch's extremes, ragged ends and all, are those of its rows.
void TestPlot::checkEnvelopes(const PlotRun &run, std::mt19937 &random)
{
    const qint64 count = run.size();
    // Over the rows with a value of each series; min above max for none.
    const auto bruteForce = [&](qint64 from, qint64 to) {
        PlotHistory::Extremes e;
        e.min.fill(std::numeric_limits<qint16>::max());
        e.max.fill(std::numeric_limits<qint16>::min());
        for (qint64 i = from; i < to; ++i) {
            for (int s = 0; s < 5; ++s) {
                const double value = run.value(i, s);
                if (std::isnan(value))
                    continue;
                const auto tenths = qint16(std::lround(value * 10));
                e.min[size_t(s)] = std::min(e.min[size_t(s)], tenths);
                e.max[size_t(s)] = std::max(e.max[size_t(s)], tenths);
            }
        }
        return e;
    };
    const auto same = [](const PlotHistory::Extremes &a, const PlotHistory::Extremes &b) {
        return a.min == b.min && a.max == b.max;
    };

    int levels = 0;
    while ((count >> (PlotHistory::bucketBits + levels)) > 0)
        ++levels;
    QCOMPARE(run.levelCount(), levels);
    for (int level = 0; level < levels; ++level) {
        const qint64 rows = PlotHistory::bucketRows << level;
        QCOMPARE(run.bucketCount(level), count / rows);
        for (qint64 b = 0; b < run.bucketCount(level); ++b) {
            const PlotHistory::Bucket &bucket = run.bucket(level, b);
            QCOMPARE(bucket.firstKey, run.keyMilliseconds(b * rows));
            QVERIFY2(same(bucket.extremes, bruteForce(b * rows, (b + 1) * rows)),
                     qPrintable(QStringLiteral("level %1 bucket %2").arg(level).arg(b)));
        }
    }

    QVector<qint64> edges{0, 1, 15, 16, 17, 31, 32, 33, 255, 256, 257};
    edges << count / 2 << count - 17 << count - 16 << count - 1 << count;
    QVector<QPair<qint64, qint64>> stretches;
    for (qint64 from : edges) {
        for (qint64 to : edges) {
            if (from >= 0 && from < to && to <= count)
                stretches.append({from, to});
        }
    }
    std::uniform_int_distribution<qint64> anyRow(0, count - 1);
    for (int i = 0; i < 300; ++i) {
        const qint64 a = anyRow(random);
        const qint64 b = anyRow(random);
        stretches.append({std::min(a, b), std::max(a, b) + 1});
    }
    for (const auto &stretch : stretches) {
        QVERIFY2(
            same(run.extremes(stretch.first, stretch.second),
                 bruteForce(stretch.first, stretch.second)),
            qPrintable(QStringLiteral("rows %1 to %2").arg(stretch.first).arg(stretch.second)));
    }
}

// Three days of points drawn from the envelope and drawn from all points with
// QCustomPlot's own graphs: every pixel of either picture has one of the other
// within a pixel, graph by graph. Without smoothing, so that a pixel is drawn
// or not; smoothing only shades the neighbours of what is drawn.
void TestPlot::pictureMatchesAllPoints_data()
{
    QTest::addColumn<QString>("view");

    QTest::newRow("the whole history") << "history";
    QTest::newRow("the whole history, drawn while the last hour arrives") << "arriving";
    QTest::newRow("a day with the pause of the bus") << "day";
    QTest::newRow("an hour with the wild reading") << "hour";
    QTest::newRow("a minute") << "minute";
    QTest::newRow("zoomed in with the wheel") << "wheel";
    QTest::newRow("dragged with the mouse") << "drag";
    QTest::newRow("time fitted after zooming in") << "fit";
    QTest::newRow("after the window got smaller") << "smaller";
    QTest::newRow("the later half first, as after a clock set back") << "set back";
    QTest::newRow("the later half first, drawn while the earlier arrives") << "set back, arriving";
    QTest::newRow("every other row late, zoomed in") << "interleaved";
}

void TestPlot::pictureMatchesAllPoints()
{
    QFETCH(QString, view);

    const double start = 1709251200; // 1 March 2024
    const QVector<HistoryRow> rows = weatherHistory(start, 3 * 86400);
    const QCPRange whole(start, rows.last().key + 10);

    QCustomPlot reference;
    setupTemperaturePlot(&reference);
    QCustomPlot sampled;
    auto *temperatures = new TemperaturePlot(&sampled);
    for (QCustomPlot *plot : {&reference, &sampled}) {
        // Only the graphs: the axes' black ticks reach into the plot area,
        // and the two plots do not tick alike.
        plot->legend->setVisible(false);
        plot->layer(QStringLiteral("axes"))->setVisible(false);
        plot->setNotAntialiasedElements(QCP::aeAll);
        plot->resize(900, 500);
        plot->xAxis->setRange(whole);
        // Every value on the screen, and the mouse moves only the time: where
        // a line runs off the top or bottom, the painter cuts it off a pixel
        // or two from where its run ends, which is not what is compared here.
        plot->yAxis->setRange(-25, 150);
        plot->axisRect()->setRangeZoom(Qt::Horizontal);
        plot->axisRect()->setRangeDrag(Qt::Horizontal);
        plot->show();
        QVERIFY(QTest::qWaitForWindowExposed(plot));
    }
    QVector<QCPGraphData> all[5];
    for (const HistoryRow &row : rows) {
        for (int g = 0; g < 5; ++g)
            all[g].append(QCPGraphData(row.key, row.values[size_t(g)]));
    }
    for (int g = 0; g < 5; ++g)
        reference.graph(g)->data()->set(all[g], true);
    // Point by point into a plot that shows the whole time, as while running.
    sampled.replot();
    const int lastHour = view == QLatin1String("arriving") ? rows.size() - 3600 : rows.size();
    if (view.startsWith(QLatin1String("set back"))) {
        for (int i = rows.size() / 2; i < rows.size(); ++i)
            temperatures->addPoints(rows.at(i).key, rows.at(i).values);
        sampled.replot();
        // A late row changes only the last column of its run.
        const bool arriving = view.endsWith(QLatin1String("arriving"));
        for (int i = 0; i < rows.size() / 2; ++i) {
            if (arriving && i % 97 == 0)
                sampled.replot();
            temperatures->addPoints(rows.at(i).key, rows.at(i).values);
        }
        QCOMPARE(temperatures->history().runCount(), 2);
    } else if (view == QLatin1String("interleaved")) {
        for (int i = 0; i < rows.size(); i += 2)
            temperatures->addPoints(rows.at(i).key, rows.at(i).values);
        for (int i = 1; i < rows.size(); i += 2)
            temperatures->addPoints(rows.at(i).key, rows.at(i).values);
        QCOMPARE(temperatures->history().runCount(), 2);
        sampled.xAxis->setRange(start + 20000 - 120, start + 20000 + 120);
    }
    for (int i = 0; i < lastHour && temperatures->history().size() < rows.size(); ++i)
        temperatures->addPoints(rows.at(i).key, rows.at(i).values);
    // Drawn again every few points: the picture is kept between redraws and
    // only what changed is painted again.
    for (int i = lastHour; i < rows.size(); ++i) {
        if ((i - lastHour) % 97 == 0)
            sampled.replot();
        temperatures->addPoints(rows.at(i).key, rows.at(i).values);
    }

    if (view == QLatin1String("smaller")) {
        const int before = graphInk(&sampled).first().size();
        for (QCustomPlot *plot : {&reference, &sampled})
            plot->resize(640, 330);
        QVERIFY(graphInk(&sampled).first().size() < before);
    }
    const QPoint middle = sampled.axisRect()->rect().center();
    if (view == QLatin1String("day")) {
        sampled.xAxis->setRange(start + 1.3 * 86400, start + 2.3 * 86400);
    } else if (view == QLatin1String("hour")) {
        sampled.xAxis->setRange(start + 20000 - 1800, start + 20000 + 1800);
    } else if (view == QLatin1String("minute")) {
        sampled.xAxis->setRange(start + 20000 - 30, start + 20000 + 30);
    } else if (view == QLatin1String("wheel") || view == QLatin1String("fit")) {
        turnWheel(&sampled, middle + QPoint(150, 0), 8);
        QVERIFY(sampled.xAxis->range().size() < whole.size() / 2);
        if (view == QLatin1String("fit"))
            sampled.xAxis->setRange(whole);
    } else if (view == QLatin1String("drag")) {
        turnWheel(&sampled, middle, 3);
        const QCPRange zoomed = sampled.xAxis->range();
        drag(&sampled, middle, middle + QPoint(-300, 0));
        QVERIFY(sampled.xAxis->range().lower > zoomed.lower);
    }
    reference.xAxis->setRange(sampled.xAxis->range());
    reference.yAxis->setRange(sampled.yAxis->range());

    QCOMPARE(reference.axisRect()->width(), sampled.axisRect()->width());
    const QString difference = inkDifference(&sampled, &reference);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

// Zoomed in far enough, the graphs hold every point of the time shown, as
// recorded, and the one on either side; over the whole day, a few a column.
void TestPlot::zoomShowsEveryPoint()
{
    const double start = 1709251200;
    const QVector<HistoryRow> rows = weatherHistory(start, 86400);
    QCustomPlot plot;
    auto *temperatures = new TemperaturePlot(&plot);
    plot.resize(900, 500);
    for (const HistoryRow &row : rows)
        temperatures->addPoints(row.key, row.values);
    QCOMPARE(temperatures->history().size(), qint64(rows.size()));

    plot.xAxis->setRange(start, rows.last().key);
    plot.replot();
    QVERIFY2(plot.graph(0)->dataCount() <= 4 * plot.axisRect()->width() + 2,
             qPrintable(QString::number(plot.graph(0)->dataCount())));

    const QCPRange tenMinutes(start + 20000 - 300, start + 20000 + 300);
    plot.xAxis->setRange(tenMinutes);
    plot.replot();
    int first = 0;
    while (rows.at(first + 1).key < tenMinutes.lower)
        ++first;
    int last = first;
    while (rows.at(last).key <= tenMinutes.upper)
        ++last;
    for (int g = 0; g < 5; ++g) {
        const QSharedPointer<QCPGraphDataContainer> points = plot.graph(g)->data();
        QCOMPARE(points->size(), last - first + 1);
        for (int i = first; i <= last; ++i) {
            QCOMPARE(points->at(i - first)->key, rows.at(i).key);
            QCOMPARE(points->at(i - first)->value, rows.at(i).values[size_t(g)]);
        }
    }
}

// At the size of a first run and on a wide screen, over a few seconds and over
// a year, the labels of the time axis stand apart, and a longer axis carries
// more of them.
void TestPlot::timeLabelsStandApart_data()
{
    QTest::addColumn<QSize>("window"); // empty: as a first run leaves it
    QTest::addColumn<double>("span");
    QTest::addColumn<int>("atLeast");

    const QSize wide(2400, 900);
    const double day = 86400;
    QTest::newRow("first run, 10 s") << QSize() << 10.0 << 2;
    QTest::newRow("first run, an hour") << QSize() << 3600.0 << 2;
    QTest::newRow("first run, a day") << QSize() << day << 2;
    QTest::newRow("first run, a month") << QSize() << 30 * day << 2;
    QTest::newRow("first run, a year") << QSize() << 365 * day << 2;
    QTest::newRow("wide, 10 s") << wide << 10.0 << 8;
    QTest::newRow("wide, a day") << wide << day << 8;
    QTest::newRow("wide, a year") << wide << 365 * day << 8;
}

void TestPlot::timeLabelsStandApart()
{
    QFETCH(QSize, window);
    QFETCH(double, span);
    QFETCH(int, atLeast);

    Rig rig;
    if (!window.isEmpty())
        rig.window->resize(window);
    QVERIFY(rig.shown());
    // The window opens at the width of the defaults: no box of it asks for more.
    if (window.isEmpty())
        QCOMPARE(rig.window->size(), QSize(700, 400));
    QCustomPlot *plot = rig.plot();
    const double start = plot->xAxis->range().lower;
    plot->xAxis->setRange(start, start + span);
    plot->replot();

    const QVector<QRect> labels = timeLabelRects(plot->xAxis);
    QVERIFY2(labels.size() >= atLeast, qPrintable(QStringLiteral("%1 labels on %2 pixels")
                                                      .arg(labels.size())
                                                      .arg(plot->axisRect()->width())));
    for (int i = 1; i < labels.size(); ++i) {
        QVERIFY2(!labels.at(i).intersects(labels.at(i - 1)),
                 qPrintable(plot->xAxis->tickVectorLabels().at(i - 1) + QStringLiteral(" / ") +
                            plot->xAxis->tickVectorLabels().at(i)));
    }
}

// A first run (no settings file) opens at 700 px and stores 700 at exit, so
// that the window does not grow a little with every run.
void TestPlot::firstRunWidthIsStored()
{
    {
        Rig rig;
        QVERIFY(rig.shown());
        QCOMPARE(rig.window->width(), 700);
        QVERIFY(rig.window->minimumSizeHint().width() <= 700);
        rig.window->close();
        rig.window.reset();
        QCOMPARE(readIni().value(QStringLiteral("Window/Width")), QStringLiteral("700"));
    }
    removeProgramFiles();
}

QTEST_MAIN(TestPlot)
#include "test_plot.moc"
