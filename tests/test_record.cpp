/*
 * Checks what the program writes to disk: the CSV recording, down to its Latin-1 bytes, and the
 * debug report of packets. Some tests call the formatting functions and the recorder's open
 * directly, others click through a real main window, and the bus tests write encoded packets into
 * a pseudo-terminal and read the resulting files back. dataFields() and recordedValues() form a
 * pair: one gives the packet's raw numbers, the other the texts that must come out. The tests
 * share the program's directory, which is emptied after each of them, so file numbering starts at
 * 1 again.
 */
#include "app/mainwindow.h"
#include "app/resources.h"
#include "bus/measurement.h"
#include "bus/packetkinds.h"
#include "bus/statustext.h"
#include "record/csvrecording.h"
#include "record/debugreport.h"
#include "simulator/packetencoder.h"
#include "support/manualclock.h"
#include "support/tinydisk.h"
#include "support/windowfixture.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>
#include <cerrno>
#include <csignal>
#include <cstring>

// QTest::addColumn and QFETCH carry a Measurement through the meta-type system, which needs this
// declaration at global scope.
Q_DECLARE_METATYPE(Measurement)

namespace {

// Generous: on a busy machine bytes may take a while through the
// pseudo-terminal and the event loop.
constexpr int busTimeoutMs = 10000;

// The file is Latin-1, where the degree sign is the single byte B0. The literals are split after
// it because a hex escape takes in every hex digit that follows, and the C would become part of
// the number.
const QByteArray headerBytes = "Zeit;TSA (\xB0"
                               "C);TW (\xB0"
                               "C);TSV (\xB0"
                               "C);TAM (\xB0"
                               "C);TSE (\xB0"
                               "C);Fluss (l/min);PWM (%);Tagesleistung (kWh);"
                               "Gesamtleistung (kWh);Status\n";

// These are the eleven columns as text. The header line has no semicolon at its end, but the rows
// do, so a split row has one empty field more than this list.
const QStringList headerNames{QStringLiteral("Zeit"),
                              QStringLiteral("TSA (°C)"),
                              QStringLiteral("TW (°C)"),
                              QStringLiteral("TSV (°C)"),
                              QStringLiteral("TAM (°C)"),
                              QStringLiteral("TSE (°C)"),
                              QStringLiteral("Fluss (l/min)"),
                              QStringLiteral("PWM (%)"),
                              QStringLiteral("Tagesleistung (kWh)"),
                              QStringLiteral("Gesamtleistung (kWh)"),
                              QStringLiteral("Status")};

QByteArray bytes(std::initializer_list<int> values)
{
    // The values come in as int because 0xFD and the like would be a narrowing error in a braced
    // list of signed char; the cast keeps the bit pattern. Zero bytes are kept too, as append()
    // takes single characters.
    QByteArray result;
    for (const int value : values)
        result.append(static_cast<char>(value));
    return result;
}

// Stream fixtures must not hold a marker inside a packet, or the receiver
// would rightly cut the packet there.
bool holdsNoInnerMarker(const QByteArray &packet)
{
    // Starts at 2 to pass over the packet's own marker, then looks at overlapping pairs, since a
    // marker may begin at an odd or an even offset. The last pair ends on the packet's last byte.
    for (int i = 2; i + 1 < packet.size(); ++i) {
        // Without the cast to quint8, a byte such as 0xFD would be negative where char is signed,
        // and its sign bits would spill over the high byte.
        const auto window = static_cast<quint16>(static_cast<quint8>(packet.at(i)) << 8 |
                                                 static_cast<quint8>(packet.at(i + 1)));
        if (packetKindForMarker(window))
            return false;
    }
    return true;
}

const PacketKind &kindOf(quint16 marker)
{
    // The lookup gives null for an unknown marker, so callers must pass one that has a packet
    // kind.
    return *packetKindForMarker(marker);
}

// The example short packet: its checksum is good as it stands.
const QByteArray fd05Example = bytes({0xFD, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0xEF});

// A data packet whose values differ from packet to packet in every recorded
// column; `index` selects one of them.
DataFields dataFields(int index)
{
    // Temperatures and flow go in as tenths: 235 is recorded as 23.5 and -45 as -4.5. The hour,
    // minute, day and month have no counterpart in recordedValues(), because the time column comes
    // from the host's clock.
    DataFields f;
    f.tsa = static_cast<qint16>(235 + 10 * index); // 23.5, 24.5, ...
    f.tw = -45;
    f.tsv = static_cast<qint16>(600 + index);
    // The lowest qint16 value, which must come out as -3276.8.
    f.tam = -32768;
    f.tse = static_cast<qint16>(1 + index);
    f.flow = 123;
    // Above 127, so reading the byte as signed would show: 200 would turn into -56.
    f.pwm = static_cast<quint8>(200 + index);
    f.errorCode = 34; // "Speicher überhitzt"
    f.hour = 9;
    f.minute = 5;
    f.day = 3;
    f.month = 6;
    f.energyDay = static_cast<qint16>(-1 - index);
    f.energyTotal = 10000 + 1000 * index;
    return f;
}

// The recorded texts of dataFields(index), columns TSA to Status.
QStringList recordedValues(int index)
{
    // The three lists cover indexes 0 to 5, which sets the range for this function; at() must not
    // be called beyond it. The texts are written out rather than computed, so they do not repeat
    // the formatting they check.
    static const QStringList tsa{QStringLiteral("23.5"), QStringLiteral("24.5"),
                                 QStringLiteral("25.5"), QStringLiteral("26.5"),
                                 QStringLiteral("27.5"), QStringLiteral("28.5")};
    // A whole number is recorded without decimals: 600 tenths give "60", not "60.0".
    static const QStringList tsv{QStringLiteral("60"),   QStringLiteral("60.1"),
                                 QStringLiteral("60.2"), QStringLiteral("60.3"),
                                 QStringLiteral("60.4"), QStringLiteral("60.5")};
    static const QStringList tse{QStringLiteral("0.1"), QStringLiteral("0.2"),
                                 QStringLiteral("0.3"), QStringLiteral("0.4"),
                                 QStringLiteral("0.5"), QStringLiteral("0.6")};
    return {tsa.at(index),
            QStringLiteral("-4.5"),
            tsv.at(index),
            QStringLiteral("-3276.8"),
            tse.at(index),
            QStringLiteral("12.3"),
            QString::number(200 + index),
            QString::number(-1 - index),
            QString::number(10000 + 1000 * index),
            QStringLiteral("Speicher überhitzt")};
}

// The widgets these tests drive, by their object names.
struct Controls
{
    // findChild() returns null for a name that no child has, so each test checks found() before it
    // touches a pointer. The widgets belong to the window, and a Controls object must not be used
    // after the window is gone.
    explicit Controls(MainWindow &w)
        : start(w.findChild<QPushButton *>(QStringLiteral("pb_Start")))
        , stop(w.findChild<QPushButton *>(QStringLiteral("pb_Stop")))
        , baseName(w.findChild<QLineEdit *>(QStringLiteral("FilenameLineEdit")))
        , suffix(w.findChild<QLabel *>(QStringLiteral("labelFilename")))
        , data(w.findChild<QTextEdit *>(QStringLiteral("te_Data")))
        , debug(w.findChild<QCheckBox *>(QStringLiteral("cbDebug")))
        , portOk(w.findChild<QCheckBox *>(QStringLiteral("cb_ComportOk")))
    {
    }

