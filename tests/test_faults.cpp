// Faults from outside the program, against the real main window: a serial
// device that vanishes in the middle of a packet, a settings file that cannot
// be read, files that cannot be written, TCP clients that vanish, and a long
// burst of line noise. In each case the program must carry on and show no
// message but the one meant for the case; none may crash it or leave it
// spinning.

#include "app/mainwindow.h"
#include "app/resources.h"
#include "base/inifile.h"
#include "bus/framesync.h"
#include "simulator/packetencoder.h"
#include "support/processsignal.h"
#include "support/pty.h"
#include "support/windowfixture.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <sys/socket.h>

namespace {

// Generous: on a busy machine, or under the sanitizers, bytes may take a
// while through the pseudo-terminal and the event loop.
constexpr int busTimeoutMs = 10000;
// The retry interval handed to the window, so that no test waits seconds for
// the retries.
constexpr int shortRetryMs = 100;

const QString portOpened = QStringLiteral("Port opened");
const QString portNotAvailable = QStringLiteral("Port not available");
const QString errorOpeningFile = QStringLiteral("Error opening file");

// Beside the files the window writes, what a test put in their places:
// directories and links.
void removeObstacles()
{
    const QStringList paths{iniPath(), debugPath(), inProgramDir(QStringLiteral("test_1.CSV"))};
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (info.isSymLink())
            QFile::remove(path);
        else if (info.isDir())
            QDir(path).removeRecursively();
    }
    removeProgramFiles();
}

QString displayText(const MainWindow &w)
{
    return widget<QTextEdit>(&w, "te_Data")->toPlainText();
}

QString lastDisplayLine(const MainWindow &w)
{
    return displayText(w).split(QLatin1Char('\n')).last();
}

bool clientShownConnected(const MainWindow &w)
{
    return widget<QCheckBox>(&w, "cb_ClientConnected")->isChecked();
}

// A data packet whose first display line and forwarding field are easy to spot.
DataFields fieldsWithTsa(qint16 tsa)
{
    DataFields f;
    f.tsa = tsa;
    f.tw = 455;
    f.tsv = 380;
    f.tam = 120;
    f.tse = 290;
    f.flow = 42;
    f.pwm = 70;
    f.hour = 12;
    f.minute = 30;
    f.day = 21;
    f.month = 6;
    f.year = 25;
    f.energyDay = 3;
    f.energyTotal = 4321;
    return f;
}

const QByteArray goodPacket = encodeDataPacket(fieldsWithTsa(412));

// Packets of any kind with a good checksum that the receiver finds in `bytes`.
int packetsFoundIn(const QByteArray &bytes)
{
    int found = 0;
    FrameSync sync([&found](const PacketKind &, const QByteArray &) { ++found; });
    sync.feed(bytes);
    return found;
}
const QString goodPacketFirstLine = QStringLiteral("TSA: 41.2 °C");

QString statistics(int ok, int bad)
{
    return QStringLiteral("Pakete: %1 Ok / %2 Fehler").arg(ok).arg(bad);
}

// Random bytes of which no two in a row form a marker and the last one does
// not begin one, so that whatever follows is read as it was meant.
QByteArray noise(QRandomGenerator &random, int size)
{
    QByteArray bytes;
    while (bytes.size() < size) {
        const auto b = static_cast<char>(random.bounded(256));
        const QByteArray pair = bytes.right(1) + b;
        if (pair.size() == 2 && !markerOffsets(pair).isEmpty())
            continue;
        bytes.append(b);
    }
    while (isMarkerFirstByte(static_cast<quint8>(bytes.back())))
        bytes.back() = 0x55;
    return bytes;
}

// Counts the event loop's wake-ups and the ticks of a short timer. While the
// loop waits quietly for its timers, every tick costs a wake-up or two; a
// descriptor that keeps reporting itself ready (a hung-up device that is
// never closed) wakes it thousands of times between two ticks.
class LoopWatch
{
public:
    LoopWatch()
    {
        ticker.setInterval(20);
        QObject::connect(&ticker, &QTimer::timeout, [this] { ++ticks; });
        wakeUps = QObject::connect(QAbstractEventDispatcher::instance(),
                                   &QAbstractEventDispatcher::aboutToBlock, [this] { ++blocks; });
        ticker.start();
    }
    ~LoopWatch() { QObject::disconnect(wakeUps); }

