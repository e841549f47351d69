/*
 * Writes recordings into temporary folders and checks what comes back out of them: rows, refusals,
 * bad row counts, confirmed counters and a day's yield. Files come either from the recorder
 * itself, from csvRow(), or from bytes typed out by hand, so the format is checked against its
 * writer and against fixed text alike. readBack() takes a choice of paths the whole way, through
 * recordingFiles() and then readRecordings(); tests that need to get between those two steps call
 * readRecordings() directly. Each test builds its own files and parsers, and the tests share no
 * mutable state. Where absolute local times matter, the time zone is set before the first time is
 * computed.
 */
#include "bus/measurement.h"
#include "bus/statustext.h"
#include "record/csvrecording.h"
#include "record/dayrecorder.h"
#include "record/dayyield.h"
#include "record/recordingreader.h"
#include "support/localzone.h"
#include "support/manualclock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>

namespace {

// The header ends in its own line end, so rows are appended to it directly; a test that needs the
// bare line trims it.
const QByteArray header = csvHeader().toLatin1();

// The result of one read, kept past the callback. rows and statuses run in parallel: index i in
// both is the same row, with its status text moved out into statuses.
struct ReadBack
{
    QVector<RecordingRow> rows;
    QVector<QString> statuses;
    RecordingReport report;
};

// Resolves the chosen paths to files first and reads those, as two separate steps. Without a
// cancel flag it passes one that stays false.
ReadBack readBack(const QStringList &paths, const RecordingProgress &progress = nullptr,
                  const std::atomic<bool> *cancel = nullptr)
{
    ReadBack back;
    QStringList refused;
    const QStringList files = recordingFiles(paths, &refused);
    // Declared outside the call because the reader takes the flag by reference; it has to live
    // until readRecordings() returns.
    const std::atomic<bool> never{false};
    back.report = readRecordings(
        files,
        [&](const RecordingRow &row) {
            back.rows.append(row);
            // A QLatin1String does not own its characters, so the one in the stored copy is
            // cleared and the text is copied into a QString while the callback still runs. Using
            // the stored view later could read memory that is gone.
            back.rows.last().status = QLatin1String();
            back.statuses.append(QString(row.status));
        },
        cancel ? *cancel : never, progress);
    // Paths turned down while resolving come first, then files turned down while reading, so a
    // test sees both kinds in one list.
    back.report.refused = refused + back.report.refused;
    return back;
}

// True only if the file opened and took all the bytes. An existing file is truncated, and the
// QFile closes on return, so a read that follows sees the written content.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The text carries no offset, so it is taken as local time. The result depends on the zone in
// force at the call.
qint64 localMs(const char *isoTime)
{
    return QDateTime::fromString(QLatin1String(isoTime), Qt::ISODate).toMSecsSinceEpoch();
}

// What the recorder writes for one sample of the fixture.
Measurement sample(int i)
{
    // Each value follows from i alone, so calling sample(i) again gives the expected row. The
    // differing cycle lengths make neighbouring rows differ in several columns, which shows up a
    // lost or swapped row.
    Measurement m;
    // Runs from 40.0 to 69.9 in tenths; i = 4000 gives 4000 % 300 = 100 and so 50.0.
    m.tsa = 40 + (i % 300) / 10.0;
    m.tw = 30.5 - (i % 7);
    m.tsv = -(i % 50) / 10.0;
    m.tam = -12.5;
    m.tse = 3276.7;
    // Quarter steps from 0 to 3.0. A value such as 2.75 comes back equal only if the file keeps
    // two decimals.
    m.flow = (i % 13) / 4.0;
    m.pwm = i % 256;
    m.errorCode = i % 5 == 0 ? 2 : 0;
    // Zero down to -99. Rows read without the counter rule must hand negative counts through as
    // they are.
    m.energyDay = -(i % 100);
    m.energyTotal = 100000 + i;
    m.status = statusText(m.errorCode);
    return m;
}

// A row's values with the given status, its code as the text gives it.
Measurement sampleMeasurementOf(const QString &status)
{
    // Sample 3 has fixed values, among them TSA 40.3 and total 100003, so rows built here differ
    // only in what a test sets afterwards.
    Measurement m = sample(3);
    m.status = status;
    // A text that belongs to no code gives -1, the same value the tests expect when such a row is
    // read back.
    m.errorCode = statusCodeOfText(status).value_or(-1);
    return m;
}

} // namespace

// Qt Test runs each private slot as a test; a slot ending in _data fills the table for the slot of
// the same name, which then runs once per table row and picks its columns with QFETCH.
class TestRecordingReader : public QObject
{
    Q_OBJECT

private slots:
    void dayFilesOfTheServiceReadBack();
    void lines_data();
    void lines();
    void summerTimeEndsInRowOrder();
    void badRowsAreSkippedAndCounted();
    void nonRecordingsAreRefused_data();
    void nonRecordingsAreRefused();
    void cancelStopsALongRead();
    void longLinesAreBadRows_data();
    void longLinesAreBadRows();
    void cancelIsHeardWhileOpening();
    void statusTextsBackToTheirCodes_data();
    void statusTextsBackToTheirCodes();
    void rowsAsTheMonitorVouches_data();
    void rowsAsTheMonitorVouches();
    void countersConfirmedWithinAFileOnly();
    void dayYields_data();
    void dayYields();
    void fileSwappedForAFifoIsRefused();
    void linksFollowedOnlyWhereChosen();
    void dayFileNames_data();
    void dayFileNames();
};

