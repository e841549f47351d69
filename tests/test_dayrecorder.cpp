// The service's day files: which file a row goes to, what a restart finds and
// continues, and how a recording lives through a directory or disk that fails
// for a while. The clock is handed in and stepped; nothing waits.

#include "record/csvrecording.h"
#include "record/dayrecorder.h"
#include "support/files.h"
#include "support/samples.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Stands in for the host's clock. The tests hand it to the recorder once and change its public
// fields between writes, so the recorder must read it anew for each row. It is declared before the
// recorder in each test and so outlives it.
class SteppedClock : public Clock
{
public:
    qint64 steadyMs() const override { return steady; }
    QDateTime now() const override { return time; }

    QDateTime time;
    // Stays 0 throughout these tests; only the host time is stepped. A recorder that retried after
    // a failure only once steady time had passed would therefore fail the recovery test.
    qint64 steady = 0;
};

// Parses an ISO text without an offset, which Qt takes as local time. A text that does not parse
// gives an invalid date-time rather than an error, so a typing mistake shows up only in later
// comparisons.
QDateTime at(const QString &text)
{
    return QDateTime::fromString(text, Qt::ISODate);
}

// The header line without its closing newline, so that it compares equal to an element of
// fileLines().
const QByteArray header = csvHeader().toLatin1().chopped(1);

} // namespace

// QtTest runs the private slots in the order declared. A slot ending in _data fills the table for
// the slot of the same name, which then runs once for each row with fresh local objects, so no
// recorder or directory carries over.
class TestDayRecorder : public QObject
{
    Q_OBJECT

private slots:
    void rowsGoToTheFileOfTheirDay_data();
    void rowsGoToTheFileOfTheirDay();
    void rowIsLatin1WithTheClocksTime();
    void restartContinuesTheDaysFile_data();
    void restartContinuesTheDaysFile();
    void fileMovedAwayIsStartedAnew_data();
    void fileMovedAwayIsStartedAnew();
    void failureIsReportedOnceAndRecovered_data();
    void failureIsReportedOnceAndRecovered();
    void noDirectoryRecordsNothing();
};

// The three columns must agree: files.at(i) holds the rows listed in rowTimes.at(i). The files
// must stand in name order, since they are compared with a sorted directory listing.
void TestDayRecorder::rowsGoToTheFileOfTheirDay_data()
{
    // Host times of the rows, in order; the files and the times of their rows.
    QTest::addColumn<QStringList>("times");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QList<QStringList>>("rowTimes");

    QTest::newRow("one day") << QStringList{"2025-06-21T09:00:00", "2025-06-21T09:00:01"}
                             << QStringList{"velsor_2025-06-21.CSV"}
                             << QList<QStringList>{{"2025-06-21T09:00:00", "2025-06-21T09:00:01"}};
    // Three rows in two files: 23:59:58 and 23:59:59 stay with the 21st, and 00:00:00 already
    // belongs to the 22nd.
    QTest::newRow("midnight") << QStringList{"2025-06-21T23:59:58", "2025-06-21T23:59:59",
                                             "2025-06-22T00:00:00"}
                              << QStringList{"velsor_2025-06-21.CSV", "velsor_2025-06-22.CSV"}
                              << QList<QStringList>{{"2025-06-21T23:59:58", "2025-06-21T23:59:59"},
                                                    {"2025-06-22T00:00:00"}};
    QTest::newRow("year end") << QStringList{"2025-12-31T23:59:59", "2026-01-01T00:00:01"}
                              << QStringList{"velsor_2025-12-31.CSV", "velsor_2026-01-01.CSV"}
                              << QList<QStringList>{{"2025-12-31T23:59:59"},
                                                    {"2026-01-01T00:00:01"}};
    // The host's clock set back over midnight: the rows go back to the day
    // they are stamped with, after the rows already there.
    QTest::newRow("clock set back")
        << QStringList{"2025-06-21T23:59:50", "2025-06-22T00:00:05", "2025-06-21T23:59:55"}
        << QStringList{"velsor_2025-06-21.CSV", "velsor_2025-06-22.CSV"}
        << QList<QStringList>{{"2025-06-21T23:59:50", "2025-06-21T23:59:55"},
                              {"2025-06-22T00:00:05"}};
    // Nothing is written on the 22nd and 23rd, and the exact comparison of the directory listing
    // also proves that no empty files appear for them.
    QTest::newRow("days skipped") << QStringList{"2025-06-21T12:00:00", "2025-06-24T12:00:00"}
                                  << QStringList{"velsor_2025-06-21.CSV", "velsor_2025-06-24.CSV"}
                                  << QList<QStringList>{{"2025-06-21T12:00:00"},
                                                        {"2025-06-24T12:00:00"}};
}

