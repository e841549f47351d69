/*
 * Tests how measurements are forwarded to a TCP client at three levels: the text of one line, a
 * Server alone on loopback, and the main window fed with packets through a pseudo-terminal.
 * Server, clients and window share one thread, so a wait that turns the event loop is what lets
 * both ends move on; the last test adds a thread that writes serial bytes. A typical test
 * connects, waits until the client is reported, sends or feeds, ends the connection, and compares
 * the bytes received and the reports. Ending with "!exit" makes the received bytes complete,
 * because queued lines go out before the close.
 */
#include "app/mainwindow.h"
#include "app/resources.h"
#include "bus/measurement.h"
#include "net/forwardingline.h"
#include "net/server.h"
#include "simulator/packetencoder.h"
#include "support/manualclock.h"
#include "support/windowfixture.h"

#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QLineEdit>
#include <QLocale>
#include <QSet>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextEdit>
#include <QTimer>
#include <QtEndian>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <linux/sockios.h>
#include <mutex>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro, Clang through __has_feature. The second check is
// nested because a preprocessor without __has_feature could not parse the call in a combined
// condition.
#define VELSOR_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELSOR_ADDRESS_SANITIZER 1
#endif
#endif

// Lets DataFields travel in a QVariant, which the test data tables need for addColumn and QFETCH.
// The macro specializes a Qt template and so has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(DataFields)

namespace {

constexpr qint64 mebibyte = 1024 * 1024;

// Temperatures and flow are in tenths: tsa = 653 prints as 65.3 and tsv = 520 as 52. The pwm and
// energy values are whole numbers. A change here needs the same change in exampleLine, which is
// compared byte for byte.
DataFields exampleFields()
{
    DataFields f;
    f.tsa = 653;
    f.tw = 481;
    f.tsv = 520;
    f.tam = -35;
    f.tse = 402;
    f.flow = 65;
    f.pwm = 75;
    f.energyDay = 12;
    f.energyTotal = 815;
    return f;
}

// The exact text for exampleFields(), 109 bytes long. slowClientDoesNotHoldUpTheBus() also uses
// its size to turn a number of packets into bytes of backlog.
const QByteArray exampleLine = "TSA:65.3;TW:48.1;TSV:52;TAM:-3.5;TSE:40.2;FLOW:6.5;PWM:75;"
                               "EnergyDay:12;EnergyTotal:815;Status:Ok;ErrorCode:0;";
// The bytes are Latin-1, one for the umlaut. The literal is split after \xFC because the b and e
// that follow are hexadecimal digits and would be read as part of the escape.
const QByteArray overheatedLine = "TSA:0;TW:0;TSV:0;TAM:0;TSE:0;FLOW:0;PWM:0;EnergyDay:0;"
                                  "EnergyTotal:0;Status:Speicher \xFC"
                                  "berhitzt;ErrorCode:34;";

// Takes the fields through the packet body and back, so a line under test starts from what the
// decoder produces. A body that does not decode gives a default Measurement instead of ending the
// test.
Measurement decoded(const DataFields &fields)
{
    return decodeMeasurement(encodeDataBody(fields)).value_or(Measurement{});
}

// A data packet whose only non-zero value is the collector temperature.
QByteArray dataPacket(int tsaTenths)
{
    DataFields f;
    // The argument has to fit a signed 16-bit number, so 32767, or 3276.7 degrees, is the highest
    // value that survives the cast.
    f.tsa = static_cast<qint16>(tsaTenths);
    return encodeDataPacket(f);
}

// The line a client receives for dataPacket(10 * degrees).
QByteArray lineFor(int degrees)
{
    return "TSA:" + QByteArray::number(degrees) +
           ";TW:0;TSV:0;TAM:0;TSE:0;FLOW:0;PWM:0;EnergyDay:0;EnergyTotal:0;Status:Ok;"
           "ErrorCode:0;";
}

// Process-wide facts read from /proc ----------------------------------------

int openDescriptors()
{
    // System is needed because links to sockets and pipes do not lead to ordinary files. The
    // listing may count the descriptor it opens itself; callers compare two such counts, so that
    // one cancels out.
    return QDir(QStringLiteral("/proc/self/fd"))
        .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)
        .size();
}

// The second number in statm is the resident set in pages, hence the multiplication by the page
// size. A file that cannot be opened gives 0.
qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    return statm.readAll().split(' ').value(1).toLongLong() * sysconf(_SC_PAGESIZE);
}

struct Endpoint
{
    QHostAddress address;
    quint16 port;
};

QHostAddress addressFromProc(const QByteArray &hex)
{
    // The kernel prints each 32-bit word of the address as a number in host
    // byte order; copying the numbers back gives the address bytes.
    QByteArray bytes;
    for (int i = 0; i + 8 <= hex.size(); i += 8) {
        const quint32 word = hex.mid(i, 8).toUInt(nullptr, 16);
        bytes.append(reinterpret_cast<const char *>(&word), sizeof word);
    }
    // QHostAddress takes an IPv4 address as a number in host order, so the network-order bytes are
    // converted first. The 16 bytes of an IPv6 address are passed as they are, and any other
    // length gives a null address.
    if (bytes.size() == 4)
        return QHostAddress(qFromBigEndian<quint32>(bytes.constData()));
    if (bytes.size() == 16)
        return QHostAddress(reinterpret_cast<const quint8 *>(bytes.constData()));
    return {};
}

// Where this process listens for TCP connections, as the kernel sees it: the
// listening sockets among this process's descriptors.
QVector<Endpoint> listeningSockets()
{
    // The kernel's TCP tables cover the whole network namespace, not just this process. The inode
    // numbers of our own socket descriptors are collected first and then used to pick out our
    // rows.
    QSet<QByteArray> inodes;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &name :
         fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[64];
        // readlink does not end its result with a null byte, so the length it returns sets the
        // size. A descriptor that has gone since the listing gives -1 and becomes an empty name
        // that matches nothing.
        const ssize_t n =
            readlink(QFile::encodeName(fds.filePath(name)).constData(), target, sizeof target);
        const QByteArray link(target, n > 0 ? int(n) : 0);
        // A socket's link reads like socket:[12345]. Dropping the 8 characters in front and the
        // bracket at the end, 9 in all, leaves 12345.
        if (link.startsWith("socket:[") && link.endsWith(']'))
            inodes.insert(link.mid(8, link.size() - 9));
    }
    QVector<Endpoint> endpoints;
    for (const char *table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        // Row 0 holds the column headings. The empty piece after the last line break has too few
        // fields and is passed over below.
        for (int i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
            // Field 3 is the connection state, where 0A means listening, and field 9 is the inode.
            // The size check comes first so that neither index can run past the end of a short
            // row.
            const bool listening = fields.size() > 9 && fields.at(3) == "0A";
            if (!listening || !inodes.contains(fields.at(9)))
                continue;
            // The local address is written as address:port, both in hexadecimal, so 0100007F:1F90
            // is port 8080. Unlike the address, the port needs no change of byte order.
            const QList<QByteArray> local = fields.at(1).split(':');
            endpoints.append({addressFromProc(local.value(0)),
                              static_cast<quint16>(local.value(1).toUInt(nullptr, 16))});
        }
    }
    return endpoints;
}

