// velsor-busd as it runs: the real program as a process on a pseudo-terminal,
// fed by the real simulated controller or by packets the test writes, with a
// real TCP client; watched through its log, its files, its client and its
// messages to systemd. And the service's parts together in this process, on a
// clock the test steps, for what takes a day or an hour.

#include "bus/framesync.h"
#include "net/forwardingline.h"
#include "record/csvrecording.h"
#include "service/service.h"
#include "simulator/busstream.h"
#include "simulator/packetencoder.h"
#include "support/files.h"
#include "support/http.h"
#include "support/processes.h"
#include "support/processsignal.h"
#include "support/pty.h"
#include "support/samplefields.h"
#include "support/tinydisk.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using support::Client;
using support::ServiceProcess;
using support::Simulator;

namespace {

// Bounds, not delays: on a busy machine bytes and processes may take a while.
constexpr int startTimeoutMs = 15000;
constexpr int busTimeoutMs = 15000;
// The serial link looks for an absent port every 3 s.
constexpr int portTimeoutMs = 20000;

// The day files in a directory, oldest first.
QStringList dayFiles(const QString &dir)
{
    QStringList files;
    for (const QString &name :
         QDir(dir).entryList({QStringLiteral("*.CSV")}, QDir::Files, QDir::Name))
        files.append(QDir(dir).filePath(name));
    return files;
}

// The recorded rows of all day files, the headers left out.
QList<QByteArray> recordedRows(const QString &dir)
{
    QList<QByteArray> rows;
    for (const QString &file : dayFiles(dir)) {
        const QList<QByteArray> lines = fileLines(file);
        rows += lines.mid(1);
    }
    return rows;
}

// The recorded values after the time column, as the row of `m` has them.
QByteArray recordedValues(const Measurement &m)
{
    const QByteArray row = csvRow(m, QDateTime()).toLatin1().chopped(1);
    return row.mid(row.indexOf(';') + 1);
}

QByteArray rowValues(const QByteArray &row)
{
    return row.mid(row.indexOf(';') + 1);
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket
{
public:
    explicit NotifySocket(const QString &path)
        : name(QFile::encodeName(path))
    {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        if (fd < 0 || size_t(name.size()) >= sizeof address.sun_path)
            return;
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~NotifySocket()
    {
        if (fd >= 0)
            ::close(fd);
    }

    bool isBound() const { return bound; }
    QByteArray path() const { return name; }

    // Every message so far.
    QList<QByteArray> messages()
    {
        char buffer[1024];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0)
                break;
            received.append(QByteArray(buffer, int(n)));
        }
        return received;
    }

    bool waitFor(const QByteArray &start, int timeoutMs)
    {
        return QTest::qWaitFor(
            [&] {
                for (const QByteArray &m : messages()) {
                    if (m.startsWith(start))
                        return true;
                }
                return false;
            },
            timeoutMs);
    }

private:
    QByteArray name;
    int fd = -1;
    bool bound = false;
    QList<QByteArray> received;
};

// A raw client with a small receive window, that reads only when told to: a
// forwarding client that falls behind. What it does not read piles up in the
// kernel's buffers first, then in the sender's own.
class SlowClient
{
public:
    static constexpr int receiveBuffer = 4096;

    explicit SlowClient(quint16 port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~SlowClient()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // Reads until the sender closes the connection, or for at most the time
    // given without a byte. True on an orderly end.
    bool readToEnd(int timeoutMs)
    {
        const timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0)
                return true;
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            received.append(buffer, int(n));
        }
    }

    // What the kernel holds on the way to this client: the sender's queue
    // (from the table of TCP sockets, where the sender is `serverPort`'s end
    // of this connection) and what waits here unread. -1 when not found.
    qint64 heldByKernel(quint16 serverPort) const
    {
        sockaddr_in own = {};
        socklen_t length = sizeof own;
        int unread = 0;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&own), &length) != 0 ||
            ::ioctl(fd, FIONREAD, &unread) != 0)
            return -1;
        const auto hexPort = [](quint16 port) {
            return ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
        };
        QFile table(QStringLiteral("/proc/net/tcp"));
        if (!table.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : table.readAll().split('\n')) {
            // sl local_address rem_address st tx_queue:rx_queue ...
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 4 && fields.at(1).endsWith(hexPort(serverPort)) &&
                fields.at(2).endsWith(hexPort(ntohs(own.sin_port))) && fields.at(3) == "01")
                return fields.at(4).split(':').first().toLongLong(nullptr, 16) + unread;
        }
        return -1;
    }

    int fd = -1;
    bool connected = false;
    QByteArray received;
};

class SteppedClock : public Clock
{
public:
    qint64 steadyMs() const override { return steady; }
    QDateTime now() const override { return time; }

    QDateTime time;
    qint64 steady = 0;
};

const QString listening = QStringLiteral("forwarding server listening on 127\\.0\\.0\\.1:(\\d+)$");
const QString clientIn = QStringLiteral("forwarding client connected$");

} // namespace

class TestService : public QObject
{
    Q_OBJECT

private slots:
    void forwardsAndRecordsWhatWasSent();
    void restartAppendsToTheDaysFile();
    void sigtermMidStreamLeavesWholeRows();
    void sigtermHandsTheQueuedLinesToTheClient_data();
    void sigtermHandsTheQueuedLinesToTheClient();
    void fullDiskIsLoggedOncePerStreak();
    void sighupStartsTheFilesAnew();
    void badConfigurationEndsWithStatus2_data();
    void badConfigurationEndsWithStatus2();
    void unwritableDirectoryIsLoggedOnceWhileForwardingGoesOn();
    void portThatComesAndGoesIsFollowed();
    void refusedPortIsLoggedAsRefused();
    void heldPortNamesItsHolder_data();
    void heldPortNamesItsHolder();
    void watchdogIsFedOnceSystemdAsks();
    void serverThatCannotListenTriesAgain();
    void brokerProblemsAreLoggedInEnglish();
    void dayChangeAndSummaryOnAHandedInClock();
    void standingAlarmOutlastsARestart();
    void oldDayFilesAreKeptSmallFromTheStart();
};

