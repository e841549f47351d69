#include "app/mainwindow.h"
#include "app/resources.h"
#include "bus/statustext.h"
#include "history/historywindow.h"
#include "plot/plotranges.h"
#include "plot/plotsetup.h"
#include "plot/temperatureplot.h"
#include "record/csvrecording.h"
#include "record/dayfiles.h"
#include "record/dayrecorder.h"
#include "record/recordingreader.h"
#include "support/localzone.h"
#include "support/manualclock.h"
#include "support/plotpixels.h"
#include "support/troubleddays.h"
#include "support/windowfixture.h"

#include <QAction>
#include <QCryptographicHash>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <qcustomplot.h>

namespace {

constexpr int readTimeoutMs = 60000;

QCustomPlot *historyPlot(const HistoryWindow *window)
{
    return widget<QCustomPlot>(window, "historyPlot");
}

QString summaryText(const HistoryWindow *window)
{
    return widget<QLabel>(window, "label_Summary")->text();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray hashOf(const QStringList &paths)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    for (const QString &path : paths) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            hash.addData(&file);
    }
    return hash.result();
}

bool waitForReading(HistoryWindow *window)
{
    QSignalSpy finished(window, &HistoryWindow::readingFinished);
    return !window->isReading() || finished.wait(readTimeoutMs);
}

// A collector that follows the sun, the other sensors at a distance.
Measurement weather(qint64 second)
{
    Measurement m;
    m.tsa = std::round((40 + 30 * std::sin(2 * M_PI * double(second) / 86400)) * 10) / 10;
    m.tw = m.tsa - 15;
    m.tsv = m.tsa - 5;
    m.tam = m.tsa - 30;
    m.tse = m.tsa - 10;
    m.flow = 2.5;
    m.pwm = 40;
    m.energyDay = int(second / 3600 % 24);
    m.energyTotal = 1000 + int(second / 3600);
    m.errorCode = second % 7200 == 0 ? 2 : 0;
    m.status = statusText(m.errorCode);
    return m;
}

// Three days of the service's day files, a row every 10 s, written by its own
// recorder with the clock handed in. The service was stopped twice: for three
// hours on the second day and for five minutes on the third.
struct DayFiles
{
    QTemporaryDir dir;
    QStringList paths;
    QVector<qint64> times; // milliseconds, per row
    QVector<Measurement> rows;

    bool write()
    {
        ManualClock clock(QDateTime(QDate(2025, 6, 21), QTime(0, 0, 3)));
        DayRecorder recorder(clock);
        recorder.setTarget(dir.path(), QStringLiteral("velsor"));
        for (qint64 second = 0; second < 3 * 86400; second += 10) {
            if ((second >= 100000 && second < 110800) || (second >= 200000 && second < 200300)) {
                clock.advance(10000);
                continue;
            }
            const Measurement m = weather(second);
            if (!recorder.write(m))
                return false;
            times.append(clock.now().toMSecsSinceEpoch());
            rows.append(m);
            clock.advance(10000);
        }
        recorder.close();
        for (const QString &name : QDir(dir.path()).entryList({QStringLiteral("*.CSV")}))
            paths.append(dir.filePath(name));
        return paths.size() == 3;
    }
};

} // namespace

class TestHistory : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void menuOpensDayFiles_data();
    void menuOpensDayFiles();
    void pictureMatchesAllRowsWithBreaks();
    void badInputIsShown();
    void cancelLongRead();
    void exportsVisibleRowsAndPicture();
    void saveAddsTheFiltersExtension();
    void failedSensorsLeftOut();
};

void TestHistory::initTestCase()
{
    initResources();
}

// The menu entry, the button beside the fit buttons and the folder entry, with
// the file dialog bypassed, and the command line, which hands its files to the
// same call: each opens a window of its own on the recordings, while the live
// window goes on.
void TestHistory::menuOpensDayFiles_data()
{
    QTest::addColumn<QString>("way");
    QTest::addColumn<bool>("compressed"); // the first two days kept as the service keeps them

    QTest::newRow("menu") << "actionVerlauf_oeffnen" << false;
    QTest::newRow("button") << "pushButton_3" << false;
    QTest::newRow("folder") << "actionVerlaufsordner_oeffnen" << false;
    QTest::newRow("command line") << "" << false;
    QTest::newRow("menu, compressed") << "actionVerlauf_oeffnen" << true;
    QTest::newRow("folder, compressed") << "actionVerlaufsordner_oeffnen" << true;
}