// Three days of day files as the service writes them, with the clock handed
// in: a row every 30 s and the service stopped for a few hours on the second
// day. Given in any order, and as their folder, they read back row for row,
// in time order.
void TestRecordingReader::dayFilesOfTheServiceReadBack()
{
    // Must come before the clock is built: its start is a local time, and local midnight decides
    // which day a row belongs to.
    LocalZone zone("Europe/Berlin");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ManualClock clock(QDateTime(QDate(2025, 6, 21), QTime(0, 0), Qt::LocalTime));
    DayRecorder recorder(clock);
    recorder.setTarget(dir.path(), QStringLiteral("velsor"));
    QVector<qint64> times;
    QVector<Measurement> written;
    // 2880 rows of 30 s make one day. Row 4000 would fall on June 22 at 09:20, and the five hour
    // stop moves it to 14:20. The last row then lies at June 24, 04:59:30, which is why three days
    // of rows fill four files.
    for (int i = 0; i < 3 * 2880; ++i) {
        if (i == 4000)
            clock.advance(5 * 3600 * 1000);
        QVERIFY(recorder.write(sample(i)));
        // The time column holds whole seconds, so the expected time is cut to them by the integer
        // division.
        times.append(clock.now().toMSecsSinceEpoch() / 1000 * 1000);
        written.append(sample(i));
        clock.advance(30000);
    }
    recorder.close();
    const QStringList files = QDir(dir.path()).entryList({QStringLiteral("*.CSV")}, QDir::Files);
    QCOMPARE(files.size(), 4);

    QStringList backwards;
    // The names carry ISO dates, so sorted by name they are sorted by time; prepending turns that
    // into the reverse order.
    for (const QString &name : files)
        backwards.prepend(dir.filePath(name));
    for (const QStringList &paths : {backwards, QStringList{dir.path()}}) {
        const ReadBack back = readBack(paths);
        QCOMPARE(back.report.refused, QStringList());
        QCOMPARE(back.report.badRows, qint64(0));
        QCOMPARE(back.report.rows, qint64(written.size()));
        QCOMPARE(back.report.read.size(), 4);
        // Holds for the reversed list as well, so the files are put in time order by the reader
        // and not by the caller.
        QCOMPARE(QFileInfo(back.report.read.first()).fileName(), files.first());
        QCOMPARE(back.report.firstMilliseconds, times.first());
        QCOMPARE(back.report.lastMilliseconds, times.last());
        QCOMPARE(back.rows.size(), written.size());
        for (int i = 0; i < written.size(); ++i) {
            const RecordingRow &row = back.rows.at(i);
            const Measurement &m = written.at(i);
            QCOMPARE(row.milliseconds, times.at(i));
            const Measurement &v = row.values;
            // Comparing arrays uses exact equality, where QCOMPARE on two doubles allows a small
            // relative difference. The outer parentheses keep the commas in the braces from
            // splitting the macro's arguments.
            QCOMPARE((std::array<double, 5>{v.tsa, v.tw, v.tsv, v.tam, v.tse}),
                     (std::array<double, 5>{m.tsa, m.tw, m.tsv, m.tam, m.tse}));
            QCOMPARE(v.flow, m.flow);
            QCOMPARE(v.pwm, m.pwm);
            QCOMPARE(v.energyDay, m.energyDay);
            QCOMPARE(v.energyTotal, m.energyTotal);
            QCOMPARE(back.statuses.at(i), m.status);
        }
    }
}

// One line each, as today's and earlier versions wrote them, and lines that
// are no row.
void TestRecordingReader::lines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("time"); // ISO local time; empty: no row
    QTest::addColumn<QString>("reason");

    // Ten values, each with its own separator. With the time in front that makes 11 separators,
    // and it is separators that are counted as columns.
    const QByteArray values = "65.3;48.1;52;-3.5;40.2;6.5;75;12;815;Ok;";
    QTest::newRow("today's English names")
        << "Sat Jun 21 14:03:07 2025;" + values << "2025-06-21T14:03:07"
        << "";
    // Only the year differs from the row the warmed parser has seen, so a remembered day must be
    // compared with its year. June 21, 2026 is a Sunday: the weekday in the text is not held
    // against the date.
    QTest::newRow("another year, the same day and month")
        << "Sat Jun 21 14:03:07 2026;" + values << "2026-06-21T14:03:07"
        << "";
    // The day is not padded, so the time starts one character further left than in the rows above.
    QTest::newRow("a day of one digit")
        << "Tue Jul 1 04:05:06 2025;" + values << "2025-07-01T04:05:06"
        << "";
    QTest::newRow("German names with dots")
        << "Mi. Dez. 16 03:13:20 2026;" + values << "2026-12-16T03:13:20"
        << "";
    QTest::newRow("German month without dot")
        << "Sa. Juni 21 14:03:07 2025;" + values << "2025-06-21T14:03:07"
        << "";
    QTest::newRow("German umlaut in Latin-1")
        << "So. M\xe4rz 1 10:00:00 2026;" + values << "2026-03-01T10:00:00"
        << "";
    // The literal is split after \xfc because the following "be" would otherwise be read as more
    // hex digits of the escape.
    QTest::newRow("status with umlaut")
        << QByteArray("Sat Jun 21 14:03:07 2025;65.3;48.1;52;-3.5;40.2;6.5;75;12;815;"
                      "Speicher \xfc"
                      "berhitzt;")
        << "2025-06-21T14:03:07"
        << "";
    QTest::newRow("a column short")
        << QByteArray("Sat Jun 21 14:03:07 2025;65.3;48.1;52;-3.5;40.2;6.5;75;12;815;") << ""
        << "10 Spalten statt 11";
    QTest::newRow("a column more") << "Sat Jun 21 14:03:07 2025;1;" + values << ""
                                   << "12 Spalten statt 11";
    // All 11 fields are there, but without the last separator the line counts as 10 columns. This
    // is how a row cut off inside its status is told from a whole one.
    QTest::newRow("no closing separator") << "Sat Jun 21 14:03:07 2025;" + values.chopped(1) << ""
                                          << "10 Spalten statt 11";
    QTest::newRow("unknown month") << "Sat Jux 21 14:03:07 2025;" + values << ""
                                   << "Zeit nicht lesbar";
    // A day past the end of its month is refused and not carried over into July 1.
    QTest::newRow("no such day") << "Sat Jun 31 14:03:07 2025;" + values << ""
                                 << "Zeit nicht lesbar";
    QTest::newRow("hour 24") << "Sat Jun 21 24:03:07 2025;" + values << ""
                             << "Zeit nicht lesbar";
    QTest::newRow("ISO time") << "2025-06-21T14:03:07;" + values << ""
                              << "Zeit nicht lesbar";
    // Columns are numbered from 1 with the time as the first, so TSA is column 2. The comma does
    // not separate anything; it stays inside the field and spoils the number.
    QTest::newRow("decimal comma")
        << QByteArray("Sat Jun 21 14:03:07 2025;65,3;48.1;52;-3.5;40.2;6.5;75;12;815;Ok;") << ""
        << "Zahl in Spalte 2 nicht lesbar";
    QTest::newRow("empty number")
        << QByteArray("Sat Jun 21 14:03:07 2025;65.3;48.1;52;-3.5;40.2;;75;12;815;Ok;") << ""
        << "Zahl in Spalte 7 nicht lesbar";
    // Column 8 is PWM, an integer: 7.5 is refused and not rounded.
    QTest::newRow("fraction in an integer")
        << QByteArray("Sat Jun 21 14:03:07 2025;65.3;48.1;52;-3.5;40.2;6.5;7.5;12;815;Ok;") << ""
        << "Zahl in Spalte 8 nicht lesbar";
}

