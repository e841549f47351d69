// Network bus sources and the service's share of its bus: the link on real
// sockets in this process; the service, the window and Debian's ser2net as
// they run, on pseudo-terminals fed by the simulated controller.

#include "link/buslink.h"
#include "link/tcpsource.h"
#include "monitor/monitor.h"
#include "net/forwardingline.h"
#include "net/share.h"
#include "service/configuration.h"
#include "service/problemtext.h"
#include "simulator/busstream.h"
#include "simulator/packetencoder.h"
#include "support/processes.h"
#include "support/pty.h"
#include "support/windowfixture.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QNetworkDatagram>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>

using support::Client;
using support::ServiceProcess;
using support::Simulator;

namespace {

// A ceiling, not a delay: the QTRY macros and waits that use it return as soon as their condition
// holds, so a generous value costs time in a failing run and none in a passing one.
constexpr int busTimeoutMs = 20000;

// Packets made here differ in tsa alone; the other fields stay fixed. The tests number their
// packets through it, 600, 601 and so on.
QByteArray packetWith(qint16 tsa)
{
    DataFields f;
    f.tsa = tsa;
    f.tw = 481;
    f.flow = 65;
    f.energyTotal = 815;
    return encodeDataPacket(f);
}

// Connections a QTcpServer accepts, kept with everything each received.
struct Accepted
{
    // The handlers hold `this` and the list holds plain pointers: an Accepted must stay at its
    // address while the server or its sockets can still emit. The sockets are children of the
    // server, which deletes them.
    explicit Accepted(QTcpServer &server)
    {
        QObject::connect(&server, &QTcpServer::newConnection, [this, &server] {
            // One newConnection can stand for several waiting connections, so the queue is emptied
            // here.
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                sockets.append(socket);
                QObject::connect(socket, &QTcpSocket::readyRead,
                                 [this, socket] { received += socket->readAll(); });
            }
        });
    }
    // In order of arrival, and closed sockets are not taken out. So size() counts the connections
    // made so far, not those still open: after one reconnect it is 2, first() is the dead socket
    // and last() the live one.
    QList<QTcpSocket *> sockets;
    // Pooled over the sockets: an empty array means that no connection sent a byte.
    QByteArray received;
};

// A share reader: every byte it got since it connected.
struct Reader
{
    // The handler is attached before the connection is begun, so the first bytes cannot slip past
    // it. The constructor returns before the connection stands; a test waits for the other side to
    // count the client.
    explicit Reader(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { bytes += socket.readAll(); });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    QTcpSocket socket;
    QByteArray bytes;
};

// Debian's ser2net as a network serial bridge: a raw TCP accepter on
// 127.0.0.1 in front of a pseudo-terminal, no telnet.
class Ser2net
{
public:
    // Works out the path of the configuration only; start() writes the file. The directory has to
    // outlive the object, since ser2net is pointed at a file inside it.
    Ser2net(const QString &device, const QTemporaryDir &dir)
        : device(device)
        , config(dir.filePath(QStringLiteral("ser2net.yaml")))
    {
    }
    ~Ser2net() { stop(); }

    // `port` 0 lets the system choose; port() reads back which.
    bool start(quint16 wanted = 0)
    {
        // Written afresh at each start, as the port in it can differ from one start to the next.
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        // Two readers may share the device: the service and the window.
        file.write(QStringLiteral("%YAML 1.1\n---\n"
                                  "connection: &bus\n"
                                  "  accepter: tcp,127.0.0.1,%1\n"
                                  "  connector: serialdev,%2,9600n81,local\n"
                                  "  options:\n"
                                  "    max-connections: 2\n")
                       .arg(wanted)
                       .arg(device)
                       .toUtf8());
        // Closing flushes the text to disk; ser2net must find it whole when it starts in the next
        // step.
        file.close();
        // Error output joins standard output, so that a test can show both with one readAll() when
        // the start fails.
        process.setProcessChannelMode(QProcess::MergedChannels);
        // With -n ser2net does not detach. The process started here therefore stays the one whose
        // sockets listeningPort() looks up and which stop() ends.
        process.start(QStringLiteral("ser2net"),
                      {QStringLiteral("-n"), QStringLiteral("-d"), QStringLiteral("-c"), config});
        if (!process.waitForStarted(support::processStartTimeoutMs))
            return false;
        // Forget the port of an earlier run, or port() would go on naming it when this start
        // fails.
        listening = 0;
        // A started process is not yet a listening one. The lambda stores what it finds and ends
        // the wait at the first port other than 0; if ser2net dies early, the lookup keeps giving
        // 0 and the wait ends in false.
        return QTest::qWaitFor([this] { return (listening = listeningPort()) != 0; },
                               support::processStartTimeoutMs);
    }

    // Harmless on a process that has not started or has already ended. The waiting matters: a
    // successor on the same port and device can take them only after this process has let go of
    // them. If it has not gone after 5 s it is killed.
    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        terminateProcess(process);
        if (!process.waitForFinished(5000)) {
            killProcess(process);
            process.waitForFinished(5000);
        }
    }

    quint16 port() const { return listening; }

    QProcess process;

private:
    // The port the process listens on, from its own sockets in /proc: the
    // test need not guess a free port.
    quint16 listeningPort() const
    {
        // QProcess gives 0 when nothing runs, and there is no /proc entry to read then.
        const qint64 pid = process.processId();
        if (pid <= 0)
            return 0;
        QStringList inodes;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        // The entries are links whose targets are no real files. QDir leaves such links out unless
        // System is asked for.
        for (const QFileInfo &fd : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
            // Qt makes link targets absolute, so "socket:[4711]" comes with a directory in front;
            // hence contains() and not a comparison from the start. The part after "[" is "4711]",
            // and without its last character it is the inode number 4711.
            const QString link = QFile::symLinkTarget(fd.filePath());
            if (link.contains(QLatin1String("socket:[")))
                inodes.append(link.section(QLatin1Char('['), 1).chopped(1));
        }
        // This table holds IPv4 sockets, which is enough because the configuration has ser2net
        // listen on 127.0.0.1.
        QFile tcp(QStringLiteral("/proc/net/tcp"));
        if (!tcp.open(QIODevice::ReadOnly))
            return 0;
        for (const QByteArray &line : tcp.readAll().split('\n')) {
            // The columns are padded with runs of spaces; simplified() makes each run one space,
            // so the indexes hold. Field 1 is address and port in hexadecimal: "0100007F:07D0"
            // splits into two parts, and 07D0 is port 2000. The heading line drops out because its
            // field 3 is not 0A.
            const QList<QByteArray> fields = line.simplified().split(' ');
            // local address, state 0A (listening), inode
            if (fields.size() > 9 && fields.at(3) == "0A" &&
                inodes.contains(QString::fromLatin1(fields.at(9))))
                return quint16(fields.at(1).split(':').value(1).toUInt(nullptr, 16));
        }
        return 0;
    }

    QString device;
    QString config;
    // 0 until start() has seen the port open, and again from the beginning of the next start.
    // stop() leaves it as it was.
    quint16 listening = 0;
};

QString tcpName(quint16 port)
{
    return QStringLiteral("tcp://127.0.0.1:%1").arg(port);
}