// The simulated controller at five packets a second, with bad packets,
// garbage and the other kinds between them: the client gets a line for every
// good data packet, and the rows, one a second, carry the values of packets
// that were sent, in their order.
void TestService::forwardsAndRecordsWhatWasSent()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString rec = home.filePath(QStringLiteral("rec"));
    QVERIFY(QDir().mkpath(rec));
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));

    ServiceProcess service(home);
    QVERIFY(service.start({QStringLiteral("--port"), pty.slavePath(), QStringLiteral("--server"),
                           QStringLiteral("127.0.0.1:0"), QStringLiteral("--interval"),
                           QStringLiteral("0"), QStringLiteral("--record"), rec}));
    const auto port = service.waitForLine(listening);
    QVERIFY2(port.hasMatch(), qPrintable(service.log()));
    QVERIFY2(service.waitForLine(QStringLiteral("serial port .* opened$")).hasMatch(),
             qPrintable(service.log()));
    Client client(quint16(port.captured(1).toUInt()));
    QVERIFY2(service.waitForLine(clientIn).hasMatch(), qPrintable(service.log()));

    Simulator sim(pty,
                  {QStringLiteral("--rate"), QStringLiteral("5"), QStringLiteral("--count"),
                   QStringLiteral("25"), QStringLiteral("--speed"), QStringLiteral("600"),
                   QStringLiteral("--corrupt"), QStringLiteral("0.2"), QStringLiteral("--garbage"),
                   QStringLiteral("0.3"), QStringLiteral("--other"), QStringLiteral("0.5"),
                   QStringLiteral("--error-code"), QStringLiteral("0,34,99")});
    QVERIFY(sim.finished(30000));
    QCOMPARE(sim.writeFailures, 0);
    const auto stats = parseStatsLine(sim.process.readAllStandardError());
    QVERIFY(stats);
    QCOMPARE(quint64(sim.sent.size()), stats->dataGood);
    QVERIFY(stats->dataBad > 0);

    QTRY_COMPARE_WITH_TIMEOUT(client.lines.size(), sim.sent.size(), busTimeoutMs);
    for (int i = 0; i < sim.sent.size(); ++i)
        QCOMPARE(client.lines.at(i), forwardingLine(sim.sent.at(i)).toLatin1());
    QVERIFY(client.buffer.isEmpty());

    // Rows: the values of sent packets, in order, at most one a second. The
    // packets took about five seconds.
    service.signal(SIGTERM);
    QVERIFY(service.waitForExit());
    QVERIFY(service.exitedWith(0));
    const QList<QByteArray> rows = recordedRows(rec);
    QVERIFY2(rows.size() >= 3, qPrintable(service.log()));
    int next = 0;
    QDateTime previous;
    for (const QByteArray &row : rows) {
        while (next < sim.sent.size() && recordedValues(sim.sent.at(next)) != rowValues(row))
            ++next;
        QVERIFY2(next < sim.sent.size(), row.constData());
        ++next;
        const QDateTime time =
            QDateTime::fromString(QString::fromLatin1(row.left(row.indexOf(';'))), Qt::TextDate);
        QVERIFY2(time.isValid(), row.constData());
        if (previous.isValid())
            QVERIFY(previous.secsTo(time) >= 1);
        previous = time;
    }
    QVERIFY(service.log().contains(QStringLiteral("packets_ok=%1 packets_bad=%2 rows=%3")
                                       .arg(stats->dataGood)
                                       .arg(stats->dataBad)
                                       .arg(rows.size())));
}

void TestService::restartAppendsToTheDaysFile()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    const QStringList arguments{QStringLiteral("--port"), pty.slavePath(),
                                QStringLiteral("--record"), home.path()};

    QString firstFile;
    for (int run = 0; run < 2; ++run) {
        ServiceProcess service(home);
        QVERIFY(service.start(arguments));
        QVERIFY2(service.waitForLine(QStringLiteral("serial port .* opened$")).hasMatch(),
                 qPrintable(service.log()));
        QVERIFY(pty.write(encodeDataPacket(sampleFields(qint16(100 + run)))));
        const auto opened = service.waitForLine(QStringLiteral("recording to (.*) \\((.*)\\)$"));
        QVERIFY2(opened.hasMatch(), qPrintable(service.log()));
        if (run == 0) {
            QCOMPARE(opened.captured(2), QStringLiteral("new file"));
            firstFile = opened.captured(1);
        } else {
            if (opened.captured(1) != firstFile)
                QSKIP("the day changed between the two runs");
            QCOMPARE(opened.captured(2), QStringLiteral("appending"));
        }
        QTRY_COMPARE_WITH_TIMEOUT(fileLines(firstFile).size(), 2 + run, busTimeoutMs);
        service.signal(SIGTERM);
        QVERIFY(service.waitForExit());
        QVERIFY(service.exitedWith(0));
    }

    const QList<QByteArray> lines = fileLines(firstFile);
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.at(0), csvHeader().toLatin1().chopped(1));
    QVERIFY(lines.at(1).contains(";10;48.1;"));
    QVERIFY(lines.at(2).contains(";10.1;48.1;"));
    QCOMPARE(dayFiles(home.path()).size(), 1);
}

// Stopped while the controller sends at the full rate: status 0, systemd told
// ready and then stopping, the client disconnected, and files holding whole
// rows and whole reports only.
void TestService::sigtermMidStreamLeavesWholeRows()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString rec = home.filePath(QStringLiteral("rec"));
    QVERIFY(QDir().mkpath(rec));
    const QString debug = home.filePath(QStringLiteral("debug.txt"));
    NotifySocket notify(home.filePath(QStringLiteral("notify")));
    QVERIFY(notify.isBound());
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));

    ServiceProcess service(home, notify.path());
    QVERIFY(service.start({QStringLiteral("--port"), pty.slavePath(), QStringLiteral("--server"),
                           QStringLiteral("127.0.0.1:0"), QStringLiteral("--interval"),
                           QStringLiteral("0"), QStringLiteral("--record"), rec,
                           QStringLiteral("--debug-output"), debug}));
    QVERIFY2(notify.waitFor("READY=1", startTimeoutMs), qPrintable(service.log()));
    const auto port = service.waitForLine(listening);
    QVERIFY2(port.hasMatch(), qPrintable(service.log()));
    Client client(quint16(port.captured(1).toUInt()));
    QVERIFY2(service.waitForLine(clientIn).hasMatch(), qPrintable(service.log()));
    QSignalSpy disconnected(&client.socket, &QTcpSocket::disconnected);

    Simulator sim(pty, {QStringLiteral("--max-rate"), QStringLiteral("--other"),
                        QStringLiteral("0.5"), QStringLiteral("--garbage"), QStringLiteral("0.2")});
    QTRY_VERIFY_WITH_TIMEOUT(recordedRows(rec).size() >= 2, busTimeoutMs);
    QVERIFY(sim.process.state() == QProcess::Running);
    sim.writeTimeoutMs = 100;
    service.signal(SIGTERM);
    QVERIFY(service.waitForExit());
    sim.relaying = false;
    QVERIFY2(service.exitedWith(0), qPrintable(service.log()));
    QVERIFY(sim.process.state() == QProcess::Running); // it was mid-stream
    QVERIFY(notify.waitFor("STOPPING=1", busTimeoutMs));
    QTRY_VERIFY_WITH_TIMEOUT(!disconnected.isEmpty(), busTimeoutMs);
    QVERIFY(service.log().contains(QStringLiteral("stopping (SIGTERM)")));

    for (const QString &file : dayFiles(rec)) {
        const QByteArray content = readFile(file);
        QVERIFY(content.endsWith('\n'));
        const QList<QByteArray> lines = fileLines(file);
        QCOMPARE(lines.first(), csvHeader().toLatin1().chopped(1));
        for (const QByteArray &row : lines.mid(1))
            QCOMPARE(row.count(';'), 11);
    }
    const QByteArray reports = readFile(debug);
    QVERIFY(reports.startsWith("Sync"));
    QVERIFY(reports.endsWith("\r\n"));
    QVERIFY(client.buffer.isEmpty()); // no line cut off
    QVERIFY(!client.lines.isEmpty());
}