void TestRecordingReader::lines()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, time);
    QFETCH(QString, reason);

    LocalZone zone("Europe/Berlin");
    // A parser reads each day once and then only compares it: one that has
    // read a row of June 21, 2025 must come to the same as a new one.
    for (const bool warmed : {false, true}) {
        RecordingRowParser parser;
        RecordingRow row;
        QString why;
        if (warmed) {
            const QByteArray before = "Sat Jun 21 00:00:00 2025;1;2;3;4;5;6;7;8;9;Ok;";
            QVERIFY(parser.parse(before.constBegin(), before.constEnd(), &row, &why));
        }
        // On the warmed pass row still holds the values of the earlier line, so the comparisons
        // below also show that they were replaced.
        const bool good = parser.parse(line.constBegin(), line.constEnd(), &row, &why);
        QCOMPARE(good, !time.isEmpty());
        // For a good line the expected reason is empty, so a successful parse must leave no
        // message behind.
        QCOMPARE(why, reason);
        if (!good)
            continue;
        QCOMPARE(row.milliseconds, localMs(qPrintable(time)));
        const Measurement &v = row.values;
        QCOMPARE((std::array<double, 5>{v.tsa, v.tw, v.tsv, v.tam, v.tse}),
                 (std::array<double, 5>{65.3, 48.1, 52, -3.5, 40.2}));
        QCOMPARE(v.flow, 6.5);
        QCOMPARE(v.pwm, 75);
        QCOMPARE(v.energyDay, 12);
        QCOMPARE(v.energyTotal, 815);
        // Index 10 is the eleventh column. The expected text is decoded from Latin-1, as the file
        // holds it.
        QCOMPARE(QString(row.status), QString::fromLatin1(line.split(';').at(10)));
    }
}

// The night summer time ends, the hour from 2 to 3 comes twice; the file
// holds it twice, without saying which is which. Read back, the rows go on
// one second after the other.
void TestRecordingReader::summerTimeEndsInRowOrder()
{
    LocalZone zone("Europe/Berlin");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QByteArray text = header;
    // The step back from 02:59:59 to 02:00:00 is the one sign in the text that the second pass of
    // the hour has begun.
    const char *times[] = {"01:59:59", "02:00:00", "02:59:59", "02:00:00",
                           "02:00:01", "02:59:59", "03:00:00"};
    for (const char *time : times)
        text += QByteArray("Sun Oct 26 ") + time + " 2025;20;20;20;20;20;0;0;0;0;Ok;\n";
    const QString path = dir.filePath(QStringLiteral("change.CSV"));
    QVERIFY(writeFile(path, text));

    const ReadBack back = readBack({path});
    QCOMPARE(back.report.badRows, qint64(0));
    QCOMPARE(back.rows.size(), 7);
    // 01:59:59 comes once that night, so this reference time is unambiguous.
    const qint64 first = QDateTime(QDate(2025, 10, 26), QTime(1, 59, 59)).toMSecsSinceEpoch();
    // Seconds after the first row. The first 02:59:59 is at 1 + 3599 = 3600; the second 02:00:00
    // follows at 3601 instead of falling back to 1, and 03:00:00 ends at 7201, two hours and a
    // second after the start.
    const qint64 afterFirst[] = {0, 1, 3600, 3601, 3602, 7200, 7201};
    for (int i = 0; i < 7; ++i)
        QCOMPARE(back.rows.at(i).milliseconds - first, afterFirst[i] * 1000);
}