// A closed socket has descriptor -1 and counts as an empty queue, as does a failed request. That
// lets serverHasRead() finish when one end is already gone.
int socketQueue(qintptr descriptor, unsigned long request)
{
    int bytes = 0;
    if (descriptor < 0 || ioctl(int(descriptor), request, &bytes) != 0)
        return 0;
    return bytes;
}

// Like QTest::qWaitFor, but without a pause between turns of the event loop,
// for waits that take many turns.
template<typename Predicate>
bool spinUntil(Predicate done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QTimer wake; // so that no turn sleeps past the deadline
    wake.start(20);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        // Sleeps until something happens, so the loop reacts at once without burning the
        // processor. The timer above bounds each sleep to about 20 ms.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// TCP clients ---------------------------------------------------------------

// A client that keeps everything the server sends it.
struct Client
{
    QTcpSocket socket;
    QByteArray received;

    // The slot reads whatever has arrived on each signal, so Qt's buffer stays small and a Client
    // counts as a reading client. It runs only while the event loop turns.
    Client()
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket,
                         [this] { received += socket.readAll(); });
    }

    bool connectTo(const QHostAddress &address, quint16 port)
    {
        socket.connectToHost(address, port);
        // Returns once the kernel has finished the handshake, which can be before the server has
        // accepted the connection. Tests that need the server to know the client use
        // connectServed() or wait for the window's tick box.
        return socket.waitForConnected(5000);
    }

    // True means that Qt has queued all the bytes, not that they have been sent. They leave as the
    // event loop turns, which serverHasRead() or waitClosed() takes care of.
    bool say(const QByteArray &bytes) { return socket.write(bytes) == bytes.size(); }

    // Waits for the end of the connection, keeping what arrived before it.
    bool waitClosed(int timeoutMs = 10000)
    {
        // The wait turns the event loop, so the server in the same thread gets to process the
        // command or the disconnect that ends this connection.
        const bool closed = QTest::qWaitFor(
            [this] { return socket.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
        received += socket.readAll();
        return closed;
    }
};

// The server's end of a client's connection, while it is open.
QTcpSocket *serverSideOf(const Server &server, const QTcpSocket &client)
{
    // Finds the connections as child objects of the server, which also covers sockets it no longer
    // serves. Matching both port numbers crosswise tells one loopback client from another; the
    // state check leaves out sockets that are already closing.
    const auto sockets = server.findChildren<QTcpSocket *>();
    for (QTcpSocket *socket : sockets) {
        if (socket->state() == QAbstractSocket::ConnectedState &&
            socket->peerPort() == client.localPort() && socket->localPort() == client.peerPort())
            return socket;
    }
    return nullptr;
}

// True once every byte the client wrote has been taken in by the server (or the
// server has closed the connection): nothing waits in the client, in either
// kernel queue or in the server's socket.
bool serverHasRead(const Server &server, QTcpSocket &client)
{
    return QTest::qWaitFor(
        [&] {
            // The queues are checked in the direction the bytes travel, so none can slip past from
            // a queue not yet checked into one already found empty. SIOCOUTQ also counts bytes not
            // yet acknowledged, so 0 means the server's kernel has them.
            if (client.bytesToWrite() > 0 || socketQueue(client.socketDescriptor(), SIOCOUTQ) > 0)
                return false;
            const QTcpSocket *side = serverSideOf(server, client);
            return !side || (side->bytesAvailable() == 0 &&
                             socketQueue(side->socketDescriptor(), SIOCINQ) == 0);
        },
        10000);
}

// Both conditions are needed: isConnected() alone could be speaking of another client, and an open
// socket alone may belong to a client that is no longer served.
bool isServed(const Server &server, const QTcpSocket &client)
{
    return server.isConnected() && serverSideOf(server, client);
}

// Connects and waits until the server has reported the client.
bool connectServed(Client &client, Server &server, QSignalSpy &spy)
{
    // Counted before connecting, so the report waited for is a new one and not left over from an
    // earlier client. The last report must be true, since a false one would also raise the count.
    const int reports = spy.count();
    return client.connectTo(QHostAddress::LocalHost, server.serverPort()) &&
           QTest::qWaitFor([&] { return spy.count() > reports; }) && spy.last().value(0).toBool();
}

// Reduces the recorded clientConnected signals to their arguments in order, so a test can compare
// the whole history and notice a report too many as well as one missing.
QList<bool> reports(const QSignalSpy &spy)
{
    QList<bool> result;
    for (const QList<QVariant> &arguments : spy)
        result.append(arguments.value(0).toBool());
    return result;
}

// The real window ------------------------------------------------------------

// Constructed before the window that keeps a reference to it.
struct ClockOwner
{
    ManualClock clock;
};

// The main window on a pseudo-terminal, with the server's settings shown, on
// a clock the test steps.
class ForwardingWindow : private ClockOwner, public PtyWindow
{
public:
    ForwardingWindow()
        : PtyWindow(ClockOwner::clock)
    {
        // Where the user finds the server's settings.
        widget<QCheckBox>("cb_ServerAktiv")->window()->show();
        // Counts the monitor's measurementTaken signals. The tests wait on this count to know that
        // the bytes they wrote to the pseudo-terminal have been read and decoded.
        QObject::connect(&window->monitor(), &Monitor::measurementTaken, window.get(),
                         [this] { ++measurements; });
    }

    void setText(const char *edit, const QString &text) { widget<QLineEdit>(edit)->setText(text); }

    bool serverActive() const { return widget<QCheckBox>("cb_ServerAktiv")->isChecked(); }
    bool clientShown() const { return widget<QCheckBox>("cb_ClientConnected")->isChecked(); }
    // Toggles the box, so the same call starts the server when it is unticked and stops it when it
    // is ticked.
    void clickServerActive() { click(widget<QCheckBox>("cb_ServerAktiv")); }

    // Fills in address and port, ticks "Server aktiv" and tells where the
    // process listens now.
    QVector<Endpoint> startServer(const QString &ip, const QString &port)
    {
        setText("te_ServerIp", ip);
        setText("te_ServerPort", port);
        // The click comes last so that the server starts with the address and port just filled in.
        // With port 0 the system picks a free one, and the result is how a test learns its number.
        clickServerActive();
        return listeningSockets();
    }

    QString display() const { return widget<QTextEdit>("te_Data")->toPlainText(); }

    // Good data packets the monitor has taken in so far.
    int taken() const { return measurements; }
    bool takenUpTo(int count) const
    {
        return QTest::qWaitFor([&] { return measurements >= count; });
    }

    // The count is taken before writing, so a packet that is handled quickly is not missed. It
    // waits for a good packet to be counted; a bad one would run into the timeout.
    bool feed(int tsaTenths)
    {
        const int before = measurements;
        return pty.write(dataPacket(tsaTenths)) && takenUpTo(before + 1);
    }

    void advance(qint64 ms) { ClockOwner::clock.advance(ms); }

private:
    int measurements = 0;
};

} // namespace