    bool found() const { return start && stop && baseName && suffix && data && debug && portOk; }
    bool idle() const { return start->isEnabled() && !stop->isEnabled(); }
    // Recording and a failed start look the same on the buttons.
    bool startedOrFailed() const { return !start->isEnabled() && stop->isEnabled(); }

    QPushButton *start;
    QPushButton *stop;
    QLineEdit *baseName;
    QLabel *suffix;
    QTextEdit *data;
    QCheckBox *debug;
    QCheckBox *portOk;
};

QStringList noPorts()
{
    return {};
}

} // namespace

// Qt Test runs the private slots in the order of their declaration. A slot ending in _data fills
// the table for the slot of the same name, which then runs once per row. Q_OBJECT in a source file
// is why the .moc file is included at the end.
class TestRecord : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void csvHeaderBytes();
    void csvRowBytes_data();
    void csvRowBytes();
    void csvTimeColumn_data();
    void csvTimeColumn();

    void recordingsAreNumbered_data();
    void recordingsAreNumbered();
    void buttonStates();
    void refusedBaseName_data();
    void refusedBaseName();
    void unopenableDirectory_data();
    void unopenableDirectory();
    void rowOnDiskWhileRecording();
    void recordingThatCannotWriteShowsItAndGoesOn();

    void syncReportText_data();
    void syncReportText();
    void syncReportLines_data();
    void syncReportLines();

    void debugReportsForGoodPackets();
    void stopwatchSkipsUntickedTime();
    void recordingFromTheBus();
};

void TestRecord::initTestCase()
{
    initResources();
    // A locale with "," as decimal separator, where a locale-aware number
    // format would show.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // Clears what an earlier, interrupted run may have left; a leftover test_1.CSV would shift the
    // numbers the tests expect.
    removeProgramFiles();
    // As the program does: a file size limit must give a failed write.
    std::signal(SIGXFSZ, SIG_IGN);
}

void TestRecord::cleanup()
{
    // Qt Test calls this after each test function and each data row, failed ones included, so a
    // failure does not change the file numbers for the next test.
    removeProgramFiles();
}