// A file cut by a power loss ends in a torn row; rows with other faults lie
// in between. All are skipped and counted, and the first is named; the good
// rows around them are read, and the files stay as they were.
void TestRecordingReader::badRowsAreSkippedAndCounted()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray good = "Sat Jun 21 14:03:07 2025;65.3;48.1;52;-3.5;40.2;6.5;75;12;815;Ok;";
    const QByteArray later = "Sat Jun 21 14:03:08 2025;65.3;48.1;52;-3.5;40.2;6.5;75;12;815;Ok;";
    const QString first = dir.filePath(QStringLiteral("a_1.CSV"));
    const QString second = dir.filePath(QStringLiteral("a_2.CSV"));
    // Written on Windows: CR LF line ends.
    QVERIFY(writeFile(first, csvHeader().toLatin1().replace("\n", "\r\n") + good + "\r\n" +
                                 "Sat Jun 21 14:03:07 2025;65.3;\r\n\r\n" + later + "\r\n"));
    QVERIFY(writeFile(second, header + "Sun Jun 22 10:00:00 2025;1;2;3;4;5;6;7;8;9;Ok;\n" +
                                  "Sun Jun 22 10:00:01 2025;x;2;3;4;5;6;7;8;9;Ok;\n" +
                                  "Sun Jun 22 10:00:02 2025;1;2;3;4;5;6;7;8;9;Ok;\n" +
                                  "Sun Jun 22 10:00:03 2025;1;2;3;4;5;6;7;8"));
    // Both files go into one hash, in the same order before and after, so a change to the bytes of
    // either shows in the result.
    QCryptographicHash before(QCryptographicHash::Sha1);
    const QDateTime modified = QFileInfo(second).lastModified();
    for (const QString &path : {first, second}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        before.addData(&file);
    }

    const ReadBack back = readBack({second, first});
    QCOMPARE(back.report.rows, qint64(4));
    QCOMPARE(back.report.badRows, qint64(3));
    QCOMPARE(back.report.firstBadRow, QStringLiteral("a_1.CSV, Zeile 3: 2 Spalten statt 11"));
    // The two rows of a_1 lie around its bad row and are one second apart. Comparing the
    // difference keeps the test independent of the host's time zone.
    QCOMPARE(back.rows.at(1).milliseconds - back.rows.at(0).milliseconds, qint64(1000));

    // Read alone, the second file reports its own first fault, and the torn last row is counted
    // but not named.
    const ReadBack torn = readBack({second});
    QCOMPARE(torn.report.badRows, qint64(2));
    QCOMPARE(torn.report.firstBadRow,
             QStringLiteral("a_2.CSV, Zeile 3: Zahl in Spalte 2 nicht lesbar"));

    QCryptographicHash after(QCryptographicHash::Sha1);
    for (const QString &path : {first, second}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        after.addData(&file);
    }
    QCOMPARE(after.result(), before.result());
    QCOMPARE(QFileInfo(second).lastModified(), modified);
}

void TestRecordingReader::nonRecordingsAreRefused_data()
{
    // Four contents are markers and not bytes to write: "-" for a missing file, "/" for the folder
    // itself, "/dev/zero" for that device and "|" for a FIFO.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reason");

    QTest::newRow("empty") << QByteArray() << "x.CSV: leer";
    QTest::newRow("a spreadsheet's export")
        << QByteArray("Datum,Wert\n2025-06-21,3\n")
        << "x.CSV: keine Aufzeichnung: die erste Zeile ist nicht die Kopfzeile";
    // The length is given because the bytes contain zeros; without it the array would end at the
    // first of them.
    QTest::newRow("a picture")
        << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)
        << "x.CSV: keine Aufzeichnung: die erste Zeile ist nicht die Kopfzeile";
    QTest::newRow("rows without their header")
        << QByteArray("Sat Jun 21 14:03:07 2025;65.3;48.1;52;-3.5;40.2;6.5;75;12;815;Ok;\n")
        << "x.CSV: keine Aufzeichnung: die erste Zeile ist nicht die Kopfzeile";
    QTest::newRow("not there") << QByteArray("-") << "nicht gefunden";
    QTest::newRow("a folder without recordings")
        << QByteArray("/") << "keine CSV-Dateien im Ordner";
    // Endless, or waiting for a writer: never opened at all.
    QTest::newRow("a device") << QByteArray("/dev/zero") << "keine gewöhnliche Datei";
    QTest::newRow("a pipe") << QByteArray("|") << "keine gewöhnliche Datei";
    // Trimmed, this line would equal the header. It is refused all the same, so a first line is
    // not accepted at just any length.
    QTest::newRow("a first line too long for a header")
        << header.trimmed() + QByteArray(3 << 20, ' ') + '\n'
        << "x.CSV: keine Aufzeichnung: die erste Zeile ist nicht die Kopfzeile";
}

void TestRecordingReader::nonRecordingsAreRefused()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // For the folder case nothing is created, so the path leads to an empty folder.
    QString path = dir.filePath(QStringLiteral("x.CSV"));
    if (content == "-")
        path = dir.filePath(QStringLiteral("missing.CSV"));
    else if (content == "/")
        path = dir.path();
    else if (content == "/dev/zero")
        path = QString::fromLatin1(content);
    else if (content == "|")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
        QVERIFY(writeFile(path, content));

    const ReadBack back = readBack({path});
    // Checked before the text, since first() on an empty list is not allowed.
    QCOMPARE(back.report.refused.size(), 1);
    // Only the end is compared: some reasons are listed with a name or path in front that the
    // table does not spell out.
    QVERIFY2(back.report.refused.first().endsWith(reason), qPrintable(back.report.refused.first()));
    QCOMPARE(back.report.rows, qint64(0));
    QCOMPARE(back.report.read, QStringList());
}