void TestService::sigtermHandsTheQueuedLinesToTheClient_data()
{
    QTest::addColumn<bool>("readsAfterTheSignal");

    QTest::newRow("client reads after the signal") << true;
    QTest::newRow("client never reads") << false;
}

// The client has not read for a while, so lines are queued in the service
// itself when SIGTERM comes. A client that then reads gets every line of
// every packet the service took in, whole and in order. One that does not
// read holds the stop up for a second at most, and the lines it lost are
// logged. Either way the service ends with status 0.
void TestService::sigtermHandsTheQueuedLinesToTheClient()
{
    QFETCH(bool, readsAfterTheSignal);

    QTemporaryDir home;
    QVERIFY(home.isValid());
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));

    ServiceProcess service(home);
    QVERIFY(service.start({QStringLiteral("--port"), pty.slavePath(), QStringLiteral("--server"),
                           QStringLiteral("127.0.0.1:0"), QStringLiteral("--interval"),
                           QStringLiteral("0")}));
    const auto port = service.waitForLine(listening);
    QVERIFY2(port.hasMatch(), qPrintable(service.log()));
    QVERIFY2(service.waitForLine(QStringLiteral("serial port .* opened$")).hasMatch(),
             qPrintable(service.log()));
    SlowClient client(quint16(port.captured(1).toUInt()));
    QVERIFY(client.connected);
    QVERIFY2(service.waitForLine(clientIn).hasMatch(), qPrintable(service.log()));

    // Packets a batch at a time, each batch's lines waited for in the
    // kernel's buffers, until these take no more: then the lines of the last
    // batch wait in the service's own queue, far below the backlog at which
    // it gives a client up.
    const quint16 serverPort = quint16(port.captured(1).toUInt());
    QList<Measurement> sent;
    FrameSync sync([&sent](const PacketKind &kind, const QByteArray &body) {
        if (kind.isData) {
            if (const auto m = decodeMeasurement(body))
                sent.append(*m);
        }
    });
    qint64 lineBytes = 0;
    bool kernelFull = false;
    for (int i = 0; !kernelFull && lineBytes < 64 * 1024 * 1024;) {
        QByteArray batch;
        for (int n = 0; n < 100; ++n, ++i)
            batch += encodeDataPacket(sampleFields(qint16(i % 3000 - 500), quint8(i % 3)));
        const int before = sent.size();
        sync.feed(batch);
        for (int k = before; k < sent.size(); ++k)
            lineBytes += forwardingLine(sent.at(k)).toLatin1().size();
        QVERIFY(pty.write(batch, busTimeoutMs));
        // Not all of them reaching the kernel in a while means its buffers
        // are full, or, on a slow machine, that the service is still behind.
        // Only a hold that no longer grows tells the two apart: a service
        // that is behind still hands lines over, and these must not be
        // taken for lines waiting in the service's own queue.
        if (QTest::qWaitFor([&] { return client.heldByKernel(serverPort) == lineBytes; }, 3000))
            continue;
        qint64 held = client.heldByKernel(serverPort);
        kernelFull = QTest::qWaitFor(
            [&] {
                QTest::qWait(1000);
                const qint64 now = client.heldByKernel(serverPort);
                const bool still = now == held;
                held = now;
                return still || now == lineBytes;
            },
            busTimeoutMs);
        kernelFull = kernelFull && held < lineBytes;
    }
    QVERIFY(kernelFull);
    QVERIFY(client.heldByKernel(serverPort) < lineBytes);

    service.signal(SIGTERM);
    if (readsAfterTheSignal)
        QVERIFY(client.readToEnd(busTimeoutMs));
    QVERIFY(service.waitForExit());
    QVERIFY2(service.exitedWith(0), qPrintable(service.log()));

    const auto queued =
        QRegularExpression(QStringLiteral("handing the forwarding client its last (\\d+) bytes$"),
                           QRegularExpression::MultilineOption)
            .match(service.log());
    QVERIFY2(queued.hasMatch() && queued.captured(1).toLongLong() > 0, qPrintable(service.log()));
    const auto dropped =
        QRegularExpression(QStringLiteral("warning: the forwarding client did not take its last "
                                          "(\\d+) bytes within 1000 ms; they are dropped$"),
                           QRegularExpression::MultilineOption)
            .match(service.log());
    if (!readsAfterTheSignal) {
        QVERIFY2(dropped.hasMatch(), qPrintable(service.log()));
        QVERIFY(dropped.captured(1).toLongLong() > 0);
        QVERIFY(dropped.captured(1).toLongLong() <= queued.captured(1).toLongLong());
        return;
    }
    QVERIFY2(!dropped.hasMatch(), qPrintable(service.log()));
    const auto stoppedLine = QRegularExpression(QStringLiteral("stopped; since the start: "
                                                               "packets_ok=(\\d+) "))
                                 .match(service.log());
    QVERIFY2(stoppedLine.hasMatch(), qPrintable(service.log()));
    const int taken = stoppedLine.captured(1).toInt();
    QVERIFY(taken > 0 && taken <= sent.size());

    QByteArray expected;
    for (int i = 0; i < taken; ++i)
        expected += forwardingLine(sent.at(i)).toLatin1();
    QCOMPARE(client.received.size(), expected.size());
    QVERIFY(client.received == expected);
}