void TestRecord::csvHeaderBytes()
{
    QCOMPARE(csvHeader().toLatin1(), headerBytes);
    // chopped(1) drops the line feed, which would otherwise stick to "Status".
    QCOMPARE(csvHeader().chopped(1).split(QLatin1Char(';')), headerNames);
}

void TestRecord::csvRowBytes_data()
{
    QTest::addColumn<Measurement>("measurement");
    QTest::addColumn<QByteArray>("values");

    // The error code and the controller's clock are set here but do not appear among the expected
    // values: the row carries the status text instead of the code, and its time comes from the
    // argument passed to csvRow().
    Measurement umlaut;
    umlaut.tsa = 23.5;
    umlaut.tw = -4.5;
    umlaut.tsv = 60;
    umlaut.tam = -3276.8;
    umlaut.tse = 0.1;
    umlaut.flow = 12.3;
    umlaut.pwm = 200;
    umlaut.errorCode = 34;
    umlaut.energyDay = -1;
    umlaut.energyTotal = 10000;
    umlaut.status = statusText(34);
    umlaut.controllerClock = QStringLiteral("9:05  3.6.2025");
    QTest::newRow("umlaut in the status")
        << umlaut
        << QByteArray("23.5;-4.5;60;-3276.8;0.1;12.3;200;-1;10000;Speicher \xFC"
                      "berhitzt;\n");

    // The numbers are left unset, so this row also relies on a default-constructed Measurement
    // holding zeros.
    Measurement zero;
    zero.errorCode = 99;
    zero.status = statusText(99);
    QTest::newRow("zeros, unknown code")
        << zero << QByteArray("0;0;0;0;0;0;0;0;0;Fehler unbekannt (99);\n");

    // Doubles are written with six significant digits and no trailing zeros. 1234.5678 becomes
    // 1234.57, and 1e7 switches to 1e+07 because it needs more than six digits before the point.
    // 0.000123456789 is just large enough to stay in plain notation.
    Measurement digits;
    digits.tsa = 1234.5678;
    digits.tw = 0.000123456789;
    digits.tsv = -0.5;
    digits.tam = 1e7;
    digits.tse = 99.95;
    digits.flow = 1234567;
    digits.pwm = 255;
    digits.energyDay = -32768;
    // Written as a subtraction because 2147483648 does not fit an int, so its negative cannot be a
    // plain int literal. The result shows that the integer columns are printed in full, not cut to
    // six digits.
    digits.energyTotal = -2147483647 - 1;
    digits.status = statusText(0);
    QTest::newRow("six significant digits")
        << digits
        << QByteArray(
               "1234.57;0.000123457;-0.5;1e+07;99.95;1.23457e+06;255;-32768;-2147483648;Ok;\n");
}

void TestRecord::csvRowBytes()
{
    QFETCH(Measurement, measurement);
    QFETCH(QByteArray, values);

    // A fixed time makes the whole row comparable, time column included.
    const QDateTime now(QDate(2025, 6, 3), QTime(9, 5, 7));
    const QByteArray row = csvRow(measurement, now).toLatin1();
    QCOMPARE(row, "Tue Jun 3 09:05:07 2025;" + values);

    // The row ends in a semicolon before the line feed, so splitting gives the time, ten values
    // and an empty last field: twelve in all.
    const QList<QByteArray> fields = row.chopped(1).split(';');
    QCOMPARE(fields.size(), 12);
    QVERIFY(fields.last().isEmpty());
}

// The time column reads the same on every machine, whatever language the
// system speaks: this whole test runs under a German one.
void TestRecord::csvTimeColumn_data()
{
    QTest::addColumn<QDateTime>("hostTime");
    QTest::addColumn<QString>("column");

    // The day of the month is not padded, while hours, minutes and seconds have two digits; the
    // rows below cover both one-digit and two-digit days.
    QTest::newRow("summer afternoon") << QDateTime(QDate(2025, 6, 21), QTime(14, 3, 7))
                                      << QStringLiteral("Sat Jun 21 14:03:07 2025");
    // "Mi." and "März" in German.
    QTest::newRow("one-digit day, early morning") << QDateTime(QDate(2025, 3, 5), QTime(4, 3, 7))
                                                  << QStringLiteral("Wed Mar 5 04:03:07 2025");
    QTest::newRow("last second of a year") << QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59))
                                           << QStringLiteral("Tue Dec 31 23:59:59 2024");
    QTest::newRow("midnight") << QDateTime(QDate(2026, 1, 1), QTime(0, 0))
                              << QStringLiteral("Thu Jan 1 00:00:00 2026");
}

void TestRecord::csvTimeColumn()
{
    QFETCH(QDateTime, hostTime);
    QFETCH(QString, column);

    // Without a German system and default locale, English day and month names would prove nothing,
    // so the test fails here if main() or initTestCase() had no effect.
    QCOMPARE(QLocale::system().language(), QLocale::German);
    QCOMPARE(QLocale().language(), QLocale::German);
    const QString row = csvRow(Measurement{}, hostTime);
    QCOMPARE(row.section(QLatin1Char(';'), 0, 0), column);
}