// A read can be stopped from its progress report, long before its end.
void TestRecordingReader::cancelStopsALongRead()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QByteArray text = header;
    const qint64 rows = 100000; // about 7 MB
    QDateTime time(QDate(2025, 6, 21), QTime(0, 0));
    // One row a second, so the rows run 27 hours 46 minutes and 40 seconds, past midnight within a
    // single file.
    for (qint64 i = 0; i < rows; ++i) {
        Measurement m = sample(int(i));
        text += csvRow(m, time.addSecs(i)).toLatin1();
    }
    const QString path = dir.filePath(QStringLiteral("long.CSV"));
    QVERIFY(writeFile(path, text));

    std::atomic<bool> cancel{false};
    QVector<qint64> reports;
    const ReadBack back = readBack(
        {path},
        [&](qint64 done, qint64 total) {
            // The progress is counted in bytes: the total equals the size of the file. A failing
            // QCOMPARE returns from this lambda alone, so the read would go on and cancel would
            // stay false.
            reports.append(done);
            QCOMPARE(total, qint64(text.size()));
            cancel = true;
        },
        &cancel);
    QVERIFY(back.report.cancelled);
    // Setting the flag in the first report must prevent a second one. Rows delivered before it
    // stay counted, hence more than none but fewer than 50000.
    QCOMPARE(reports.size(), 1);
    QVERIFY(back.report.rows > 0);
    QVERIFY2(back.report.rows < rows / 2, qPrintable(QString::number(back.report.rows)));

    reports.clear();
    // The same file without a cancel, as the counterpart: all rows arrive, the reports do not go
    // backwards, and the last one names the full size.
    const ReadBack whole = readBack({path}, [&](qint64 done, qint64) { reports.append(done); });
    QVERIFY(!whole.report.cancelled);
    QCOMPARE(whole.report.rows, rows);
    QCOMPARE(reports.last(), qint64(text.size()));
    QVERIFY(std::is_sorted(reports.begin(), reports.end()));
}

void TestRecordingReader::longLinesAreBadRows_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("ended");
    QTest::addColumn<QString>("reason");

    // With its line end this line takes 200 bytes and the next one 201, so the two rows sit on
    // either side of the limit. The shorter one is still split into columns and fails there,
    // having no separator.
    QTest::newRow("199 bytes") << 199 << true << "0 Spalten statt 11";
    QTest::newRow("200 bytes") << 200 << true << QString::fromUtf8("länger als 200 Bytes");
    // Across many of the pieces the file is read in, none of it kept.
    QTest::newRow("5 MiB") << (5 << 20) << true << QString::fromUtf8("länger als 200 Bytes");
    // Too long takes precedence over torn off as the reason. The parentheses are needed because <<
    // would otherwise stream 5 and 20 as two values.
    QTest::newRow("5 MiB at the end, without a line end")
        << (5 << 20) << false << QString::fromUtf8("länger als 200 Bytes");
    // A last line without a line end is reported as torn, not by its number of columns.
    QTest::newRow("short, at the end, without a line end")
        << 20 << false << "abgerissen, ohne Zeilenende";
}

// A line past the length of any row is one bad row, whatever its length; the
// rows on both sides of it read as they are.
void TestRecordingReader::longLinesAreBadRows()
{
    QFETCH(int, length);
    QFETCH(bool, ended);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray before = "Sat Jun 21 14:03:07 2025;65.3;48.1;52;-3.5;40.2;6.5;75;12;815;Ok;\n";
    const QByteArray after = "Sat Jun 21 14:03:09 2025;65.3;48.1;52;-3.5;40.2;6.5;75;12;815;Ok;\n";
    const QByteArray line(length, 'x');
    const QString path = dir.filePath(QStringLiteral("long.CSV"));
    QVERIFY(writeFile(path, header + before +
                                (ended ? after + before + line + '\n' + after : after + line)));

    const ReadBack back = readBack({path});
    QCOMPARE(back.report.badRows, qint64(1));
    QCOMPARE(back.report.rows, qint64(ended ? 4 : 2));
    QCOMPARE(back.report.firstBadRow,
             QStringLiteral("long.CSV, Zeile %1: %2").arg(ended ? 5 : 4).arg(reason));
    // In the longer file the times also step back from 14:03:09 to 14:03:07. That small step
    // shifts nothing, and the last row still lies two seconds after the first.
    QCOMPARE(back.rows.last().milliseconds - back.rows.first().milliseconds, qint64(2000));
}

// A cancel given before the first line is checked is heard there: nothing
// is read, not even a file's first rows.
void TestRecordingReader::cancelIsHeardWhileOpening()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("a.CSV"));
    // The file is a good recording, so an empty result can come from the cancel alone.
    QVERIFY(writeFile(
        path, header + csvRow(sample(1), QDateTime(QDate(2025, 6, 21), QTime(1, 0))).toLatin1()));
    const std::atomic<bool> cancel{true};
    const ReadBack back = readBack({path}, nullptr, &cancel);
    QVERIFY(back.report.cancelled);
    QCOMPARE(back.report.rows, qint64(0));
    QCOMPARE(back.report.read, QStringList());
    // A cancelled file is not a refused one: it appears in neither list.
    QCOMPARE(back.report.refused, QStringList());
}