    int tickCount() const { return ticks; }
    int wakeUpCount() const { return blocks; }

private:
    QTimer ticker;
    QMetaObject::Connection wakeUps;
    int ticks = 0;
    int blocks = 0;
};

enum class IniFault { BinaryGarbage, Directory, LinkLoop };
enum class Vanishing { Abort, HalfClose, ProcessKilled };

} // namespace

Q_DECLARE_METATYPE(IniFault)
Q_DECLARE_METATYPE(Vanishing)

class TestFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void deviceVanishesMidPacket_data();
    void deviceVanishesMidPacket();
    void unreadableIniGivesDefaults_data();
    void unreadableIniGivesDefaults();
    void unwritableProgramFiles();
    void clientVanishes_data();
    void clientVanishes();
    void garbageBurstBeforeGoodPacket_data();
    void garbageBurstBeforeGoodPacket();
};

void TestFaults::initTestCase()
{
    initResources();
    removeObstacles();
}

void TestFaults::init()
{
    // Qt keeps, within a process, what it read from a settings file and what
    // it could not write to it, and hands that to the next reader of the same
    // file. The program runs once per process; here each case gets a settings
    // file of its own, through the application name the file is named after.
    static int caseNumber = 0;
    QCoreApplication::setApplicationName(QStringLiteral("test_faults-%1").arg(++caseNumber));
    removeObstacles();
}

void TestFaults::cleanup()
{
    // Every window writes its settings when it goes.
    removeObstacles();
}

void TestFaults::deviceVanishesMidPacket_data()
{
    QTest::addColumn<bool>("listedWhileGone");

    // A port the system lists whether or not its device works, and an
    // adapter whose name leaves the system's list while it is unplugged.
    QTest::newRow("name stays listed") << true;
    QTest::newRow("name leaves the list") << false;
}