// The day file's disk fills up (a tmpfs of the test's own): one error line
// with the system's reason however many rows are lost, a line when rows get
// through again, and a file of whole rows throughout.
void TestService::fullDiskIsLoggedOncePerStreak()
{
    TinyDisk disk;
    if (!disk.isMounted())
        QSKIP(qPrintable(QStringLiteral("no tmpfs to fill: ") + disk.errorString()));
    QTemporaryDir home;
    QVERIFY(home.isValid());
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));

    // Today's file, a little short of its first page, so that the first row
    // the service writes is cut short once the rest of the disk is taken.
    const QDate today = QDate::currentDate();
    const QString path = disk.filePath(dayFileName(QStringLiteral("velsor"), today));
    {
        constexpr int size = 4096 - 40;
        const QDateTime earlier = QDateTime::currentDateTime().addSecs(-3600);
        QByteArray content = csvHeader().toLatin1();
        const QByteArray row = csvRow(Measurement{}, earlier).toLatin1();
        while (content.size() + 2 * row.size() <= size)
            content += row;
        // The last row's status takes up what is left.
        Measurement last;
        last.status = QString(size - content.size() - row.size(), QLatin1Char('x'));
        content += csvRow(last, earlier).toLatin1();
        QCOMPARE(content.size(), size);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), qint64(content.size()));
    }
    QVERIFY(disk.fill(QStringLiteral("filler")));
    const qint64 sizeBefore = QFileInfo(path).size();

    ServiceProcess service(home);
    QVERIFY(service.start(
        {QStringLiteral("--port"), pty.slavePath(), QStringLiteral("--record"), disk.path()}));
    QVERIFY2(service.waitForLine(QStringLiteral("serial port .* opened$")).hasMatch(),
             qPrintable(service.log()));
    if (QDate::currentDate() != today)
        QSKIP("the day changed during the test");

    // Five packets a second, so a row a second reaches the recorder.
    QTimer feeder;
    int written = 0;
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        if (pty.write(encodeDataPacket(sampleFields(qint16(300 + written)))))
            ++written;
    });
    feeder.start(200);

    const QString failure = QStringLiteral("error: cannot record to %1: No space left on device; "
                                           "rows are skipped until it works again$")
                                .arg(QRegularExpression::escape(path));
    const QString resumed = QStringLiteral("recording to %1 again; (\\d+) rows were skipped$")
                                .arg(QRegularExpression::escape(path));
    QVERIFY2(service.waitForLine(failure).hasMatch(), qPrintable(service.log()));
    // The disk rule saw it coming: a 16 kB disk is short of 500 MB, by statvfs.
    QVERIFY2(service
                 .waitForLine(QStringLiteral("warning: alarm disk raised: Weniger als 500 MB frei "
                                             "für die Aufzeichnung$"))
                 .hasMatch(),
             qPrintable(service.log()));
    // Three seconds more of rows that fail; the log says it once, and what
    // part of a row reached the disk was taken back.
    const int before = written;
    QTRY_VERIFY_WITH_TIMEOUT(written >= before + 15, busTimeoutMs);
    QCOMPARE(service.count(failure), 1);
    QCOMPARE(QFileInfo(path).size(), sizeBefore);

    QVERIFY(QFile::remove(disk.filePath(QStringLiteral("filler"))));
    const auto lost = service.waitForLine(resumed);
    QVERIFY2(lost.hasMatch(), qPrintable(service.log()));
    QVERIFY(lost.captured(1).toInt() >= 3);
    feeder.stop();
    QCOMPARE(service.count(failure), 1);

    service.signal(SIGTERM);
    QVERIFY(service.waitForExit());
    QVERIFY(service.exitedWith(0));
    const QByteArray content = readFile(path);
    QVERIFY(content.endsWith('\n'));
    for (const QByteArray &line : fileLines(path).mid(1))
        QCOMPARE(line.count(';'), 11);
}

void TestService::sighupStartsTheFilesAnew()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString rec = home.filePath(QStringLiteral("rec"));
    QVERIFY(QDir().mkpath(rec));
    const QString debug = home.filePath(QStringLiteral("debug.txt"));
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    ServiceProcess service(home);
    QVERIFY(service.start({QStringLiteral("--port"), pty.slavePath(), QStringLiteral("--record"),
                           rec, QStringLiteral("--debug-output"), debug}));
    QVERIFY2(service.waitForLine(QStringLiteral("serial port .* opened$")).hasMatch(),
             qPrintable(service.log()));

    QVERIFY(pty.write(encodeDataPacket(sampleFields(200))));
    QTRY_COMPARE_WITH_TIMEOUT(recordedRows(rec).size(), 1, busTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(debug).endsWith("\r\n"), busTimeoutMs);
    const QString day = dayFiles(rec).value(0);
    QVERIFY(QFile::rename(day, day + QStringLiteral(".1")));
    QVERIFY(QFile::rename(debug, debug + QStringLiteral(".1")));
    const QByteArray movedRows = readFile(day + QStringLiteral(".1"));
    const QByteArray movedReports = readFile(debug + QStringLiteral(".1"));

    service.signal(SIGHUP);
    QVERIFY(
        service.waitForLine(QStringLiteral("reopening the recording and debug files$")).hasMatch());
    // A packet every 200 ms until the next one-second step has made a row.
    QTimer feeder;
    qint16 tsa = 201;
    QObject::connect(&feeder, &QTimer::timeout,
                     [&] { pty.write(encodeDataPacket(sampleFields(tsa++))); });
    feeder.start(200);
    QTRY_COMPARE_WITH_TIMEOUT(recordedRows(rec).size(), 1, busTimeoutMs);
    feeder.stop();
    QCOMPARE(fileLines(dayFiles(rec).value(0)).first(), csvHeader().toLatin1().chopped(1));
    QTRY_VERIFY_WITH_TIMEOUT(readFile(debug).startsWith("Sync1 "), busTimeoutMs);
    // The moved files are left as they were.
    QCOMPARE(readFile(day + QStringLiteral(".1")), movedRows);
    QCOMPARE(readFile(debug + QStringLiteral(".1")), movedReports);
    QVERIFY(service.process.state() == QProcess::Running);
    service.signal(SIGTERM);
    QVERIFY(service.waitForExit());
    QVERIFY(service.exitedWith(0));
}