void TestHistory::menuOpensDayFiles()
{
    QFETCH(QString, way);
    QFETCH(bool, compressed);

    DayFiles files;
    QVERIFY(files.write());
    if (compressed) {
        const std::atomic<bool> never{false};
        for (int i = 0; i < 2; ++i) {
            QString reason;
            QVERIFY2(compressDayFile(files.dir.path(), QFileInfo(files.paths[i]).fileName(),
                                     &reason, never),
                     qPrintable(reason));
            files.paths[i] += QStringLiteral(".gz");
        }
    }
    PtyWindow rig;
    QVERIFY(rig.shown());
    bool askedForFolder = false;
    rig.window->setHistoryChooser([&](bool folder) {
        askedForFolder = folder;
        return folder ? QStringList{files.dir.path()} : files.paths;
    });
    if (way.startsWith(QLatin1String("action")))
        rig.widget<QAction>(qPrintable(way))->trigger();
    else if (!way.isEmpty())
        click(rig.widget<QPushButton>(qPrintable(way)));
    else
        rig.window->openHistory(files.paths);
    QCOMPARE(askedForFolder, way == QLatin1String("actionVerlaufsordner_oeffnen"));

    const QList<HistoryWindow *> windows = rig.window->findChildren<HistoryWindow *>();
    QCOMPARE(windows.size(), 1);
    HistoryWindow *history = windows.first();
    QVERIFY(history->isVisible());
    QVERIFY(waitForReading(history));

    QCOMPARE(history->windowTitle(),
             QStringLiteral("Velsor-Bus Verlauf – 21.06.2025 bis 23.06.2025"));
    QCOMPARE(history->report().rows, qint64(files.rows.size()));
    QCOMPARE(history->report().badRows, qint64(0));
    QCOMPARE(summaryText(history),
             QStringLiteral("%1 Zeilen aus 3 Dateien.").arg(files.rows.size()));

    // The live plot's graphs, colours, legend and interactions, over the time
    // from the first row to the last.
    QCustomPlot *plot = historyPlot(history);
    QCustomPlot *live = rig.widget<QCustomPlot>("customPlot");
    QCOMPARE(plot->graphCount(), 5);
    for (int g = 0; g < 5; ++g) {
        QCOMPARE(plot->graph(g)->name(), live->graph(g)->name());
        QCOMPARE(plot->graph(g)->pen(), live->graph(g)->pen());
    }
    QVERIFY(plot->legend->visible());
    QCOMPARE(plot->interactions(), live->interactions());
    QCOMPARE(plot->xAxis->range(),
             QCPRange(files.times.first() / 1000.0, files.times.last() / 1000.0));
    const PlotHistory &points = plot->findChild<TemperaturePlot *>()->history();
    QCOMPARE(points.size(), qint64(files.rows.size()));

    // Its own fit buttons.
    plot->xAxis->setRange(files.times.at(5) / 1000.0, files.times.at(50) / 1000.0);
    plot->yAxis->setRange(0, 1);
    click(widget<QPushButton>(history, "pb_HistoryXFit"));
    click(widget<QPushButton>(history, "pb_HistoryYFit"));
    QCOMPARE(plot->xAxis->range(),
             QCPRange(files.times.first() / 1000.0, files.times.last() / 1000.0));
    QCOMPARE(plot->yAxis->range(), QCPRange(10 - 30 - 5, 70 + 5));
    QCOMPARE(live->xAxis->range().lower, std::floor(live->xAxis->range().lower));
}