// Start, Stop, Start: each recording of a run goes to a file of its own, and
// none overwrites a file that is already there.
void TestRecord::recordingsAreNumbered_data()
{
    // "existing" are the file numbers present before the window opens, "removedAfterFirst" those
    // deleted after the first Stop, and "used" the numbers that the recordings must take, in
    // order.
    QTest::addColumn<QString>("baseName");
    QTest::addColumn<QList<int>>("existing");
    QTest::addColumn<QList<int>>("removedAfterFirst");
    QTest::addColumn<QList<int>>("used");

    QTest::newRow("fresh directory")
        << QStringLiteral("test") << QList<int>{} << QList<int>{} << QList<int>{1, 2};
    // An empty base name is accepted and gives plain "_1.CSV" and "_2.CSV".
    QTest::newRow("empty base name")
        << QString() << QList<int>{} << QList<int>{} << QList<int>{1, 2};
    QTest::newRow("first number taken")
        << QStringLiteral("test") << QList<int>{1} << QList<int>{} << QList<int>{2, 3};
    QTest::newRow("first two taken")
        << QStringLiteral("test") << QList<int>{1, 2} << QList<int>{} << QList<int>{3, 4};
    // The first recording takes 1; the second finds 2 taken and moves on to 3.
    QTest::newRow("second number taken")
        << QStringLiteral("test") << QList<int>{2} << QList<int>{} << QList<int>{1, 3};
    // The numbers of a run only go up, even when a file below them goes away.
    QTest::newRow("taken number freed during the run")
        << QStringLiteral("test") << QList<int>{1, 2} << QList<int>{2} << QList<int>{3, 4};
}

void TestRecord::recordingsAreNumbered()
{
    QFETCH(QString, baseName);
    QFETCH(QList<int>, existing);
    QFETCH(QList<int>, removedAfterFirst);
    QFETCH(QList<int>, used);

    const auto fileName = [&](int n) {
        return inProgramDir(baseName + QStringLiteral("_%1.CSV").arg(n));
    };
    // Each earlier file has its own content, so an overwritten or appended file shows up in the
    // comparison at the end.
    const auto earlier = [](int n) {
        return QByteArray("earlier recording ") + QByteArray::number(n);
    };
    for (const int n : existing) {
        QFile file(fileName(n));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(earlier(n));
    }

    MainWindow w(noPorts);
    Controls ui(w);
    QVERIFY(ui.found());
    // Before the first Start the label shows number 1, even in the rows where that file already
    // exists; the number is settled on Start.
    QCOMPARE(ui.suffix->text(), QStringLiteral("_1.CSV"));
    ui.baseName->setText(baseName);

    for (const int n : used) {
        click(ui.start);
        QCOMPARE(ui.suffix->text(), QStringLiteral("_%1.CSV").arg(n));
        QVERIFY(ui.startedOrFailed());
        // The buttons look the same after a failed start, so the error text has to be ruled out as
        // well.
        QVERIFY(ui.data->toPlainText() != QStringLiteral("Error opening file"));
        click(ui.stop);
        // A file deleted here also leaves "existing", or the final check would look for its
        // content. The list is cleared after the first pass, so the second does not try to delete
        // the files again.
        for (const int gone : removedAfterFirst) {
            QVERIFY(QFile::remove(fileName(gone)));
            existing.removeOne(gone);
        }
        removedAfterFirst.clear();
    }

    // No packet was sent, so a recording holds exactly the header and nothing more.
    for (const int n : used)
        QCOMPARE(fileBytes(fileName(n)), headerBytes);
    for (const int n : existing)
        QCOMPARE(fileBytes(fileName(n)), earlier(n));
}

void TestRecord::buttonStates()
{
    MainWindow w(noPorts);
    Controls ui(w);
    QVERIFY(ui.found());

    QVERIFY(ui.idle());
    click(ui.start);
    QVERIFY(ui.startedOrFailed());
    QVERIFY(QFile::exists(inProgramDir(QStringLiteral("test_1.CSV"))));
    click(ui.stop);
    QVERIFY(ui.idle());

    // A refused base name is a simple way to make a start fail.
    ui.baseName->setText(QStringLiteral(".."));
    click(ui.start);
    QCOMPARE(ui.data->toPlainText(), QStringLiteral("Error opening file"));
    QVERIFY(ui.startedOrFailed());
    // The failed start keeps Start locked until Stop.
    click(ui.start);
    QVERIFY(ui.startedOrFailed());
    click(ui.stop);
    QVERIFY(ui.idle());
}

