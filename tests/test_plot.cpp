#include "app/mainwindow.h"
#include "app/resources.h"
#include "plot/plotranges.h"
#include "record/displaylines.h"
#include "simulator/packetencoder.h"
#include "support/windowfixture.h"

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QScopeGuard>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>
#include <cmath>
#include <ctime>
#include <qcustomplot.h>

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

// Sets the zone of local time for the lifetime of the object.
class LocalZone
{
public:
    explicit LocalZone(const QByteArray &tz)
        : hadOld(qEnvironmentVariableIsSet("TZ"))
        , old(qgetenv("TZ"))
    {
        qputenv("TZ", tz);
        tzset();
    }
    ~LocalZone()
    {
        if (hadOld)
            qputenv("TZ", old);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    bool hadOld;
    QByteArray old;
};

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

void TestPlot::timeRangeSteps_data()
{
    QTest::addColumn<QVector<double>>("offsets"); // receivedAt - start, per packet
    QTest::addColumn<bool>("lastMoved");
    QTest::addColumn<double>("timeMax"); // - start

    QTest::newRow("inside the first 10 s") << QVector<double>{0.3, 5, 9.9} << false << 10.0;
    QTest::newRow("at the end is inside") << QVector<double>{10} << false << 10.0;
    QTest::newRow("just past the end") << QVector<double>{10.4} << true << 20.0;
    QTest::newRow("one step however late") << QVector<double>{60} << true << 20.0;
    QTest::newRow("catching up after a pause")
        << QVector<double>{60, 60.5, 61, 61.5, 62} << true << 60.0;
    QTest::newRow("ahead again") << QVector<double>{60, 60.5, 61, 61.5, 62, 62.5, 63} << false
                                 << 70.0;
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

QTEST_MAIN(TestPlot)
#include "test_plot.moc"