// Qt Test runs initTestCase() first and then the other slots in the order declared. A slot ending
// in _data fills the table for the test of the same name, which runs once per row.
class NetTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void forwardingLineText_data();
    void forwardingLineText();

    void sendsFormOneStream();
    void sendWithoutClient();
    void exitCommand_data();
    void exitCommand();
    void lineStateDoesNotCarryOver_data();
    void lineStateDoesNotCarryOver();
    void newClientReplacesOld();
    void closeKeepsClientUnserved_data();
    void closeKeepsClientUnserved();
    void nonReadingClientIsCut();
    void readingClientIsNotCut();
    void endlessLineKeepsMemoryBounded();
    void connectionsDoNotLeakDescriptors();

    void serverAddressAndPort_data();
    void serverAddressAndPort();
    void sendInterval_data();
    void sendInterval();
    void noLineAtConnectTime_data();
    void noLineAtConnectTime();
    void stoppingKeepsClientUnserved();
    void slowClientDoesNotHoldUpTheBus();
};

void NetTest::initTestCase()
{
    initResources();
}

// The forwarding line --------------------------------------------------------

void NetTest::forwardingLineText_data()
{
    QTest::addColumn<DataFields>("fields");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("every value") << exampleFields() << exampleLine;

    DataFields overheated;
    overheated.errorCode = 34;
    QTest::newRow("umlaut in the status") << overheated << overheatedLine;

    DataFields outsideSensor;
    outsideSensor.errorCode = 27;
    // The literal is split after \xDF because the e that follows is a hexadecimal digit and would
    // be taken into the escape.
    QTest::newRow("sharp s in the status")
        << outsideSensor
        << QByteArray("TSA:0;TW:0;TSV:0;TAM:0;TSE:0;FLOW:0;PWM:0;EnergyDay:0;EnergyTotal:0;"
                      "Status:Ausfall Au\xDF"
                      "ensensor (TWA);ErrorCode:27;");

    DataFields unknown;
    unknown.errorCode = 25;
    QTest::newRow("code without a text")
        << unknown
        << QByteArray("TSA:0;TW:0;TSV:0;TAM:0;TSE:0;FLOW:0;PWM:0;EnergyDay:0;EnergyTotal:0;"
                      "Status:Fehler unbekannt (25);ErrorCode:25;");

    DataFields wholeAndHalf;
    wholeAndHalf.tsa = 600;
    wholeAndHalf.tam = -5;
    wholeAndHalf.flow = 1000;
    QTest::newRow("no trailing zeros")
        << wholeAndHalf
        << QByteArray("TSA:60;TW:0;TSV:0;TAM:-0.5;TSE:0;FLOW:100;PWM:0;EnergyDay:0;"
                      "EnergyTotal:0;Status:Ok;ErrorCode:0;");

    // The ends of the signed 16-bit and 32-bit ranges and of the 8-bit pwm and error code.
    // Dividing by ten must keep the last digit: -32768 gives -3276.8 and -1 gives -0.1.
    DataFields extremes;
    extremes.tsa = -32768;
    extremes.tw = 32767;
    extremes.tse = -1;
    extremes.pwm = 255;
    extremes.energyDay = -32768;
    // Written as a difference because 2147483648 does not fit an int, so the lowest value cannot
    // be written as one negated int literal.
    extremes.energyTotal = -2147483647 - 1;
    extremes.errorCode = 255;
    QTest::newRow("extremes")
        << extremes
        << QByteArray("TSA:-3276.8;TW:3276.7;TSV:0;TAM:0;TSE:-0.1;FLOW:0;PWM:255;"
                      "EnergyDay:-32768;EnergyTotal:-2147483648;Status:Fehler unbekannt (255);"
                      "ErrorCode:255;");
}

void NetTest::forwardingLineText()
{
    QFETCH(DataFields, fields);
    QFETCH(QByteArray, line);

    const Measurement m = decoded(fields);
    QCOMPARE(forwardingLine(m).toLatin1(), line);

    // In a German locale 65.3 would be written 65,3, so this shows that the line does not follow
    // the user's locale. The default is set back before the comparison, because a failing QCOMPARE
    // returns at once and would leave later tests in German.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const QByteArray german = forwardingLine(m).toLatin1();
    QLocale::setDefault(QLocale::c());
    QCOMPARE(german, line);
}

// The server on its own -------------------------------------------------------

void NetTest::sendsFormOneStream()
{
    Server server;
    QSignalSpy spy(&server, &Server::clientConnected);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    Client client;
    QVERIFY(connectServed(client, server, spy));
    QVERIFY(server.isConnected());

    DataFields overheated;
    overheated.errorCode = 34;
    QVERIFY(server.send(forwardingLine(decoded(overheated))));
    QVERIFY(server.send(forwardingLine(decoded(exampleFields()))));
    // Sent without waiting for the two lines to arrive, so they may still be queued when the
    // server meets the command.
    QVERIFY(client.say("!exit\n"));
    QVERIFY(client.waitClosed());

    // Nothing before the first line, nothing between the two, and the lines
    // queued before the command are delivered before the connection closes.
    QCOMPARE(client.received, overheatedLine + exampleLine);
    QCOMPARE(reports(spy), (QList<bool>{true, false}));
}