// Writes one row for each time, checking the current path after each write, and reads the files
// only after close() so that their contents are final.
void TestDayRecorder::rowsGoToTheFileOfTheirDay()
{
    QFETCH(QStringList, times);
    QFETCH(QStringList, files);
    QFETCH(QList<QStringList>, rowTimes);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SteppedClock clock;
    DayRecorder recorder(clock);
    recorder.setTarget(dir.path(), QStringLiteral("velsor"));
    QSignalSpy opened(&recorder, &DayRecorder::fileOpened);

    for (const QString &time : times) {
        clock.time = at(time);
        QVERIFY(recorder.write(sampleMeasurement(20)));
        QCOMPARE(recorder.currentPath(),
                 dir.filePath(dayFileName(QStringLiteral("velsor"), clock.time.date())));
    }
    recorder.close();

    // Name order is also date order here, because the prefix is the same and the date is written
    // year first with fixed widths.
    QStringList present = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    QCOMPARE(present, files);
    for (int i = 0; i < files.size(); ++i) {
        const QList<QByteArray> lines = fileLines(dir.filePath(files.at(i)));
        // One line more than there are rows, for the single header. With the clock set back, the
        // file of the 21st is returned to and must have three lines, not a fourth from a second
        // header.
        QCOMPARE(lines.size(), rowTimes.at(i).size() + 1);
        QCOMPARE(lines.first(), header);
        for (int row = 0; row < rowTimes.at(i).size(); ++row)
            QCOMPARE(lines.at(row + 1).split(';').first(),
                     at(rowTimes.at(i).at(row)).toString(Qt::TextDate).toLatin1());
    }
    // Each opening of a file is reported; only the first of each day creates it.
    int createdCount = 0;
    // The signal's second argument tells whether the file was started or continued. Counting only
    // the true ones lets the "clock set back" case open the file of the 21st twice and still yield
    // two creations.
    for (const QList<QVariant> &args : opened)
        createdCount += args.at(1).toBool() ? 1 : 0;
    QCOMPARE(createdCount, files.size());
    QCOMPARE(recorder.rowsWritten(), quint64(times.size()));
}

// Compares the whole file byte for byte, so a change to the column order, number format,
// separators or encoding shows here. The expected text is spelled out rather than built with
// csvHeader() and csvRow(), which would hide a change in those functions.
void TestDayRecorder::rowIsLatin1WithTheClocksTime()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SteppedClock clock;
    clock.time = at(QStringLiteral("2025-06-21T14:03:07"));
    DayRecorder recorder(clock);
    recorder.setTarget(dir.path(), QStringLiteral("velsor"));
    QVERIFY(recorder.write(sampleMeasurement(65.3, QStringLiteral("Speicher überhitzt"))));

    // The literals are split after \xB0 and \xFC because a hex escape takes in every hex digit
    // that follows: "\xB0C" would be read as one escape, and likewise the "be" of "berhitzt".
    const QByteArray expected = "Zeit;TSA (\xB0"
                                "C);TW (\xB0"
                                "C);TSV (\xB0"
                                "C);TAM (\xB0"
                                "C);TSE (\xB0"
                                "C);Fluss (l/min);PWM (%);Tagesleistung (kWh);"
                                "Gesamtleistung (kWh);Status\n" +
                                clock.time.toString(Qt::TextDate).toLatin1() +
                                ";65.3;48.1;52;-3.5;40.2;6.5;75;12;815;Speicher \xFC"
                                "berhitzt;\n";
    QCOMPARE(readFile(recorder.currentPath()), expected);
}