void TestRecord::refusedBaseName_data()
{
    QTest::addColumn<QString>("baseName");

    QTest::newRow("parent directory") << QStringLiteral("../x");
    QTest::newRow("subdirectory") << QStringLiteral("a/b");
    QTest::newRow("backslash") << QStringLiteral("a\\b");
    // With the number appended this would be "._1.CSV", an ordinary file name that could be
    // opened, so the refusal has to look at the base name itself. The same goes for "..".
    QTest::newRow("dot") << QStringLiteral(".");
    QTest::newRow("dot dot") << QStringLiteral("..");
}

void TestRecord::refusedBaseName()
{
    QFETCH(QString, baseName);

    // With the subdirectory present, "a/b" would open if it were not refused.
    const QString candidate = inProgramDir(baseName + QStringLiteral("_1.CSV"));
    QVERIFY(QDir(programDir()).mkdir(QStringLiteral("a")));
    // The guard also runs when a QVERIFY returns early. The file goes first, because rmdir()
    // removes empty directories only; for "../x" it would lie outside the program's directory.
    const auto tidy = qScopeGuard([&] {
        QFile::remove(candidate);
        QDir(programDir()).rmdir(QStringLiteral("a"));
    });

    MainWindow w(noPorts);
    Controls ui(w);
    QVERIFY(ui.found());
    ui.baseName->setText(baseName);
    click(ui.start);

    QCOMPARE(ui.data->toPlainText(), QStringLiteral("Error opening file"));
    QVERIFY(ui.startedOrFailed());
    QVERIFY(!QFileInfo::exists(candidate));

    // Nothing was recorded, so the next recording still takes number 1.
    click(ui.stop);
    ui.baseName->setText(QStringLiteral("test"));
    click(ui.start);
    QCOMPARE(ui.suffix->text(), QStringLiteral("_1.CSV"));
    QVERIFY(QFile::exists(inProgramDir(QStringLiteral("test_1.CSV"))));
    click(ui.stop);
}

// The program's directory is the test's own and writable, so the recorder's
// open is driven directly here.
void TestRecord::unopenableDirectory_data()
{
    QTest::addColumn<bool>("readOnlyDirectory");

    QTest::newRow("read-only directory") << true;
    QTest::newRow("directory is a file") << false;
}

void TestRecord::unopenableDirectory()
{
    QFETCH(bool, readOnlyDirectory);

    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    QString dir = temporary.path();
    // Locals are destroyed in reverse order, so the permissions are back before the temporary
    // directory removes itself, also when a check fails or the row is skipped.
    const auto writableAgain = qScopeGuard([&] {
        QFile::setPermissions(temporary.path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    });

    if (readOnlyDirectory) {
        // The execute bit stays, so paths inside can still be looked up; creating a file is what
        // fails.
        QVERIFY(QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner));
        QFile probe(temporary.filePath(QStringLiteral("probe")));
        // Root may write regardless of the permission bits. If the probe can be created, the
        // condition for this row does not hold, and the row is skipped rather than failed.
        if (probe.open(QIODevice::WriteOnly)) {
            probe.remove();
            QSKIP("Directory permissions do not bind this user (root); the other row covers "
                  "the failed open.");
        }
    } else {
        // A path below a regular file cannot be opened by anyone, so this row works for root too.
        QFile plainFile(temporary.filePath(QStringLiteral("plain-file")));
        QVERIFY(plainFile.open(QIODevice::WriteOnly));
        dir = plainFile.fileName();
    }

    QFile file;
    // The number is passed in and updated by the call; a failed open must leave it at 1, so that
    // no number is used up.
    int number = 1;
    QVERIFY(!openNewRecording(file, dir, QStringLiteral("test"), number));
    QVERIFY(!file.isOpen());
    QCOMPARE(number, 1);
    QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/test_1.CSV")));
}

// A row must be on disk as soon as it is written, not when the recording ends.
void TestRecord::rowOnDiskWhileRecording()
{
    PtyWindow rig;
    QVERIFY2(rig.portOpen(), qPrintable(rig.pty.errorString()));
    Controls ui(*rig.window);
    QVERIFY(ui.found());

    click(ui.start);
    const QByteArray packet = encodeDataPacket(dataFields(0));
    QVERIFY(holdsNoInnerMarker(packet));
    QVERIFY(rig.pty.write(packet));

    const QString path = inProgramDir(QStringLiteral("test_1.CSV"));
    // Two rows are the header and the one data row. They are awaited before Stop, so the flush
    // that comes with closing the file cannot be what puts the row on disk.
    QTRY_COMPARE_WITH_TIMEOUT(csvRows(path).size(), 2, busTimeoutMs);
    QVERIFY(ui.startedOrFailed());
    // mid(1, 10) leaves out the time in front and the empty field after the last semicolon.
    QCOMPARE(csvRows(path).at(1).mid(1, 10), recordedValues(0));
    click(ui.stop);
}