void TestService::badConfigurationEndsWithStatus2_data()
{
    // The configuration file's text (none: no file), the options ($DIR is a
    // scratch directory), and what the message must name: one line of the
    // log for each problem, every one said before the service ends.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QList<QStringList>>("lines");

    const QStringList config{"--config", "$DIR/busd.ini"};
    QTest::newRow("interval not a number")
        << QByteArray() << QStringList{"--port", "ttyUSB0", "--interval", "ten"}
        << QList<QStringList>{{"--interval", "\"ten\""}};
    QTest::newRow("unknown option")
        << QByteArray() << QStringList{"--frobnicate"} << QList<QStringList>{{"frobnicate"}};
    QTest::newRow("server port in the file")
        << QByteArray("[System]\nCOMPort=ttyUSB0\n[Server]\nActiv=true\nPort=99999\n") << config
        << QList<QStringList>{{"Server/Port", "\"99999\""}};
    QTest::newRow("missing configuration file")
        << QByteArray() << QStringList{"--config", "$DIR/missing.ini"}
        << QList<QStringList>{{"--config", "missing.ini"}};
    QTest::newRow("no port anywhere")
        << QByteArray() << QStringList{} << QList<QStringList>{{"System/COMPort", "--port"}};
    QTest::newRow("several problems, and the keys it does not know")
        << QByteArray("\xEF\xBB\xBF[Server]\r\nActiv=maybe\r\nPort=99999\r\nActive=true\r\n"
                      "[MQTT]\r\nStaleAfter=0\r\n")
        << config
        << QList<QStringList>{{"Server/Activ", "\"maybe\""},
                              {"Server/Port", "\"99999\""},
                              {"MQTT/StaleAfter", "\"0\""},
                              {"no serial port", "--port"},
                              {"unknown key Server/Active"}};
    QTest::newRow("a value of 10 MB")
        << "[System]\nCOMPort=ttyUSB0\n[MQTT]\nPort=" + QByteArray(10 * 1024 * 1024, '7') + '\n'
        << config << QList<QStringList>{{"MQTT/Port", "\"777"}};
}

void TestService::badConfigurationEndsWithStatus2()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, arguments);
    QFETCH(QList<QStringList>, lines);

    QTemporaryDir home;
    QVERIFY(home.isValid());
    if (!file.isNull()) {
        QFile ini(home.filePath(QStringLiteral("busd.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(file);
    }
    for (QString &argument : arguments)
        argument.replace(QLatin1String("$DIR"), home.path());

    ServiceProcess service(home);
    QVERIFY(service.start(arguments));
    QVERIFY(service.waitForExit());
    QVERIFY2(service.exitedWith(2), qPrintable(service.log().left(2000)));
    const QStringList logged = service.log().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(logged.size(), lines.size());
    for (int i = 0; i < lines.size(); ++i) {
        QVERIFY2(logged.at(i).contains(QLatin1String(" error: ")), qPrintable(logged.at(i)));
        // A line of the log stays a line, whatever the file holds.
        QVERIFY2(logged.at(i).size() < home.path().size() + 300,
                 qPrintable(logged.at(i).left(400)));
        for (const QString &part : lines.at(i))
            QVERIFY2(logged.at(i).contains(part), qPrintable(logged.at(i)));
    }
}

// The recording directory is a file: one error line, however many rows are
// lost; the client gets every line meanwhile; once the directory is there,
// recording resumes and says how many rows it lost.
void TestService::unwritableDirectoryIsLoggedOnceWhileForwardingGoesOn()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString rec = home.filePath(QStringLiteral("rec"));
    {
        QFile notADirectory(rec);
        QVERIFY(notADirectory.open(QIODevice::WriteOnly));
    }
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    ServiceProcess service(home);
    QVERIFY(service.start({QStringLiteral("--port"), pty.slavePath(), QStringLiteral("--server"),
                           QStringLiteral("127.0.0.1:0"), QStringLiteral("--interval"),
                           QStringLiteral("0"), QStringLiteral("--record"), rec}));
    const auto port = service.waitForLine(listening);
    QVERIFY2(port.hasMatch(), qPrintable(service.log()));
    QVERIFY2(service.waitForLine(QStringLiteral("serial port .* opened$")).hasMatch(),
             qPrintable(service.log()));
    Client client(quint16(port.captured(1).toUInt()));
    QVERIFY2(service.waitForLine(clientIn).hasMatch(), qPrintable(service.log()));

    // Five packets a second; three seconds of them make three rows to skip.
    QTimer feeder;
    int written = 0;
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        if (pty.write(encodeDataPacket(sampleFields(qint16(300 + written)))))
            ++written;
    });
    feeder.start(200);
    QTRY_VERIFY_WITH_TIMEOUT(client.lines.size() >= 16, busTimeoutMs);
    const QString failure = QStringLiteral("error: cannot record to %1/.*\\.CSV: .*; rows are "
                                           "skipped until it works again$")
                                .arg(QRegularExpression::escape(rec));
    QCOMPARE(service.count(failure), 1);

    QVERIFY(QFile::remove(rec));
    QVERIFY(QDir().mkpath(rec));
    const auto resumed =
        service.waitForLine(QStringLiteral("recording to .* again; (\\d+) rows were skipped$"));
    QVERIFY2(resumed.hasMatch(), qPrintable(service.log()));
    QVERIFY(resumed.captured(1).toInt() >= 3);
    feeder.stop();
    QTRY_COMPARE_WITH_TIMEOUT(client.lines.size(), written, busTimeoutMs);
    QCOMPARE(service.count(failure), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!recordedRows(rec).isEmpty(), busTimeoutMs);
    service.signal(SIGTERM);
    QVERIFY(service.waitForExit());
    QVERIFY(service.exitedWith(0));
}