// The status column keeps the text; reading it back gives the code, which the
// rule of failed sensors needs.
void TestRecordingReader::statusTextsBackToTheirCodes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("code"); // -1: no code gives it

    QTest::newRow("ok") << "Ok" << 0;
    QTest::newRow("collector failed") << "Ausfall Kollektorfühler (TSA)" << 22;
    QTest::newRow("return failed") << "Ausfall Fühler TSE" << 23;
    QTest::newRow("outside failed") << "Ausfall Außensensor (TWA)" << 27;
    QTest::newRow("overheated") << "Speicher überhitzt" << 34;
    QTest::newRow("unknown code") << "Fehler unbekannt (99)" << 99;
    // 22 has a text of its own, so no code produces this one. A text is accepted only if
    // statusText() would give it back exactly; 99 has no name and passes, while "+99" would come
    // back without its sign.
    QTest::newRow("unknown code of a named one") << "Fehler unbekannt (22)" << -1;
    QTest::newRow("unknown code with a sign") << "Fehler unbekannt (+99)" << -1;
    QTest::newRow("another case") << "ok" << -1;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("an umlaut lost") << "Ausfall Au?ensensor (TWA)" << -1;
}

void TestRecordingReader::statusTextsBackToTheirCodes()
{
    QFETCH(QString, text);
    QFETCH(int, code);
    QCOMPARE(statusCodeOfText(text).value_or(-1), code);
    // The other direction holds just for texts that have a code; -1 stands for none and is not
    // turned into a text.
    if (code >= 0)
        QCOMPARE(statusText(code), text);

    // Written into a row (Latin-1, as the recorder writes) and read back.
    Measurement m = sampleMeasurementOf(text);
    // The parser takes a line without its line end. The array is kept in a variable because
    // row.status does not own its characters, and row is still used below.
    const QByteArray line =
        csvRow(m, QDateTime(QDate(2026, 12, 1), QTime(12, 0))).toLatin1().trimmed();
    RecordingRowParser parser;
    RecordingRow row;
    QString why;
    QVERIFY2(parser.parse(line.constBegin(), line.constEnd(), &row, &why), qPrintable(why));
    const Measurement back = measurementOfRow(row);
    QCOMPARE(back.status, text);
    // The row carries the text and not the number, so the code is found again from the text; for
    // an unknown text it is -1.
    QCOMPARE(back.errorCode, code);
    QCOMPARE(back.tsa, m.tsa);
    QCOMPARE(back.energyTotal, m.energyTotal);
    // receivedAt is in seconds, while the row's time is in milliseconds.
    QCOMPARE(back.receivedAt, double(localMs("2026-12-01T12:00:00")) / 1000);
}

// Rows of one file through the rule every reader applies: which values come
// out unknown, and what the day's counter reads.
void TestRecordingReader::rowsAsTheMonitorVouches_data()
{
    QTest::addColumn<QByteArray>("rows"); // TSA, TAM, TSE, day's count, status code; one a line
    QTest::addColumn<QVector<int>>("unknown"); // of the last row, UnknownValue bits
    QTest::addColumn<int>("energyDay");        // of the last row

    // An empty list means that nothing in the last row is unknown, the total included.
    const QVector<int> countKnown;
    const QVector<int> countUnknown{UnknownEnergyDay};
    // The same row twice, because a count is confirmed once a second row agrees with it. With one
    // row, as in "counts seen once" below, both counters stay unknown and the day's count reads 0.
    QTest::newRow("all measured") << QByteArray("40 -3.5 30 5 0\n40 -3.5 30 5 0") << countKnown
                                  << 5;
    QTest::newRow("open collector sensor")
        << QByteArray("3276.7 -3.5 30 5 0\n3276.7 -3.5 30 5 0") << QVector<int>{UnknownTsa} << 5;
    QTest::newRow("short-circuited outside sensor")
        << QByteArray("40 -3276.8 30 5 0\n40 -3276.8 30 5 0") << QVector<int>{UnknownTam} << 5;
    // 85 is an ordinary value; it is the status code that makes TSA unknown here, where in the
    // rows above it is the value itself.
    QTest::newRow("collector named failed")
        << QByteArray("85 -3.5 30 5 22\n85 -3.5 30 5 22") << QVector<int>{UnknownTsa} << 5;
    QTest::newRow("return named failed")
        << QByteArray("40 -3.5 30 5 23\n40 -3.5 30 5 23") << QVector<int>{UnknownTse} << 5;
    QTest::newRow("outside named failed")
        << QByteArray("40 -3.5 30 5 27\n40 -3.5 30 5 27") << QVector<int>{UnknownTam} << 5;
    QTest::newRow("another fault names no sensor")
        << QByteArray("40 -3.5 30 5 34\n40 -3.5 30 5 34") << countKnown << 5;
    QTest::newRow("counts seen once")
        << QByteArray("40 -3.5 30 5 0") << QVector<int>{UnknownEnergyDay, UnknownEnergyTotal} << 0;
    // 250 appears once, so it is not taken over: the count stays at 5 and stays known.
    QTest::newRow("a glitch holds the last confirmed")
        << QByteArray("40 -3.5 30 5 0\n40 -3.5 30 5 0\n40 -3.5 30 250 0") << countKnown << 5;
    // The first 6 after the glitch confirms nothing yet; the second one does, and the count moves
    // from 5 to 6.
    QTest::newRow("after the glitch")
        << QByteArray("40 -3.5 30 5 0\n40 -3.5 30 5 0\n40 -3.5 30 250 0\n40 -3.5 30 6 0\n"
                      "40 -3.5 30 6 0")
        << countKnown << 6;
    // Two equal rows do not confirm a negative count. The total, which is the same in both rows,
    // is known.
    QTest::newRow("a negative count")
        << QByteArray("40 -3.5 30 -2 0\n40 -3.5 30 -2 0") << countUnknown << 0;
}