// The history window's picture, drawn from the envelopes, against one drawn
// by QCustomPlot from every row, with the line broken wherever rows lie more
// than 30 s apart: over all three days, over the day with the long stop and
// over the hour with the short one.
void TestHistory::pictureMatchesAllRowsWithBreaks()
{
    DayFiles files;
    QVERIFY(files.write());
    HistoryWindow history;
    history.show();
    QVERIFY(QTest::qWaitForWindowExposed(&history));
    history.open(files.paths);
    QVERIFY(waitForReading(&history));
    QCustomPlot *plot = historyPlot(&history);

    QCustomPlot reference;
    setupTemperaturePlot(&reference);
    QVector<QCPGraphData> all[5];
    for (int i = 0; i < files.rows.size(); ++i) {
        const double key = files.times.at(i) / 1000.0;
        if (i > 0 && files.times.at(i) - files.times.at(i - 1) > 30000) {
            for (auto &graph : all)
                graph.append(QCPGraphData(key - 1, qQNaN()));
        }
        const Measurement &m = files.rows.at(i);
        const double values[] = {m.tsa, m.tw, m.tsv, m.tam, m.tse};
        for (int g = 0; g < 5; ++g)
            all[g].append(QCPGraphData(key, values[g]));
    }
    for (int g = 0; g < 5; ++g)
        reference.graph(g)->data()->set(all[g], true);
    reference.resize(plot->size());
    reference.show();
    QVERIFY(QTest::qWaitForWindowExposed(&reference));

    const double first = files.times.first() / 1000.0;
    const QVector<QCPRange> views{
        plot->xAxis->range(),
        QCPRange(first + 86400, first + 2 * 86400),
        QCPRange(first + 200000 - 1800, first + 200000 + 1800),
    };
    for (QCustomPlot *p : {plot, &reference}) {
        p->legend->setVisible(false);
        p->layer(QStringLiteral("axes"))->setVisible(false);
        p->setNotAntialiasedElements(QCP::aeAll);
        p->yAxis->setRange(-25, 80);
    }
    for (const QCPRange &view : views) {
        plot->xAxis->setRange(view);
        reference.xAxis->setRange(view);
        plot->replot();
        reference.replot();
        QCOMPARE(reference.axisRect()->width(), plot->axisRect()->width());
        const QString difference = inkDifference(plot, &reference);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }
}

// Hand-made files: a torn last line, a row of too few columns, German names of
// earlier versions, the end of summer time, and a file that is no recording.
void TestHistory::badInputIsShown()
{
    LocalZone zone("Europe/Berlin");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray header = csvHeader().toLatin1();
    const QString german = dir.filePath(QStringLiteral("alt_1.CSV"));
    QVERIFY(writeFile(german, header + "Sa. Okt. 25 23:59:58 2025;20;20;20;20;20;0;0;0;0;Ok;\n"
                                       "Sa. Okt. 25 23:59:59 2025;21;20;20;20;20;0;0;0;0;Ok;\n"));
    QByteArray change = header;
    for (const char *time : {"02:59:58", "02:59:59", "02:00:00", "02:00:01"})
        change += QByteArray("Sun Oct 26 ") + time + " 2025;30;20;20;20;20;0;0;0;0;Ok;\n";
    change += "Sun Oct 26 02:00:02 2025;30;20;20\n";
    change += "Sun Oct 26 02:00:03 2025;30;20;20;20;20;0;0;0;0;Ok;\n";
    change += "Sun Oct 26 02:00:04 2025;30;20;";
    const QString changePath = dir.filePath(QStringLiteral("velsor_2025-10-26.CSV"));
    QVERIFY(writeFile(changePath, change));
    const QString notes = dir.filePath(QStringLiteral("notes.csv"));
    QVERIFY(writeFile(notes, "Datum,Wert\n"));
    const QByteArray before = hashOf({german, changePath, notes});

    HistoryWindow history;
    history.show();
    // A device never ends: it is refused, not read.
    history.open({changePath, notes, german, QStringLiteral("/dev/zero")});
    QVERIFY(waitForReading(&history));

    QCOMPARE(history.report().rows, qint64(7));
    QCOMPARE(summaryText(&history),
             QStringLiteral("7 Zeilen aus 2 Dateien.\n"
                            "2 fehlerhafte Zeilen übersprungen, die erste: "
                            "velsor_2025-10-26.CSV, Zeile 6: 3 Spalten statt 11\n"
                            "Nicht geöffnet: /dev/zero: keine gewöhnliche Datei; notes.csv: keine "
                            "Aufzeichnung: die erste Zeile ist nicht die Kopfzeile"));
    QCOMPARE(history.windowTitle(),
             QStringLiteral("Velsor-Bus Verlauf – 25.10.2025 bis 26.10.2025"));
    // One time line, in row order through the repeated hour.
    const PlotHistory &points = historyPlot(&history)->findChild<TemperaturePlot *>()->history();
    QCOMPARE(points.runCount(), 1);
    const PlotRun &run = points.run(0);
    QVector<qint64> steps;
    for (qint64 row = 1; row < run.size(); ++row)
        steps.append((run.keyMilliseconds(row) - run.keyMilliseconds(row - 1)) / 1000);
    QCOMPARE(steps, (QVector<qint64>{1, 3 * 3600 - 1, 1, 1, 1, 2}));
    QCOMPARE(hashOf({german, changePath, notes}), before);
}