void TestDayRecorder::restartContinuesTheDaysFile_data()
{
    // What an earlier run left in today's file, and what the file holds after
    // this run wrote one row.
    QTest::addColumn<QByteArray>("before");
    // The flag expected from fileOpened, which is not the same as the file being absent: an empty
    // file exists already but counts as created, since it still needs its header.
    QTest::addColumn<bool>("created");
    QTest::addColumn<int>("headers");
    QTest::addColumn<int>("lines");

    const QByteArray row = "Sat Jun 21 08:00:00 2025;20;48.1;52;-3.5;40.2;6.5;75;12;815;Ok;\n";
    QTest::newRow("whole rows") << csvHeader().toLatin1() + row + row << false << 1 << 4;
    // Cut off in the middle of a row: that stays as it is, the new row gets a
    // line of its own.
    QTest::newRow("cut off row") << csvHeader().toLatin1() + row + row.left(30) << false << 1 << 4;
    // No header is there to continue from, so the recorder writes one before the row: two lines in
    // all.
    QTest::newRow("empty file") << QByteArray() << true << 1 << 2;
}

// Plants the file of an earlier run, then lets a new recorder write one row to it. The cut off
// case has three lines beforehand, the last ending in "48"; a newline must come before the new row
// to make four, or the two rows would run together.
void TestDayRecorder::restartContinuesTheDaysFile()
{
    QFETCH(QByteArray, before);
    QFETCH(bool, created);
    QFETCH(int, headers);
    QFETCH(int, lines);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SteppedClock clock;
    clock.time = at(QStringLiteral("2025-06-21T09:00:00"));
    const QString path = dir.filePath(QStringLiteral("velsor_2025-06-21.CSV"));
    {
        // The inner scope closes the file, which flushes its bytes to disk before the recorder
        // opens it.
        QFile earlier(path);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        QCOMPARE(earlier.write(before), before.size());
    }

    DayRecorder recorder(clock);
    recorder.setTarget(dir.path(), QStringLiteral("velsor"));
    QSignalSpy opened(&recorder, &DayRecorder::fileOpened);
    QVERIFY(recorder.write(sampleMeasurement(30)));
    QCOMPARE(opened.size(), 1);
    QCOMPARE(opened.first().at(0).toString(), path);
    QCOMPARE(opened.first().at(1).toBool(), created);

    const QByteArray after = readFile(path);
    // Continuing may only append: the old contents, a cut off row included, must remain as an
    // exact prefix.
    QVERIFY2(after.startsWith(before), "an earlier run's bytes were changed");
    const QList<QByteArray> all = fileLines(path);
    QCOMPARE(all.size(), lines);
    QCOMPARE(int(all.count(header)), headers);
    QCOMPARE(
        all.last(),
        csvRow(sampleMeasurement(30), clock.time).toLatin1().chopped(1)); // the newest row, whole
}

void TestDayRecorder::fileMovedAwayIsStartedAnew_data()
{
    QTest::addColumn<bool>("reopen");
    QTest::newRow("reopen asked for") << true;
    QTest::newRow("noticed by itself") << false;
}

// A renamed file can still be written through a handle opened earlier, so a recorder that trusted
// its open handle would go on filling the moved file. The second write must start a new file at
// the day's path, with or without a call to reopen().
void TestDayRecorder::fileMovedAwayIsStartedAnew()
{
    QFETCH(bool, reopen);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SteppedClock clock;
    clock.time = at(QStringLiteral("2025-06-21T09:00:00"));
    DayRecorder recorder(clock);
    recorder.setTarget(dir.path(), QStringLiteral("velsor"));
    QVERIFY(recorder.write(sampleMeasurement(20)));
    const QString path = recorder.currentPath();
    const QString moved = dir.filePath(QStringLiteral("moved.CSV"));
    QVERIFY(QFile::rename(path, moved));
    if (reopen)
        recorder.reopen();

    clock.time = clock.time.addSecs(1);
    QVERIFY(recorder.write(sampleMeasurement(21)));
    // The header and the row with 20 only; a third line would mean that the second row followed
    // the old handle.
    QCOMPARE(fileLines(moved).size(), 2);
    const QList<QByteArray> fresh = fileLines(path);
    QCOMPARE(fresh.size(), 2);
    QCOMPARE(fresh.first(), header);
    QVERIFY(fresh.last().contains(";21;"));
}

void TestDayRecorder::failureIsReportedOnceAndRecovered_data()
{
    QTest::addColumn<QString>("fault");
    // The directory names a file; the directory is removed while a file in it
    // is open; the disk is full (the day's file leads to /dev/full, which
    // refuses every write with "no space left").
    QTest::newRow("directory is a file") << QStringLiteral("file");
    QTest::newRow("directory removed") << QStringLiteral("removed");
    QTest::newRow("disk full") << QStringLiteral("full");
}