// The configured device does not exist at the start (an adapter not yet
// plugged in): the service says so once, keeps looking, and opens it when it
// comes. Pulled out, it is reported lost and missing; plugged in again (here:
// another terminal under the same name), it is back and opened once more.
void TestService::portThatComesAndGoesIsFollowed()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString device = home.filePath(QStringLiteral("ttyLATE"));
    const QString name = QRegularExpression::escape(device);
    ServiceProcess service(home);
    QVERIFY(service.start({QStringLiteral("--port"), device, QStringLiteral("--server"),
                           QStringLiteral("127.0.0.1:0"), QStringLiteral("--interval"),
                           QStringLiteral("0")}));
    const QString waiting =
        QStringLiteral("warning: serial port %1 is not there; waiting for it$").arg(name);
    const QString opened = QStringLiteral("info: serial port %1 opened$").arg(name);
    QVERIFY2(service.waitForLine(waiting).hasMatch(), qPrintable(service.log()));
    const auto port = service.waitForLine(listening);
    QVERIFY2(port.hasMatch(), qPrintable(service.log()));
    Client client(quint16(port.captured(1).toUInt()));
    QVERIFY2(service.waitForLine(clientIn).hasMatch(), qPrintable(service.log()));

    auto first = std::make_unique<PseudoTerminal>();
    QVERIFY2(first->isOpen(), qPrintable(first->errorString()));
    QVERIFY(QFile::link(first->slavePath(), device));
    QVERIFY2(service.waitForLine(opened, portTimeoutMs).hasMatch(), qPrintable(service.log()));
    QCOMPARE(service.count(waiting), 1);
    QVERIFY(first->write(encodeDataPacket(sampleFields(555, 34))));
    QTRY_COMPARE_WITH_TIMEOUT(client.lines.size(), 1, busTimeoutMs);
    QVERIFY(client.lines.first().startsWith("TSA:55.5;"));
    QVERIFY(client.lines.first().endsWith("Status:Speicher \xFC"
                                          "berhitzt;ErrorCode:34;"));

    first.reset();
    QVERIFY(QFile::remove(device));
    const auto lost =
        service.waitForLine(QStringLiteral("warning: serial port %1 lost: (.*)$").arg(name));
    QVERIFY2(lost.hasMatch(), qPrintable(service.log()));
    // A hang-up has no system error; the line says what happened instead.
    QVERIFY2(lost.captured(1).startsWith(QStringLiteral("the device ")),
             qPrintable(lost.captured(1)));
    QTRY_VERIFY_WITH_TIMEOUT(service.count(waiting) == 2, portTimeoutMs);

    PseudoTerminal second;
    QVERIFY2(second.isOpen(), qPrintable(second.errorString()));
    QVERIFY(QFile::link(second.slavePath(), device));
    QVERIFY2(service
                 .waitForLine(QStringLiteral("info: serial port %1 is there again$").arg(name),
                              portTimeoutMs)
                 .hasMatch(),
             qPrintable(service.log()));
    QTRY_VERIFY_WITH_TIMEOUT(service.count(opened) == 2, portTimeoutMs);
    QVERIFY(second.write(encodeDataPacket(sampleFields(556))));
    QTRY_COMPARE_WITH_TIMEOUT(client.lines.size(), 2, busTimeoutMs);
    QVERIFY(client.lines.last().startsWith("TSA:55.6;"));

    service.signal(SIGTERM);
    QVERIFY(service.waitForExit());
    QVERIFY(service.exitedWith(0));
    QVERIFY(service.log().contains(QStringLiteral("packets_ok=2 packets_bad=0 rows=0 "
                                                  "rows_skipped=0 port_lost=1 clients=1")));
}

// A port that is there but may not be opened is reported as refused, once,
// not as missing, and the service goes on. Root may open anything, so as root
// the service runs as nobody.
void TestService::refusedPortIsLoggedAsRefused()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    QStringList wrapper;
    if (::geteuid() == 0) {
        QVERIFY(QFile::setPermissions(pty.slavePath(),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        wrapper = QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
                              QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")};
    } else {
        QVERIFY(QFile::setPermissions(pty.slavePath(), {}));
    }
    const QString link = home.filePath(QStringLiteral("ttyREFUSED"));
    QVERIFY(QFile::link(pty.slavePath(), link));
    QVERIFY(QFile::setPermissions(home.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner | QFileDevice::ExeOther));

    ServiceProcess service(home);
    QVERIFY(service.start({QStringLiteral("--port"), link}, wrapper));
    const QString refused =
        QStringLiteral("warning: serial port %1 refused: .*trying again every 3 s$")
            .arg(QRegularExpression::escape(link));
    QVERIFY2(service.waitForLine(refused, portTimeoutMs).hasMatch(), qPrintable(service.log()));
    QVERIFY2(!service.log().contains(QStringLiteral("is not there")), qPrintable(service.log()));
    QCOMPARE(service.count(refused), 1);
    QVERIFY(service.process.state() == QProcess::Running);

    service.signal(SIGTERM);
    QVERIFY(service.waitForExit());
    QVERIFY2(service.exitedWith(0), qPrintable(service.log()));
}

void TestService::heldPortNamesItsHolder_data()
{
    QTest::addColumn<QByteArray>("lock"); // %1 the holder's pid
    QTest::addColumn<bool>("running");
    QTest::addColumn<QString>("reason"); // %1 the pid, %2 the lock file

    const QByteArray host = QSysInfo::machineHostName().toLocal8Bit();
    QTest::newRow("another Qt program") << QByteArray("%1\nsleep\n" + host + "\n") << true
                                        << QStringLiteral("in use by process %1 (sleep)");
    // minicom's form; the name is the process's own, not the file's.
    QTest::newRow("an old serial program") << QByteArray("%1 minicom root\n") << true
                                           << QStringLiteral("in use by process %1 (sleep)");
    QTest::newRow("a lock left behind")
        << QByteArray("%1 minicom root\n") << false
        << QStringLiteral("locked by %2, left behind by process %1 (minicom), which has ended");
}

// A port that another program holds names that program, once, and the
// service goes on trying.
void TestService::heldPortNamesItsHolder()
{
    QFETCH(QByteArray, lock);
    QFETCH(bool, running);
    QFETCH(QString, reason);

    QTemporaryDir home;
    QVERIFY(home.isValid());
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    QProcess holder;
    holder.start(QStringLiteral("sleep"), {running ? QStringLiteral("60") : QStringLiteral("0")});
    QVERIFY(holder.waitForStarted());
    const qint64 pid = holder.processId();
    if (!running)
        QVERIFY(holder.waitForFinished());
    const auto stopHolder = qScopeGuard([&holder] {
        holder.kill();
        holder.waitForFinished();
    });
    // Padded to ten columns as the old form has it; Qt's form is just the
    // number.
    const QByteArray pidText = lock.startsWith("%1 ") ? QByteArray::number(pid).rightJustified(10)
                                                      : QByteArray::number(pid);
    const SerialLockFile lockFile(pty.slavePath(), QByteArray(lock).replace("%1", pidText));
    if (!lockFile.isWritten())
        QSKIP(qPrintable(QStringLiteral("cannot write %1").arg(lockFile.path())));

    ServiceProcess service(home);
    QVERIFY(service.start({QStringLiteral("--port"), pty.slavePath()}));
    const QString held =
        QStringLiteral("warning: cannot open serial port %1: %2; trying again every 3 s$")
            .arg(
                QRegularExpression::escape(pty.slavePath()),
                QRegularExpression::escape(reason.replace(QLatin1String("%1"), QString::number(pid))
                                               .replace(QLatin1String("%2"), lockFile.path())));
    QVERIFY2(service.waitForLine(held, portTimeoutMs).hasMatch(), qPrintable(service.log()));
    QCOMPARE(service.count(held), 1);

    service.signal(SIGTERM);
    QVERIFY(service.waitForExit());
    QVERIFY2(service.exitedWith(0), qPrintable(service.log()));
}

// Started with a watchdog (WATCHDOG_USEC, no pid named), the service feeds it
// as soon as it is ready.
void TestService::watchdogIsFedOnceSystemdAsks()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    NotifySocket notify(home.filePath(QStringLiteral("notify")));
    QVERIFY(notify.isBound());
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));

    ServiceProcess service(home, notify.path());
    service.setEnvironment(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("600000000"));
    QVERIFY(service.start({QStringLiteral("--port"), pty.slavePath()}));
    QVERIFY2(notify.waitFor("WATCHDOG=1", startTimeoutMs), qPrintable(service.log()));
    const QList<QByteArray> messages = notify.messages();
    const auto startsWith = [&messages](const char *start) {
        return std::find_if(messages.begin(), messages.end(),
                            [start](const QByteArray &m) { return m.startsWith(start); }) -
               messages.begin();
    };
    QVERIFY(startsWith("READY=1") < startsWith("WATCHDOG=1"));
    QVERIFY2(service
                 .waitForLine(QStringLiteral(
                     "info: systemd watchdog: alive every 300000 ms, timeout 600000 ms$"))
                 .hasMatch(),
             qPrintable(service.log()));

    service.signal(SIGTERM);
    QVERIFY(service.waitForExit());
    QVERIFY2(service.exitedWith(0), qPrintable(service.log()));
}