void TestRecordingReader::rowsAsTheMonitorVouches()
{
    QFETCH(QByteArray, rows);
    QFETCH(QVector<int>, unknown);
    QFETCH(int, energyDay);

    QTemporaryDir dir;
    QByteArray bytes = header;
    QTime time(12, 0);
    for (const QByteArray &line : rows.split('\n')) {
        const QList<QByteArray> v = line.split(' ');
        // The code goes into the file as its text, so each case also depends on that text leading
        // back to the code.
        Measurement m = sampleMeasurementOf(statusText(v[4].toInt()));
        m.tsa = v[0].toDouble();
        m.tam = v[1].toDouble();
        m.tse = v[2].toDouble();
        m.energyDay = v[3].toInt();
        bytes += csvRow(m, QDateTime(QDate(2026, 12, 1), time)).toLatin1();
        time = time.addSecs(1);
    }
    const QString path = dir.filePath(QStringLiteral("a.CSV"));
    QVERIFY(writeFile(path, bytes));
    QVector<Reading> readings;
    QVector<RecordingRow> read;
    const std::atomic<bool> never{false};
    readRecordingReadings(
        {path},
        [&](const RecordingRow &row, const Reading &reading) {
            readings.append(reading);
            // Only the values of these copies are used later; their status views must not be read
            // once the callback has returned.
            read.append(row);
        },
        never);
    // Each line of the table must arrive as a reading, whatever is unknown in it.
    QCOMPARE(readings.size(), rows.count('\n') + 1);
    UnknownValues expected;
    for (int bit : unknown)
        expected[size_t(bit)] = true;
    // Compared as text, so a mismatch prints the two bit patterns.
    QCOMPARE(readings.last().unknown.to_string(), expected.to_string());
    QCOMPARE(readings.last().measurement.energyDay, energyDay);
    // The values stay as the bus said them; only the counters are held.
    QCOMPARE(readings.last().measurement.tsa, read.last().values.tsa);
    QCOMPARE(readings.last().measurement.tam, read.last().values.tam);
}

// A count that the last row of one file and the first of the next agree on
// is confirmed by neither: each file is a stream of its own.
void TestRecordingReader::countersConfirmedWithinAFileOnly()
{
    QTemporaryDir dir;
    Measurement m = sampleMeasurementOf(QStringLiteral("Ok"));
    m.energyDay = 7;
    const QString first = dir.filePath(QStringLiteral("a_1.CSV"));
    const QString second = dir.filePath(QStringLiteral("a_2.CSV"));
    // One row per file, a minute apart across midnight, both with a count of 7. If the
    // confirmation carried over from file to file, the second reading would be known.
    QVERIFY(writeFile(first,
                      header + csvRow(m, QDateTime(QDate(2026, 12, 1), QTime(23, 59))).toLatin1()));
    QVERIFY(writeFile(second,
                      header + csvRow(m, QDateTime(QDate(2026, 12, 2), QTime(0, 0))).toLatin1()));
    QVector<bool> known;
    const std::atomic<bool> never{false};
    readRecordingReadings(
        {first, second},
        [&](const RecordingRow &, const Reading &reading) {
            known.append(reading.known(UnknownEnergyDay));
        },
        never);
    QCOMPARE(known, (QVector<bool>{false, false}));
}

// A day's yield from its file's rows: the day's counts, one a line with the
// minute of the host's day it was read at.
void TestRecordingReader::dayYields_data()
{
    QTest::addColumn<QByteArray>("counts"); // "minute:count", a pair of rows each
    QTest::addColumn<int>("kWh");

    QTest::newRow("a sunny day") << QByteArray("0:0 600:3 900:8 1439:8") << 8;
    QTest::newRow("a grey day") << QByteArray("0:0 720:0 1439:0") << 0;
    // The 6 is left over from the day before. The fall to 0 at minute 5 shows that the
    // controller's day begins there, so what came before is dropped.
    QTest::newRow("the day before's count until the controller's midnight")
        << QByteArray("0:6 5:0 720:0 1439:0") << 0;
    QTest::newRow("the same, on a sunny day") << QByteArray("0:6 5:0 720:4 1439:4") << 4;
    // The fall at minute 1435 belongs to the next day and must not take away the 5 reached at
    // noon.
    QTest::newRow("the next day's count from the controller's midnight")
        << QByteArray("0:0 720:5 1435:0 1439:0") << 5;
    QTest::newRow("both") << QByteArray("0:9 3:0 720:5 1436:0") << 5;
    // The result is the largest count, 3, and not the sum 2 + 3 of the stretches before and after
    // the restart.
    QTest::newRow("the controller restarted in the morning")
        << QByteArray("0:0 400:2 401:0 720:3") << 3;
    // A fall at minute 800 is no start of the day: the 4 before it still counts, as it is larger
    // than the 2 after it.
    QTest::newRow("the controller restarted in the afternoon")
        << QByteArray("0:0 700:4 800:0 900:2") << 4;
    // Without a fall nothing marks the 6 as yesterday's, so it stands.
    QTest::newRow("rows before the day started") << QByteArray("0:6 1:6 2:6") << 6;
    QTest::newRow("no row") << QByteArray() << 0;
}