// Shows that a device vanishing after half a packet arms the retry, that the
// event loop keeps turning without spinning while the device is away, that
// the retries find the device again under its name once it is back, and that
// reception resumes there: the next packet is decoded and counted, while the
// cut-off half counts neither as good nor as bad.
void TestFaults::deviceVanishesMidPacket()
{
    QFETCH(bool, listedWhileGone);

    // A symbolic link stands for the stable name the system gives an
    // adapter, whichever device node it lands on.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString device = dir.filePath(QStringLiteral("ttyVELSOR"));
    auto first = std::make_unique<PseudoTerminal>();
    QVERIFY2(first->isOpen(), qPrintable(first->errorString()));
    QVERIFY(QFile::link(first->slavePath(), device));

    ChangingPorts ports;
    *ports.names = QStringList{device};
    QVERIFY(writeIni({{QStringLiteral("System/COMPort"), device}}));
    MainWindow w(ports.lister(), systemClock(), shortRetryMs);
    QCOMPARE(displayText(w), portOpened);
    QTimer *retry = retryTimer(w);
    QVERIFY(!retry->isActive());

    // A good packet of another kind goes first, in the same write, so that its
    // debug report tells when the half packet has reached the window too: the
    // system hands on one write's bytes together. Until it has, the device's
    // queue may still look empty.
    widget<QCheckBox>(&w, "cbDebug")->click();
    const QByteArray other = encodePacket(packetKinds[3], QByteArray::fromHex("0102030405"));
    QVERIFY(first->write(other + goodPacket.left(30)));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(debugPath()).size() > 0, busTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(first->unreadBytes(), 0, busTimeoutMs);

    LoopWatch loop;
    first->closeMaster();
    first->closeSlave();
    QVERIFY(QFile::remove(device));
    if (!listedWhileGone)
        *ports.names = QStringList{QStringLiteral("ttyS0")};
    QTRY_VERIFY_WITH_TIMEOUT(retry->isActive(), busTimeoutMs);

    // Waited for in a real event loop, one that sleeps when it has nothing to
    // do, as the program's does; long enough for a fair count of ticks.
    QSignalSpy retries(retry, &QTimer::timeout);
    while (retries.count() < 2 || loop.tickCount() < 20)
        QVERIFY(retries.wait(busTimeoutMs));
    // Each retry either tried the listed name and failed, or found it unlisted
    // and made no attempt; either way it keeps looking.
    QVERIFY(retry->isActive());
    QCOMPARE(displayText(w), listedWhileGone ? portNotAvailable : portOpened);
    // The port was closed when its device went: "Comport ok" says so.
    QVERIFY(!widget<QCheckBox>(&w, "cb_ComportOk")->isChecked());
    QVERIFY2(loop.wakeUpCount() < 10 * loop.tickCount(),
             qPrintable(QStringLiteral("%1 wake-ups for %2 ticks")
                            .arg(loop.wakeUpCount())
                            .arg(loop.tickCount())));

    PseudoTerminal second;
    QVERIFY2(second.isOpen(), qPrintable(second.errorString()));
    QVERIFY(QFile::link(second.slavePath(), device));
    // Cleared, so that "Port opened" below tells of the new attempt.
    widget<QTextEdit>(&w, "te_Data")->setPlainText(QStringLiteral("while the device was away"));
    *ports.names = QStringList{QStringLiteral("ttyS0"), device};
    QTRY_COMPARE_WITH_TIMEOUT(displayText(w), portOpened, busTimeoutMs);
    QVERIFY(widget<QCheckBox>(&w, "cb_ComportOk")->isChecked());
    QVERIFY(!retry->isActive());

    QVERIFY(second.write(goodPacket));
    QTRY_COMPARE_WITH_TIMEOUT(lastDisplayLine(w), statistics(1, 0), busTimeoutMs);
    QCOMPARE(displayText(w).section(QLatin1Char('\n'), 0, 0), goodPacketFirstLine);
}

void TestFaults::unreadableIniGivesDefaults_data()
{
    QTest::addColumn<IniFault>("fault");
    QTest::addColumn<bool>("stored");

    QTest::newRow("binary garbage") << IniFault::BinaryGarbage << true;
    QTest::newRow("a directory in its place") << IniFault::Directory << false;
    // Permissions do not stop root, who runs the tests here; a link to itself
    // cannot be opened by anyone.
    QTest::newRow("a link that points to itself") << IniFault::LinkLoop << true;
}