// The port asked for is taken: the service says why it cannot listen, once,
// in the log's English, keeps trying, and listens when the port is free.
void TestService::serverThatCannotListenTriesAgain()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    auto holder = std::make_unique<QTcpServer>();
    QVERIFY(holder->listen(QHostAddress::LocalHost, 0));
    const QString taken = QString::number(holder->serverPort());

    ServiceProcess service(home);
    QVERIFY(service.start({QStringLiteral("--port"), pty.slavePath(), QStringLiteral("--server"),
                           QStringLiteral("127.0.0.1:") + taken}));
    const QString failing = QStringLiteral("error: forwarding server cannot listen on "
                                           "127\\.0\\.0\\.1:%1: the port is in use; trying "
                                           "again every 10 s$")
                                .arg(taken);
    QVERIFY2(service.waitForLine(failing).hasMatch(), qPrintable(service.log()));
    QVERIFY2(service.waitForLine(QStringLiteral("serial port .* opened$")).hasMatch(),
             qPrintable(service.log()));

    holder.reset();
    const auto listens = service.waitForLine(listening, Service::listenRetryMs + busTimeoutMs);
    QVERIFY2(listens.hasMatch(), qPrintable(service.log()));
    QCOMPARE(listens.captured(1), taken);
    QCOMPARE(service.count(failing), 1);
    service.signal(SIGTERM);
    QVERIFY(service.waitForExit());
    QVERIFY(service.exitedWith(0));
}

// A broker that refuses the connection: the log says so in English, as all of
// it does, where the window shows the same in German.
void TestService::brokerProblemsAreLoggedInEnglish()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    auto holder = std::make_unique<QTcpServer>();
    QVERIFY(holder->listen(QHostAddress::LocalHost, 0));
    const QString closed = QString::number(holder->serverPort());
    holder.reset();
    const QString ini = home.filePath(QStringLiteral("busd.ini"));
    QFile file(ini);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("[System]\nCOMPort=%1\n[MQTT]\nActiv=true\nHost=127.0.0.1\n"
                              "Port=%2\n")
                   .arg(pty.slavePath(), closed)
                   .toUtf8());
    file.close();

    ServiceProcess service(home);
    QVERIFY(service.start({QStringLiteral("--config"), ini}));
    QVERIFY2(service
                 .waitForLine(QStringLiteral("warning: MQTT: no connection to 127\\.0\\.0\\.1:%1: "
                                             "connection refused; trying again in \\d+ s\\.$")
                                  .arg(closed))
                 .hasMatch(),
             qPrintable(service.log()));
    service.signal(SIGTERM);
    QVERIFY(service.waitForExit());
    QVERIFY(service.exitedWith(0));
    QVERIFY2(!service.log().contains(QStringLiteral("Verbindung")), qPrintable(service.log()));
}

// The service's parts in this process, on a clock the test steps: rows go to
// the file of their day, and the summary comes when an hour has passed on the
// steady clock, with what that hour brought.
void TestService::dayChangeAndSummaryOnAHandedInClock()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    QTemporaryFile logFile;
    QVERIFY(logFile.open());
    const Logger logger(logFile.handle(), Logger::Style::Console);

    ServiceConfig config;
    config.settings.comPort = pty.slavePath();
    config.settings.recording.directory = dir.path();
    config.settings.recording.baseName = QStringLiteral("velsor");
    SteppedClock clock;
    clock.time = QDateTime(QDate(2025, 6, 21), QTime(23, 59, 59));
    clock.steady = 1000;
    Service service(
        config, logger, [] { return QStringList(); }, clock);
    int taken = 0;
    QObject::connect(&service.monitor(), &Monitor::measurementTaken, [&taken] { ++taken; });
    service.start();
    QTRY_VERIFY_WITH_TIMEOUT(service.monitor().link().isOpen(), busTimeoutMs);

    QVERIFY(pty.write(encodeDataPacket(sampleFields(100))));
    QTRY_COMPARE_WITH_TIMEOUT(taken, 1, busTimeoutMs);
    clock.time = clock.time.addSecs(2);
    clock.steady += 2000;
    QVERIFY(pty.write(encodeDataPacket(sampleFields(101))));
    QTRY_COMPARE_WITH_TIMEOUT(taken, 2, busTimeoutMs);
    QCOMPARE(service.recorder().rowsWritten(), quint64(2));

    const QStringList files = dayFiles(dir.path());
    QCOMPARE(files, (QStringList{dir.filePath(QStringLiteral("velsor_2025-06-21.CSV")),
                                 dir.filePath(QStringLiteral("velsor_2025-06-22.CSV"))}));
    QCOMPARE(fileLines(files.at(0)).size(), 2);
    QVERIFY(fileLines(files.at(0)).at(1).startsWith("Sat Jun 21 23:59:59 2025;10;"));
    QCOMPARE(fileLines(files.at(1)).size(), 2);
    QVERIFY(fileLines(files.at(1)).at(1).startsWith("Sun Jun 22 00:00:01 2025;10.1;"));

    service.summary().poll();
    QVERIFY(!readFile(logFile.fileName()).contains("summary"));
    clock.steady = 1000 + Service::summaryIntervalMs;
    service.summary().poll();
    QVERIFY2(readFile(logFile.fileName())
                 .contains(" info: summary of the last 60 min: packets_ok=2 packets_bad=0 rows=2 "
                           "rows_skipped=0 port_lost=0 clients=0; since the start: packets_ok=2 "),
             readFile(logFile.fileName()).constData());
    service.stop(QStringLiteral("test"));
}