void NetTest::sendWithoutClient()
{
    Server server;
    // send() must refuse in each state without a client: before listening, while listening with
    // nobody connected, and after the client has left.
    QVERIFY(!server.send(QStringLiteral("TSA:1;")));
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QVERIFY(!server.send(QStringLiteral("TSA:2;")));

    QSignalSpy spy(&server, &Server::clientConnected);
    Client client;
    QVERIFY(connectServed(client, server, spy));
    client.socket.disconnectFromHost();
    QTRY_COMPARE(reports(spy), (QList<bool>{true, false}));
    QVERIFY(!server.isConnected());
    QVERIFY(!server.send(QStringLiteral("TSA:3;")));
}

void NetTest::exitCommand_data()
{
    QTest::addColumn<QByteArrayList>("pieces");
    // The index of the piece after which the connection must be closed. With "!e", "xi", "t" and
    // LF it is 3: the command takes effect at its LF and not before.
    QTest::addColumn<int>("closingPiece"); // -1: the connection stays open

    QTest::newRow("command") << QByteArrayList{"!exit\n"} << 0;
    QTest::newRow("capitals") << QByteArrayList{"!EXIT\n"} << -1;
    QTest::newRow("CR LF") << QByteArrayList{"!exit\r\n"} << -1;
    QTest::newRow("space before") << QByteArrayList{" !exit\n"} << -1;
    QTest::newRow("text after") << QByteArrayList{"!exit now\n"} << -1;
    QTest::newRow("LF comes later") << QByteArrayList{"!exit", "\n"} << 1;
    QTest::newRow("in four pieces") << QByteArrayList{"!e", "xi", "t", "\n"} << 3;
    QTest::newRow("after other lines")
        << QByteArrayList{"hello\n", "\n", "!EXIT\n", "!exit\n"} << 3;
    QTest::newRow("three lines in one piece") << QByteArrayList{"hello\n!exit\nbye\n"} << 0;

    // An overlong line is dropped up to its LF; even when it ends in the
    // command it is not one, and the line after it is read as usual.
    const int limit = Server::maxLineLength;
    QTest::newRow("longest line held")
        << QByteArrayList{QByteArray(limit - 1, 'x') + '\n', "!exit\n"} << 1;
    // The x's and the command form one line, so the first piece must leave the connection open.
    // The second piece is a line of its own and closes it, hence index 1 for every length.
    for (const int length : {limit, limit + 1, 2 * limit, 16 * 1024 + 1, 100000}) {
        QTest::addRow("command after %d bytes", length)
            << QByteArrayList{QByteArray(length, 'x') + "!exit\n", "!exit\n"} << 1;
    }
    // The first piece has no LF, so the first command still belongs to the overlong line and is
    // dropped with it. The third piece, index 2, is the first one read as a command.
    QTest::newRow("overlong line over two pieces")
        << QByteArrayList{QByteArray(limit, 'x'), "!exit\n", "!exit\n"} << 2;
    QTest::newRow("overlong line, then command in the same piece")
        << QByteArrayList{QByteArray(100000, 'x') + "\n!exit\n"} << 0;
}

void NetTest::exitCommand()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(int, closingPiece);

    Server server;
    QSignalSpy spy(&server, &Server::clientConnected);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    Client client;
    QVERIFY(connectServed(client, server, spy));

    for (int i = 0; i < pieces.size(); ++i) {
        QVERIFY(client.say(pieces.at(i)));
        // Without this wait a connection found open would prove nothing, as the piece might not
        // have been read yet. It also succeeds when the server has closed the connection, so
        // isServed() decides which case it was.
        QVERIFY(serverHasRead(server, client.socket));
        const bool open = closingPiece < 0 || i < closingPiece;
        QVERIFY2(isServed(server, client.socket) == open,
                 qPrintable(QStringLiteral("after piece %1").arg(i)));
        if (!open)
            break;
    }
    if (closingPiece < 0) {
        QCOMPARE(reports(spy), QList<bool>{true});
        return;
    }
    QVERIFY(client.waitClosed());
    QTRY_COMPARE(reports(spy), (QList<bool>{true, false}));
}

void NetTest::lineStateDoesNotCarryOver_data()
{
    QTest::addColumn<QByteArray>("leftover");
    QTest::addColumn<bool>("replaced"); // else the first client leaves by itself
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("closes");

    const QByteArray overlong(Server::maxLineLength + 1000, 'x');
    for (const bool replaced : {true, false}) {
        const char *how = replaced ? "replaced" : "left";
        // Joined with the next client's input, the leftover would spell the command and close the
        // wrong connection. With a fresh line for each client, "it" means nothing and the
        // connection stays open.
        QTest::addRow("start of a command, %s", how)
            << QByteArray("!ex") << replaced << QByteArray("it\n") << false;
        // The opposite case: if the server went on skipping up to the next LF, it would swallow
        // the second client's command. The command must work, so this row expects a close.
        QTest::addRow("overlong line, %s", how)
            << overlong << replaced << QByteArray("!exit\n") << true;
    }
}

void NetTest::lineStateDoesNotCarryOver()
{
    QFETCH(QByteArray, leftover);
    QFETCH(bool, replaced);
    QFETCH(QByteArray, input);
    QFETCH(bool, closes);

    Server server;
    QSignalSpy spy(&server, &Server::clientConnected);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    Client first;
    QVERIFY(connectServed(first, server, spy));
    QVERIFY(first.say(leftover));
    QVERIFY(serverHasRead(server, first.socket));
    // When the first client leaves by itself, the test waits for that report before the second one
    // connects. Otherwise the row could turn into the replacement case.
    if (!replaced) {
        first.socket.disconnectFromHost();
        QTRY_COMPARE(reports(spy), (QList<bool>{true, false}));
    }

    Client second;
    QVERIFY(connectServed(second, server, spy));
    if (replaced)
        QVERIFY(first.waitClosed());
    QVERIFY(second.say(input));
    QVERIFY(serverHasRead(server, second.socket));
    QCOMPARE(isServed(server, second.socket), !closes);
    if (closes)
        QVERIFY(second.waitClosed());
}

void NetTest::newClientReplacesOld()
{
    Server server;
    QSignalSpy spy(&server, &Server::clientConnected);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    Client first;
    QVERIFY(connectServed(first, server, spy));
    Client second;
    QVERIFY(connectServed(second, server, spy));

    // The server closes the replaced connection itself, and its end does not
    // report the newest client as gone.
    QVERIFY(first.waitClosed());
    QVERIFY(server.isConnected());
    // Two true reports with no false one between them: the window sees one client follow another
    // and never a gap. A false report here would untick the box although a client is connected.
    QCOMPARE(reports(spy), (QList<bool>{true, true}));

    QVERIFY(server.send(QStringLiteral("TSA:1;")));
    QTRY_COMPARE(second.received, QByteArray("TSA:1;"));
    QCOMPARE(first.received, QByteArray());
    QCOMPARE(reports(spy), (QList<bool>{true, true}));

    second.socket.disconnectFromHost();
    QTRY_COMPARE(reports(spy), (QList<bool>{true, true, false}));
}