// A long read is cancelled with the window's button; the window keeps what it
// showed before.
void TestHistory::cancelLongRead()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("long.CSV"));
    QVERIFY(writeFile(path, csvHeader().toLatin1() +
                                QByteArray("Sat Jun 21 14:03:07 2025;65.3;48.1;52;-3.5;40.2;6.5;"
                                           "75;12;815;Ok;\n")
                                    .repeated(1000000)));

    HistoryWindow history;
    history.show();
    QVERIFY(QTest::qWaitForWindowExposed(&history));
    history.open({path});
    QVERIFY(history.isReading());
    QPushButton *cancel = widget<QPushButton>(&history, "pb_Cancel");
    QVERIFY(cancel->isVisible());
    click(cancel);
    QVERIFY(waitForReading(&history));
    QCOMPARE(summaryText(&history), QStringLiteral("Lesen abgebrochen."));
    QCOMPARE(history.windowTitle(), QStringLiteral("Velsor-Bus Verlauf"));
    QCOMPARE(historyPlot(&history)->graph(0)->dataCount(), 0);
    QVERIFY(!cancel->isVisible());
}

// The rows of the visible time go to a new recording, in the recording format;
// never onto an opened file. The picture goes to PNG and PDF.
void TestHistory::exportsVisibleRowsAndPicture()
{
    DayFiles files;
    QVERIFY(files.write());
    const QByteArray before = hashOf(files.paths);
    HistoryWindow history;
    history.show();
    QVERIFY(QTest::qWaitForWindowExposed(&history));
    history.open({files.dir.path()});
    QVERIFY(waitForReading(&history));

    QCustomPlot *plot = historyPlot(&history);
    plot->xAxis->setRange(files.times.at(100) / 1000.0, files.times.at(9000) / 1000.0);
    QTemporaryDir out;
    QVERIFY(out.isValid());
    const QString rows = out.filePath(QStringLiteral("auszug.CSV"));
    QString error;
    QSignalSpy done(&history, &HistoryWindow::rowsSaved);
    QVERIFY2(history.saveVisibleRows(rows, &error), qPrintable(error));
    // The rows are read again and written on a thread of their own: the
    // window goes on, and its button waits until they are written.
    QVERIFY(history.isSaving());
    QPushButton *saveRows = widget<QPushButton>(&history, "pb_SaveRows");
    QVERIFY(!saveRows->isEnabled());
    QVERIFY(!history.saveVisibleRows(out.filePath(QStringLiteral("zweites.CSV")), &error));
    QCOMPARE(error, QStringLiteral("Es werden schon Zeilen gespeichert."));
    QVERIFY(done.wait(readTimeoutMs));
    QCOMPARE(done.first().at(0).toBool(), true);
    QVERIFY(!history.isSaving());
    QVERIFY(saveRows->isEnabled());
    QCOMPARE(summaryText(&history), QStringLiteral("Zeilen gespeichert in %1.").arg(rows));

    const QList<QStringList> saved = csvRows(rows);
    QCOMPARE(saved.size(), 1 + 8901);
    QCOMPARE(saved.first().join(QLatin1Char(';')) + QLatin1Char('\n'), csvHeader());
    for (int i = 100; i <= 9000; i += 811) {
        const QString expected =
            csvRow(files.rows.at(i), QDateTime::fromMSecsSinceEpoch(files.times.at(i)));
        QCOMPARE(saved.at(1 + i - 100).join(QLatin1Char(';')) + QLatin1Char('\n'), expected);
    }

    QVERIFY(!history.saveVisibleRows(files.paths.at(1), &error));
    QCOMPARE(error, QStringLiteral("%1 ist eine der geöffneten Aufzeichnungen.")
                        .arg(QFileInfo(files.paths.at(1)).fileName()));
    QCOMPARE(hashOf(files.paths), before);

    const QString png = out.filePath(QStringLiteral("verlauf.png"));
    QVERIFY(history.savePicture(png));
    QCOMPARE(QImage(png).size(), plot->size());
    const QString pdf = out.filePath(QStringLiteral("verlauf.pdf"));
    QVERIFY(history.savePicture(pdf));
    QVERIFY(fileBytes(pdf).startsWith("%PDF"));
}