// The recording's file stops taking rows (a file size limit cuts the next row
// short, then refuses every write): the status bar says so with the system's
// reason, the file name shows it, the rows are skipped and counted and the
// file keeps whole rows; when rows fit again, the status bar says how many
// were lost.
void TestRecord::recordingThatCannotWriteShowsItAndGoesOn()
{
    ManualClock clock;
    PtyWindow rig(clock);
    QVERIFY2(rig.portOpen(), qPrintable(rig.pty.errorString()));
    Controls ui(*rig.window);
    QVERIFY(ui.found());
    Monitor &monitor = rig.window->monitor();
    QSignalSpy failed(&monitor, &Monitor::recordingFailed);
    QSignalSpy resumed(&monitor, &Monitor::recordingResumed);
    QStatusBar *status = rig.window->statusBar();

    click(ui.start);
    const QString path = inProgramDir(QStringLiteral("test_1.CSV"));
    quint64 sent = 0;
    // A packet a second, each for the paced step, each waited for.
    const auto send = [&](int index) {
        clock.advance(1000);
        if (!rig.pty.write(encodeDataPacket(dataFields(index))))
            return false;
        ++sent;
        return QTest::qWaitFor([&] { return monitor.dataPacketsOk() == sent; }, busTimeoutMs);
    };
    QVERIFY(send(0));
    QCOMPARE(csvRows(path).size(), 2);

    // A row is far longer than 30 bytes, as its time column alone takes over 20. The write of the
    // next row is therefore cut in the middle, and the ones after it meet a file that may not
    // grow.
    FileSizeLimit limit(QFileInfo(path).size() + 30);
    QVERIFY(limit.isSet());
    for (int index = 1; index <= 3; ++index)
        QVERIFY(send(index));
    // Three rows are lost, but the failure is signalled once, not once per row. The skipped count
    // includes the row that was cut short.
    QCOMPARE(failed.size(), 1);
    // EFBIG is the error of a write beyond the size limit. Its text is compared in the system's
    // language, whatever that is.
    const QString reason = QString::fromLocal8Bit(std::strerror(EFBIG));
    QCOMPARE(failed.first().at(1).toString(), reason);
    QCOMPARE(monitor.recordingRowsSkipped(), quint64(3));
    QVERIFY2(status->currentMessage().contains(QStringLiteral("gestört")) &&
                 status->currentMessage().contains(reason),
             qPrintable(status->currentMessage()));
    QCOMPARE(ui.suffix->text(), QStringLiteral("_1.CSV – Schreibfehler"));
    QVERIFY(ui.startedOrFailed());
    // The part of the row that did fit must be gone again: still two rows, and the last byte is a
    // line feed.
    QCOMPARE(csvRows(path).size(), 2);
    QVERIFY(fileBytes(path).endsWith('\n'));

    // The file stays the same one; the next row that can be written ends the fault and reports the
    // three lost rows.
    limit.lift();
    QVERIFY(send(4));
    QCOMPARE(resumed.size(), 1);
    QCOMPARE(resumed.first().at(1).toULongLong(), quint64(3));
    QVERIFY2(status->currentMessage().endsWith(QStringLiteral("geht weiter; 3 Zeilen verworfen")),
             qPrintable(status->currentMessage()));
    QCOMPARE(ui.suffix->text(), QStringLiteral("_1.CSV"));
    QCOMPARE(failed.size(), 1);
    click(ui.stop);

    const QList<QStringList> rows = csvRows(path);
    // The header, row 0 and row 4 remain; rows 1 to 3 are not added later.
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows.at(0), headerNames);
    QCOMPARE(rows.at(1).mid(1, 10), recordedValues(0));
    QCOMPARE(rows.at(2).mid(1, 10), recordedValues(4));
}

void TestRecord::syncReportText_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<qint64>("elapsed");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("expected");

    // mid(2) takes off the marker. The report shows the rest of the packet, its checksum byte EF
    // included.
    QTest::newRow("FD 05 example") << 4 << qint64(17) << fd05Example.mid(2)
                                   << QByteArray("Sync4 (17 msec):\r\n01 02 03 04 05 ef \r\n");
    QTest::newRow("lower-case hex, two digits") << 4 << qint64(0) << bytes({0xAB, 0x0A, 0x10})
                                                << QByteArray("Sync4 (0 msec):\r\nab 0a 10 \r\n");
    // Exactly ten bytes must not leave an empty line behind them.
    QTest::newRow("ten bytes fill one line")
        << 2 << qint64(1500) << bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF})
        << QByteArray("Sync2 (1500 msec):\r\n00 01 02 03 04 05 06 07 08 ff \r\n");
    // The elapsed time here is a full day in milliseconds, and the eleventh byte stands alone on
    // its line.
    QTest::newRow("eleventh byte opens a line")
        << 1 << qint64(86400000) << bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xC0})
        << QByteArray("Sync1 (86400000 msec):\r\n00 01 02 03 04 05 06 07 08 09 \r\nc0 \r\n");
}