// The service's final summary: "packets_ok=<n>".
quint64 packetsOk(const ServiceProcess &service)
{
    // Without a summary in the log the largest quint64 comes back instead of 0, so a comparison
    // with a real count fails even when that count is 0.
    const auto m = QRegularExpression(QStringLiteral("packets_ok=(\\d+)")).match(service.log());
    return m.hasMatch() ? m.captured(1).toULongLong() : ~quint64(0);
}

// The services are started with port 0 and the system picks one; group 1 catches the port that was
// picked.
const QString forwarding = QStringLiteral("forwarding server listening on 127\\.0\\.0\\.1:(\\d+)$");
// This line goes on after the port, with the limit on clients, so the pattern ends in a space
// where the one above ends at the line's end.
const QString sharing = QStringLiteral("sharing the bus on 127\\.0\\.0\\.1:(\\d+) ");

// The settings common to the simulator runs of fixed length. A caller can append more, as one does
// with --corrupt; `count` bounds the run, which the tests rely on when they wait for the simulator
// to finish.
QStringList simOptions(int count)
{
    return {QStringLiteral("--rate"),  QStringLiteral("5"),       QStringLiteral("--count"),
            QString::number(count),    QStringLiteral("--speed"), QStringLiteral("600"),
            QStringLiteral("--other"), QStringLiteral("0.5"),     QStringLiteral("--garbage"),
            QStringLiteral("0.3")};
}

} // namespace

// QtTest runs the private slots in the order declared. A slot with the ending _data is no test of
// its own: it fills the table for its namesake, which then runs once per row, with init() and
// cleanup() around each run.
class TestNetwork : public QObject
{
    Q_OBJECT

private slots:
    // Clearing beforehand as well as afterwards covers a run that was broken off before its
    // cleanup(). A port stored by one test would otherwise be opened by the window of the next.
    void init() { removeProgramFiles(); }
    void cleanup() { removeProgramFiles(); }

    void networkAddresses_data();
    void networkAddresses();
    void serviceChecksSourceAndShare_data();
    void serviceChecksSourceAndShare();

    void readsABridgeWithoutWritingToIt();
    void cutPacketIsDroppedAtReconnect();
    void shareReaderDropsTheCutPacketToo();
    void missingPortIsSaid_data();
    void missingPortIsSaid();
    void unansweredLookupDoesNotHoldUpTheStop();
    void failuresSayWhyAndRetry_data();
    void failuresSayWhyAndRetry();
    void silentConnectionIsMadeAnew();
    void chosenSourceEndsTheWaitBefore_data();
    void chosenSourceEndsTheWaitBefore();
    void windowTakesANetworkAddress();

    void shareServesFourAndRefusesTheFifth();
    void stalledShareClientIsCutWhileOthersGoOn();

    void serviceAndWindowReadSer2net();
    void ser2netRestartedMidStream();
    void silentSer2netTriggersReconnect();
    void serviceSharesItsBusWithAServiceAndTheWindow();
    void stalledClientOfTheServiceIsCut();
};

void TestNetwork::networkAddresses_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("host"); // empty: refused
    QTest::addColumn<int>("port");

    QTest::newRow("name") << "tcp://ser2net.local:2000"
                          << "ser2net.local" << 2000;
    QTest::newRow("ipv4") << "tcp://192.168.1.20:23"
                          << "192.168.1.20" << 23;
    // The brackets belong to the notation, not to the host: they have to be gone from the result.
    QTest::newRow("ipv6") << "tcp://[fd00::5]:2000"
                          << "fd00::5" << 2000;
    // The scheme is recognised in capitals too, and 65535 is the highest port accepted; the row
    // "port too big" tests the number after it.
    QTest::newRow("capitals") << "TCP://bridge:65535"
                              << "bridge" << 65535;
    QTest::newRow("no port") << "tcp://bridge"
                             << "" << 0;
    QTest::newRow("empty port") << "tcp://bridge:"
                                << "" << 0;
    // Nothing can be connected to at port 0. For the address of a share, 0 is allowed, because
    // there it means a port of the system's choice.
    QTest::newRow("port 0") << "tcp://bridge:0"
                            << "" << 0;
    // One past the range. Cut to 16 bits, 65536 would become 0.
    QTest::newRow("port too big") << "tcp://bridge:65536"
                                  << "" << 0;
    // Usual number conversions read "+23" as 23, so refusing it takes a look at the characters
    // themselves.
    QTest::newRow("signed port") << "tcp://bridge:+23"
                                 << "" << 0;
    QTest::newRow("no host") << "tcp://:2000"
                             << "" << 0;
    // "fd00::5:2000" is a complete IPv6 address in itself, so without brackets nobody can tell
    // whether 2000 is its last group or a port.
    QTest::newRow("ipv6 bare") << "tcp://fd00::5:2000"
                               << "" << 0;
    QTest::newRow("brackets not ipv6") << "tcp://[bridge]:2000"
                                       << "" << 0;
    QTest::newRow("path") << "tcp://bridge/x:2000"
                          << "" << 0;
    // A serial port's name is no network address. The parser has to say so with a message like any
    // other refusal.
    QTest::newRow("serial port") << "ttyUSB0"
                                 << "" << 0;
}

void TestNetwork::networkAddresses()
{
    QFETCH(QString, name);
    QFETCH(QString, host);
    QFETCH(int, port);
    QString error;
    const auto address = parseNetworkAddress(name, &error);
    // An empty host in the row stands for a refusal, so the two sides must agree. The port of such
    // a row is not looked at.
    QCOMPARE(address.has_value(), !host.isEmpty());
    if (address) {
        QCOMPARE(address->host, host);
        QCOMPARE(int(address->port), port);
    } else {
        // A refusal without a reason would leave the user with nothing to go by.
        QVERIFY(!error.isEmpty());
    }
}

void TestNetwork::serviceChecksSourceAndShare_data()
{
    // The complaint is a fragment looked for inside the message, so the wording around it may
    // change without breaking a row.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QString>("complaint"); // empty: accepted

    const QStringList none;
    // A configuration that is fine by itself. Rows append the key under test to it, so that a
    // missing port cannot be the reason for a refusal.
    const QString port = QStringLiteral("[System]\nCOMPort=ttyUSB0\n");
    // No file is written for this row: a port on the command line has to be enough.
    QTest::newRow("network port") << QStringList{"--port", "tcp://[::1]:2000"} << ""
                                  << "";
    QTest::newRow("network port in file") << none << "[System]\nCOMPort=tcp://bridge:2000\n"
                                          << "";
    QTest::newRow("network port without port") << QStringList{"--port", "tcp://bridge"} << ""
                                               << "--port \"tcp://bridge\" has no port";
    QTest::newRow("share option") << QStringList{"--share", "[::1]:5002"} << port << "";
    // A share listens on an address given in numbers; a host name, even "localhost", is refused.
    QTest::newRow("share option bad") << QStringList{"--share", "localhost:5002"} << port
                                      << "--share \"localhost:5002\" has an address that";
    // Port 0 passes here, unlike in the address of a source: the system then chooses the port to
    // listen on.
    QTest::newRow("share keys") << none
                                << port + "[Share]\nActiv=true\nIP=::1\nPort=0\nMaxClients=8\n"
                                << "";
    QTest::newRow("share active") << none << port + "[Share]\nActiv=maybe\n"
                                  << "Share/Activ = \"maybe\" is not true or false";
    QTest::newRow("share address") << none << port + "[Share]\nIP=boiler\n"
                                   << "Share/IP = \"boiler\" is not an IPv4 or IPv6 address";
    QTest::newRow("share port") << none << port + "[Share]\nPort=70000\n"
                                << "Share/Port = \"70000\" is not a port number";
    QTest::newRow("share clients") << none << port + "[Share]\nMaxClients=0\n"
                                   << "Share/MaxClients = \"0\" is not a number of clients";
    // The [System] heading appears twice in this file, first with the port and then with the key
    // under test. The complaint expected shows that the second section is read as well.
    QTest::newRow("silence") << none << port + "[System]\nSilenceSeconds=-5\n"
                             << "System/SilenceSeconds = \"-5\" is not a whole number";
}