void NetTest::closeKeepsClientUnserved_data()
{
    QTest::addColumn<QString>("ending");
    QTest::newRow("a new client replaces it") << QStringLiteral("newcomer");
    QTest::newRow("it sends the command") << QStringLiteral("command");
    QTest::newRow("it leaves") << QStringLiteral("leaves");
}

void NetTest::closeKeepsClientUnserved()
{
    QFETCH(QString, ending);

    Server server;
    QSignalSpy spy(&server, &Server::clientConnected);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    Client old;
    QVERIFY(connectServed(old, server, spy));

    // close() ends listening and serving but neither cuts the connection nor reports anything. The
    // checks below hold all of that: nothing is sent, the socket is still open and the history is
    // unchanged.
    server.close();
    QVERIFY(!server.isConnected());
    QVERIFY(!server.send(QStringLiteral("TSA:1;")));
    QVERIFY(serverSideOf(server, old.socket));
    QCOMPARE(reports(spy), QList<bool>{true});

    if (ending == QLatin1String("newcomer")) {
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QVERIFY(!server.isConnected());
        QVERIFY(!server.send(QStringLiteral("TSA:2;")));
        Client fresh;
        QVERIFY(connectServed(fresh, server, spy));
        QVERIFY(server.send(QStringLiteral("TSA:3;")));
        QTRY_COMPARE(fresh.received, QByteArray("TSA:3;"));
        QVERIFY(old.waitClosed());
        // The old client's end stays silent because a newer client is being served. In the other
        // two endings nobody has taken its place, so its end is reported as false.
        QCOMPARE(reports(spy), (QList<bool>{true, true}));
    } else {
        if (ending == QLatin1String("command"))
            QVERIFY(old.say("!exit\n"));
        else
            old.socket.disconnectFromHost();
        QVERIFY(old.waitClosed());
        QTRY_COMPARE(reports(spy), (QList<bool>{true, false}));
    }
    QCOMPARE(old.received, QByteArray());
}

void NetTest::nonReadingClientIsCut()
{
    Server server;
    QSignalSpy spy(&server, &Server::clientConnected);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));

    // Neither Qt nor the kernel may take much on the client's behalf.
    QTcpSocket lazy;
    lazy.setReadBufferSize(4096);
    lazy.connectToHost(QHostAddress::LocalHost, server.serverPort());
    lazy.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    QVERIFY(lazy.waitForConnected(5000));
    // waitForConnected() does not turn the event loop, so the server cannot have accepted the
    // client yet. Its report is therefore still to come and this wait cannot miss it.
    QVERIFY(spy.wait(5000));

    // Lines go out from the event loop, as the window's would; a send that
    // waited for the client would stall it here.
    const QString line(64 * 1024, QLatin1Char('x'));
    // Ends the test if the client is never cut: at 64 KiB a line, the pump gives up after 4096
    // lines. The check that handed stays below the cap then fails.
    const qint64 cap = 256 * mebibyte;
    qint64 handed = 0;
    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, &pump, [&] {
        if (handed >= cap || !server.send(line)) {
            pump.stop();
            return;
        }
        handed += line.size();
    });
    // An interval of 0 fires on every turn of the event loop. Sending in a plain loop would never
    // give the sockets a chance to write.
    pump.start(0);
    QVERIFY(QTest::qWaitFor([&] { return !pump.isActive(); }, 60000));

    QCOMPARE(reports(spy), (QList<bool>{true, false}));
    QVERIFY(!server.isConnected());
    // The backlog cannot be larger than what was handed over, so this shows that the client was
    // not cut before the bound was reached.
    QVERIFY2(handed > Server::maxPendingOutput, qPrintable(QString::number(handed)));
    QVERIFY2(handed < cap, qPrintable(QString::number(handed)));
    QVERIFY(!serverSideOf(server, lazy));

    // The cut reaches the client as soon as it reads again, and the backlog,
    // Qt's and the kernel's, is dropped rather than trickled out to it.
    qint64 received = 0;
    // A size of 0 lifts the limit, so Qt reads everything the kernel still holds and can then
    // notice that the connection has ended.
    lazy.setReadBufferSize(0);
    QVERIFY(QTest::qWaitFor(
        [&] {
            received += lazy.readAll().size();
            return lazy.state() == QAbstractSocket::UnconnectedState;
        },
        20000));
    received += lazy.readAll().size();
    // More than a full bound's worth of the bytes handed over never arrived, so the backlog was
    // discarded and not sent on after the cut.
    QVERIFY2(received + Server::maxPendingOutput < handed,
             qPrintable(QStringLiteral("%1 of %2 bytes arrived").arg(received).arg(handed)));
}

void NetTest::readingClientIsNotCut()
{
    Server server;
    QSignalSpy spy(&server, &Server::clientConnected);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    Client reader;
    QVERIFY(connectServed(reader, server, spy));

    // Far more than the bound in all, but never much of it waiting.
    const QString line(64 * 1024, QLatin1Char('y'));
    // Waiting for each line keeps the backlog to at most one of 64 KiB, while the 64 rounds add up
    // to 4 MiB. Counting from 1 makes i times the line size the exact total expected.
    for (int i = 1; i <= 64; ++i) {
        QVERIFY(server.send(line));
        QVERIFY(QTest::qWaitFor([&] { return reader.received.size() == i * line.size(); }));
    }
    QVERIFY(server.isConnected());
    QCOMPARE(reports(spy), QList<bool>{true});
}

void NetTest::endlessLineKeepsMemoryBounded()
{
    Server server;
    QSignalSpy spy(&server, &Server::clientConnected);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    Client flooder;
    QVERIFY(connectServed(flooder, server, spy));

    // Filled before the first measurement, so that its own megabyte is already part of the
    // starting value.
    const QByteArray chunk(int(mebibyte), 'x');
    const int chunks = 64;
    const qint64 before = residentBytes();
    for (int i = 0; i < chunks; ++i) {
        QVERIFY(flooder.say(chunk));
        // The client lives in the same process, so its unsent bytes would count as growth.
        // Emptying its queue after each chunk leaves what the server keeps as the thing measured.
        // The limit below is a quarter of the 64 MiB sent, 16 MiB.
        QVERIFY(spinUntil([&] { return flooder.socket.bytesToWrite() == 0; }, 20000));
    }
    QVERIFY(serverHasRead(server, flooder.socket));
    const qint64 growth = residentBytes() - before;
    QVERIFY(isServed(server, flooder.socket));
#ifndef VELSOR_ADDRESS_SANITIZER
    // Had the line been kept, the process would have grown by all of it.
    QVERIFY2(growth < chunks * mebibyte / 4,
             qPrintable(QStringLiteral("grew by %1 bytes").arg(growth)));
#else
    Q_UNUSED(growth) // the sanitizer's quarantine holds on to freed memory
#endif

    QVERIFY(flooder.say("\n!exit\n"));
    // The LF ends the dropped line, so the command after it counts again. The close shows that the
    // server had been reading all along and had not merely stopped taking bytes.
    QVERIFY(flooder.waitClosed());
    QTRY_COMPARE(reports(spy), (QList<bool>{true, false}));
}