void TestRecord::syncReportText()
{
    QFETCH(int, type);
    QFETCH(qint64, elapsed);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, expected);

    QCOMPARE(syncReport(type, elapsed, body, body.size()), expected);
}

void TestRecord::syncReportLines_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<QList<int>>("lineLengths");

    // Each byte takes three characters, two digits and a space, and a line holds ten bytes. 63
    // bytes thus give six lines of 30 characters and one of 9.
    QTest::newRow("data packet") << 63 << QList<int>{30, 30, 30, 30, 30, 30, 9};
    QTest::newRow("32-byte packet") << 32 << QList<int>{30, 30, 30, 6};
    QTest::newRow("3-byte packet") << 3 << QList<int>{9};
}

void TestRecord::syncReportLines()
{
    QFETCH(int, length);
    QFETCH(QList<int>, lineLengths);

    // 37 is odd, so the values do not repeat within 256 bytes, and a lost, doubled or swapped byte
    // changes the result.
    QByteArray body;
    for (int i = 0; i < length; ++i)
        body.append(static_cast<char>(i * 37 + 5));

    const QByteArray report = syncReport(1, 250, body, length);
    QVERIFY(report.endsWith("\r\n"));
    // chopped(2) removes the last line end, and splitting at the line feed leaves a carriage
    // return on every line but the last. That is why the loop below strips it from all others.
    QByteArrayList lines = report.chopped(2).split('\n');
    QCOMPARE(lines.takeFirst(), QByteArray("Sync1 (250 msec):\r"));
    QCOMPARE(lines.size(), lineLengths.size());

    QByteArray hex;
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (i + 1 < lines.size()) {
            QVERIFY(line.endsWith('\r'));
            line.chop(1);
        }
        QCOMPARE(line.size(), lineLengths.at(i));
        QVERIFY(line.endsWith(' '));
        hex += line;
    }
    // fromHex() skips the spaces, so the joined lines must give back the body byte for byte.
    QCOMPARE(QByteArray::fromHex(hex), body);
}

// Every packet with a good checksum is reported with the type of its kind;
// a bad one leaves no trace.
void TestRecord::debugReportsForGoodPackets()
{
    PtyWindow rig;
    QVERIFY2(rig.portOpen(), qPrintable(rig.pty.errorString()));
    Controls ui(*rig.window);
    QVERIFY(ui.found());
    QVERIFY(rig.shown());

    click(ui.debug);
    QVERIFY(ui.debug->isChecked());
    QVERIFY(QFile::exists(debugPath()));

    QByteArray filler;
    // 11 and 64 have no common factor, so the 31 values differ. They lie between 0x40 and 0x7F,
    // away from the first bytes of the markers 0xFC1F, 0x2302 and 0xFD05.
    for (int i = 0; i < 31; ++i)
        filler.append(static_cast<char>(0x40 + (i * 11) % 64));
    const QVector<QByteArray> good{encodeDataPacket(dataFields(0)),
                                   encodePacket(kindOf(0xFC1F), filler),
                                   encodePacket(kindOf(0x2302), bytes({0xAB, 0x11})), fd05Example};
    const QByteArray bad = corruptPacket(encodeDataPacket(dataFields(1)));
    for (const QByteArray &packet : good)
        QVERIFY(holdsNoInnerMarker(packet));
    QVERIFY(holdsNoInnerMarker(bad));

    // The bad packet comes before the last good one, so that once the last
    // report is there, the bad one has been read too.
    QVERIFY(rig.pty.write(good.at(0) + good.at(1) + bad + good.at(2) + good.at(3)));
    QTRY_COMPARE_WITH_TIMEOUT(readDebugReports().size(), 4, busTimeoutMs);

    QStringList malformed;
    const QVector<DebugReport> reports = readDebugReports(&malformed);
    QCOMPARE(malformed, QStringList());
    // In the order of sending, without the bad packet; the 0x2302 and 0xFD05 packets share type 4.
    const QVector<int> types{1, 2, 4, 4};
    for (int i = 0; i < reports.size(); ++i) {
        QCOMPARE(reports.at(i).type, types.at(i));
        // The body is the packet without its two marker bytes.
        QCOMPARE(reports.at(i).body, good.at(i).mid(2));
    }
}