// As the file dialogs of the desktops do: a name without an extension gets
// the chosen filter's, and the status line says where the file went. One
// reading of the files serves every case.
void TestHistory::saveAddsTheFiltersExtension()
{
    DayFiles files;
    QVERIFY(files.write());
    HistoryWindow history;
    history.show();
    QVERIFY(QTest::qWaitForWindowExposed(&history));
    history.open({files.dir.path()});
    QVERIFY(waitForReading(&history));

    // The button, the name as typed and the filter chosen in the dialog; the
    // file that results, how it starts, and the status line then.
    const struct
    {
        const char *button;
        const char *typed;
        const char *filter;
        const char *saved;
        QByteArray start;
        const char *status;
    } cases[] = {
        {"pb_SavePicture", "verlauf-15dez", "PNG-Bild (*.png)", "verlauf-15dez.png", "\x89PNG",
         "Bild gespeichert in %1."},
        {"pb_SavePicture", "verlauf-15dez", "PDF (*.pdf)", "verlauf-15dez.pdf", "%PDF",
         "Bild gespeichert in %1."},
        {"pb_SavePicture", "eigen.PNG", "PDF (*.pdf)", "eigen.PNG", "\x89PNG",
         "Bild gespeichert in %1."},
        {"pb_SaveRows", "verlauf-15dez", "Aufzeichnung (*.CSV)", "verlauf-15dez.CSV",
         csvHeader().toLatin1(), "Zeilen gespeichert in %1."},
    };
    for (const auto &c : cases) {
        const QString typed = QLatin1String(c.typed);
        const QString filter = QLatin1String(c.filter);
        const QString saved = QLatin1String(c.saved);
        QTemporaryDir out;
        QVERIFY(out.isValid());
        QStringList offered;
        history.setSaveChooser([&](const QString &, const QString &filters, QString *selected) {
            offered = filters.split(QStringLiteral(";;"));
            *selected = filter;
            return out.filePath(typed);
        });
        QSignalSpy rowsSaved(&history, &HistoryWindow::rowsSaved);
        QTest::mouseClick(widget<QPushButton>(&history, c.button), Qt::LeftButton);
        QVERIFY2(offered.contains(filter), qPrintable(offered.join(QLatin1Char('|'))));
        if (QByteArray(c.button) == "pb_SaveRows")
            QVERIFY(rowsSaved.wait(readTimeoutMs));

        const QString path = out.filePath(saved);
        QVERIFY2(fileBytes(path).startsWith(c.start), qPrintable(path));
        QCOMPARE(QDir(out.path()).entryList(QDir::Files), QStringList{saved});
        QCOMPARE(summaryText(&history),
                 QString::fromUtf8(c.status).arg(QDir::toNativeSeparators(path)));
    }
}