void TestRecordingReader::dayYields()
{
    QFETCH(QByteArray, counts);
    QFETCH(int, kWh);

    const QDate day(2026, 12, 2);
    DayYield yield(day);
    // One maker for the whole day, as for one file: it carries the confirmed count from pair to
    // pair.
    ReadingMaker maker;
    for (const QByteArray &pair : counts.split(' ')) {
        // Splitting an empty array still gives one empty piece; this skips it for the case without
        // rows.
        if (pair.isEmpty())
            continue;
        const QList<QByteArray> parts = pair.split(':');
        Measurement m = sampleMeasurementOf(QStringLiteral("Ok"));
        m.energyDay = parts[1].toInt();
        // The minute is counted from local midnight, so 1439 is 23:59.
        const qint64 at =
            QDateTime(day, QTime(0, 0)).addSecs(parts[0].toInt() * 60).toMSecsSinceEpoch();
        // Twice, as consecutive rows are: so the count is confirmed.
        yield.add(at, maker.take(m));
        // Ten milliseconds later, which keeps the times rising and stays well inside the same
        // minute.
        yield.add(at + 10, maker.take(m));
    }
    QCOMPARE(yield.kWh(), kWh);
    QCOMPARE(yield.hasRows(), !counts.isEmpty());

    // A single glitch does not count.
    Measurement glitch = sampleMeasurementOf(QStringLiteral("Ok"));
    glitch.energyDay = 250;
    // Added after the last pair and seen once, so the maker does not pass 250 on. On the sunny day
    // the reading still carries the confirmed 8, and the yield stays at 8.
    yield.add(QDateTime(day, QTime(23, 59, 59)).toMSecsSinceEpoch(), maker.take(glitch));
    QCOMPARE(yield.kWh(), kWh);
}

// The reader opens every file twice, first for its first row, then to read
// it; a FIFO renamed into its place in between is refused, not waited on.
void TestRecordingReader::fileSwappedForAFifoIsRefused()
{
    QTemporaryDir dir;
    const QString first = dir.filePath(QStringLiteral("a_1.CSV"));
    const QString second = dir.filePath(QStringLiteral("a_2.CSV"));
    const Measurement m = sample(1);
    QVERIFY(writeFile(first,
                      header + csvRow(m, QDateTime(QDate(2026, 12, 1), QTime(1, 0))).toLatin1()));
    QVERIFY(writeFile(second,
                      header + csvRow(m, QDateTime(QDate(2026, 12, 1), QTime(2, 0))).toLatin1()));
    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("fifo")));
    // Nobody writes to this FIFO, so opening it for reading in the ordinary way would block and
    // the test would hang.
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    bool swapped = false;
    const std::atomic<bool> never{false};
    const RecordingReport report = readRecordings(
        {first, second}, [](const RecordingRow &) {}, never,
        [&](qint64, qint64) {
            // The first progress report comes after both files were opened for their first rows
            // and before the second is opened for reading. rename() replaces the name in one step,
            // so the path exists throughout.
            if (!swapped)
                swapped = ::rename(fifo.constData(), QFile::encodeName(second).constData()) == 0;
        });
    // Without this check a read that reported no progress in time would look like a failure to
    // refuse the FIFO.
    QVERIFY(swapped);
    QCOMPARE(report.rows, qint64(1));
    QCOMPARE(report.refused, QStringList{QStringLiteral("a_2.CSV: keine gewöhnliche Datei")});
}

// A link the user chose leads to its file; one put in a file's place after it
// was chosen does not.
void TestRecordingReader::linksFollowedOnlyWhereChosen()
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("a_1.CSV"));
    const QString link = dir.filePath(QStringLiteral("link.CSV"));
    QVERIFY(writeFile(
        target, header + csvRow(sample(1), QDateTime(QDate(2026, 12, 1), QTime(1, 0))).toLatin1()));
    // The first argument is the existing file, the second the link to be made.
    QVERIFY(QFile::link(target, link));
    const ReadBack chosen = readBack({link});
    QCOMPARE(chosen.report.rows, qint64(1));
    // The report names the file and not the link. The expected path is canonical because the
    // temporary folder itself may lie behind a link.
    QCOMPARE(chosen.report.read, QStringList{QFileInfo(target).canonicalFilePath()});

    const std::atomic<bool> never{false};
    // Handing the link straight to readRecordings() skips recordingFiles(), where a chosen link is
    // resolved. It thus stands for a link that took a file's place after the choice.
    const RecordingReport direct = readRecordings(
        {link}, [](const RecordingRow &) {}, never);
    QCOMPARE(direct.rows, qint64(0));
    QCOMPARE(direct.refused, QStringList{QStringLiteral("link.CSV: keine gewöhnliche Datei")});
}

void TestRecordingReader::dayFileNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QDate>("day"); // invalid: no day file's name

    QTest::newRow("a day") << "velsor_2026-12-28.CSV" << QDate(2026, 12, 28);
    QTest::newRow("leap day") << "velsor_2028-02-29.CSV" << QDate(2028, 2, 29);
    // 2027 is no leap year, so the pattern fits but the date does not exist.
    QTest::newRow("no such day") << "velsor_2027-02-29.CSV" << QDate();
    QTest::newRow("lower case suffix") << "velsor_2026-12-28.csv" << QDate();
    QTest::newRow("other base name") << "Velsor_2026-12-28.CSV" << QDate();
    // The date part is as long as a proper one, ten characters, so checking the length alone would
    // let it pass.
    QTest::newRow("short month") << "velsor_2026-1-028.CSV" << QDate();
    QTest::newRow("a numbered recording") << "velsor_12.CSV" << QDate();
    QTest::newRow("more behind") << "velsor_2026-12-28.CSV~" << QDate();
    QTest::newRow("no separator") << "velsor2026-12-28.CSV" << QDate();
}

void TestRecordingReader::dayFileNames()
{
    QFETCH(QString, name);
    QFETCH(QDate, day);
    // Two invalid dates compare equal, so the names that belong to no day are covered by the same
    // line.
    QCOMPARE(dayOfFileName(name, QStringLiteral("velsor")), day);
    // For valid days the name must also be rebuilt exactly, so writer and reader agree on it in
    // both directions.
    if (day.isValid())
        QCOMPARE(dayFileName(QStringLiteral("velsor"), day), name);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestRecordingReader)
#include "test_recordingreader.moc"