void NetTest::connectionsDoNotLeakDescriptors()
{
    Server server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    int accepted = 0;
    QObject::connect(&server, &Server::clientConnected, &server, [&](bool on) {
        if (on)
            ++accepted;
    });
    QObject owner;
    const auto connectClient = [&] {
        auto *client = new QTcpSocket(&owner);
        // A client deletes itself once disconnected, on a later turn of the event loop. The
        // pointer returned is for use straight away, and the number of children of owner tells how
        // many clients are left.
        QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        const int before = accepted;
        client->connectToHost(QHostAddress::LocalHost, server.serverPort());
        const bool ok =
            client->waitForConnected(5000) && QTest::qWaitFor([&] { return accepted > before; });
        return ok ? client : nullptr;
    };

    // The first connection may open descriptors that stay for the life of the process. Making one
    // and letting it go entirely before counting keeps those in the baseline.
    QTcpSocket *warmUp = connectClient();
    QVERIFY(warmUp);
    warmUp->disconnectFromHost();
    QVERIFY(QTest::qWaitFor([&] { return owner.children().isEmpty() && !server.isConnected(); }));
    const int baseline = openDescriptors();

    // Every way a connection ends: the client leaves, sends the command, or
    // is replaced by the next one.
    const int rounds = 300;
    for (int i = 0; i < rounds; ++i) {
        QTcpSocket *client = connectClient();
        QVERIFY2(client, qPrintable(QStringLiteral("connection %1").arg(i)));
        if (i % 3 == 0)
            client->disconnectFromHost();
        else if (i % 3 == 1)
            client->write("!exit\n");
        const int open = openDescriptors();
        // Connections that are still closing hold descriptors for a few turns, so some slack is
        // allowed. It is small against 300 rounds, where even one leaked descriptor per connection
        // would soon exceed it.
        QVERIFY2(open <= baseline + 20,
                 qPrintable(QStringLiteral("%1 descriptors after %2 connections, %3 before")
                                .arg(open)
                                .arg(i + 1)
                                .arg(baseline)));
    }
    // The extra one is the warm-up connection. The last round has i = 299, and 299 % 3 is 2, so
    // its client neither leaves nor sends the command and stays connected for the checks below.
    QCOMPARE(accepted, rounds + 1);
    // Left: the last client, connected, and the server's end of it.
    QVERIFY(QTest::qWaitFor([&] { return openDescriptors() <= baseline + 2; }));
    QVERIFY(QTest::qWaitFor([&] { return server.findChildren<QTcpSocket *>().size() == 1; }));
    QVERIFY(QTest::qWaitFor([&] { return owner.children().size() == 1; }));
    QVERIFY(server.isConnected());
}

// The server in the real window ---------------------------------------------

void NetTest::serverAddressAndPort_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("port");          // "taken": a port another socket holds
    QTest::addColumn<QString>("listenAddress"); // empty: listens nowhere
    QTest::addColumn<QString>("connectAddress");
    QTest::addColumn<QString>("failure"); // what the status bar says when it listens nowhere

    QTest::newRow("IPv4 loopback") << "127.0.0.1"
                                   << "0"
                                   << "127.0.0.1"
                                   << "127.0.0.1"
                                   << "";
    QTest::newRow("IPv6 loopback") << "::1"
                                   << "0"
                                   << "::1"
                                   << "::1"
                                   << "";
    QTest::newRow("all IPv4 interfaces") << "0.0.0.0"
                                         << "0"
                                         << "0.0.0.0"
                                         << "127.0.0.1"
                                         << "";
    QTest::newRow("all IPv6 interfaces") << "::"
                                         << "0"
                                         << "::"
                                         << "::1"
                                         << "";
    // An empty port or one that is not a number behaves like 0: the system chooses a free port,
    // and the text in the field stays as typed.
    QTest::newRow("empty port") << "127.0.0.1"
                                << ""
                                << "127.0.0.1"
                                << "127.0.0.1"
                                << "";
    QTest::newRow("port not a number") << "127.0.0.1"
                                       << "abc"
                                       << "127.0.0.1"
                                       << "127.0.0.1"
                                       << "";

    const QString notAnAddress = QStringLiteral("keine IP-Adresse");
    QTest::newRow("letter l for a one") << "127.0.0.l"
                                        << "0"
                                        << ""
                                        << "" << notAnAddress;
    QTest::newRow("host name") << "localhost"
                               << "0"
                               << ""
                               << "" << notAnAddress;
    QTest::newRow("no address") << ""
                                << "0"
                                << ""
                                << "" << notAnAddress;
    // This address comes from a block reserved for documentation, so no interface of the test
    // machine should have it. It is well formed, which separates this failure from a text that is
    // no address.
    QTest::newRow("address of another machine")
        << "192.0.2.1"
        << "0"
        << ""
        << "" << QStringLiteral("Adresse gehört nicht zu diesem Rechner");
    const QString outOfRange = QStringLiteral("Port außerhalb von 0 bis 65535");
    QTest::newRow("port -1") << "127.0.0.1"
                             << "-1"
                             << ""
                             << "" << outOfRange;
    // Cut down to 16 bits, 65536 would become 0 and the server would quietly listen on a random
    // port. In the same way, -1 would become 65535. Both have to be refused before any conversion.
    QTest::newRow("port beyond 16 bits") << "127.0.0.1"
                                         << "65536"
                                         << ""
                                         << "" << outOfRange;
    QTest::newRow("port taken") << "127.0.0.1"
                                << "taken"
                                << ""
                                << "" << QStringLiteral("Port ist belegt");
}