// Failed sensors leave a gap in their line and nothing for the value axis;
// the rows saved are still those the bus gave.
void TestHistory::failedSensorsLeftOut()
{
    QTemporaryDir dir;
    const QStringList paths = support::TroubledDays::write(dir.path());
    QCOMPARE(paths.size(), support::TroubledDays::count);
    HistoryWindow history;
    history.show();
    QVERIFY(QTest::qWaitForWindowExposed(&history));
    history.open({dir.path()});
    QVERIFY(waitForReading(&history));
    QCOMPARE(history.report().rows,
             qint64(support::TroubledDays::count * support::TroubledDays::rowsPerDay));

    // Fitted to what the sensors measured: the outside at -3.5 °C, the
    // solar flow at 52 °C.
    QCustomPlot *plot = historyPlot(&history);
    QCOMPARE(plot->yAxis->range().lower, -3.5 - PlotRanges::valueMargin);
    QCOMPARE(plot->yAxis->range().upper, 52 + PlotRanges::valueMargin);

    const QDateTime first(support::TroubledDays::first(), QTime(0, 0));
    const auto hourStart = [&](int hour) {
        return double(first.addSecs(hour * 3600).toSecsSinceEpoch());
    };
    const auto checkGap = [&](int graph, int hour) {
        // An hour and a half around the unknown one: every point of the graph
        // in its hour is a gap, the others are values.
        plot->xAxis->setRange(hourStart(hour) - 1800, hourStart(hour) + 5400);
        plot->replot();
        int values = 0;
        for (const QCPGraphData &point : *plot->graph(graph)->data()) {
            const bool inside = point.key >= hourStart(hour) && point.key < hourStart(hour) + 3600;
            QVERIFY2(std::isnan(point.value) == inside,
                     qPrintable(QStringLiteral("graph %1 at %2: %3")
                                    .arg(graph)
                                    .arg(point.key)
                                    .arg(point.value)));
            values += !inside;
        }
        QVERIFY(values >= 3600 / support::TroubledDays::rowSeconds);
    };
    // All four days, many rows to a pixel column: no point of a failed
    // sensor either.
    plot->xAxis->setRange(hourStart(0), hourStart(support::TroubledDays::count * 24));
    plot->replot();
    for (const QCPGraphData &point : *plot->graph(0)->data())
        QVERIFY(!(point.value > support::TroubledDays::collectorMax));
    for (const QCPGraphData &point : *plot->graph(3)->data())
        QVERIFY(!(point.value < support::TroubledDays::outsideMin));
    QVERIFY(plot->graph(0)->data()->size() < support::TroubledDays::rowsPerDay);

    for (const int hour : support::TroubledDays::collectorUnknownHours())
        checkGap(0, hour);
    for (const int hour : support::TroubledDays::outsideUnknownHours())
        checkGap(3, hour);

    // The hour of the open sensor, saved: the rows as the file holds them.
    const int open = support::TroubledDays::collectorUnknownHours().first();
    plot->xAxis->setRange(hourStart(open), hourStart(open) + 3599);
    QTemporaryDir out;
    const QString saved = out.filePath(QStringLiteral("stunde.CSV"));
    QString error;
    QSignalSpy done(&history, &HistoryWindow::rowsSaved);
    QVERIFY2(history.saveVisibleRows(saved, &error), qPrintable(error));
    QVERIFY(done.wait(readTimeoutMs));
    const QList<QByteArray> original = fileBytes(paths.first()).split('\n');
    const QList<QByteArray> lines = fileBytes(saved).split('\n');
    const int perHour = 3600 / support::TroubledDays::rowSeconds;
    QCOMPARE(lines.size(), 1 + perHour + 1);
    for (int i = 0; i < perHour; ++i)
        QCOMPARE(lines.at(1 + i), original.at(1 + open * perHour + i));
    QVERIFY(lines.at(1).contains(";3276.7;"));
}

QTEST_MAIN(TestHistory)
#include "test_history.moc"