// An alarm that stands when the service stops stands on after its start, with
// its old since, until its condition is gone; then the command hears
// "cleared". The command lies in a folder whose name has a blank, quoted in
// the configuration file as the owner writes it.
void TestService::standingAlarmOutlastsARestart()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    const QString told = home.filePath(QStringLiteral("told"));
    const QString folder = home.filePath(QStringLiteral("my alarms"));
    QVERIFY(QDir().mkpath(folder));
    const QString command = folder + QStringLiteral("/alarm.sh");
    QVERIFY(writeScript(command, "echo \"$1 $2 $3\" >> '" + QFile::encodeName(told) + "'\n"));
    const QString ini = home.filePath(QStringLiteral("velsor-busd.ini"));
    QVERIFY(writeFile(ini,
                      "[Watch]\nCommand=\"" + QFile::encodeName(command) + "\"\nClearSeconds=0\n"));
    const QString state = home.filePath(QStringLiteral("state"));
    const QString stateFile = state + QStringLiteral("/velsor-busd-alarms.json");
    const QStringList arguments{QStringLiteral("--config"), ini,
                                QStringLiteral("--port"),   pty.slavePath(),
                                QStringLiteral("--web"),    QStringLiteral("127.0.0.1:0")};
    const auto alarmsOnThePage = [](ServiceProcess &service) {
        const auto started =
            service.waitForLine(QStringLiteral("web page on http://127.0.0.1:(\\d+)/"));
        return started.hasMatch() ? support::get(quint16(started.captured(1).toUInt()), "/api/live")
                                        .json()
                                        .value(QStringLiteral("Alarms"))
                                        .toArray()
                                  : QJsonArray();
    };

    QString since;
    {
        ServiceProcess service(home);
        service.setEnvironment(QStringLiteral("STATE_DIRECTORY"), state);
        QVERIFY(service.start(arguments));
        QVERIFY2(service.waitForLine(QStringLiteral("serial port .* opened$")).hasMatch(),
                 qPrintable(service.log()));
        QVERIFY(pty.write(encodeDataPacket(sampleFields(300, 2))));
        QTRY_COMPARE_WITH_TIMEOUT(
            readFile(told), QByteArray("controller raised Luft in der Anlage\n"), busTimeoutMs);
        QJsonArray alarms;
        QTRY_VERIFY_WITH_TIMEOUT(!(alarms = alarmsOnThePage(service)).isEmpty(), busTimeoutMs);
        since = alarms.first().toObject().value(QStringLiteral("since")).toString();
        QVERIFY(!since.isEmpty());
        service.signal(SIGTERM);
        QVERIFY(service.waitForExit());
        QVERIFY2(service.exitedWith(0), qPrintable(service.log()));
    }
    QVERIFY(readFile(stateFile).contains("\"controller\""));

    ServiceProcess service(home);
    service.setEnvironment(QStringLiteral("STATE_DIRECTORY"), state);
    QVERIFY(service.start(arguments));
    QVERIFY2(service
                 .waitForLine(QStringLiteral("alarm controller stands on from before the "
                                             "stop, since .*: Luft in der Anlage$"))
                 .hasMatch(),
             qPrintable(service.log()));
    const QJsonArray alarms = alarmsOnThePage(service);
    QCOMPARE(alarms.size(), 1);
    QCOMPARE(alarms.first().toObject().value(QStringLiteral("rule")).toString(),
             QStringLiteral("controller"));
    QCOMPARE(alarms.first().toObject().value(QStringLiteral("since")).toString(), since);
    // Standing on is no news for the command.
    QVERIFY2(service.waitForLine(QStringLiteral("serial port .* opened$")).hasMatch(),
             qPrintable(service.log()));
    QCOMPARE(readFile(told), QByteArray("controller raised Luft in der Anlage\n"));

    // The controller is well again: cleared, and told.
    QVERIFY(pty.write(encodeDataPacket(sampleFields(300))));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(told),
                              QByteArray("controller raised Luft in der Anlage\n"
                                         "controller cleared Luft in der Anlage\n"),
                              busTimeoutMs);
    QVERIFY(alarmsOnThePage(service).isEmpty());
    service.signal(SIGTERM);
    QVERIFY(service.waitForExit());
    QVERIFY2(service.exitedWith(0), qPrintable(service.log()));
    QVERIFY(!readFile(stateFile).contains("\"controller\""));
}

void TestService::oldDayFilesAreKeptSmallFromTheStart()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QTemporaryFile logFile;
    QVERIFY(logFile.open());
    const Logger logger(logFile.handle(), Logger::Style::Console);
    const QByteArray content =
        csvHeader().toLatin1() +
        csvRow(Measurement{}, QDateTime(QDate(2025, 1, 1), QTime(0, 0))).toLatin1();
    const QStringList names{QStringLiteral("velsor_2024-01-01.CSV"),
                            QStringLiteral("velsor_2025-05-01.CSV"),
                            QStringLiteral("velsor_2025-06-20.CSV")};
    for (const QString &name : names) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), qint64(content.size()));
    }

    ServiceConfig config;
    config.settings.comPort = QStringLiteral("/nonexistent/port");
    config.settings.recording.directory = dir.path();
    config.settings.recording.keepDays = 100;
    SteppedClock clock;
    clock.time = QDateTime(QDate(2025, 6, 21), QTime(12, 0));
    Service service(
        config, logger, [] { return QStringList(); }, clock);
    service.start();
    const QStringList kept{QStringLiteral("velsor_2025-05-01.CSV.gz"),
                           QStringLiteral("velsor_2025-06-20.CSV")};
    QTRY_COMPARE_WITH_TIMEOUT(
        QDir(dir.path()).entryList({QStringLiteral("velsor_*")}, QDir::Files, QDir::Name), kept,
        busTimeoutMs);
    const QString logged =
        QStringLiteral(" info: day files: 1 compressed (0 kB to 0 kB), 1 removed "
                       "as older than KeepDays, 0 left by a stopped compression "
                       "removed");
    QTRY_VERIFY2_WITH_TIMEOUT(readFile(logFile.fileName()).contains(logged.toUtf8()),
                              readFile(logFile.fileName()).constData(), busTimeoutMs);
    service.stop(QStringLiteral("test"));
}

QTEST_GUILESS_MAIN(TestService)
#include "test_service.moc"