void NetTest::serverAddressAndPort()
{
    QFETCH(QString, ip);
    QFETCH(QString, port);
    QFETCH(QString, listenAddress);
    QFETCH(QString, connectAddress);
    QFETCH(QString, failure);

    ForwardingWindow monitor;
    QVERIFY(monitor.portOpen());
    // Guards the counts below, which take every listening socket of the process as belonging to
    // this test.
    QCOMPARE(listeningSockets().size(), 0);

    // A port held by another socket: the number typed must be the one tried.
    QTcpServer holder;
    if (port == QLatin1String("taken")) {
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        port = QString::number(holder.serverPort());
    }
    const QVector<Endpoint> endpoints = monitor.startServer(ip, port);
    // The settings stay as the user typed them, and so does the tick.
    QVERIFY(monitor.serverActive());
    QCOMPARE(monitor.widget<QLineEdit>("te_ServerPort")->text(), port);
    const QString status = monitor.window->statusBar()->currentMessage();

    if (listenAddress.isEmpty()) {
        // The holder is a listening socket of this process too, so it appears in the list and is
        // the one entry expected when the port is taken.
        QCOMPARE(endpoints.size(), holder.isListening() ? 1 : 0);
        QVERIFY2(status.contains(failure), qPrintable(status));
        QVERIFY2(status.contains(ip) && status.contains(port), qPrintable(status));
        return;
    }
    QVERIFY2(status.isEmpty(), qPrintable(status));
    QCOMPARE(endpoints.size(), 1);
    QCOMPARE(endpoints.first().address, QHostAddress(listenAddress));
    QVERIFY(endpoints.first().port != 0);
    // The port the kernel shows must be the one the monitor reports, as a user who typed 0 has no
    // other way to learn it.
    QCOMPARE(endpoints.first().port, monitor.window->monitor().serverPort());

    Client client;
    QVERIFY(client.connectTo(QHostAddress(connectAddress), endpoints.first().port));
    QTRY_VERIFY(monitor.clientShown());
}

void NetTest::sendInterval_data()
{
    QTest::addColumn<QString>("interval");
    QTest::addColumn<int>("apartMs");         // between two good packets
    QTest::addColumn<QList<int>>("linesFor"); // TSA of the packets that give a line

    const QList<int> every{10, 20, 30, 40};
    QTest::newRow("0") << "0" << 0 << every;
    QTest::newRow("empty") << "" << 0 << every;
    QTest::newRow("negative") << "-1" << 0 << every;
    QTest::newRow("not a number") << "abc" << 0 << every;
    // The interval is in seconds. The packets come at 0, 3, 6 and 9 s, all within 10 s of the
    // first line. At 4 s apart the fourth comes at 12 s and gives a line again.
    QTest::newRow("10 s, packets 3 s apart") << "10" << 3000 << QList<int>{10};
    QTest::newRow("10 s, packets 4 s apart") << "10" << 4000 << QList<int>{10, 40};
    QTest::newRow("1 s, packets 1 s apart") << "1" << 1000 << every;
    // Counted from when a line went, not from when it was due.
    QTest::newRow("1 s, packets 0.999 s apart") << "1" << 999 << QList<int>{10, 30};
}

void NetTest::sendInterval()
{
    QFETCH(QString, interval);
    QFETCH(int, apartMs);
    QFETCH(QList<int>, linesFor);

    ForwardingWindow monitor;
    QVERIFY(monitor.portOpen());
    monitor.setText("te_ServerInterval", interval);
    const QVector<Endpoint> endpoints =
        monitor.startServer(QStringLiteral("127.0.0.1"), QStringLiteral("0"));
    QCOMPARE(endpoints.size(), 1);
    Client client;
    QVERIFY(client.connectTo(QHostAddress::LocalHost, endpoints.first().port));
    QTRY_VERIFY(monitor.clientShown());

    // A bad packet among them gives no line.
    for (const int tsa : {100, 200, 300, 400}) {
        // The bad packet goes in front of a good one in the same write. Bytes are read in order,
        // so once the good packet is counted the bad one has been dealt with, and the count has
        // risen by one only.
        const QByteArray bad = tsa == 300 ? corruptPacket(dataPacket(999)) : QByteArray();
        const int taken = monitor.taken();
        QVERIFY(monitor.pty.write(bad + dataPacket(tsa)));
        QVERIFY(monitor.takenUpTo(taken + 1));
        monitor.advance(apartMs);
    }
    // The command closes the connection only after what is queued has gone
    // out, so the client sees every line the packets gave.
    QVERIFY(client.say("!exit\n"));
    QVERIFY(client.waitClosed());

    QByteArray expected;
    for (const int degrees : linesFor)
        expected += lineFor(degrees);
    QCOMPARE(client.received, expected);
    QTRY_VERIFY(!monitor.clientShown());
}

void NetTest::noLineAtConnectTime_data()
{
    QTest::addColumn<QString>("interval");
    QTest::addColumn<int>("apartMs");
    QTest::addColumn<QByteArray>("received");

    QTest::newRow("every packet") << "0" << 0 << lineFor(20);
    // The packet without a client was due all the same and set the next due
    // time 10 s on.
    QTest::newRow("10 s, next packet within them") << "10" << 9999 << QByteArray();
    QTest::newRow("10 s, next packet after them") << "10" << 10000 << lineFor(20);
}

void NetTest::noLineAtConnectTime()
{
    QFETCH(QString, interval);
    QFETCH(int, apartMs);
    QFETCH(QByteArray, received);

    ForwardingWindow monitor;
    QVERIFY(monitor.portOpen());
    monitor.setText("te_ServerInterval", interval);
    const QVector<Endpoint> endpoints =
        monitor.startServer(QStringLiteral("127.0.0.1"), QStringLiteral("0"));
    QCOMPARE(endpoints.size(), 1);

    // Due, but no one to send it to: it is not kept for a later client.
    QVERIFY(monitor.feed(100));
    Client client;
    QVERIFY(client.connectTo(QHostAddress::LocalHost, endpoints.first().port));
    QTRY_VERIFY(monitor.clientShown());
    monitor.advance(apartMs);
    QVERIFY(monitor.feed(200));

    QVERIFY(client.say("!exit\n"));
    QVERIFY(client.waitClosed());
    QCOMPARE(client.received, received);
    QTRY_VERIFY(!monitor.clientShown());
}