void TestNetwork::serviceChecksSourceAndShare()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, ini);
    QFETCH(QString, complaint);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("velsor-busd.ini"));
    // With an empty text no file comes into being, and the configuration is loaded from a path
    // where nothing exists.
    if (!ini.isEmpty()) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(ini.toUtf8());
    }
    const CommandLine line =
        parseCommandLine(QStringList{QStringLiteral("velsor-busd")} + arguments);
    // A fault can show up while the command line is parsed or while the configuration is loaded.
    // Both end in this one string, so a row need not know which stage complains.
    QString error = line.exitStatus != 0 ? line.output : QString();
    // The file is loaded only if the command line asks for a run. A configuration that loads must
    // also do so without warnings.
    if (line.action == CommandLine::Action::Run) {
        const ConfigResult result = loadConfiguration(line, file);
        if (!result.ok)
            error = result.error;
        else
            QVERIFY2(result.config.warnings.isEmpty(),
                     qPrintable(result.config.warnings.join(QLatin1Char('\n'))));
    }
    if (complaint.isEmpty())
        QVERIFY2(error.isEmpty(), qPrintable(error));
    else
        QVERIFY2(error.contains(complaint), qPrintable(error));
}

// Packets split at odd places arrive as sent; the bridge gets not a byte
// back, and the connection has keep-alive on.
void TestNetwork::readsABridgeWithoutWritingToIt()
{
    QTcpServer bridge;
    QVERIFY(bridge.listen(QHostAddress::LocalHost, 0));
    Accepted accepted(bridge);
    Monitor monitor(fixedPorts({}));
    // Set up before the start, so that no signal can come before the spy. The count of exactly one
    // below depends on that.
    QSignalSpy open(&monitor.link(), &BusLink::openChanged);
    monitor.link().start(tcpName(bridge.serverPort()));
    // The two ends learn of the connection at different moments: the first wait makes
    // sockets.first() valid, the second makes sure that the link knows it is open.
    QTRY_COMPARE_WITH_TIMEOUT(accepted.sockets.size(), 1, busTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(monitor.link().isOpen(), busTimeoutMs);
    QCOMPARE(open.size(), 1);
    QCOMPARE(open.at(0).at(0).toBool(), true);

    // Three packets with two stray bytes between the first and the second. The strays must be
    // skipped without costing the packet that follows them and without counting as a bad one.
    const QByteArray stream = packetWith(600) + "\x01\x02" + packetWith(601) + packetWith(602);
    int from = 0;
    // The cuts are offsets into the whole stream, not lengths: the pieces run from 0 to 5, 5 to
    // 40, 40 to 100, and 100 to the end.
    for (const int cut : {5, 40, 100, int(stream.size())}) {
        accepted.sockets.first()->write(stream.mid(from, cut - from));
        from = cut;
        // Wait until this piece has left the socket's own buffer; otherwise Qt could join it with
        // the next into one write and the cuts would be lost.
        QTRY_VERIFY(accepted.sockets.first()->bytesToWrite() == 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(monitor.dataPacketsOk(), quint64(3), busTimeoutMs);
    QCOMPARE(monitor.dataPacketsBad(), quint64(0));

    // The link keeps its socket as a child object, which lets the test reach it without an
    // accessor.
    auto *socket = monitor.link().findChild<QTcpSocket *>();
    QVERIFY(socket);
    QCOMPARE(socket->socketOption(QAbstractSocket::KeepAliveOption).toInt(), 1);
    // Qt answers -1 when a device is not open for writing. The link therefore cannot send to the
    // bus even by mistake, which is stronger than merely not having sent so far.
    QCOMPARE(socket->write("x"), qint64(-1));
    QTest::qWait(0);
    QCOMPARE(accepted.received, QByteArray());
}

// A packet begun before a dropped connection is not finished with the
// bytes of the next one: without the fresh start, its body would be made up
// of both and counted bad.
void TestNetwork::cutPacketIsDroppedAtReconnect()
{
    QTcpServer bridge;
    QVERIFY(bridge.listen(QHostAddress::LocalHost, 0));
    Accepted accepted(bridge);
    Monitor monitor(fixedPorts({}));
    // A short interval, so that the reconnect does not hold up the test.
    monitor.link().setRetryInterval(50);
    QSignalSpy lost(&monitor.link(), &BusLink::lost);
    monitor.link().start(tcpName(bridge.serverPort()));
    QTRY_COMPARE_WITH_TIMEOUT(accepted.sockets.size(), 1, busTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(monitor.link().isOpen(), busTimeoutMs);

    const QByteArray packet = packetWith(555);
    // Packet 554 whole, then the first 30 bytes of 555. Once 554 has been counted, the connection
    // is known to have delivered before it is dropped.
    accepted.sockets.first()->write(packetWith(554) + packet.left(30));
    QTRY_COMPARE_WITH_TIMEOUT(monitor.dataPacketsOk(), quint64(1), busTimeoutMs);
    // The server goes on listening: the link loses its connection but finds the bridge again at
    // its next attempt.
    accepted.sockets.first()->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, busTimeoutMs);
    QVERIFY(!monitor.link().isOpen());

    QTRY_COMPARE_WITH_TIMEOUT(accepted.sockets.size(), 2, busTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(monitor.link().isOpen(), busTimeoutMs);
    // The rest of 555 comes first, then two whole packets. The three good ones are 554, 556 and
    // 557; the orphaned rest counts neither as good nor as bad.
    accepted.sockets.last()->write(packet.mid(30) + packetWith(556) + packetWith(557));
    QTRY_COMPARE_WITH_TIMEOUT(monitor.dataPacketsOk(), quint64(3), busTimeoutMs);
    QCOMPARE(monitor.dataPacketsBad(), quint64(0));
}

// A reader of the share hears the cut too: its connection ends with the
// source's, so it does not complete the packet cut there with the bytes of
// the next connection, which here would make a whole, good packet.
void TestNetwork::shareReaderDropsTheCutPacketToo()
{
    QTcpServer bridge;
    QVERIFY(bridge.listen(QHostAddress::LocalHost, 0));
    Accepted accepted(bridge);
    // The chain is bridge, owner, the owner's share, reader. To the reader the share looks like
    // any other network source.
    Monitor owner(fixedPorts({}));
    owner.link().setRetryInterval(50);
    ShareSettings share;
    share.active = true;
    share.address = QStringLiteral("127.0.0.1");
    // Let the system pick a free port; serverPort() tells the reader which one.
    share.port = 0;
    QVERIFY(owner.shareStart(share));
    owner.link().start(tcpName(bridge.serverPort()));
    QTRY_VERIFY_WITH_TIMEOUT(owner.link().isOpen(), busTimeoutMs);

    Monitor reader(fixedPorts({}));
    reader.link().setRetryInterval(50);
    reader.link().start(tcpName(owner.share().serverPort()));
    QTRY_COMPARE_WITH_TIMEOUT(owner.share().clientCount(), 1, busTimeoutMs);

    const QByteArray packet = packetWith(555);
    accepted.sockets.first()->write(packetWith(554) + packet.left(30));
    // Waiting at the reader, not at the owner, shows that the first packet has gone through the
    // whole chain before the cut.
    QTRY_COMPARE_WITH_TIMEOUT(reader.dataPacketsOk(), quint64(1), busTimeoutMs);
    accepted.sockets.first()->disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(!reader.link().isOpen(), busTimeoutMs);

    // The chain has to stand again link by link before more is sent. The share does not keep bytes
    // for clients that come later, so a reader still on its way back would miss them.
    QTRY_COMPARE_WITH_TIMEOUT(accepted.sockets.size(), 2, busTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(owner.link().isOpen(), busTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(owner.share().clientCount(), 1, busTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(reader.link().isOpen(), busTimeoutMs);
    accepted.sockets.last()->write(packet.mid(30) + packetWith(556) + packetWith(557));
    // As before, 554, 556 and 557 make three at both ends. Had the reader joined the two parts of
    // 555, it would have been a fourth good packet for it.
    QTRY_COMPARE_WITH_TIMEOUT(owner.dataPacketsOk(), quint64(3), busTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(reader.dataPacketsOk(), quint64(3), busTimeoutMs);
    QCOMPARE(reader.dataPacketsBad(), quint64(0));
}

void TestNetwork::missingPortIsSaid_data()
{
    QTest::addColumn<QString>("name");

    QTest::newRow("a name") << "tcp://bridge";
    // The colon before the final 1 is part of the address; what follows it must not pass for a
    // port.
    QTest::newRow("IPv6 in brackets") << "tcp://[::1]";
    QTest::newRow("IPv6 in brackets, a colon") << "tcp://[fd00::5]:";
}

// An address in brackets has colons of its own; a port is missing all the
// same.
void TestNetwork::missingPortIsSaid()
{
    QFETCH(QString, name);
    QString error;
    QVERIFY(!parseNetworkAddress(name, &error));
    QVERIFY2(error.contains(QStringLiteral("port")), qPrintable(error));
    // The brackets in these rows are right, so a message about them would send the user looking in
    // the wrong place.
    QVERIFY2(!error.contains(QStringLiteral("bracket")), qPrintable(error));
}

// A bridge named by a host name whose name server never answers: SIGTERM
// during the lookup ends the service at once, not when the resolver gives up.
// The name server is a socket of this test that reads and never replies, the
// only one in the service's resolv.conf, which a mount namespace of its own
// puts in place of the system's.
void TestNetwork::unansweredLookupDoesNotHoldUpTheStop()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    // Port 53 on an address of the loopback net few others use.
    QUdpSocket nameServer;
    QHostAddress address;
    for (int i = 0; i < 50 && nameServer.state() != QAbstractSocket::BoundState; ++i) {
        address = QHostAddress(quint32(0x7f000000) |
                               (QRandomGenerator::global()->bounded(1, 0xfffe) << 8) | 1);
        nameServer.bind(address, 53);
    }
    // Ports this low need a privilege on most systems, so a refusal here says nothing about the
    // service: the test is skipped, not failed.
    if (nameServer.state() != QAbstractSocket::BoundState)
        QSKIP("no loopback address with port 53 free, or no right to bind it");
    int queries = 0;
    // This runs in the test's own event loop: queries are counted while the test waits in
    // qWaitFor(). Reading them without a reply is what leaves the lookup hanging.
    connect(&nameServer, &QUdpSocket::readyRead, [&] {
        while (nameServer.hasPendingDatagrams()) {
            nameServer.receiveDatagram();
            ++queries;
        }
    });
    const QString resolv = home.filePath(QStringLiteral("resolv.conf"));
    QFile file(resolv);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // A resolver that waits 30 s for an answer and then asks again cannot give up within the
    // second that the service is allowed below. An end in time can then come from the signal
    // alone.
    file.write(QStringLiteral("nameserver %1\noptions timeout:30 attempts:3\n")
                   .arg(address.toString())
                   .toLatin1());
    file.close();

    ServiceProcess service(home);
    // sh takes the argument after its script as $0, here the path of the private file, and the
    // service's own command line as "$@". The bind mount is seen in this namespace only. unshare
    // and the shell both replace themselves by exec, so the signal and the exit status belong to
    // the service and not to a wrapper.
    const QStringList privateResolver{
        QStringLiteral("unshare"),
        QStringLiteral("--mount"),
        QStringLiteral("sh"),
        QStringLiteral("-c"),
        QStringLiteral("mount --bind \"$0\" /etc/resolv.conf && exec \"$@\""),
        resolv};
    QVERIFY(
        service.start({QStringLiteral("--port"), QStringLiteral("tcp://velsor-bridge.lan:2000")},
                      privateResolver));
    // The first query proves that the lookup is under way, and only then is a signal a fair test.
    // If the process ended without the service ever having logged its name, the wrapper failed for
    // want of rights and the test is skipped; anything else is a failure.
    if (!QTest::qWaitFor([&] { return queries > 0; }, support::processStartTimeoutMs)) {
        if (service.waitForExit(5000) && !service.log().contains(QStringLiteral("velsor-busd")))
            QSKIP("no private mount namespace here");
        QFAIL(qPrintable(QStringLiteral("no lookup came: ") + service.log()));
    }
    QElapsedTimer stop;
    stop.start();
    service.signal(SIGTERM);
    // The wait is bounded by the same second as the measurement after it, and an exit status of 0
    // shows an orderly end, not a death by the signal.
    QVERIFY2(service.waitForExit(1000), qPrintable(service.log()));
    QVERIFY(service.exitedWith(0));
    QVERIFY2(stop.elapsed() < 1000, qPrintable(QString::number(stop.elapsed())));
}

// A refused connection and a failed lookup each say why and are tried
// again; a bridge that turns up is read without anyone's help.
void TestNetwork::failuresSayWhyAndRetry_data()
{
    QTest::addColumn<bool>("lookup");
    QTest::newRow("refused") << false;
    QTest::newRow("lookup failed") << true;
}

void TestNetwork::failuresSayWhyAndRetry()
{
    QFETCH(bool, lookup);

    // Opening a server and closing it again yields a port number on which nobody listens, so
    // connections are refused. The number is kept for the second half, where the bridge turns up
    // there.
    QTcpServer bridge;
    QVERIFY(bridge.listen(QHostAddress::LocalHost, 0));
    const quint16 port = bridge.serverPort();
    bridge.close();

    Monitor monitor(fixedPorts({}));
    monitor.link().setRetryInterval(100);
    QSignalSpy failed(&monitor.link(), &BusLink::openFailed);
    // The ending .invalid is reserved for names that do not exist, so this lookup fails on any
    // network.
    const QString name =
        lookup ? QStringLiteral("tcp://no-such-bridge.invalid:%1").arg(port) : tcpName(port);
    monitor.link().start(name);
    // One failure would show the message; the second shows that the link tries again by itself.
    QTRY_VERIFY_WITH_TIMEOUT(failed.size() >= 2, busTimeoutMs);
    QCOMPARE(failed.at(0).at(0).toString(), name);
    const QString reason = englishText(failed.at(0).at(1).value<Problem>());
    QVERIFY2(reason.contains(lookup ? QStringLiteral("not found") : QStringLiteral("refused"),
                             Qt::CaseInsensitive),
             qPrintable(reason));
    QVERIFY(!monitor.link().isOpen());
    // This name cannot come to life, so the recovery is checked for the refused connection alone.
    if (lookup)
        return;

    // The same port as before: the link is still trying that address, and nobody calls start()
    // again.
    QVERIFY(bridge.listen(QHostAddress::LocalHost, port));
    QTRY_VERIFY_WITH_TIMEOUT(monitor.link().isOpen(), busTimeoutMs);
}

// A connection that stays open but silent (a half-open one, say) is made
// anew after the silence time.
void TestNetwork::silentConnectionIsMadeAnew()
{
    QTcpServer bridge;
    QVERIFY(bridge.listen(QHostAddress::LocalHost, 0));
    Accepted accepted(bridge);
    Monitor monitor(fixedPorts({}));
    // In milliseconds; the message below gives it as 0.3 s.
    monitor.link().setSilenceTimeout(300);
    // The spies count outages, not connections: one loss and one return, however many connections
    // the silence uses up in between.
    QSignalSpy lost(&monitor.link(), &BusLink::lost);
    QSignalSpy again(&monitor.link(), &BusLink::receivingAgain);
    monitor.link().start(tcpName(bridge.serverPort()));
    QTRY_COMPARE_WITH_TIMEOUT(accepted.sockets.size(), 1, busTimeoutMs);

    // Bytes keep it; silence ends it.
    for (int i = 0; i < 4; ++i) {
        // Each packet starts the silence time anew. Waiting until it is counted before sending the
        // next keeps the gaps short.
        accepted.sockets.first()->write(packetWith(qint16(600 + i)));
        QTRY_COMPARE_WITH_TIMEOUT(monitor.dataPacketsOk(), quint64(i + 1), busTimeoutMs);
        QCOMPARE(lost.size(), 0);
    }
    // A second connection appears although the bridge closed nothing: the link gave up the first
    // one itself.
    QTRY_COMPARE_WITH_TIMEOUT(accepted.sockets.size(), 2, busTimeoutMs);
    QCOMPARE(lost.size(), 1);
    const QString reason = englishText(lost.at(0).at(1).value<Problem>());
    QVERIFY2(reason.startsWith(QStringLiteral("no byte for 0.3 s")), qPrintable(reason));
    // Still silent on the connections that follow: the same outage, told
    // once; the first byte ends it.
    QTRY_COMPARE_WITH_TIMEOUT(accepted.sockets.size(), 4, busTimeoutMs);
    QCOMPARE(lost.size(), 1);
    QVERIFY(monitor.link().isSilent());
    QCOMPARE(again.size(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(monitor.link().isOpen(), busTimeoutMs);

    // Switch the timeout off before writing. Otherwise the connection could be replaced just then,
    // and the packet would go to a socket the link has already left.
    monitor.link().setSilenceTimeout(0);
    accepted.sockets.last()->write(packetWith(700));
    // Four packets from the loop above and this one.
    QTRY_COMPARE_WITH_TIMEOUT(monitor.dataPacketsOk(), quint64(5), busTimeoutMs);
    QCOMPARE(again.size(), 1);
    QVERIFY(!monitor.link().isSilent());
}

void TestNetwork::chosenSourceEndsTheWaitBefore_data()
{
    QTest::addColumn<bool>("network");

    QTest::newRow("a bridge") << true;
    QTest::newRow("a serial port") << false;
}

// A source chosen while the link still looks for the one before (not there,
// tried every retry interval) stays open: no retry left over opens it anew
// and drops what it is receiving.
void TestNetwork::chosenSourceEndsTheWaitBefore()
{
    QFETCH(bool, network);

    QTcpServer bridge;
    QVERIFY(bridge.listen(QHostAddress::LocalHost, 0));
    Accepted accepted(bridge);
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));

    Monitor monitor(fixedPorts({}));
    constexpr int retryMs = 50;
    monitor.link().setRetryInterval(retryMs);
    QSignalSpy waiting(&monitor.link(), &BusLink::waiting);
    QSignalSpy opened(&monitor.link(), &BusLink::opened);
    // A path that does not exist. The link reports the wait from within start(), so the count can
    // be checked without spinning the event loop.
    monitor.link().start(QStringLiteral("/dev/ttyUSB-velsor-absent"));
    QCOMPARE(waiting.size(), 1);

    // A second start() on the same link, without a stop in between, has to end the retries for the
    // absent device too.
    monitor.link().start(network ? tcpName(bridge.serverPort()) : pty.slavePath());
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, busTimeoutMs);
    // Ten retry intervals: a retry still armed has fired by then.
    QTest::qWait(10 * retryMs);
    QCOMPARE(opened.size(), 1);
    if (network) {
        // Seen from the bridge as well: a stray retry would have shown up as a second connection.
        QCOMPARE(accepted.sockets.size(), 1);
        accepted.sockets.first()->write(packetWith(600));
    } else {
        QVERIFY(pty.write(packetWith(600)));
    }
    QTRY_COMPARE_WITH_TIMEOUT(monitor.dataPacketsOk(), quint64(1), busTimeoutMs);
}

// The settings dialog takes an address; "Comport ok" follows the
// connection, the status bar says why it is gone, and the address is kept
// at exit.
void TestNetwork::windowTakesANetworkAddress()
{
    QTcpServer bridge;
    QVERIFY(bridge.listen(QHostAddress::LocalHost, 0));
    Accepted accepted(bridge);
    const QString name = tcpName(bridge.serverPort());
    {
        // The window lives in a block of its own because its end is part of the test: the address
        // is looked up in the ini file once the window is gone.
        MainWindow w(fixedPorts({}), systemClock(), 100);
        auto *entry = widget<QLineEdit>(&w, "te_NetworkSource");
        QVERIFY(!entry->placeholderText().isEmpty());
        // Typed without the scheme; the window completes it, as the comparison after the click
        // shows.
        entry->setText(QStringLiteral("127.0.0.1:%1").arg(bridge.serverPort()));
        click(widget<QPushButton>(&w, "pb_NetworkConnect"));
        QCOMPARE(entry->text(), name);
        auto *ok = widget<QCheckBox>(&w, "cb_ComportOk");
        QTRY_VERIFY_WITH_TIMEOUT(ok->isChecked(), busTimeoutMs);
        accepted.sockets.first()->write(packetWith(600));
        QTRY_COMPARE_WITH_TIMEOUT(w.monitor().dataPacketsOk(), quint64(1), busTimeoutMs);

        // Listening starts before the connection is cut, so that the first message caught is the
        // one about the loss.
        QSignalSpy messages(w.statusBar(), &QStatusBar::messageChanged);
        // The server stops listening before the connection is aborted. In the other order the
        // window could be connected again before the box was ever seen unchecked.
        bridge.close();
        accepted.sockets.first()->abort();
        QTRY_VERIFY_WITH_TIMEOUT(!ok->isChecked(), busTimeoutMs);
        // The window says why in its own language.
        QTRY_VERIFY_WITH_TIMEOUT(!messages.isEmpty(), busTimeoutMs);
        // The first message tells of the loss. Later ones replace it in the status bar when the
        // attempts to reconnect are refused, so it is taken from the spy and not from the bar.
        const QString lost = messages.first().first().toString();
        QVERIFY2(lost.contains(QStringLiteral("Gegenstelle hat die Verbindung geschlossen")),
                 qPrintable(lost));
        QTRY_VERIFY_WITH_TIMEOUT(w.statusBar()->currentMessage().contains(QStringLiteral("refused"),
                                                                          Qt::CaseInsensitive),
                                 busTimeoutMs);
        QVERIFY(w.statusBar()->currentMessage().contains(name));
    }
    QCOMPARE(readIni().value(QStringLiteral("System/COMPort")), name);
    {
        QVERIFY(bridge.listen(QHostAddress::LocalHost, quint16(name.section(':', -1).toUInt())));
        // Nobody types or clicks this time: the second window must read the address and connect by
        // itself.
        MainWindow w(fixedPorts({}), systemClock(), 100);
        QCOMPARE(widget<QLineEdit>(&w, "te_NetworkSource")->text(), name);
        QTRY_VERIFY_WITH_TIMEOUT(widget<QCheckBox>(&w, "cb_ComportOk")->isChecked(), busTimeoutMs);
    }
}

// Four readers get every byte from their connection on; a fifth is turned
// away, and what the readers send is thrown away.
void TestNetwork::shareServesFourAndRefusesTheFifth()
{
    Share share;
    share.setMaxClients(4);
    QVERIFY(share.listen(QHostAddress::LocalHost, 0));
    QSignalSpy refused(&share, &Share::clientRefused);

    std::vector<std::unique_ptr<Reader>> readers;
    readers.push_back(std::make_unique<Reader>(share.serverPort()));
    QTRY_COMPARE_WITH_TIMEOUT(share.clientCount(), 1, busTimeoutMs);
    // Sent while the first reader is alone. The comparisons below expect this word at that reader
    // and nowhere else, which shows that the later ones get no old bytes.
    share.send("before");
    for (int i = 0; i < 3; ++i)
        readers.push_back(std::make_unique<Reader>(share.serverPort()));
    QTRY_COMPARE_WITH_TIMEOUT(share.clientCount(), 4, busTimeoutMs);

    Reader fifth(share.serverPort());
    // The fifth connection is accepted by the system first and closed by the share afterwards. So
    // the refusal is waited for at the share, then the end at the client.
    QTRY_COMPARE_WITH_TIMEOUT(refused.size(), 1, busTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(fifth.socket.state(), QAbstractSocket::UnconnectedState,
                              busTimeoutMs);
    QCOMPARE(share.clientCount(), 4);

    // A reader that talks: its bytes are read away, the bytes go on.
    readers.front()->socket.write(QByteArray(256 * 1024, 'x'));
    QByteArray sent;
    for (int i = 0; i < 50; ++i) {
        // Pieces that grow from 1 byte to at most 50, so that the boundaries of the sends do not
        // fall on those of packets: a share passes on bytes, not packets.
        const QByteArray bytes = packetWith(qint16(i)).left(1 + i % 65);
        share.send(bytes);
        sent += bytes;
    }
    QTRY_COMPARE_WITH_TIMEOUT(readers.front()->bytes, "before" + sent, busTimeoutMs);
    for (size_t i = 1; i < readers.size(); ++i)
        QTRY_COMPARE_WITH_TIMEOUT(readers.at(i)->bytes, sent, busTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(readers.front()->socket.bytesToWrite(), qint64(0), busTimeoutMs);

    // Destroying the reader closes its socket, and the share has to notice and free the place.
    readers.pop_back();
    QTRY_COMPARE_WITH_TIMEOUT(share.clientCount(), 3, busTimeoutMs);
}

// A reader that stops reading is cut once it is more than the bound behind;
// one that reads gets everything.
void TestNetwork::stalledShareClientIsCutWhileOthersGoOn()
{
    Share share;
    QVERIFY(share.listen(QHostAddress::LocalHost, 0));
    QSignalSpy cut(&share, &Share::clientCut);
    Reader reading(share.serverPort());
    QTcpSocket stalled;
    // Nobody reads from this socket, so Qt stops fetching after 1024 bytes. Then the system's
    // buffers fill, TCP holds the sender back, and what the share still has to send to this client
    // piles up.
    stalled.setReadBufferSize(1024);
    stalled.connectToHost(QHostAddress::LocalHost, share.serverPort());
    QVERIFY(stalled.waitForConnected(busTimeoutMs));
    QTRY_COMPARE_WITH_TIMEOUT(share.clientCount(), 2, busTimeoutMs);
    // A small receive buffer makes the jam come sooner. The option needs an existing socket and so
    // follows the connection.
    stalled.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);

    QByteArray sent;
    const QByteArray chunk = QByteArray(4096, '\xfc');
    // The limit of 64 MiB ends the loop if no client is ever cut; the comparison after it then
    // fails instead of memory running out.
    while (cut.isEmpty() && sent.size() < 64 * 1024 * 1024) {
        share.send(chunk);
        sent += chunk;
        // Without this the good reader would not get to read either, and would fall behind and be
        // cut like the other.
        QCoreApplication::processEvents();
    }
    QCOMPARE(cut.size(), 1);
    QVERIFY(cut.at(0).at(1).toLongLong() > Share::maxBehind);
    QCOMPARE(share.clientCount(), 1);
    share.send("after");
    sent += "after";
    // Sizes are polled first and the content is compared once afterwards: a failed comparison of
    // arrays this large would be of no use to print.
    QTRY_COMPARE_WITH_TIMEOUT(reading.bytes.size(), sent.size(), busTimeoutMs);
    QVERIFY(reading.bytes == sent);
}

// The service and the window on one ser2net bridge each count exactly what
// the simulated controller sent.
void TestNetwork::serviceAndWindowReadSer2net()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    Ser2net bridge(pty.slavePath(), home);
    QVERIFY2(bridge.start(), bridge.process.readAll().constData());
    const QString name = tcpName(bridge.port());

    ServiceProcess service(home);
    QVERIFY(service.start({QStringLiteral("--port"), name, QStringLiteral("--server"),
                           QStringLiteral("127.0.0.1:0"), QStringLiteral("--interval"),
                           QStringLiteral("0")}));
    // With port 0 the service picks its own forwarding port, so the client can connect only after
    // this line has told which.
    const auto port = service.waitForLine(forwarding);
    QVERIFY2(port.hasMatch(), qPrintable(service.log()));
    // The simulator must not begin before the service and the window are on the bridge: packets
    // sent earlier would be missing from their counts.
    QVERIFY2(service.waitForLine(QStringLiteral("network source \\S+ opened$")).hasMatch(),
             qPrintable(service.log()));
    Client client(quint16(port.captured(1).toUInt()));
    QVERIFY(client.socket.waitForConnected(busTimeoutMs));

    // The window opens the stored port when it starts, so this goes before its construction.
    storePort(name);
    MainWindow w(fixedPorts({}), systemClock(), 200);
    QTRY_VERIFY_WITH_TIMEOUT(widget<QCheckBox>(&w, "cb_ComportOk")->isChecked(), busTimeoutMs);

    Simulator sim(pty,
                  simOptions(20) + QStringList{QStringLiteral("--corrupt"), QStringLiteral("0.2")});
    QVERIFY(sim.finished(60000));
    QCOMPARE(sim.writeFailures, 0);
    // The simulator's own count of what it sent is the measure; with --corrupt some packets are
    // bad on purpose, and they are compared separately.
    const auto stats = parseStatsLine(sim.process.readAllStandardError());
    QVERIFY(stats);
    QTRY_COMPARE_WITH_TIMEOUT(w.monitor().dataPacketsOk(), stats->dataGood, busTimeoutMs);
    // With --interval 0 the service forwards a line for each good packet, so lines and packets can
    // be compared one to one.
    QTRY_COMPARE_WITH_TIMEOUT(quint64(client.lines.size()), stats->dataGood, busTimeoutMs);
    QCOMPARE(w.monitor().dataPacketsBad(), stats->dataBad);
    for (int i = 0; i < sim.sent.size(); ++i)
        QCOMPARE(client.lines.at(i), forwardingLine(sim.sent.at(i)).toLatin1());
    // Listen-only: nothing came back through the bridge to the device.
    QCOMPARE(pty.readAvailable(), QByteArray());
}

// ser2net stopped mid-stream and started again: the service connects anew
// within 5 s of its return and counts every packet sent after that.
void TestNetwork::ser2netRestartedMidStream()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    // Held by pointer so that the bridge can be ended in mid-stream and a new one put in its
    // place.
    auto bridge = std::make_unique<Ser2net>(pty.slavePath(), home);
    QVERIFY(bridge->start());
    // The service keeps to the address it was started with, so the second bridge must take this
    // same port.
    const quint16 bridgePort = bridge->port();

    ServiceProcess service(home);
    QVERIFY(service.start({QStringLiteral("--port"), tcpName(bridgePort),
                           QStringLiteral("--server"), QStringLiteral("127.0.0.1:0"),
                           QStringLiteral("--interval"), QStringLiteral("0")}));
    const auto port = service.waitForLine(forwarding);
    QVERIFY2(port.hasMatch(), qPrintable(service.log()));
    QVERIFY(service.waitForLine(QStringLiteral("network source \\S+ opened$")).hasMatch());
    Client client(quint16(port.captured(1).toUInt()));
    QVERIFY(client.socket.waitForConnected(busTimeoutMs));

    {
        // No --count is given: the stream goes on until the block ends, so the bridge disappears
        // while packets are flowing.
        Simulator streaming(pty, {QStringLiteral("--rate"), QStringLiteral("5")});
        QTRY_VERIFY_WITH_TIMEOUT(client.lines.size() >= 3, busTimeoutMs);
        streaming.relaying = false;
        bridge.reset();
    }
    QVERIFY2(service.waitForLine(QStringLiteral("lost: .*; trying again every 3 s$")).hasMatch(),
             qPrintable(service.log()));
    // Attempts are refused for as long as the bridge is away, but the log has to show the first
    // refusal only.
    QTRY_VERIFY_WITH_TIMEOUT(
        service.count(QStringLiteral("cannot open network source .*refused")) == 1, busTimeoutMs);

    bridge = std::make_unique<Ser2net>(pty.slavePath(), home);
    QVERIFY(bridge->start(bridgePort));
    QElapsedTimer back;
    back.start();
    // The first opening at the start of the test and this one make two.
    QTRY_COMPARE_WITH_TIMEOUT(service.count(QStringLiteral("network source \\S+ opened$")), 2,
                              busTimeoutMs);
    // With an attempt every 3 s, the first one after the return falls within the 5 s allowed, with
    // room for the connection itself.
    QVERIFY2(back.elapsed() < 5000, qPrintable(QString::number(back.elapsed())));
    // The refusals of the outage made one line, not one per attempt.
    QCOMPARE(service.count(QStringLiteral("cannot open network source")), 1);

    // The client stayed connected to the service through the outage and still holds the lines from
    // before, so the comparison starts after them.
    const int before = client.lines.size();
    Simulator sim(pty, simOptions(10));
    QVERIFY(sim.finished(60000));
    QTRY_COMPARE_WITH_TIMEOUT(client.lines.size() - before, sim.sent.size(), busTimeoutMs);
    for (int i = 0; i < sim.sent.size(); ++i)
        QCOMPARE(client.lines.at(before + i), forwardingLine(sim.sent.at(i)).toLatin1());
}

// A bridge that keeps the connection but sends nothing: after
// System/SilenceSeconds the service connects anew.
void TestNetwork::silentSer2netTriggersReconnect()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    Ser2net bridge(pty.slavePath(), home);
    QVERIFY(bridge.start());
    const QString ini = home.filePath(QStringLiteral("velsor-busd.ini"));
    QFile file(ini);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The port comes from the file this time, since the service is started with --config alone.
    file.write(QStringLiteral("[System]\nCOMPort=%1\nSilenceSeconds=1\n")
                   .arg(tcpName(bridge.port()))
                   .toUtf8());
    file.close();

    ServiceProcess service(home);
    QVERIFY(service.start({QStringLiteral("--config"), ini}));
    QVERIFY2(service
                 .waitForLine(QStringLiteral("lost: no byte for 1 s; connecting anew at once, "
                                             "and after every 1 s without a byte"))
                 .hasMatch(),
             qPrintable(service.log()));
    // Connected anew, silent still, until a byte comes: no more lines. The
    // bridge may drop what comes while no one is connected, so packets come
    // until one is heard.
    const QString again = QStringLiteral("network source \\S+ delivers again$");
    // Each round waits up to 200 ms for the line and writes a packet only if it has not come, so
    // 100 rounds give the bridge about 20 s.
    for (int i = 0; i < 100 && !service.waitForLine(again, 200).hasMatch(); ++i)
        QVERIFY(pty.write(packetWith(qint16(600 + i))));
    QVERIFY2(service.count(again) == 1, qPrintable(service.log()));
    QCOMPARE(service.count(QStringLiteral(" lost: ")), 1);
    // The reconnects during the silence are not logged as openings; the first one remains the only
    // line of its kind.
    QCOMPARE(service.count(QStringLiteral("network source \\S+ opened$")), 1);
}

// The service on the port shares it; a second service and the window read
// the share, with two more readers: four in all, a fifth is refused. Each
// counts every packet; no reader's byte reaches the device.
void TestNetwork::serviceSharesItsBusWithAServiceAndTheWindow()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));

    ServiceProcess owner(home);
    QVERIFY(owner.start({QStringLiteral("--port"), pty.slavePath(), QStringLiteral("--share"),
                         QStringLiteral("127.0.0.1:0")}));
    const auto shared = owner.waitForLine(sharing);
    QVERIFY2(shared.hasMatch(), qPrintable(owner.log()));
    // No limit was given on the command line, so this is the default.
    QVERIFY(owner.log().contains(QStringLiteral("(at most 4 clients)")));
    const QString name = tcpName(quint16(shared.captured(1).toUInt()));
    // The device has to be open before the simulator writes; the owner's packets are compared with
    // the full count.
    QVERIFY(owner.waitForLine(QStringLiteral("serial port \\S+ opened$")).hasMatch());

    // A home of its own, so that the two services do not work on the same files.
    QTemporaryDir secondHome;
    QVERIFY(secondHome.isValid());
    ServiceProcess second(secondHome);
    QVERIFY(second.start({QStringLiteral("--port"), name}));
    QVERIFY2(second.waitForLine(QStringLiteral("network source \\S+ opened$")).hasMatch(),
             qPrintable(second.log()));
    storePort(name);
    MainWindow w(fixedPorts({}), systemClock(), 200);
    QTRY_VERIFY_WITH_TIMEOUT(widget<QCheckBox>(&w, "cb_ComportOk")->isChecked(), busTimeoutMs);
    // With the second service and the window these two make four and fill the share. The wait
    // below makes sure that all four are in before the fifth knocks; otherwise it could take a
    // place meant for another.
    Reader third(quint16(shared.captured(1).toUInt()));
    Reader fourth(quint16(shared.captured(1).toUInt()));
    QTRY_VERIFY_WITH_TIMEOUT(owner.count(QStringLiteral("share client \\S+ connected")) == 4,
                             busTimeoutMs);
    QVERIFY(owner.log().contains(QStringLiteral("connected (4 of 4)")));
    Reader fifth(quint16(shared.captured(1).toUInt()));
    QVERIFY2(owner.waitForLine(QStringLiteral("share client \\S+ refused: 4 clients")).hasMatch(),
             qPrintable(owner.log()));
    QTRY_COMPARE_WITH_TIMEOUT(fifth.socket.state(), QAbstractSocket::UnconnectedState,
                              busTimeoutMs);

    // A reader that talks, all along.
    third.socket.write(QByteArray(64 * 1024, '\x23'));
    Simulator sim(pty, simOptions(15));
    QVERIFY(sim.finished(60000));
    const auto stats = parseStatsLine(sim.process.readAllStandardError());
    QVERIFY(stats);

    QTRY_COMPARE_WITH_TIMEOUT(w.monitor().dataPacketsOk(), stats->dataGood, busTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(fourth.bytes.size(), third.bytes.size(), busTimeoutMs);
    QVERIFY(!fourth.bytes.isEmpty());
    // The share passes on the raw stream, garbage included. Running one reader's bytes through the
    // frame parser again shows that the good packets in it are complete.
    FrameSync readBack;
    readBack.feed(fourth.bytes);
    QCOMPARE(readBack.dataPacketsOk(), stats->dataGood);
    QCOMPARE(third.bytes, fourth.bytes);

    // The second service is stopped first, while its source still exists. The summary with the
    // packet count is written at the end, so it is read after the exit.
    for (ServiceProcess *service : {&second, &owner}) {
        service->signal(SIGTERM);
        QVERIFY(service->waitForExit());
        QVERIFY(service->exitedWith(0));
        QCOMPARE(packetsOk(*service), stats->dataGood);
    }
    QCOMPARE(pty.readAvailable(), QByteArray());
}

// A reader that stops is cut at the bound; the other reader, the recording
// and the forwarding go on.
void TestNetwork::stalledClientOfTheServiceIsCut()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString rec = home.filePath(QStringLiteral("rec"));
    QVERIFY(QDir().mkpath(rec));
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    ServiceProcess service(home);
    QVERIFY(service.start({QStringLiteral("--port"), pty.slavePath(), QStringLiteral("--share"),
                           QStringLiteral("127.0.0.1:0"), QStringLiteral("--server"),
                           QStringLiteral("127.0.0.1:0"), QStringLiteral("--interval"),
                           QStringLiteral("0"), QStringLiteral("--record"), rec}));
    const auto shared = service.waitForLine(sharing);
    QVERIFY2(shared.hasMatch(), qPrintable(service.log()));
    const auto forward = service.waitForLine(forwarding);
    QVERIFY(forward.hasMatch());
    QVERIFY(service.waitForLine(QStringLiteral("serial port \\S+ opened$")).hasMatch());
    const quint16 sharePort = quint16(shared.captured(1).toUInt());

    Client client(quint16(forward.captured(1).toUInt()));
    Reader reading(sharePort);
    // Made to stall in the same way as in the share's own test: a small buffer in Qt, a small one
    // in the system, and nobody reading.
    QTcpSocket stalled;
    stalled.setReadBufferSize(1024);
    stalled.connectToHost(QHostAddress::LocalHost, sharePort);
    QVERIFY(stalled.waitForConnected(busTimeoutMs));
    stalled.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    // Both readers must be in before the first packet, since the good one is compared with
    // everything written.
    QTRY_VERIFY_WITH_TIMEOUT(service.count(QStringLiteral("share client \\S+ connected")) == 2,
                             busTimeoutMs);
    QVERIFY(client.socket.waitForConnected(busTimeoutMs));

    // Far faster than any bus: the test writes the packets to the device
    // itself.
    QByteArray written;
    int packets = 0;
    // 32 MiB without a cut ends the loop, and the check of the log after it fails.
    while (service.count(QStringLiteral("share client \\S+ cut off")) == 0 &&
           written.size() < 32 * 1024 * 1024) {
        QByteArray burst;
        // `packets` runs on across the bursts while the value in the packet starts over after 999:
        // packet 1000 carries 0 again.
        for (int i = 0; i < 100; ++i, ++packets)
            burst += packetWith(qint16(packets % 1000));
        QVERIFY(pty.write(burst));
        written += burst;
        // Lets the good reader and the forwarding client take in what has arrived, so that they do
        // not stall as well.
        QCoreApplication::processEvents();
    }
    QVERIFY2(service.log().contains(QStringLiteral("bytes behind (the bound is 1048576)")),
             qPrintable(service.log()));
    // It learns of its end once it reads again.
    QObject::connect(&stalled, &QTcpSocket::readyRead, [&stalled] { stalled.readAll(); });
    // A size of 0 lifts the limit. The readAll() after it takes what has been waiting in Qt's
    // buffer, for which no new signal would come, and sets the reading going again; the end of the
    // connection shows once the rest is drained.
    stalled.setReadBufferSize(0);
    stalled.readAll();
    QTRY_COMPARE_WITH_TIMEOUT(stalled.state(), QAbstractSocket::UnconnectedState, busTimeoutMs);

    // One more packet after the cut, to show that the remaining reader is still served.
    const QByteArray after = packetWith(999);
    QVERIFY(pty.write(after));
    written += after;
    ++packets;
    // Megabytes may still be on their way, hence a longer limit than elsewhere.
    QTRY_COMPARE_WITH_TIMEOUT(reading.bytes.size(), written.size(), 60000);
    QVERIFY(reading.bytes == written);
    QTRY_COMPARE_WITH_TIMEOUT(client.lines.size(), packets, 60000);
    QVERIFY(!QDir(rec).entryList({QStringLiteral("*.CSV")}, QDir::Files).isEmpty());
    service.signal(SIGTERM);
    QVERIFY(service.waitForExit());
    // The stalled reader cost the service itself no packet: its own count equals the number
    // written, the one after the cut included.
    QCOMPARE(packetsOk(service), quint64(packets));
}

// Makes the main() that runs the tests. The windows among them need the QApplication it creates.
QTEST_MAIN(TestNetwork)
#include "test_network.moc"