// Shows that a settings file that cannot be read or makes no sense gives the
// defaults, that the program starts, shows its window and runs its event loop
// with them, and that it ends without harm: where a file can be put, the
// settings are stored at exit in place of what was there; a directory in the
// file's place stays as it was, and the settings are lost without a word.
void TestFaults::unreadableIniGivesDefaults()
{
    QFETCH(IniFault, fault);
    QFETCH(bool, stored);

    switch (fault) {
    case IniFault::BinaryGarbage: {
        QByteArray garbage;
        QRandomGenerator random(7);
        for (int i = 0; i < 8192; ++i)
            garbage.append(static_cast<char>(random.bounded(256)));
        QFile file(iniPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(garbage), qint64(garbage.size()));
        break;
    }
    case IniFault::Directory:
        QVERIFY(QDir().mkpath(iniPath()));
        break;
    case IniFault::LinkLoop:
        QVERIFY(QFile::link(iniPath(), iniPath()));
        break;
    }

    {
        MainWindow w(ChangingPorts().lister());
        QCOMPARE(departuresFromDefaults(w), QStringList());
        QVERIFY(!widget<QCheckBox>(&w, "cb_ComportOk")->isChecked());
        QCOMPARE(displayText(w), QString());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));

        // The loop runs: a timer comes round, and the debug output opens and
        // closes its file.
        QTimer tick;
        QSignalSpy ticked(&tick, &QTimer::timeout);
        tick.start(10);
        QVERIFY(ticked.wait(busTimeoutMs));
        widget<QCheckBox>(&w, "cbDebug")->click();
        QVERIFY(QFileInfo(debugPath()).isFile());
        widget<QCheckBox>(&w, "cbDebug")->click();
    }

    if (!stored) {
        QVERIFY(QFileInfo(iniPath()).isDir());
        QVERIFY(QDir(iniPath()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
        return;
    }
    // A new file takes the old one's place, and what the window stored at
    // exit reads back, whatever the garbage around it.
    QVERIFY(!QFileInfo(iniPath()).isSymLink());
    const IniFile written = readIniFile(iniPath());
    const QVector<QPair<QString, QString>> expected{
        {QStringLiteral("Server/Activ"), QStringLiteral("false")},
        {QStringLiteral("Server/IP"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("Server/Interval"), QStringLiteral("10")},
        {QStringLiteral("Server/Port"), QStringLiteral("5001")},
        {QStringLiteral("View/Log"), QStringLiteral("true")},
        {QStringLiteral("View/Plot"), QStringLiteral("true")},
        {QStringLiteral("Window/Height"), QStringLiteral("400")}};
    for (const auto &[key, value] : expected)
        QCOMPARE(written.values.value(key), value);
}

// Shows what a program directory that takes no new files does, file by file.
// Permissions do not stop root, who runs the tests here, so each file is kept
// from being written in a way that binds anyone: a directory named like the
// debug file, a recording name the system refuses (too long), and a directory
// in the settings file's place. Ticking "Debug Output" and pressing "Start"
// each put "Error opening file" on the display; reception goes on and
// overwrites it at the next paced step; no report and no row is written; the
// settings are silently not stored at exit. Once the obstacles are gone,
// ticking again and Stop, Start work, and the failed start has not used up the
// recording's number.
void TestFaults::unwritableProgramFiles()
{
    const QString debugFile = debugPath();
    const QString firstRecording = inProgramDir(QStringLiteral("test_1.CSV"));
    QVERIFY(QDir().mkpath(debugFile));

    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    QVERIFY(writeIni({{QStringLiteral("System/COMPort"), pty.slavePath()}}));

    {
        MainWindow w(listing(pty.slavePath()));
        QCOMPARE(displayText(w), portOpened);
        // Now the settings file's place is taken as well.
        QVERIFY(QFile::remove(iniPath()));
        QVERIFY(QDir().mkpath(iniPath()));

        auto *debug = widget<QCheckBox>(&w, "cbDebug");
        debug->click();
        // Not left ticked: no dump is being written.
        QVERIFY(!debug->isChecked());
        QCOMPARE(displayText(w), errorOpeningFile);

        widget<QTextEdit>(&w, "te_Data")->clear();
        auto *baseName = widget<QLineEdit>(&w, "FilenameLineEdit");
        QCOMPARE(baseName->text(), QStringLiteral("test"));
        baseName->setText(QString(300, QLatin1Char('x')));
        widget<QPushButton>(&w, "pb_Start")->click();
        QCOMPARE(displayText(w), errorOpeningFile);
        QVERIFY(!widget<QPushButton>(&w, "pb_Start")->isEnabled());
        QVERIFY(widget<QPushButton>(&w, "pb_Stop")->isEnabled());

        QVERIFY(pty.write(goodPacket));
        QTRY_COMPARE_WITH_TIMEOUT(lastDisplayLine(w), statistics(1, 0), busTimeoutMs);
        QVERIFY(QFileInfo(debugFile).isDir());
        QVERIFY(QDir(debugFile).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
        QCOMPARE(QDir(QCoreApplication::applicationDirPath())
                     .entryList({QStringLiteral("*.CSV")}, QDir::AllEntries | QDir::System)
                     .size(),
                 0);

        // The obstacles go; ticking again and a new start succeed.
        QVERIFY(QDir(debugFile).removeRecursively());
        baseName->setText(QStringLiteral("test"));
        debug->click();
        QVERIFY(debug->isChecked());
        QVERIFY(QFileInfo(debugFile).isFile());
        widget<QPushButton>(&w, "pb_Stop")->click();
        widget<QPushButton>(&w, "pb_Start")->click();
        QCOMPARE(widget<QLabel>(&w, "labelFilename")->text(), QStringLiteral("_1.CSV"));
        QVERIFY(QFileInfo(firstRecording).isFile());

        QVERIFY(pty.write(goodPacket));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(debugFile).size() > 0, busTimeoutMs);
    }
    QVERIFY(QFileInfo(iniPath()).isDir());
    QVERIFY(QDir(iniPath()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}

void TestFaults::clientVanishes_data()
{
    QTest::addColumn<Vanishing>("how");

    // Resets the connection, as a client program does that is killed with
    // lines unread or that drops its socket without closing it.
    QTest::newRow("abort") << Vanishing::Abort;
    // Closes only its sending half and waits: Qt takes the end of the
    // client's data for the end of the connection.
    QTest::newRow("half-close") << Vanishing::HalfClose;
    // A client process that dies: the system closes its socket for it.
    QTest::newRow("process killed") << Vanishing::ProcessKilled;
}

// Shows that a client that vanishes without an orderly goodbye, even while
// lines are due for it, leaves the server serving: "Client verbunden" goes
// off, the next client is taken and shown, and the lines go to that one.
void TestFaults::clientVanishes()
{
    QFETCH(Vanishing, how);

    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    // Port 0: the system picks a free one, which the monitor tells.
    QVERIFY(writeIni({{QStringLiteral("System/COMPort"), pty.slavePath()},
                      {QStringLiteral("Server/Activ"), QStringLiteral("true")},
                      {QStringLiteral("Server/IP"), QStringLiteral("127.0.0.1")},
                      {QStringLiteral("Server/Port"), QStringLiteral("0")},
                      {QStringLiteral("Server/Interval"), QStringLiteral("0")}}));
    MainWindow w(listing(pty.slavePath()));
    const quint16 port = w.monitor().serverPort();
    QVERIFY(port != 0);
    QCOMPARE(displayText(w), portOpened);
    QVERIFY(!clientShownConnected(w));

    // With interval 0 every good packet is due to be sent.
    int tsa = 200;
    const auto sendPacket = [&] {
        return pty.write(encodeDataPacket(fieldsWithTsa(static_cast<qint16>(++tsa))));
    };

    QTcpSocket client;
    QProcess process;
    if (how == Vanishing::ProcessKilled) {
        process.setProgram(QStringLiteral("bash"));
        process.setArguments(
            {QStringLiteral("-c"),
             QStringLiteral("exec 3<>/dev/tcp/127.0.0.1/%1 && exec sleep 60").arg(port)});
        process.start();
        QVERIFY2(process.waitForStarted(busTimeoutMs), qPrintable(process.errorString()));
    } else {
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(busTimeoutMs));
    }
    QTRY_VERIFY_WITH_TIMEOUT(clientShownConnected(w), busTimeoutMs);

    // A line is under way when the client goes; for the killed process it
    // stays unread, so the system resets the connection. The first packet's
    // paced step shows that it has been forwarded.
    QVERIFY(sendPacket());
    QTRY_COMPARE_WITH_TIMEOUT(lastDisplayLine(w), statistics(1, 0), busTimeoutMs);
    if (how != Vanishing::ProcessKilled)
        QTRY_VERIFY_WITH_TIMEOUT(client.bytesAvailable() > 0, busTimeoutMs);

    switch (how) {
    case Vanishing::Abort:
        client.abort();
        break;
    case Vanishing::HalfClose:
        QCOMPARE(::shutdown(int(client.socketDescriptor()), SHUT_WR), 0);
        break;
    case Vanishing::ProcessKilled:
        killProcess(process);
        QVERIFY(process.waitForFinished(busTimeoutMs));
        break;
    }
    // More lines fall due while the server may not have noticed yet.
    QVERIFY(sendPacket());
    QVERIFY(sendPacket());
    QTRY_VERIFY_WITH_TIMEOUT(!clientShownConnected(w), busTimeoutMs);

    QTcpSocket next;
    next.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(next.waitForConnected(busTimeoutMs));
    QTRY_VERIFY_WITH_TIMEOUT(clientShownConnected(w), busTimeoutMs);
    QVERIFY(sendPacket());
    QTRY_VERIFY_WITH_TIMEOUT(next.bytesAvailable() > 0, busTimeoutMs);
    QVERIFY(next.readAll().startsWith("TSA:" + QByteArray::number(tsa / 10.0) + ';'));
    QVERIFY(clientShownConnected(w));
    if (how == Vanishing::HalfClose)
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, busTimeoutMs);
}

void TestFaults::garbageBurstBeforeGoodPacket_data()
{
    QTest::addColumn<QByteArray>("garbage");

    QRandomGenerator random(2024);
    QTest::newRow("random bytes, no marker") << noise(random, 10000);
    QTest::newRow("zero bytes") << QByteArray(10000, '\0');
    QTest::newRow("first marker byte over and over") << QByteArray(10000, '\xFC');

    // Packet starts of every kind, each cut short by the next marker before
    // its body is complete. A reading that runs on over the markers after it
    // is taken when its sum happens to come out right, as one in 256 would;
    // such pieces are left out, so that the good packet is the only one.
    QByteArray cut;
    while (cut.size() < 10000) {
        const PacketKind &kind = packetKinds[random.bounded(int(packetKinds.size()))];
        const QByteArray piece = encodePacket(kind, QByteArray(kind.bodyLength - 1, '\0'))
                                     .left(2 + int(random.bounded(kind.bodyLength - 1)));
        if (packetsFoundIn(cut + piece + goodPacket) == 1)
            cut += piece;
    }
    QTest::newRow("packets cut short by markers") << cut;

    // Complete packets of the three other kinds with bad checksums: not
    // counted, and no report either.
    QByteArray bad;
    while (bad.size() < 10000) {
        const PacketKind &kind = packetKinds[1 + random.bounded(int(packetKinds.size()) - 1)];
        QByteArray packet = corruptPacket(encodePacket(kind, noise(random, kind.bodyLength - 1)));
        const QByteArray seam = bad.right(1);
        if (firstStrayMarker(seam + packet, {int(seam.size())}) < 0)
            bad += packet;
    }
    QTest::newRow("other kinds with bad checksums") << bad;
}

// Shows that 10 000 bytes of line noise before a good data packet neither
// hide it nor count as anything: the statistics show exactly one good and no
// bad packet, and the debug output holds exactly one report, the packet's.
void TestFaults::garbageBurstBeforeGoodPacket()
{
    QFETCH(QByteArray, garbage);
    QVERIFY(garbage.size() >= 10000);

    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    QVERIFY(writeIni({{QStringLiteral("System/COMPort"), pty.slavePath()}}));
    MainWindow w(listing(pty.slavePath()));
    QCOMPARE(displayText(w), portOpened);
    widget<QCheckBox>(&w, "cbDebug")->click();

    // In one piece: the system takes it all at once and hands it on in reads
    // of a few kilobytes.
    QVERIFY(pty.write(garbage + goodPacket, busTimeoutMs));
    QTRY_COMPARE_WITH_TIMEOUT(lastDisplayLine(w), statistics(1, 0), busTimeoutMs);
    QCOMPARE(displayText(w).section(QLatin1Char('\n'), 0, 0), goodPacketFirstLine);

    QFile debug(debugPath());
    QTRY_VERIFY_WITH_TIMEOUT(debug.size() > 0, busTimeoutMs);
    QVERIFY(debug.open(QIODevice::ReadOnly));
    const QByteArray reports = debug.readAll();
    QCOMPARE(reports.count("Sync"), 1);
    QVERIFY(reports.startsWith("Sync1 ("));
}

QTEST_MAIN(TestFaults)
#include "test_faults.moc"