void NetTest::stoppingKeepsClientUnserved()
{
    ForwardingWindow monitor;
    QVERIFY(monitor.portOpen());
    monitor.setText("te_ServerInterval", QStringLiteral("0"));
    QVector<Endpoint> endpoints =
        monitor.startServer(QStringLiteral("127.0.0.1"), QStringLiteral("0"));
    QCOMPARE(endpoints.size(), 1);
    Client old;
    QVERIFY(old.connectTo(QHostAddress::LocalHost, endpoints.first().port));
    QTRY_VERIFY(monitor.clientShown());
    QVERIFY(monitor.feed(100));
    QTRY_COMPARE(old.received, lineFor(10));

    // Second click, so the server stops. Serial packets are still taken in, but the 20-degree one
    // must not reach the client, whose connection and tick box stay as they were.
    monitor.clickServerActive();
    QVERIFY(!monitor.serverActive());
    QCOMPARE(listeningSockets().size(), 0);
    QVERIFY(monitor.feed(200));
    QVERIFY(monitor.clientShown());
    QCOMPARE(old.socket.state(), QAbstractSocket::ConnectedState);

    // Listening again does not bring the earlier client back into service.
    monitor.clickServerActive();
    QVERIFY(monitor.serverActive());
    // Read again because the port field still says 0, so listening anew may have brought a
    // different port number.
    endpoints = listeningSockets();
    QCOMPARE(endpoints.size(), 1);
    QVERIFY(monitor.feed(300));
    QVERIFY(old.say("!exit\n"));
    QVERIFY(old.waitClosed());
    // The lines for 20 and 30 degrees are both absent. This is checked after the connection has
    // closed, when nothing more can arrive.
    QCOMPARE(old.received, lineFor(10));
    QTRY_VERIFY(!monitor.clientShown());

    Client fresh;
    QVERIFY(fresh.connectTo(QHostAddress::LocalHost, endpoints.first().port));
    QTRY_VERIFY(monitor.clientShown());
    QVERIFY(monitor.feed(400));
    QTRY_COMPARE(fresh.received, lineFor(40));
}

void NetTest::slowClientDoesNotHoldUpTheBus()
{
    ForwardingWindow monitor;
    QVERIFY(monitor.portOpen());
    monitor.setText("te_ServerInterval", QStringLiteral("0"));
    const QVector<Endpoint> endpoints =
        monitor.startServer(QStringLiteral("127.0.0.1"), QStringLiteral("0"));
    QCOMPARE(endpoints.size(), 1);

    QTcpSocket lazy;
    lazy.setReadBufferSize(4096);
    lazy.connectToHost(QHostAddress::LocalHost, endpoints.first().port);
    lazy.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    QVERIFY(lazy.waitForConnected(5000));
    QTRY_VERIFY(monitor.clientShown());

    // A timer of the window's thread; the writer goes on only once it has
    // fired again, that is, once the event loop has turned.
    std::mutex mutex;
    std::condition_variable turned;
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ++ticks;
        }
        turned.notify_all();
    });
    ticker.start(5);

    // The packets go in far faster than the bus's 9600 baud, so that the line
    // backlog reaches the bound in a moment.
    const QByteArray packet = encodeDataPacket(exampleFields());
    const int packetsPerWrite = 256;
    // An upper limit in case the client is never cut: at 109 bytes a line this is over 43 million
    // bytes of output. The loop tests it before each burst of 256, so the total can end slightly
    // above it.
    const int maxPackets = 400000;
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> done{false};
    std::atomic<int> written{0};
    // Needs no atomic, since the slot that sets it and the check that reads it both run in the
    // window's thread.
    int writtenAtCut = 0;
    QObject::connect(monitor.widget<QCheckBox>("cb_ClientConnected"), &QCheckBox::toggled, &ticker,
                     [&](bool shown) {
                         // The first time the box is unticked is the cut. Once stop is set, later
                         // changes are ignored, so the number of packets recorded stays that of
                         // the cut.
                         if (!shown && !stop) {
                             writtenAtCut = written;
                             stop = true;
                             turned.notify_all();
                         }
                     });

    std::thread writer([&] {
        const QByteArray burst = packet.repeated(packetsPerWrite);
        while (!stop && written < maxPackets) {
            // The tick count is noted before the write, so the tick waited for afterwards comes
            // later than this point. If the window hung in a send, no tick would follow and the
            // wait would end after 10 s with failed set.
            int seen = 0;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                seen = ticks;
            }
            if (!monitor.pty.write(burst, 10000)) {
                failed = true;
                break;
            }
            written += packetsPerWrite;
            std::unique_lock<std::mutex> lock(mutex);
            if (!turned.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return ticks > seen || stop; })) {
                failed = true;
                break;
            }
        }
        // Set as the writer's last act. Once the window's thread sees it, written and failed no
        // longer change and can be compared safely.
        done = true;
    });
    // A failing QVERIFY returns from the test at once, and destroying a std::thread that is still
    // joinable ends the program. As the last object declared, this one is destroyed first, so the
    // thread has finished before anything it refers to goes away.
    struct Join
    {
        std::thread &thread;
        std::atomic<bool> &stop;
        std::condition_variable &turned;
        ~Join()
        {
            stop = true;
            turned.notify_all();
            thread.join();
        }
    } join{writer, stop, turned};

    // Turns the event loop while the writer works. Without that the window would not read the
    // pseudo-terminal, and the writer would wait on it until it timed out.
    QVERIFY(spinUntil([&] { return done.load(); }, 120000));
    QVERIFY2(!failed, "the window stopped taking serial bytes or stopped turning its event loop");
    QVERIFY2(stop, "the client that never reads was not cut");
    QVERIFY(!monitor.clientShown());
    // Not cut before the bound: the window had taken in enough packets for it
    // (give or take what the device still held).
    QVERIFY2(qint64(writtenAtCut) * exampleLine.size() > Server::maxPendingOutput,
             qPrintable(QStringLiteral("cut after %1 packets").arg(writtenAtCut)));
    // Cut for good, not left to drain the backlog.
    lazy.setReadBufferSize(0);
    QVERIFY(QTest::qWaitFor(
        [&] {
            lazy.readAll();
            return lazy.state() == QAbstractSocket::UnconnectedState;
        },
        20000));

    // No serial byte was lost: the window took every packet written, and
    // the next paced step shows them all counted, with none bad.
    QVERIFY(spinUntil([&] { return monitor.taken() == written; }, 60000));
    monitor.advance(1000);
    QVERIFY(monitor.pty.write(packet));
    // The packet just written is the one added here. A packet damaged by lost bytes would show in
    // the error count or be missing from the good ones.
    const QString statistics = QStringLiteral("Pakete: %1 Ok / 0 Fehler").arg(written + 1);
    QTRY_VERIFY2(monitor.display().contains(statistics), qPrintable(monitor.display()));
}

// Supplies main() with the application object that the widgets and the event loop need. The moc
// output is included because the class with Q_OBJECT is defined in a source file and not in a
// header.
QTEST_MAIN(NetTest)
#include "test_net.moc"