// Takes a recorder through a good write, three failing ones, a repair and a further failure. One
// failed signal marks the start of a streak and one resumed signal its end, however many rows are
// lost between them.
void TestDayRecorder::failureIsReportedOnceAndRecovered()
{
    QFETCH(QString, fault);

    QTemporaryDir top;
    QVERIFY(top.isValid());
    const QString dir = top.filePath(QStringLiteral("rec"));
    QVERIFY(QDir().mkpath(dir));
    SteppedClock clock;
    clock.time = at(QStringLiteral("2025-06-21T09:00:00"));
    DayRecorder recorder(clock);
    recorder.setTarget(dir, QStringLiteral("velsor"));
    QSignalSpy failed(&recorder, &DayRecorder::failed);
    QSignalSpy resumed(&recorder, &DayRecorder::resumed);
    // Worked out beforehand, since the fault is put at this path and both signals must name it.
    const QString path = recorder.pathFor(clock.time.date());

    // A row must get through first, so that the fault strikes a recording that already has its
    // file open.
    QVERIFY(recorder.write(sampleMeasurement(10)));
    if (fault == QLatin1String("file")) {
        QVERIFY(QDir(dir).removeRecursively());
        QFile plain(dir);
        QVERIFY(plain.open(QIODevice::WriteOnly));
    } else if (fault == QLatin1String("removed")) {
        QVERIFY(QDir(dir).removeRecursively());
    } else {
        if (!QFileInfo::exists(QStringLiteral("/dev/full")))
            QSKIP("no /dev/full here");
        // The link can only be made once the name is free. The recorder must then notice that its
        // path leads elsewhere, as its earlier handle would not meet the full device.
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), path));
    }

    for (int i = 0; i < 3; ++i) {
        clock.time = clock.time.addSecs(1);
        QVERIFY(!recorder.write(sampleMeasurement(11 + i)));
    }
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().at(0).toString(), path);
    QVERIFY(!failed.first().at(1).toString().isEmpty());
    QCOMPARE(resumed.size(), 0);
    QCOMPARE(recorder.rowsSkipped(), quint64(3));

    // The plain file occupies the directory's name and has to go before mkpath() can create the
    // directory again.
    if (fault == QLatin1String("file"))
        QVERIFY(QFile::remove(dir));
    // For the full disk the directory was never touched; removing the path takes away only the
    // link, not the device it leads to.
    if (fault != QLatin1String("full"))
        QVERIFY(QDir().mkpath(dir));
    else
        QVERIFY(QFile::remove(path));

    clock.time = clock.time.addSecs(1);
    QVERIFY(recorder.write(sampleMeasurement(20)));
    QCOMPARE(resumed.size(), 1);
    QCOMPARE(resumed.first().at(0).toString(), path);
    // Carries the number of rows lost in the streak, here the samples 11, 12 and 13.
    QCOMPARE(resumed.first().at(1).toULongLong(), quint64(3));
    QCOMPARE(failed.size(), 1);

    // A new file, whole: the header and the row that got through.
    const QList<QByteArray> lines = fileLines(path);
    // Two lines also show that the skipped rows are dropped, not kept back and written after the
    // recovery.
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.first(), header);
    QVERIFY(lines.last().contains(";20;"));

    // A second failure after the recovery is a new streak, reported again.
    QVERIFY(QDir(dir).removeRecursively());
    clock.time = clock.time.addSecs(1);
    QVERIFY(!recorder.write(sampleMeasurement(21)));
    QCOMPARE(failed.size(), 2);
}

// Without setTarget() the recorder is switched off, which is not a failure: write() returns false,
// yet nothing is signalled and the row does not count as skipped.
void TestDayRecorder::noDirectoryRecordsNothing()
{
    SteppedClock clock;
    clock.time = at(QStringLiteral("2025-06-21T09:00:00"));
    DayRecorder recorder(clock);
    QSignalSpy failed(&recorder, &DayRecorder::failed);
    QVERIFY(!recorder.isEnabled());
    QVERIFY(!recorder.write(sampleMeasurement(10)));
    QCOMPARE(failed.size(), 0);
    QCOMPARE(recorder.rowsSkipped(), quint64(0));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file has to be included
// below because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestDayRecorder)
#include "test_dayrecorder.moc"