// While the box is unticked, nothing restarts the stopwatch: not a packet, not
// ticking the box again, and a bad packet never does. The next report counts
// from the last one written.
void TestRecord::stopwatchSkipsUntickedTime()
{
    ManualClock clock;
    PtyWindow rig(clock);
    QVERIFY2(rig.portOpen(), qPrintable(rig.pty.errorString()));
    Controls ui(*rig.window);
    QVERIFY(ui.found());
    QVERIFY(rig.shown());

    const QByteArray data = encodeDataPacket(dataFields(0));
    QVERIFY(holdsNoInnerMarker(data));

    click(ui.debug);
    QVERIFY(rig.pty.write(fd05Example));
    // This first report is the point from which the stopwatch counts.
    QTRY_COMPARE_WITH_TIMEOUT(readDebugReports().size(), 1, busTimeoutMs);

    clock.advance(400);
    click(ui.debug);
    QVERIFY(!ui.debug->isChecked());
    clock.advance(400);
    // A good packet while unticked; the statistics line shows it was read.
    QVERIFY(rig.pty.write(data));
    // The packet sent earlier is not in this count, so 1 means that the data packet has been read.
    QTRY_VERIFY_WITH_TIMEOUT(ui.data->toPlainText().contains(QStringLiteral("Pakete: 1 Ok")),
                             busTimeoutMs);

    clock.advance(400);
    click(ui.debug);
    QVERIFY(ui.debug->isChecked());
    clock.advance(400);
    QVERIFY(rig.pty.write(corruptPacket(data) + fd05Example));
    // One report again, not two: ticking the box starts the report file afresh, so the first
    // report read below is the second one written.
    QTRY_COMPARE_WITH_TIMEOUT(readDebugReports().size(), 1, busTimeoutMs);

    const DebugReport second = readDebugReports().constFirst();
    QCOMPARE(second.type, 4);
    // Four steps of 400 ms since the first report. A restart by the unticked packet would give
    // 800, one by ticking the box 400, and one by the bad packet 0.
    QCOMPARE(second.msec, qint64(1600));
}

// A recording made from the bus, read back the way a spreadsheet imports it.
// The debug output is on only to see when each packet has been read.
void TestRecord::recordingFromTheBus()
{
    ManualClock clock(QDateTime(QDate(2025, 6, 21), QTime(14, 3, 7)));
    PtyWindow rig(clock);
    QVERIFY2(rig.portOpen(), qPrintable(rig.pty.errorString()));
    Controls ui(*rig.window);
    QVERIFY(ui.found());
    QVERIFY(rig.shown());

    click(ui.debug);
    click(ui.start);

    // Three rounds a second apart: a packet for the paced step, and one just
    // before the next second, which is not recorded.
    for (int round = 0; round < 3; ++round) {
        const QByteArray paced = encodeDataPacket(dataFields(2 * round));
        const QByteArray within = encodeDataPacket(dataFields(2 * round + 1));
        QVERIFY(holdsNoInnerMarker(paced) && holdsNoInnerMarker(within));

        QVERIFY(rig.pty.write(paced));
        // Each packet must be read before the clock moves, or it would be dated and paced by a
        // later time. The counts run 1, 2, then 3, 4, then 5, 6.
        QTRY_COMPARE_WITH_TIMEOUT(readDebugReports().size(), 2 * round + 1, busTimeoutMs);
        // 999 ms after the recorded packet is still too early for another row; the 1 ms after it
        // completes the second, so the next round is due exactly.
        clock.advance(999);
        QVERIFY(rig.pty.write(within));
        QTRY_COMPARE_WITH_TIMEOUT(readDebugReports().size(), 2 * round + 2, busTimeoutMs);
        clock.advance(1);
    }
    click(ui.stop);

    const QString path = inProgramDir(QStringLiteral("test_1.CSV"));
    const QList<QStringList> rows = csvRows(path);
    // Of the six packets, those with index 0, 2 and 4 are recorded, plus the header.
    QCOMPARE(rows.size(), 4);
    QCOMPARE(rows.at(0), headerNames);
    const QStringList times{QStringLiteral("Sat Jun 21 14:03:07 2025"),
                            QStringLiteral("Sat Jun 21 14:03:08 2025"),
                            QStringLiteral("Sat Jun 21 14:03:09 2025")};
    for (int round = 0; round < 3; ++round) {
        const QStringList &row = rows.at(round + 1);
        QCOMPARE(row.size(), 12);
        QCOMPARE(row.at(0), times.at(round));
        QCOMPARE(row.mid(1, 10), recordedValues(2 * round));
        QVERIFY(row.last().isEmpty());
    }
    // Checks the raw byte of the umlaut, FC in Latin-1. The literal is split because b and e are
    // hex digits too.
    QVERIFY(fileBytes(path).contains("Speicher \xFC"
                                     "berhitzt;"));
}

int main(int argc, char *argv[])
{
    // The recording must read the same whatever language the system speaks.
    // Qt takes the system's locale from the environment when it starts.
    qputenv("LC_ALL", "de_DE.UTF-8");
    qputenv("LANG", "de_DE.UTF-8");
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestRecord test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_record.moc"
