// The web server as the page, Prometheus and hostile clients meet it: the
// live values and metrics from the feed, history, yields and day files read
// back from real files, the paths, methods and logins it refuses, and the
// service as a process on a pseudo-terminal with clients that misbehave.

#include "record/csvrecording.h"
#include "record/recordingreader.h"
#include "simulator/packetencoder.h"
#include "state/readingjson.h"
#include "support/certificate.h"
#include "support/files.h"
#include "support/http.h"
#include "support/localzone.h"
#include "support/manualclock.h"
#include "support/processes.h"
#include "support/pty.h"
#include "support/samplefields.h"
#include "support/troubleddays.h"
#include "web/livestate.h"
#include "web/recordingarchive.h"
#include "web/webserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

using support::exchange;
using support::get;
using support::Reply;

namespace {

// /api/live asked on a socket the test connected itself (from an address of
// its own, over TLS), read until the answer holds `until` or `timeoutMs` has
// passed; the caller checks which.
QByteArray askLive(QAbstractSocket &socket, const QByteArray &until, int timeoutMs)
{
    // Connection: close makes the server end the connection after this one answer. The socket must
    // be connected, and for TLS encrypted, before the call.
    socket.write("GET /api/live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QByteArray all;
    (void)QTest::qWaitFor(
        [&] {
            // Bytes arrive in pieces, so they are gathered and the search runs over all of them:
            // an `until` split across two reads is still found. The wait runs the event loop
            // between tries, which is what lets the socket receive at all.
            all += socket.readAll();
            return all.contains(until);
        },
        timeoutMs);
    return all;
}

// What the feed gets from the monitor: each packet made a Reading once, and
// the bus's state told first.
struct MonitorState
{
    explicit MonitorState(const Clock &clock)
        : bus(clock)
    {
    }
    // One packet's way through the monitor: the bus judges its arrival time, the feed hears of a
    // change if there was one, and then the same measurement goes through the ReadingMaker into
    // the feed. `readings` is kept from packet to packet, so a later packet can be weighed against
    // an earlier one.
    void take(LiveFeed &feed, const Measurement &m, bool paced)
    {
        // The first packet after silence is what brings the bus online. The feed is told before it
        // gets the reading, so a snapshot made for the reading already shows the new state.
        if (bus.observe(m.receivedAt) != BusState::Change::None)
            feed.busChanged();
        feed.observe(readings.take(m), paced);
    }
    // The counterpart of take() for time that passes without a packet: only here can the bus
    // notice that it has gone stale. The feed's own check runs either way, whether or not the bus
    // changed.
    void check(LiveFeed &feed)
    {
        if (bus.check() != BusState::Change::None)
            feed.busChanged();
        feed.check();
    }
    BusState bus;
    ReadingMaker readings;
};

#if defined(VELSOR_EMULATED)
// Used only to leave out the memory bound at the end of serviceUnderHostileClients; the rest of
// the tests run the same under an emulator.
constexpr bool runsEmulated = true;
#else
constexpr bool runsEmulated = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
// GCC tells of AddressSanitizer with a macro, Clang through __has_feature. The two questions need
// nested conditions, because a preprocessor without __has_feature could not parse its call in the
// same line as the test for its existence.
constexpr bool builtWithAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool builtWithAddressSanitizer = true;
#else
constexpr bool builtWithAddressSanitizer = false;
#endif
#else
constexpr bool builtWithAddressSanitizer = false;
#endif

// Encodes the fields and decodes them again, so a test's values have the resolution and form a
// real packet would give them. The decoder's result is used unchecked, so the fields must make a
// body it accepts.
Measurement measurementOf(const DataFields &fields)
{
    return *decodeMeasurement(encodeDataBody(fields));
}

// A day file as the recorder writes it.
void writeDayFile(const QString &path, const QVector<QPair<QDateTime, Measurement>> &rows,
                  bool header = true)
{
    // Append, so a second call for the same path adds rows to what is there, as
    // todaysRowsCountAtOnce does; such a call passes header = false, or the header would stand in
    // the middle of the file. A failed check in here ends only this helper, while the test that
    // called it is marked as failed.
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    QByteArray bytes = header ? csvHeader().toLatin1() : QByteArray();
    for (const auto &row : rows)
        bytes += csvRow(row.second, row.first).toLatin1();
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// The sample packet with three values replaced after decoding, so `tsa` is not tied to a packet's
// tenths. The other values stay the sample's in each row, which is why the history tests can
// expect the same TW of 48.1 and PWM of 75 wherever there are rows.
Measurement rowValues(double tsa, int energyDay)
{
    Measurement m = measurementOf(sampleFields(0));
    m.tsa = tsa;
    m.energyDay = energyDay;
    m.status = QStringLiteral("Ok");
    return m;
}

// A raw client of the event stream that gathers all that comes.
struct StreamReader
{
    QTcpSocket socket;
    QByteArray all;

    // Sends the request and returns without waiting for the answer; the answer's head and the
    // events come in through waitFor. `headers` must be whole lines, each with its own line end,
    // as the empty line that closes the request follows directly.
    bool open(quint16 port, const QByteArray &headers = QByteArray())
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(5000))
            return false;
        socket.write("GET /api/events HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
        return true;
    }
    // Looks through everything gathered so far, so a text that came earlier counts at once. A test
    // that wants only what comes from now on must clear `all` first.
    bool waitFor(const QByteArray &text)
    {
        return QTest::qWaitFor(
            [&] {
                all += socket.readAll();
                return all.contains(text);
            },
            5000);
    }
};

// The resident memory of a process in KiB, or -1 when it is gone or has no such line. A line such
// as "VmRSS:   5120 kB" loses its six-letter label, is trimmed to "5120 kB" and gives 5120.
qint64 rssKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// A gzip body unpacked by zlib itself, header and CRC checked; null when it
// is no single, whole gzip member.
QByteArray gunzip(const QByteArray &packed)
{
    z_stream stream{};
    // 15 asks for the largest window and the added 16 for a gzip header and trailer and nothing
    // else, so a bare deflate or zlib stream is refused as an error.
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return {};
    QByteArray plain;
    char buffer[16384];
    // zlib's input pointer is not const by default, though inflate only reads through it; the cast
    // spares a copy of the body.
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.constData()));
    stream.avail_in = uInt(packed.size());
    int result = Z_OK;
    // Goes on while inflate makes progress. A body cut short ends the loop as well: with no input
    // left, inflate reports a buffer error instead of Z_OK, so the loop cannot spin.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        // inflate leaves in avail_out what it did not fill, so with 16384 bytes of room and 384
        // left over, 16000 are taken.
        plain.append(buffer, int(sizeof buffer - stream.avail_out));
    }
    // Both parts are needed: the end of the stream shows that the member is whole and its checksum
    // right, and no input left over shows that nothing was sent after it.
    const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return whole ? plain : QByteArray();
}

// A clock the test steps while the server's threads read it.
class SharedClock : public Clock
{
public:
    qint64 steadyMs() const override { return steady; }
    // Derived from the same counter as steadyMs(), so the two times move together: after
    // advance(250) it is 12:00:00.250.
    QDateTime now() const override
    {
        return QDateTime(QDate(2027, 1, 4), QTime(12, 0), Qt::UTC).addMSecs(steady);
    }
    void advance(qint64 ms) { steady += ms; }

private:
    // Atomic, because the server reads the clock on its own threads while the test adds to it.
    std::atomic<qint64> steady{0};
};

// A whole header line with its line end, ready to be passed as the extra headers of get(). The
// user and password come joined by a colon, as Basic authentication encodes them.
QByteArray basicLogin(const QByteArray &userPassword)
{
    return "Authorization: Basic " + userPassword.toBase64() + "\r\n";
}

// Counts the entries of /proc/self/fd. They are links to sockets, pipes and other things that are
// no plain files, which QDir lists only with the System flag. The descriptor that reads the folder
// is counted as well, so only the difference between two calls means something. The test's own
// client sockets count too, since the server runs in the same process.
int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd"))
                   .entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files | QDir::Dirs)
                   .size());
}

// A socket connected to `port` on 127.0.0.1 by hand, for clients that must
// misbehave below what QTcpSocket lets one do; -1 when it failed.
int rawConnect(quint16 port, int receiveBuffer = 0)
{
    // Closed on exec, so that a service process started by a test does not inherit the connection
    // and keep it open.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Must come before connect(): the receive buffer decides the window offered in the handshake,
    // and a small one makes a client that does not read block the sender early.
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Blocks until the kernel has taken the connection into the server's backlog; that the server
    // has accepted it is not said. The caller owns the returned descriptor and must close it.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// An IPv4 address of this machine other than loopback, or a null one.
QHostAddress outsideAddress()
{
    // Takes the first that fits, whatever the interface. With none,
    // connectionsPerAddressSpareLoopback is skipped, since a loopback client cannot show the
    // limit.
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            return address;
    }
    return {};
}

} // namespace

// Qt Test runs initTestCase first and then the other private slots in the order they are declared,
// each slot with a _data partner once per row of it. The tests share the folders made in
// initTestCase, so one that adds files there must take them away again; those that change day
// files use a folder of their own. Each test that needs a server starts its own, on a free port,
// or runs the whole service as a process.
class TestWeb : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void liveFollowsTheMqttState_data();
    void liveFollowsTheMqttState();
    void busGoesOfflineAfterStaleAfter();
    void alarmsShowWhenTheRulesRun();
    void diskFreeInTheMetrics();

    void historyOfDayFiles();
    void historyRefusesBadQueries_data();
    void historyRefusesBadQueries();
    void todaysRowsCountAtOnce();
    void yieldsPerDayAndMonth();
    void historyTheSameWhateverIsKept();
    void troubledDaysAsTheMonitorVouches();
    void yieldsOfTheSimulatorsDays();
    void dayFilesListedAndServed();
    void nothingOutsideTheFolder_data();
    void nothingOutsideTheFolder();
    void onlyGetAndHead_data();
    void onlyGetAndHead();
    void pageAndHeaders();
    void loginWhenAUserIsSet();
    void failedLoginsSlowedDown();
    void loginBurstsPerClient();
    void httpsWithCertificate();
    void eventStream();
    void slowStreamClientDropped();
    void streamClientThatNeverReadsEnded();

    void tricklingClientsDoNotLockOthersOut();
    void connectionsPerAddressSpareLoopback();
    void nextClientGetsInAfterTheServerWasFull();
    void descriptorsPastSelectsLimit();
    void addressesListenedOn_data();
    void addressesListenedOn();
    void linkLocalWithItsInterface();
    void addressesRefused_data();
    void addressesRefused();
    void gzipWhenAccepted_data();
    void gzipWhenAccepted();
    void acceptEncodingWeighed_data();
    void acceptEncodingWeighed();
    void eventStreamNeverGzipped();

    void serviceUnderHostileClients();
    void serviceWithPassword();
    void dayFileSwappedForAFifo();
    void serviceWithCertificateCredentials();

private:
    void startServer(WebServer &server, WebServerOptions options = {});
    // Removed with everything in it when the test object goes.
    QTemporaryDir files;
    // The day files that startServer serves unless a test names another folder; notes.txt and a
    // link out of the folder lie among them.
    QString folder;
    // Beside `folder`, not in it: what nothingOutsideTheFolder tries to reach.
    QString outside;
    QString crowdedFolder; // enough day files for a listing worth packing
    // Kept as a member so that the zone set in initTestCase holds for all the tests.
    std::unique_ptr<LocalZone> zone;
};

// Lays out the files the tests read and fixes the process's zone and descriptor limit before any
// server starts. The expected numbers in historyOfDayFiles, yieldsPerDayAndMonth and
// dayFilesListedAndServed all follow from the rows written here, so a change to a row has to be
// carried over to them.
void TestWeb::initTestCase()
{
    // With UTC as local time, a QDateTime built without a zone, as the day files' rows are, means
    // the same instant as one built with Qt::UTC. The tests mix the two, and expect "+00:00" in
    // the live values.
    zone = std::make_unique<LocalZone>("UTC0");
    // A thousand connections at once, beside the test's own descriptors.
    rlimit limit{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The soft limit becomes 4096, or the hard limit where that is lower.
    // descriptorsPastSelectsLimit needs it as well, as it opens files until a descriptor lies past
    // 1100.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &limit), 0);

    QVERIFY(files.isValid());
    folder = files.filePath(QStringLiteral("rec"));
    outside = files.filePath(QStringLiteral("private"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QDir().mkpath(outside));
    // Named like a day file, so that its place outside the folder is the only reason to refuse it.
    // The word in it is what nothingOutsideTheFolder searches the answers for.
    QFile secret(outside + QStringLiteral("/velsor_2026-01-01.CSV"));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("SECRET\n");
    secret.close();
    // A link with a day file's name that points out of the folder.
    QVERIFY(QFile::link(secret.fileName(), folder + QStringLiteral("/velsor_2026-01-01.CSV")));
    // Lies inside the folder but has no day file's name, so it must be neither listed nor served.
    QFile other(folder + QStringLiteral("/notes.txt"));
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.write("SECRET notes\n");

    // 14 December: 06:00 to 18:00 every 10 s, TSA = 20 + hour, the day's
    // energy rising to 12. 15 December: the same with no rows from 10:00 to
    // 12:00 and a last value of 7. 16 December: the 15th's 7 until the fall
    // at 00:00:30, then 3.
    const QDate first(2026, 12, 14);
    for (int d = 0; d < 2; ++d) {
        QVector<QPair<QDateTime, Measurement>> rows;
        const QDate date = first.addDays(d);
        // A single row at 00:00:10 that still shows 9 from the day before, as a controller does
        // whose day has not turned yet. It must not count as the 14th's yield, though it is
        // followed by smaller values.
        if (d == 0)
            rows.append({QDateTime(date, QTime(0, 0, 10)), rowValues(5, 9)}); // yesterday's value
        for (int s = 6 * 3600; s < 18 * 3600; s += 10) {
            const int hour = s / 3600;
            // Leaves a hole of two hours, which the history must show as null and not bridge.
            if (d == 1 && hour >= 10 && hour < 12)
                continue;
            // Whole-number division that rises from 0 to exactly the day's value. The last row is
            // at 17:59:50, 43190 s after 06:00, and the divisor is 12 * 3600 - 10 = 43190, so it
            // gives 12 * 43190 / 43190 = 12; at noon it is 12 * 21600 / 43190 = 6.
            const int energy = (d == 0 ? 12 : 7) * (s - 6 * 3600) / (12 * 3600 - 10);
            rows.append({QDateTime(date, QTime(0, 0).addSecs(s)), rowValues(20 + hour, energy)});
        }
        // One late row that keeps the day's count to the end. It puts a TSA of 10 into the hour
        // from 23:00, which historyOfDayFiles treats apart from the 20 + hour of the others.
        rows.append({QDateTime(date, QTime(23, 59, 50)), rowValues(10, d == 0 ? 12 : 7)});
        writeDayFile(folder + QStringLiteral("/velsor_%1.CSV").arg(date.toString(Qt::ISODate)),
                     rows);
    }
    // The counter goes 7, 7, 0, 0, 3, 3: the fall to 0 after midnight parts the 15th's value from
    // the day's own, so the day yields 3 and not 7.
    writeDayFile(folder + QStringLiteral("/velsor_2026-12-16.CSV"),
                 {{QDateTime(QDate(2026, 12, 16), QTime(0, 0, 10)), rowValues(9, 7)},
                  {QDateTime(QDate(2026, 12, 16), QTime(0, 0, 20)), rowValues(9, 7)},
                  {QDateTime(QDate(2026, 12, 16), QTime(0, 0, 30)), rowValues(9, 0)},
                  {QDateTime(QDate(2026, 12, 16), QTime(0, 0, 40)), rowValues(9, 0)},
                  {QDateTime(QDate(2026, 12, 16), QTime(9, 0, 0)), rowValues(30, 3)},
                  {QDateTime(QDate(2026, 12, 16), QTime(9, 0, 10)), rowValues(30, 3)}});
    crowdedFolder = files.filePath(QStringLiteral("crowded"));
    QVERIFY(QDir().mkpath(crowdedFolder));
    // One row a day from 1 October to 9 November 2026, so the listing has 40 entries and the
    // yields cover two months.
    for (int d = 0; d < 40; ++d) {
        const QDate date = QDate(2026, 10, 1).addDays(d);
        writeDayFile(crowdedFolder +
                         QStringLiteral("/velsor_%1.CSV").arg(date.toString(Qt::ISODate)),
                     {{QDateTime(date, QTime(12, 0)), rowValues(30, d % 10)}});
    }
    // A day file's name in another case is none: not listed, served or read.
    writeDayFile(folder + QStringLiteral("/velsor_2026-12-28.csv"),
                 {{QDateTime(QDate(2026, 12, 28), QTime(12, 0, 0)), rowValues(30, 4)},
                  {QDateTime(QDate(2026, 12, 28), QTime(12, 0, 10)), rowValues(30, 4)}});
    // November: one day, to give a second month.
    writeDayFile(folder + QStringLiteral("/velsor_2026-11-30.CSV"),
                 {{QDateTime(QDate(2026, 11, 30), QTime(12, 0, 0)), rowValues(30, 4)},
                  {QDateTime(QDate(2026, 11, 30), QTime(13, 0, 0)), rowValues(31, 5)},
                  {QDateTime(QDate(2026, 11, 30), QTime(13, 0, 10)), rowValues(31, 5)}});
}

// Starts the server on a port the kernel picks, so tests never collide with each other or with a
// service on the machine; a port set by the caller is overwritten. Read the real one from
// server.port() afterwards.
void TestWeb::startServer(WebServer &server, WebServerOptions options)
{
    options.port = 0;
    // An empty folder name means the shared one, so a server without any recordings cannot be
    // started through this helper.
    if (options.recordingDirectory.isEmpty())
        options.recordingDirectory = folder;
    QString error;
    // A failure here ends only startServer; the calling test goes on with a server that does not
    // listen, and is reported as failed.
    QVERIFY2(server.start(options, &error), qPrintable(error));
    QVERIFY(server.port() != 0);
}

// Live ----------------------------------------------------------------------

void TestWeb::liveFollowsTheMqttState_data()
{
    // The names and types of the columns must match the QFETCH lines of the test, which looks them
    // up by name at run time.
    QTest::addColumn<qint16>("tsa");
    QTest::addColumn<quint8>("errorCode");
    QTest::addColumn<int>("packets");
    QTest::addColumn<QString>("tsaJson");
    QTest::addColumn<QString>("energyJson");

    // The energy counters go out once two packets agree, as MQTT holds them.
    QTest::newRow("one packet") << qint16(253) << quint8(0) << 1 << "25.3"
                                << "null";
    QTest::newRow("two packets") << qint16(253) << quint8(0) << 2 << "25.3"
                                 << "12";
    // The temperature goes in as tenths of a degree, 253 for 25.3, with 0x7FFF for a sensor that
    // is not there. It must come out as null, not as 3276.7.
    QTest::newRow("no sensor") << qint16(0x7FFF) << quint8(0) << 2 << "null"
                               << "12";
    // The packet carries a plausible 25.3, but its error code says the sensor cannot be believed,
    // so the value is withheld all the same. The energy does not depend on it.
    QTest::newRow("sensor failed") << qint16(253) << quint8(22) << 2 << "null"
                                   << "12";
    QTest::newRow("below zero") << qint16(-105) << quint8(0) << 2 << "-10.5"
                                << "12";
}

void TestWeb::liveFollowsTheMqttState()
{
    QFETCH(qint16, tsa);
    QFETCH(quint8, errorCode);
    QFETCH(int, packets);
    QFETCH(QString, tsaJson);
    QFETCH(QString, energyJson);

    // Noon UTC on this day is 1797422400 s since 1970, the number expected in the metrics below.
    ManualClock clock(QDateTime(QDate(2026, 12, 16), QTime(12, 0), Qt::UTC));
    MonitorState monitor(clock);
    std::shared_ptr<const LiveSnapshot> seen;
    // The feed reads the bus by reference, so the monitor must outlive it. Each snapshot replaces
    // the one before in `seen`, and the last function stands in for the packet counters with 41
    // good and 2 bad.
    LiveFeed feed(
        monitor.bus, [&seen](std::shared_ptr<const LiveSnapshot> s) { seen = std::move(s); },
        [] {
            return std::pair<quint64, quint64>{41, 2};
        });
    // Publishes a first snapshot before any packet, so a page that asks early gets an answer.
    feed.start();
    QVERIFY(seen);
    // Before the first packet each key is there with null, not left out: contains() tells the two
    // apart, which value() alone would not.
    const QJsonObject before = QJsonDocument::fromJson(seen->live).object();
    for (const char *key :
         {"TSA", "TW", "TSV", "TAM", "TSE", "FLOW", "PWM", "EnergyDay", "EnergyTotal", "ErrorCode",
          "Status", "ControllerTime", "LastGoodPacket"})
        QVERIFY2(before.contains(QLatin1String(key)) && before.value(QLatin1String(key)).isNull(),
                 key);
    QCOMPARE(before.value(QLatin1String("Bus")).toString(), QStringLiteral("offline"));
    // The metrics do the opposite of the JSON: a value that is not known has no sample line.
    QVERIFY(!seen->metrics.contains("velsor_temperature_celsius{"));

    Measurement m = measurementOf(sampleFields(tsa, errorCode));
    // receivedAt is in seconds with fractions, the clock gives milliseconds. The clock stands
    // still, so with two packets both carry the same time.
    m.receivedAt = clock.now().toMSecsSinceEpoch() / 1000.0;
    for (int i = 0; i < packets; ++i)
        monitor.take(feed, m, true);

    const QByteArray live = seen->live;
    // The comma after the value belongs to the search: without it 25.3 would also match 25.31.
    QVERIFY2(live.contains("\"TSA\":" + tsaJson.toLatin1() + ','), live);
    QVERIFY2(live.contains("\"EnergyDay\":" + energyJson.toLatin1() + ','), live);
    QVERIFY2(live.contains("\"Bus\":\"online\",\"GoodPackets\":41,\"BadPackets\":2"), live);
    QVERIFY2(live.contains("\"ControllerTime\":\"" + m.controllerClock.toLatin1() + '"'), live);
    QVERIFY2(live.contains("\"LastGoodPacket\":\"2026-12-16T12:00:00.000+00:00\""), live);
    // The MQTT state's own text, key for key.
    const QJsonObject state =
        QJsonDocument::fromJson(readingJson(*seen->reading, localTime(m.receivedAt))).object();
    const QJsonObject object = QJsonDocument::fromJson(live).object();
    // Goes through the keys of the MQTT state and not those of the live values, which have some of
    // their own such as Bus and the packet counts.
    for (auto it = state.begin(); it != state.end(); ++it)
        QCOMPARE(object.value(it.key()), it.value());

    const QByteArray metrics = seen->metrics;
    const QByteArray tsaLine =
        "velsor_temperature_celsius{sensor=\"TSA\"} " + tsaJson.toLatin1() + '\n';
    // Where null is expected, the line searched for ends in "null" and must not be there, since
    // Prometheus would take no such value.
    QCOMPARE(metrics.contains(tsaLine), tsaJson != QLatin1String("null"));
    QVERIFY(metrics.contains("velsor_temperature_celsius{sensor=\"TSE\"} 40.2\n"));
    // The total counter is held back with the day's: after a single packet neither is told.
    QCOMPARE(metrics.contains("velsor_energy_kilowatt_hours_total 815\n"),
             energyJson != QLatin1String("null"));
    QVERIFY(metrics.contains("velsor_bus_up 1\n"));
    QVERIFY(metrics.contains("velsor_packets_total{result=\"good\"} 41\n"));
    QVERIFY(metrics.contains("velsor_packets_total{result=\"bad\"} 2\n"));
    QVERIFY(metrics.contains("velsor_error_code " + QByteArray::number(errorCode) + '\n'));
    QVERIFY(metrics.contains("velsor_last_good_packet_timestamp_seconds 1797422400\n"));
    // Every family has its help and type, and every sample line belongs to
    // one announced before it.
    QSet<QByteArray> typed;
    // A line such as "# TYPE velsor_bus_up gauge" gives its third word as an announced name. A
    // sample's name ends at the brace of its labels, or at the space before the value when it has
    // none, and must have been announced above it.
    for (const QByteArray &line : metrics.split('\n')) {
        if (line.startsWith("# TYPE "))
            typed.insert(line.split(' ').at(2));
        else if (!line.isEmpty() && !line.startsWith('#'))
            QVERIFY2(typed.contains(line.left(line.indexOf(line.contains('{') ? '{' : ' '))), line);
    }
    // Neither the alarms nor the free disk space are among them, as this feed was given neither.
    QCOMPARE(typed.size(), 9);
    QVERIFY(!metrics.contains("velsor_alarm"));
}

void TestWeb::busGoesOfflineAfterStaleAfter()
{
    ManualClock clock;
    MonitorState monitor(clock);
    std::shared_ptr<const LiveSnapshot> seen;
    LiveFeed feed(
        monitor.bus, [&seen](std::shared_ptr<const LiveSnapshot> s) { seen = std::move(s); },
        nullptr);
    // Set before the first packet, so that the 5 s hold for the silence measured below.
    monitor.bus.setStaleAfter(5);
    feed.start();
    monitor.take(feed, measurementOf(sampleFields(200)), true);
    QVERIFY(seen->metrics.contains("velsor_bus_up 1\n"));
    // 4 s of silence are within the limit; the further second makes exactly 5, and at 5 the bus
    // counts as offline, not only past it.
    clock.advance(4000);
    monitor.check(feed); // nothing may change yet
    QVERIFY(seen->busOnline);
    clock.advance(1000);
    monitor.check(feed);
    QVERIFY(!seen->busOnline);
    QVERIFY(seen->metrics.contains("velsor_bus_up 0\n"));
    QVERIFY(seen->live.contains("\"Bus\":\"offline\""));
    // The last values stay readable.
    QVERIFY(seen->live.contains("\"TSA\":20,"));
    // A packet brings the bus back in the snapshot at once, also when it is not marked as paced.
    monitor.take(feed, measurementOf(sampleFields(210)), false);
    QVERIFY(seen->busOnline);
    // A closed source puts the bus offline without waiting for the 5 s. The bus does not tell the
    // feed by itself, so whoever closes it has to call busChanged().
    monitor.bus.sourceClosed();
    feed.busChanged();
    QVERIFY(!seen->busOnline);
}

void TestWeb::diskFreeInTheMetrics()
{
    ManualClock clock;
    const BusState bus(clock);
    std::shared_ptr<const LiveSnapshot> seen;
    int snapshots = 0;
    LiveFeed feed(
        bus,
        [&](std::shared_ptr<const LiveSnapshot> s) {
            seen = std::move(s);
            ++snapshots;
        },
        nullptr);
    // The cast comes first so that the product is formed in 64 bits; 7000000000 does not fit into
    // an int.
    std::optional<qint64> free = qint64(7) * 1000 * 1000 * 1000;
    // The function is asked again at each check and reads `free` by reference, so the test changes
    // the disk by changing the variable.
    feed.setDiskFree([&free] { return free; });
    feed.start();
    QVERIFY2(seen->metrics.contains("# TYPE velsor_disk_free_bytes gauge\n"
                                    "velsor_disk_free_bytes 7000000000\n"),
             seen->metrics);
    // A change is a new snapshot at the next check, with no packet to make one.
    const int before = snapshots;
    free = 499999999;
    feed.check();
    QVERIFY2(seen->metrics.contains("velsor_disk_free_bytes 499999999\n"), seen->metrics);
    // Exactly one more: the changed number alone makes a snapshot, and it does not make two.
    QCOMPARE(snapshots, before + 1);
    // The folder gone: no number.
    free.reset();
    feed.check();
    QVERIFY2(!seen->metrics.contains("velsor_disk_free_bytes"), seen->metrics);
}

void TestWeb::alarmsShowWhenTheRulesRun()
{
    ManualClock clock;
    const BusState bus(clock);
    std::shared_ptr<const LiveSnapshot> seen;
    LiveFeed feed(
        bus, [&seen](std::shared_ptr<const LiveSnapshot> s) { seen = std::move(s); }, nullptr);
    feed.start();
    // No key at all as long as no rules run, so that a reader can tell this from the empty list,
    // which says that the rules run and none stands.
    QVERIFY(!seen->live.contains("Alarms"));
    feed.setAlarms({});
    QVERIFY(seen->live.contains("\"Alarms\":[]"));
    const qint64 since = QDateTime(QDate(2026, 12, 16), QTime(10, 0), Qt::UTC).toMSecsSinceEpoch();
    // The text holds quotes and a letter beyond ASCII, which must survive the escaping; that is
    // why it is compared after parsing and not as bytes.
    feed.setAlarms({{QStringLiteral("collector-hot"), since,
                     QStringLiteral("Kollektor \"heiß\": Stillstand")}});
    const QJsonArray alarms = QJsonDocument::fromJson(seen->live).object()["Alarms"].toArray();
    QCOMPARE(alarms.size(), 1);
    QCOMPARE(alarms[0]["rule"].toString(), QStringLiteral("collector-hot"));
    QCOMPARE(alarms[0]["since"].toString(), QStringLiteral("2026-12-16T10:00:00.000+00:00"));
    QCOMPARE(alarms[0]["text"].toString(), QStringLiteral("Kollektor \"heiß\": Stillstand"));
    // Every rule has its sample: 1 for the one that stands, 0 for the rest.
    QVERIFY2(seen->metrics.contains("velsor_alarm{rule=\"collector-hot\"} 1\n"), seen->metrics);
    QVERIFY2(seen->metrics.contains("velsor_alarm{rule=\"heat-loss\"} 0\n"), seen->metrics);
    // One sample for each rule, including the one that stands.
    QCOMPARE(seen->metrics.count("velsor_alarm{"), 9);
    // No recording, no free space to tell.
    QVERIFY(!seen->metrics.contains("velsor_disk_free_bytes"));
    // The rule keeps its sample though there is no recording and so no number of free bytes: the
    // two metrics do not depend on each other.
    QVERIFY2(seen->metrics.contains("velsor_alarm{rule=\"disk\"} 0\n"), seen->metrics);
    feed.setAlarms({});
    // An alarm that ends goes back to 0 and does not vanish, so a query over time sees it fall.
    QVERIFY2(seen->metrics.contains("velsor_alarm{rule=\"collector-hot\"} 0\n"), seen->metrics);
}

// History, yields and files -------------------------------------------------

void TestWeb::historyOfDayFiles()
{
    WebServer server;
    startServer(server);
    // The start of the 15th, the day with the gap. The first request gives `from` as seconds and
    // `to` as an ISO time, since both forms are accepted.
    const qint64 day = QDateTime(QDate(2026, 12, 15), QTime(0, 0), Qt::UTC).toSecsSinceEpoch();
    // An hour a bucket, read through the kept minutes.
    Reply reply = get(server.port(), "/api/history?from=" + QByteArray::number(day) +
                                         "&to=2026-12-16T00:00:00Z&points=24");
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.header("Content-Type"), QByteArray("application/json; charset=utf-8"));
    QJsonObject history = reply.json();
    // 86400 s in 24 points make 3600 s a bucket.
    QCOMPARE(history["step"].toInt(), 3600);
    QCOMPARE(history["time"].toArray().size(), 24);
    // A bucket carries the time of its start: number 7 is 07:00, not 07:30 or 08:00.
    QCOMPARE(qint64(history["time"].toArray()[7].toDouble()), day + 7 * 3600);
    for (const char *series : {"TSA", "TW", "TSV", "TAM", "TSE", "FLOW", "PWM"})
        QVERIFY2(history[QLatin1String(series)].toObject()["mean"].toArray().size() == 24, series);
    const QJsonObject tsa = history["TSA"].toObject();
    for (int hour = 0; hour < 24; ++hour) {
        const QJsonValue mean = tsa["mean"].toArray()[hour];
        // The hours that have rows in the 15th's file. Hour 23 has only the row of 23:59:50, so it
        // is not null, but its TSA is 10 and not 20 + hour, and the values below leave it out.
        const bool rows = (hour >= 6 && hour < 10) || (hour >= 12 && hour < 18) || hour == 23;
        QVERIFY2(mean.isNull() == !rows, qPrintable(QString::number(hour)));
        if (rows && hour != 23) {
            QCOMPARE(mean.toDouble(), 20.0 + hour);
            QCOMPARE(tsa["min"].toArray()[hour].toDouble(), 20.0 + hour);
            QCOMPARE(tsa["max"].toArray()[hour].toDouble(), 20.0 + hour);
        }
    }
    QCOMPARE(history["TW"].toObject()["max"].toArray()[6].toDouble(), 48.1);
    QCOMPARE(history["PWM"].toObject()["mean"].toArray()[6].toDouble(), 75.0);

    // Buckets of a few seconds come from the rows themselves: 09:59:00 to
    // 10:01:00 in 12 buckets of 10 s, the last six empty.
    const qint64 nine = day + 9 * 3600 + 59 * 60;
    reply = get(server.port(), "/api/history?from=" + QByteArray::number(nine) +
                                   "&to=" + QByteArray::number(nine + 120) + "&points=12");
    history = reply.json();
    QCOMPARE(history["step"].toInt(), 10);
    const QJsonArray means = history["TSA"].toObject()["mean"].toArray();
    QCOMPARE(means.size(), 12);
    for (int i = 0; i < 12; ++i)
        QVERIFY2(means[i].isNull() == (i >= 6), qPrintable(QString::number(i)));
    // Still the hour from 09:00, so 20 + 9.
    QCOMPARE(means[0].toDouble(), 29.0);

    // A bucket that mixes two hours: min, max and mean of both.
    reply = get(server.port(), "/api/history?from=" + QByteArray::number(day + 6 * 3600) +
                                   "&to=" + QByteArray::number(day + 8 * 3600) + "&points=1");
    const QJsonObject both = reply.json()["TSA"].toObject();
    // The hours from 06:00 and 07:00 have 360 rows each, at 26 and 27, so the mean of all is 26.5
    // with no weighting to show.
    QCOMPARE(both["min"].toArray()[0].toDouble(), 26.0);
    QCOMPARE(both["max"].toArray()[0].toDouble(), 27.0);
    QCOMPARE(both["mean"].toArray()[0].toDouble(), 26.5);

    // Without a range: the last day, a thousand points at most.
    reply = get(server.port(), "/api/history");
    QCOMPARE(reply.status, 200);
    // An upper bound only, because the recorded days do not reach the present and the number of
    // points depends on the step chosen.
    QVERIFY(reply.json()["time"].toArray().size() <= 1000);
    // A span of some 63 years and more points than allowed: the number is cut to 5000 and the
    // request answered, not refused.
    reply = get(server.port(), "/api/history?from=0&to=2000000000&points=99999");
    QCOMPARE(reply.status, 200);
    QVERIFY(reply.json()["time"].toArray().size() <= 5000);
}

void TestWeb::historyRefusesBadQueries_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::newRow("from no time") << QByteArray("from=yesterday");
    QTest::newRow("to no time") << QByteArray("to=12:00");
    // The range must run forwards and hold something, so from = to is refused just as from > to
    // is.
    QTest::newRow("from after to") << QByteArray("from=2000&to=1000");
    QTest::newRow("empty range") << QByteArray("from=1000&to=1000");
    QTest::newRow("points no number") << QByteArray("points=many");
    QTest::newRow("no points") << QByteArray("points=0");
    // Twenty digits do not fit into 64 bits, whose largest signed number has nineteen. The
    // overflow must be noticed and not wrap into some other time.
    QTest::newRow("huge number") << QByteArray("from=99999999999999999999");
}

void TestWeb::historyRefusesBadQueries()
{
    QFETCH(QByteArray, query);
    WebServer server;
    startServer(server);
    const Reply reply = get(server.port(), "/api/history?" + query);
    // A refusal is JSON like the answer itself, so the page can read the reason from it.
    QCOMPARE(reply.status, 400);
    QVERIFY(reply.json().contains(QLatin1String("error")));
}

void TestWeb::todaysRowsCountAtOnce()
{
    // A folder of its own, because the test adds rows to the file while the server runs.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("velsor_2026-12-16.CSV"));
    const QDateTime noon(QDate(2026, 12, 16), QTime(12, 0), Qt::UTC);
    writeDayFile(path, {{noon, rowValues(40, 2)}});
    WebServer server;
    WebServerOptions options;
    options.recordingDirectory = dir.path();
    startServer(server, options);
    // 600 s in 5 points are 120 s a bucket. Noon falls into number 0, and the rows added later at
    // 250 and 260 s into number 2, which spans 240 to 360 s.
    const QByteArray query = "/api/history?from=" + QByteArray::number(noon.toSecsSinceEpoch()) +
                             "&to=" + QByteArray::number(noon.toSecsSinceEpoch() + 600) +
                             "&points=5";
    QJsonArray means = get(server.port(), query).json()["TSA"].toObject()["mean"].toArray();
    QCOMPARE(means[0].toDouble(), 40.0);
    // Asking for the empty bucket first makes sure that the server has read the file once, so that
    // the second request would show it if the old state were kept.
    QVERIFY(means[2].isNull());
    // Rows written after the first read are there on the next.
    writeDayFile(path,
                 {{noon.addSecs(250), rowValues(44, 3)}, {noon.addSecs(260), rowValues(44, 3)}},
                 false);
    means = get(server.port(), query).json()["TSA"].toObject()["mean"].toArray();
    QCOMPARE(means[2].toDouble(), 44.0);
    // The first row's 2 has been overtaken: the yields see the added rows as well as the history
    // does.
    QCOMPARE(
        get(server.port(), "/api/yields").json()["days"].toArray().at(0).toObject()["kWh"].toInt(),
        3);
}

void TestWeb::yieldsPerDayAndMonth()
{
    WebServer server;
    startServer(server);
    // The body is compared byte by byte, so the order of the keys and the oldest day first are
    // part of what is promised. December adds up to 12 + 7 + 3 = 22. The file with a lower-case
    // ending and the link named like a January day must not show up.
    const Reply reply = get(server.port(), "/api/yields");
    QCOMPARE(reply.status, 200);
    // 14 December's first row still carries the 13th's 9 before the fall, and
    // 16 December's first ones the 15th's 7; the 13th has no file, so it shows
    // no day of its own.
    QCOMPARE(reply.body, QByteArray("{\"days\":[{\"date\":\"2026-11-30\",\"kWh\":5},"
                                    "{\"date\":\"2026-12-14\",\"kWh\":12},"
                                    "{\"date\":\"2026-12-15\",\"kWh\":7},"
                                    "{\"date\":\"2026-12-16\",\"kWh\":3}],"
                                    "\"months\":[{\"month\":\"2026-11\",\"kWh\":5},"
                                    "{\"month\":\"2026-12\",\"kWh\":22}]}"));
}

// Forty days, more than are read at once, through an archive that can keep
// about one of them: what it answers must not depend on what it kept.
void TestWeb::historyTheSameWhateverIsKept()
{
    // A folder of its own with files small enough to write forty of: a row every 5 minutes makes
    // 288 a day.
    QTemporaryDir many;
    const QDate first(2026, 1, 1);
    for (int d = 0; d < 40; ++d) {
        QVector<QPair<QDateTime, Measurement>> rows;
        const QDate date = first.addDays(d);
        // Within an hour TSA climbs from d by half a degree a row to d + 5.5, and the energy is
        // the number of the hour, 0 to 23. So each day differs from the others and an answer taken
        // from the wrong day would show.
        for (int minute = 0; minute < 24 * 60; minute += 5)
            rows.append({QDateTime(date, QTime(0, 0).addSecs(minute * 60)),
                         rowValues(d + minute % 60 / 10.0, minute / 60)});
        writeDayFile(many.filePath(QStringLiteral("velsor_%1.CSV").arg(date.toString(Qt::ISODate))),
                     rows);
    }
    const qint64 from = QDateTime(first, QTime(0, 0)).toSecsSinceEpoch();
    const qint64 to = from + 40 * 86400;
    RecordingArchive roomy(many.path(), QStringLiteral("velsor"));
    // Room for 300 minutes. A day has rows in 288, so one day fits and two, with 576, do not.
    RecordingArchive tight(many.path(), QStringLiteral("velsor"),
                           300 * sizeof(RecordingArchive::Minute));
    const QByteArray expected = roomy.historyJson(from, to, 40 * 24);
    QCOMPARE(roomy.cachedDays(), 40);
    const QJsonObject history = QJsonDocument::fromJson(expected).object();
    const QJsonArray means = history["TSA"].toObject()["mean"].toArray();
    // 40 days of 24 points are an hour a bucket, so the index of a bucket is the day times 24 plus
    // the hour.
    QCOMPARE(means.size(), 40 * 24);
    // Day 39, 12:00 to 13:00: 39.0, 39.5, … 44.5.
    QCOMPARE(means[39 * 24 + 12].toDouble(), 41.75);
    const QByteArray yields = roomy.yieldsJson();
    // The energy column ends each day at 23, which is the first day's yield.
    QVERIFY2(yields.startsWith("{\"days\":[{\"date\":\"2026-01-01\",\"kWh\":23}"), yields);
    // The second round starts with whatever the first one left behind, so an answer that leaned on
    // the kept days would differ here.
    for (int round = 0; round < 2; ++round) {
        QCOMPARE(tight.historyJson(from, to, 40 * 24), expected);
        QCOMPARE(tight.yieldsJson(), yields);
        QVERIFY(tight.cachedDays() <= 2);
    }
    // The last day is kept now; the seven before it push it out before its
    // turn comes.
    QCOMPARE(tight.historyJson(from + 32 * 86400, to, 8 * 24),
             roomy.historyJson(from + 32 * 86400, to, 8 * 24));
    // Read ahead in the background: as many of the newest days as can be kept.
    RecordingArchive ahead(many.path(), QStringLiteral("velsor"));
    // Returns while the reading goes on in the background; the days are counted only after
    // isReadingAhead() has turned false.
    ahead.readAhead();
    QTRY_VERIFY_WITH_TIMEOUT(!ahead.isReadingAhead(), 20000);
    QCOMPARE(ahead.cachedDays(), 40);
    QCOMPARE(ahead.historyJson(from, to, 40 * 24), expected);
    RecordingArchive aheadTight(many.path(), QStringLiteral("velsor"),
                                300 * sizeof(RecordingArchive::Minute));
    aheadTight.readAhead();
    QTRY_VERIFY_WITH_TIMEOUT(!aheadTight.isReadingAhead(), 20000);
    // The one day there is room for must be the newest, which is the one asked for next.
    QCOMPARE(aheadTight.cachedDays(), 1);
    QCOMPARE(aheadTight.historyJson(from + 39 * 86400, to, 24),
             roomy.historyJson(from + 39 * 86400, to, 24));
    // An archive that goes while it reads ahead stops it.
    for (int i = 0; i < 20; ++i)
        RecordingArchive(many.path(), QStringLiteral("velsor")).readAhead();

    // Three days out of the middle: only their files are needed.
    RecordingArchive fresh(many.path(), QStringLiteral("velsor"));
    const QByteArray three = fresh.historyJson(from + 10 * 86400, from + 13 * 86400, 72);
    // The end of the range is not part of it: it is the first second of the 14th day, whose file
    // is left alone. Days 10, 11 and 12 make three.
    QCOMPARE(fresh.cachedDays(), 3);
    const QJsonArray part =
        QJsonDocument::fromJson(three).object()["TSA"].toObject()["max"].toArray();
    QCOMPARE(part.size(), 72);
    // Bucket i of the part is bucket 240 + i of the whole, since ten days of 24 hours lie before
    // it.
    for (int i = 0; i < 72; ++i)
        QCOMPARE(part[i].toDouble(),
                 history["TSA"].toObject()["max"].toArray()[10 * 24 + i].toDouble());
}

// Failed sensors, a corrupted count and controller midnights off the host's:
// the history leaves out what no sensor measured, and each day yields what the
// controller counted for it.
void TestWeb::troubledDaysAsTheMonitorVouches()
{
    QTemporaryDir dir;
    QCOMPARE(support::TroubledDays::write(dir.path()).size(), support::TroubledDays::count);
    WebServer server;
    WebServerOptions options;
    options.recordingDirectory = dir.path();
    startServer(server, options);

    // The bucket counts are derived from the number of days, so the checks hold for however many
    // days the helper writes.
    const int hours = support::TroubledDays::count * 24;
    const qint64 from = QDateTime(support::TroubledDays::first(), QTime(0, 0)).toSecsSinceEpoch();
    // Hours from the kept minutes, and ten minutes a bucket from the rows.
    for (const int points : {hours, hours * 6}) {
        const QJsonObject history =
            get(server.port(), "/api/history?from=" + QByteArray::number(from) +
                                   "&to=" + QByteArray::number(from + hours * 3600) +
                                   "&points=" + QByteArray::number(points))
                .json();
        // 1 with hourly buckets, 6 with buckets of ten minutes. Dividing a bucket's index by it
        // gives the hour it lies in: with 6, bucket 75 lies in hour 12.
        const int perHour = points / hours;
        QCOMPARE(history["step"].toInt(), 3600 / perHour);
        // Checks one series in its three forms. A bucket must be null exactly in the unknown
        // hours, and elsewhere stay on the right side of `bound`: at most that much when `highest`
        // is true, at least that much when it is false. A value that a failed sensor sent would
        // break the bound or fill an hour that should be empty.
        const auto check = [&](const char *series, const QVector<int> &unknownHours, bool highest,
                               double bound) {
            const QJsonObject values = history[QLatin1String(series)].toObject();
            for (const char *part : {"min", "max", "mean"}) {
                const QJsonArray array = values[QLatin1String(part)].toArray();
                QCOMPARE(array.size(), points);
                for (int i = 0; i < points; ++i) {
                    const QString where = QStringLiteral("%1 %2 at %3").arg(series, part).arg(i);
                    QVERIFY2(array[i].isNull() == unknownHours.contains(i / perHour),
                             qPrintable(where));
                    if (!array[i].isNull())
                        QVERIFY2(highest ? array[i].toDouble() <= bound
                                         : array[i].toDouble() >= bound,
                                 qPrintable(where + QStringLiteral(": ") +
                                            QString::number(array[i].toDouble())));
                }
            }
        };
        check("TSA", support::TroubledDays::collectorUnknownHours(), true,
              support::TroubledDays::collectorMax);
        check("TAM", support::TroubledDays::outsideUnknownHours(), false,
              support::TroubledDays::outsideMin);
        check("TW", {}, true, 48.1);
    }
    // Buckets of 30 s, from the rows themselves, across the start of the open
    // sensor's hour.
    const qint64 open = from + support::TroubledDays::collectorUnknownHours().first() * 3600;
    const QJsonObject rows =
        get(server.port(), "/api/history?from=" + QByteArray::number(open - 600) +
                               "&to=" + QByteArray::number(open + 600) + "&points=40")
            .json();
    QCOMPARE(rows["step"].toInt(), 30);
    const QJsonArray maxima = rows["TSA"].toObject()["max"].toArray();
    QCOMPARE(maxima.size(), 40);
    for (int i = 0; i < 40; ++i)
        QVERIFY2(maxima[i].isNull() == (i >= 20), qPrintable(QString::number(i)));
    // Bucket 30 lies inside that hour: a failed sensor takes away its own value, and the rest of
    // the row still counts.
    QCOMPARE(rows["TW"].toObject()["max"].toArray()[30].toDouble(), 48.1);

    // Builds the expected text from the helper's yields. There is a single month in it, so the
    // days the helper writes must all lie in December 2026.
    QByteArray expected = "{\"days\":[";
    const QVector<int> yields = support::TroubledDays::yields();
    int month = 0;
    for (int d = 0; d < yields.size(); ++d) {
        expected += (d ? "," : "") + QByteArray("{\"date\":\"") +
                    support::TroubledDays::first().addDays(d).toString(Qt::ISODate).toLatin1() +
                    "\",\"kWh\":" + QByteArray::number(yields[d]) + '}';
        month += yields[d];
    }
    expected += "],\"months\":[{\"month\":\"2026-12\",\"kWh\":" + QByteArray::number(month) + "}]}";
    QCOMPARE(get(server.port(), "/api/yields").body, expected);
}

// The simulated controller's days, a row every two minutes: each day yields
// the highest count of its own file.
void TestWeb::yieldsOfTheSimulatorsDays()
{
    QTemporaryDir dir;
    QProcess simulator;
    // 90 days from 1 September 2025 end on 29 November. A row every two minutes keeps the files
    // small enough to write within the time allowed below.
    simulator.start(QStringLiteral(VELSOR_SIM_PROGRAM),
                    {QStringLiteral("--days"), QStringLiteral("90"), QStringLiteral("--interval"),
                     QStringLiteral("120"), QStringLiteral("--start"),
                     QStringLiteral("2025-09-01T00:00"), QStringLiteral("--out"), dir.path()});
    QVERIFY(simulator.waitForFinished(support::processStartTimeoutMs * 4));
    QCOMPARE(simulator.exitCode(), 0);

    // The days' yields worked out without the archive: each file is read row by row and its
    // highest count kept under its date. The archive's answer has to match this whole map, so a
    // day missing or one too many fails as well.
    QMap<QString, int> highest;
    for (const QString &name : QDir(dir.path()).entryList({QStringLiteral("*.CSV")})) {
        int most = 0;
        // The flag by which a reading can be stopped; here it stays false, so each file is read to
        // its end.
        const std::atomic<bool> never{false};
        const RecordingReport report = readRecordings(
            {dir.filePath(name)},
            [&](const RecordingRow &row) { most = std::max(most, row.values.energyDay); }, never);
        // An empty reading would give 0 and could agree with a mistaken 0 in the archive.
        QVERIFY(report.rows > 0);
        highest.insert(dayOfFileName(name, QStringLiteral("velsor")).toString(Qt::ISODate), most);
    }
    QCOMPARE(highest.size(), 90);

    RecordingArchive archive(dir.path(), QStringLiteral("velsor"));
    const QJsonObject yields = QJsonDocument::fromJson(archive.yieldsJson()).object();
    QMap<QString, int> booked;
    for (const QJsonValue &day : yields["days"].toArray())
        booked.insert(day["date"].toString(), day["kWh"].toInt());
    QCOMPARE(booked, highest);
    int sunny = 0;
    for (const int kWh : highest)
        sunny += kWh > 0;
    // Guards the comparison above, which would also hold if all the days were 0.
    QVERIFY(sunny > 30);
    QMap<QString, int> months;
    // The first seven characters of the ISO date are the month: 2025-09-14 adds to 2025-09.
    for (auto it = highest.cbegin(); it != highest.cend(); ++it)
        months[it.key().left(7)] += it.value();
    QMap<QString, int> monthsBooked;
    for (const QJsonValue &month : yields["months"].toArray())
        monthsBooked.insert(month["month"].toString(), month["kWh"].toInt());
    QCOMPARE(monthsBooked, months);
}

void TestWeb::dayFilesListedAndServed()
{
    // A day kept compressed, what a compression stopped short left, and a
    // link under a compressed name: for this test only.
    const QString compressed = folder + QStringLiteral("/velsor_2026-11-29.CSV.gz");
    const QString leftover = folder + QStringLiteral("/velsor_2026-11-28.CSV.gz.tmp");
    const QString link = folder + QStringLiteral("/velsor_2026-11-27.CSV.gz");
    // Runs however the test ends, also when a failed check returns early. The folder is shared,
    // and a day file left behind would change what the other tests find.
    const auto removeThem = qScopeGuard([&] {
        QFile::remove(compressed);
        QFile::remove(leftover);
        QFile::remove(link);
    });
    // The length is given because the literal holds zero bytes, at the first of which it would
    // otherwise end. With the 3000 bytes after it the file has 3010.
    QByteArray gzipBytes("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    gzipBytes += QByteArray(3000, '\xa5');
    for (const QString &path : {compressed, leftover}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(gzipBytes), qint64(gzipBytes.size()));
    }
    // Points to a file inside the folder and has a proper name, so being a link is the only thing
    // that can keep it out.
    QVERIFY(QFile::link(compressed, link));

    WebServer server;
    startServer(server);
    // The same address gives JSON or a page, depending on the Accept header; without one it is the
    // page.
    Reply reply = get(server.port(), "/files/", "Accept: application/json\r\n");
    QCOMPARE(reply.status, 200);
    const QJsonArray list = reply.json()["files"].toArray();
    QStringList names;
    for (const QJsonValue &file : list)
        names << file["name"].toString();
    // Newest first; the link and the other file are no day files of the folder.
    QCOMPARE(names,
             (QStringList{"velsor_2026-12-16.CSV", "velsor_2026-12-15.CSV", "velsor_2026-12-14.CSV",
                          "velsor_2026-11-30.CSV", "velsor_2026-11-29.CSV.gz"}));
    // The size as it lies on the disk, which is also the length of the download.
    QCOMPARE(qint64(list[4]["size"].toDouble()), qint64(gzipBytes.size()));
    QCOMPARE(qint64(list[0]["size"].toDouble()),
             QFileInfo(folder + QStringLiteral("/velsor_2026-12-16.CSV")).size());
    QVERIFY(QDateTime::fromString(list[0]["modified"].toString(), Qt::ISODateWithMs).isValid());

    reply = get(server.port(), "/files/");
    QCOMPARE(reply.header("Content-Type"), QByteArray("text/html; charset=utf-8"));
    QVERIFY(reply.body.contains("<a href=\"/files/velsor_2026-12-15.CSV\">"));
    QVERIFY(!reply.body.contains("notes.txt"));

    reply = get(server.port(), "/files/velsor_2026-12-16.CSV");
    QCOMPARE(reply.status, 200);
    QFile file(folder + QStringLiteral("/velsor_2026-12-16.CSV"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(reply.body, file.readAll());
    QCOMPARE(reply.header("Content-Type"), QByteArray("text/csv; charset=utf-8"));

    // The compressed one goes as it is on the disk, not unpacked.
    reply = get(server.port(), "/files/velsor_2026-11-29.CSV.gz");
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.header("Content-Type"), QByteArray("application/gzip"));
    // With Content-Encoding: gzip a client would unpack the file on the way and store something
    // other than its name says. The type alone tells what it is.
    QVERIFY(reply.header("Content-Encoding").isEmpty());
    QCOMPARE(reply.body, gzipBytes);
    QCOMPARE(get(server.port(), "/files/velsor_2026-11-28.CSV.gz.tmp").status, 404);
    QCOMPARE(get(server.port(), "/files/velsor_2026-11-27.CSV.gz").status, 404);
}

// Each row tries one way past the folder's border or past the rule for names. Those aimed at the
// private file or at notes.txt would bring back the word SECRET if they got through.
void TestWeb::nothingOutsideTheFolder_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("dot dot") << QByteArray("/files/../private/velsor_2026-01-01.CSV");
    QTest::newRow("encoded dot dot") << QByteArray("/files/%2e%2e/private/velsor_2026-01-01.CSV");
    QTest::newRow("encoded upper") << QByteArray("/files/%2E%2E%2Fprivate%2Fvelsor_2026-01-01.CSV");
    QTest::newRow("encoded slash") << QByteArray("/files/..%2fprivate%2fvelsor_2026-01-01.CSV");
    // Decoded once, this is still %2e%2e%2f and names nothing; only a second decoding would make a
    // way up of it.
    QTest::newRow("double encoded") << QByteArray("/files/%252e%252e%252fprivate");
    QTest::newRow("backslash") << QByteArray("/files/..\\private\\velsor_2026-01-01.CSV");
    QTest::newRow("absolute") << QByteArray("/files//etc/passwd");
    QTest::newRow("absolute encoded") << QByteArray("/files/%2fetc%2fpasswd");
    // A C function would stop at the zero byte and open notes.txt, although the whole name ends
    // like a day file's.
    QTest::newRow("nul") << QByteArray("/files/notes.txt%00velsor_2026-12-16.CSV");
    QTest::newRow("nul after name") << QByteArray("/files/notes.txt%00");
    // Has a day file's name and lies in the folder, but leads out of it.
    QTest::newRow("link out") << QByteArray("/files/velsor_2026-01-01.CSV");
    QTest::newRow("other file") << QByteArray("/files/notes.txt");
    QTest::newRow("other case") << QByteArray("/files/velsor_2026-12-28.csv");
    QTest::newRow("folder itself") << QByteArray("/files/.");
    QTest::newRow("up from assets") << QByteArray("/assets/../../private/velsor_2026-01-01.CSV");
    QTest::newRow("up from root") << QByteArray("/../../../../etc/passwd");
    QTest::newRow("full url") << QByteArray("http://127.0.0.1/files/../private/x");
}

void TestWeb::nothingOutsideTheFolder()
{
    QFETCH(QByteArray, path);
    WebServer server;
    startServer(server);
    const Reply reply = get(server.port(), path);
    // Which refusal comes depends on how far the path gets; 0 means that there was no HTTP answer
    // at all.
    QVERIFY2(reply.status == 404 || reply.status == 400 || reply.status == 0,
             qPrintable(QString::number(reply.status)));
    QVERIFY(!reply.body.contains("SECRET"));
    QVERIFY(!reply.body.contains("root:"));
    // And it still serves what it should.
    QCOMPARE(get(server.port(), "/files/velsor_2026-12-14.CSV").status, 200);
}

// Known methods, a made-up one, and "get", which is no GET because HTTP methods are
// case-sensitive.
void TestWeb::onlyGetAndHead_data()
{
    QTest::addColumn<QByteArray>("method");
    for (const char *method :
         {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "CONNECT", "BREW", "get"})
        QTest::newRow(method) << QByteArray(method);
}

void TestWeb::onlyGetAndHead()
{
    QFETCH(QByteArray, method);
    WebServer server;
    startServer(server);
    // Sends a body of five bytes as well, as a client with such a method may, and still expects a
    // proper refusal.
    const Reply reply =
        exchange(server.port(), method + " /api/live HTTP/1.1\r\nHost: x\r\nContent-Length: "
                                         "5\r\nConnection: close\r\n\r\nhello");
    if (method == "CONNECT" && reply.status == 400)
        return; // refused by the library before it reaches us: fine too
    QCOMPARE(reply.status, 405);
    // A 405 has to name the methods that are allowed.
    QCOMPARE(reply.header("Allow"), QByteArray("GET, HEAD"));
}

void TestWeb::pageAndHeaders()
{
    WebServer server;
    startServer(server);
    const struct
    {
        const char *path;
        const char *type;
    } paths[] = {
        {"/", "text/html; charset=utf-8"},
        {"/assets/app.js", "text/javascript; charset=utf-8"},
        {"/assets/style.css", "text/css; charset=utf-8"},
        {"/assets/uplot.js", "text/javascript; charset=utf-8"},
        {"/assets/uplot.css", "text/css; charset=utf-8"},
        {"/api/live", "application/json; charset=utf-8"},
        {"/metrics", "text/plain; version=0.0.4; charset=utf-8"},
    };
    for (const auto &p : paths) {
        const Reply reply = get(server.port(), p.path);
        QVERIFY2(reply.status == 200, p.path);
        QVERIFY2(!reply.body.isEmpty(), p.path);
        QCOMPARE(reply.header("Content-Type"), QByteArray(p.type));
        QVERIFY(reply.header("Content-Security-Policy").startsWith("default-src 'self'"));
        // HEAD must carry the length that GET would send, but no body. The lengths can be compared
        // because nothing is published between the two requests, so the live values and metrics
        // stay the same.
        const Reply head = exchange(server.port(), QByteArray("HEAD ") + p.path +
                                                       " HTTP/1.1\r\nHost: x\r\nConnection: "
                                                       "close\r\n\r\n");
        QCOMPARE(head.status, 200);
        QVERIFY(head.body.isEmpty());
        QCOMPARE(head.header("Content-Length").toInt(), reply.body.size());
    }
    QVERIFY(get(server.port(), "/").body.contains("<html"));
    const Reply missing = get(server.port(), "/nothing");
    QCOMPARE(missing.status, 404);
    // The policy belongs on the error pages too, since a browser shows them like any other page.
    QVERIFY(!missing.header("Content-Security-Policy").isEmpty());
}

void TestWeb::loginWhenAUserIsSet()
{
    WebServer server;
    WebServerOptions options;
    options.user = QStringLiteral("solar");
    // Has a colon in it on purpose: the login must be split at the first colon only, as a user
    // name cannot hold one.
    options.password = QStringLiteral("s3cr3t:pass");
    SharedClock clock;
    options.clock = &clock;
    startServer(server, options);
    // Builds a login and first steps the clock by the longest wait there is. Without it the second
    // wrong login would get 429 for its haste and not 401 for its password.
    const auto basic = [&clock](const QByteArray &userPassword) {
        // Past any wait an earlier failure left.
        clock.advance(LoginThrottle::maxDelayMs);
        return basicLogin(userPassword);
    };
    Reply reply = get(server.port(), "/");
    QCOMPARE(reply.status, 401);
    QVERIFY(reply.header("WWW-Authenticate").startsWith("Basic realm=\"Velsor-Bus\""));
    QVERIFY(!reply.body.contains("<html"));
    // Near misses: the password cut short, one letter too long, the user cut short, no password
    // and no user.
    for (const QByteArray &wrong :
         {QByteArray("solar:s3cr3t"), QByteArray("solar:s3cr3t:passx"),
          QByteArray("sola:s3cr3t:pass"), QByteArray("solar:"), QByteArray(":s3cr3t:pass")}) {
        QCOMPARE(get(server.port(), "/metrics", basic(wrong)).status, 401);
    }
    // The clock is not stepped here, so the last failure's wait still runs. The answer is 401 and
    // not 429, because a request without a Basic login is no try that has to wait.
    QCOMPARE(get(server.port(), "/api/live", "Authorization: Bearer x\r\n").status, 401);
    reply = get(server.port(), "/", basic("solar:s3cr3t:pass"));
    QCOMPARE(reply.status, 200);
    QVERIFY(reply.body.contains("<html"));
    QCOMPARE(get(server.port(), "/metrics", basic("solar:s3cr3t:pass")).status, 200);
}

void TestWeb::failedLoginsSlowedDown()
{
    WebServer server;
    WebServerOptions options;
    options.user = QStringLiteral("solar");
    options.password = QStringLiteral("right");
    SharedClock clock;
    options.clock = &clock;
    // The server may report a burst from a thread of its own while the test looks at the list, so
    // both sides take this lock.
    std::mutex burstLock;
    std::vector<LoginBurst> bursts;
    options.loginBurstEnded = [&](const LoginBurst &burst) {
        std::lock_guard<std::mutex> guard(burstLock);
        bursts.push_back(burst);
    };
    startServer(server, options);
    const QByteArray wrong = basicLogin("solar:guess");
    const QByteArray right = basicLogin("solar:right");

    // Each failure in a row doubles the wait; a try within it is not even
    // judged, the right password included.
    for (int failures = 1; failures <= 9; ++failures) {
        QCOMPARE(get(server.port(), "/api/live", wrong).status, 401);
        const qint64 wait = LoginThrottle::delayAfter(failures);
        // 250 ms doubled with each failure: 250, 500, 1000 and so on up to 16000 after the
        // seventh. The eighth would give 32000 and is held at 30000, as is the ninth.
        QCOMPARE(wait, std::min<qint64>(250 << (failures - 1), 30000));
        Reply refused = get(server.port(), "/api/live", right);
        QCOMPARE(refused.status, 429);
        // Whole seconds, rounded up, so a client that obeys is not early: 250 ms become 1 and 4000
        // ms stay 4.
        QCOMPARE(refused.header("Retry-After").toLongLong(), (wait + 999) / 1000);
        // One millisecond before the end a try is still turned away, and at the end the next one
        // is judged. The tries refused with 429 add nothing to the count, or the next round's wait
        // would be longer than delayAfter(failures).
        clock.advance(wait - 1);
        QCOMPARE(get(server.port(), "/api/live", wrong).status, 429);
        clock.advance(1);
    }
    // Asking without a login is no failure.
    QCOMPARE(get(server.port(), "/api/live").status, 401);
    // The ninth wait is over, so the right password is judged and ends the row of failures.
    QCOMPARE(get(server.port(), "/api/live", right).status, 200);
    // The right login started it anew.
    QCOMPARE(get(server.port(), "/api/live", wrong).status, 401);
    // A single failure's wait is enough here, which shows that the count began again at one.
    clock.advance(LoginThrottle::delayAfter(1));
    QCOMPARE(get(server.port(), "/api/live", wrong).status, 401);
    {
        std::lock_guard<std::mutex> guard(burstLock);
        // No pause so far was long enough to end the burst, so nothing has been told yet.
        QVERIFY(bursts.empty());
    }

    // Told once, when the client has been quiet for a while: the eleven
    // failures and when they were.
    clock.advance(LoginThrottle::burstQuietMs);
    // Takes the lock anew for each look, so that the server can add the burst in between.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            std::lock_guard<std::mutex> guard(burstLock);
            return !bursts.empty();
        }(),
        5000);
    std::lock_guard<std::mutex> guard(burstLock);
    QCOMPARE(bursts.size(), size_t(1));
    // Nine in the loop and two after the right login: a success resets the delay but does not
    // split the burst.
    QCOMPARE(bursts.front().failures, 11);
    QCOMPARE(bursts.front().client, QStringLiteral("127.0.0.1"));
    QVERIFY(bursts.front().first < bursts.front().last);
}

void TestWeb::loginBurstsPerClient()
{
    ManualClock clock(QDateTime(QDate(2027, 1, 4), QTime(12, 0), Qt::UTC));
    LoginThrottle throttle(clock);
    const QByteArray guesser = "guesser";
    const QByteArray owner = "owner";
    // Three failures, each once the wait of the one before is over, so the guesser is free to try
    // again when the loop ends.
    for (int i = 0; i < 3; ++i) {
        throttle.failed(guesser, QStringLiteral("192.0.2.7"));
        clock.advance(LoginThrottle::delayAfter(i + 1));
    }
    // One client's failures never make another wait.
    QCOMPARE(throttle.waitMs(owner), qint64(0));
    throttle.failed(owner, QStringLiteral("192.0.2.8"));
    QCOMPARE(throttle.waitMs(owner), LoginThrottle::firstDelayMs);
    // The owner's failure did not set the guesser waiting either.
    QCOMPARE(throttle.waitMs(guesser), qint64(0));
    QVERIFY(throttle.takeEndedBursts().empty());

    // A pause ends each burst; the next failure starts another, but the
    // delay goes on growing until the client was quiet for longer.
    clock.advance(LoginThrottle::burstQuietMs);
    std::vector<LoginBurst> ended = throttle.takeEndedBursts();
    // One burst for each client, the one that began earlier first.
    QCOMPARE(ended.size(), size_t(2));
    QCOMPARE(ended[0].client, QStringLiteral("192.0.2.7"));
    QCOMPARE(ended[0].failures, 3);
    QCOMPARE(ended[1].client, QStringLiteral("192.0.2.8"));
    QCOMPARE(ended[1].failures, 1);
    // Taking the bursts removes them, so each is reported once.
    QVERIFY(throttle.takeEndedBursts().empty());
    throttle.failed(guesser, QStringLiteral("192.0.2.7"));
    // The fourth failure in a row, though the first of a new burst: 250 ms doubled three times is
    // 2000 ms. A pause of burstQuietMs ends the report, not the memory of the failures.
    QCOMPARE(throttle.waitMs(guesser), LoginThrottle::delayAfter(4));
    clock.advance(LoginThrottle::forgetAfterMs);
    ended = throttle.takeEndedBursts();
    QCOMPARE(ended.size(), size_t(1));
    QCOMPARE(ended[0].failures, 1);
    throttle.failed(guesser, QStringLiteral("192.0.2.7"));
    // After forgetAfterMs the client counts as new and waits the first delay again.
    QCOMPARE(throttle.waitMs(guesser), LoginThrottle::firstDelayMs);
}

void TestWeb::httpsWithCertificate()
{
    QTemporaryDir dir;
    const support::Certificate made = support::makeCertificate(dir.path());
    QVERIFY(!made.cert.isEmpty());
    WebServer server;
    WebServerOptions options;
    // The server gets the certificate and key as PEM text, not as paths; reading the files is up
    // to the caller.
    options.certPem = readFile(made.cert);
    options.keyPem = readFile(made.key);
    startServer(server, options);
    QVERIFY(server.isHttps());

    QSslSocket socket;
    // The certificate was made for this test and no authority vouches for it. Only the encryption
    // is of interest here; serviceWithCertificateCredentials checks the certificate itself.
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY2(socket.waitForEncrypted(10000), qPrintable(socket.errorString()));
    // Nothing has been published to this server, so the live values say offline.
    const QByteArray all = askLive(socket, "\"Bus\":\"offline\"", 10000);
    QVERIFY2(all.contains("\"Bus\":\"offline\""), all.constData());
    QVERIFY(all.startsWith("HTTP/1.1 200"));
    // Plain HTTP on the same port gets no answer.
    QCOMPARE(get(server.port(), "/api/live").status, 0);
}

void TestWeb::eventStream()
{
    WebServer server;
    WebServerOptions options;
    // Short enough that several comments fall into the 5 s that waitFor allows.
    options.commentIntervalMs = 300;
    startServer(server, options);
    StreamReader stream;
    QVERIFY(stream.open(server.port()));
    QTcpSocket &socket = stream.socket;
    QByteArray &all = stream.all;
    const auto waitFor = [&](const QByteArray &text) { return stream.waitFor(text); };
    // At once the values as they are, then each new step, then a comment when
    // nothing happens.
    QVERIFY(waitFor("event: live\ndata: {\"TSA\":null"));
    QVERIFY(all.contains("Content-Type: text/event-stream"));
    // The first event can reach the client before the test sees the stream counted, hence the
    // wait. Only a counted stream is sure to get what is published next.
    QTRY_COMPARE(server.streamClients(), 1);
    auto snapshot = std::make_shared<LiveSnapshot>();
    snapshot->live = "{\"TSA\":33.3}";
    server.publish(snapshot);
    // The empty line at the end is part of the event: a browser delivers nothing before it has
    // come.
    QVERIFY(waitFor("event: live\ndata: {\"TSA\":33.3}\n\n"));
    // Drops the events seen so far, so that the check for "event:" below covers only the quiet
    // time.
    all.clear();
    QVERIFY(waitFor("\n: "));
    QVERIFY(!all.contains("event:"));
    socket.abort();
    // The server lets go of a stream whose client went.
    for (int i = 0; i < 50 && server.streamClients() > 0; ++i) {
        // A write to the closed connection is a sure way to notice that the client is gone, so
        // each round gives the server something to send, for about a second at most.
        server.publish(snapshot);
        QTest::qWait(20);
    }
    QCOMPARE(server.streamClients(), 0);
}

void TestWeb::slowStreamClientDropped()
{
    WebServer server;
    WebServerOptions options;
    startServer(server, options);
    // A client that reads nothing, with a small window.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    // A small receive buffer, set before connecting, so that the connection fills up soon and the
    // unsent data stays with the server.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    const QByteArray request = "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n";
    QCOMPARE(::write(fd, request.constData(), size_t(request.size())), ssize_t(request.size()));
    QTRY_COMPARE(server.streamClients(), 1);
    auto snapshot = std::make_shared<LiveSnapshot>();
    // About 8 KB an event. 5000 of them are 40 MB, which bounds the loop should the client never
    // be dropped.
    snapshot->live = "{\"pad\":\"" + QByteArray(8000, 'x') + "\"}";
    // Far more than any buffer on the way holds, but bounded.
    for (int i = 0; i < 5000 && server.streamsDropped() == 0; ++i) {
        server.publish(snapshot);
        // A short pause every 50 events lets the server's side send and count; without it the
        // events would only pile up.
        if (i % 50 == 0)
            QTest::qWait(5);
    }
    // Dropped for falling behind, and counted once although events went on being published.
    QCOMPARE(server.streamsDropped(), quint64(1));
    ::close(fd);
    QTRY_COMPARE(server.streamClients(), 0);
}

void TestWeb::streamClientThatNeverReadsEnded()
{
    WebServer server;
    WebServerOptions options;
    // The limit under test: how long a stream may take nothing of what waits for it.
    options.streamStallMs = 500;
    // So far behind that only the stall can end it.
    options.maxBehindBytes = 1 << 30;
    startServer(server, options);
    const int fd = rawConnect(server.port(), 4096);
    QVERIFY(fd >= 0);
    const QByteArray request = "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n";
    QCOMPARE(::write(fd, request.constData(), size_t(request.size())), ssize_t(request.size()));
    QTRY_COMPARE(server.streamClients(), 1);
    auto snapshot = std::make_shared<LiveSnapshot>();
    snapshot->live = "{\"pad\":\"" + QByteArray(1000, 'x') + "\"}";
    // Events at a pace a reading client keeps up with without effort; this
    // one reads nothing, so its window is soon shut.
    QVERIFY(QTest::qWaitFor(
        [&] {
            // Publishes on each look, so there is always something waiting to be sent. With about
            // 1 KB an event, 20 s of this come nowhere near the 1 GiB allowed above.
            server.publish(snapshot);
            return server.streamClients() == 0;
        },
        20000));
    QCOMPARE(server.streamsDropped(), quint64(1));
    ::close(fd);
}

// Slow and crowding clients ----------------------------------------------------

void TestWeb::tricklingClientsDoNotLockOthersOut()
{
    WebServer server;
    WebServerOptions options;
    // The request has more than 2000 bytes, and at one every 300 ms it would take over ten
    // minutes. At the deadline of 1 s only a few bytes are there, so a trickler is cut before its
    // request is whole.
    options.headerDeadlineMs = 1000;
    startServer(server, options);
    // Every place taken by a client that sends a byte of its request every
    // 300 ms, well inside the idle timeout, and comes back when it is cut.
    // They run on a thread of their own, so that they go on trickling while
    // the test's own requests wait.
    const QByteArray request =
        "GET /api/live HTTP/1.1\r\nHost: 127.0.0.1\r\n" + QByteArray(2000, 'X') + ": y\r\n\r\n";
    std::vector<int> tricklers;
    for (int i = 0; i < 16; ++i) {
        tricklers.push_back(rawConnect(server.port()));
        QVERIFY(tricklers.back() >= 0);
    }
    // A lone local client is not limited per address: all 16 get a place.
    QTRY_COMPARE(server.connections(), 16);
    std::atomic<bool> done{false};
    std::atomic<int> reconnects{0};
    std::atomic<int> answered{0};
    const quint16 port = server.port();
    // Once this thread runs, the descriptors in `tricklers` belong to it; the test touches them
    // again only after join().
    std::thread trickle([&] {
        std::vector<int> sent(tricklers.size(), 0);
        while (!done) {
            for (size_t i = 0; i < tricklers.size(); ++i) {
                char byte;
                // Looks without waiting. A positive result is an answer, which no trickler should
                // get; 0 or an error other than "nothing yet" means that the server has cut the
                // connection, and a new one is made in its place.
                const ssize_t n = ::recv(tricklers[i], &byte, 1, MSG_DONTWAIT);
                if (n > 0)
                    ++answered;
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    ::close(tricklers[i]);
                    tricklers[i] = rawConnect(port);
                    sent[i] = 0;
                    ++reconnects;
                    // The new connection sends its first byte in the next round. If connecting
                    // failed, the descriptor is -1, the next recv() fails on it, and it is tried
                    // again.
                    continue;
                }
                // One byte of the request for each round. Without MSG_NOSIGNAL a send on a
                // connection the server has just cut would end the test process with SIGPIPE.
                if (tricklers[i] >= 0 && sent[i] < request.size())
                    (void)::send(tricklers[i], request.constData() + sent[i]++, 1, MSG_NOSIGNAL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    // Plain requests are answered all the same, each once a trickler's
    // deadline frees a place.
    int ok = 0;
    // One after the other, each waiting in the backlog until a place is free and competing for it
    // with the tricklers that come back.
    for (int i = 0; i < 5; ++i)
        ok += get(port, "/api/live").status == 200 ? 1 : 0;
    // The thread has to end before the descriptors are closed and before `done` and the vectors it
    // uses go out of scope.
    done = true;
    trickle.join();
    for (const int fd : tricklers)
        ::close(fd);
    QCOMPARE(ok, 5);
    // Only a cut frees a trickler's place: each plain request took one. How
    // many of the 16 were cut by then is the scheduler's (under an emulator,
    // fewer).
    QVERIFY(server.headersCut() >= 5);
    QCOMPARE(answered.load(), 0);
}

void TestWeb::connectionsPerAddressSpareLoopback()
{
    const QHostAddress outside = outsideAddress();
    if (outside.isNull())
        QSKIP("this machine has no IPv4 address besides loopback");
    WebServer server;
    WebServerOptions options;
    // Listens on all IPv4 addresses, so that the same server is reached from outside and over
    // loopback.
    options.address = QStringLiteral("0.0.0.0");
    startServer(server, options);
    const int limit = connectionsPerAddress(options.maxClients);
    // Without this the test would say nothing: the server would be full before the share was used
    // up.
    QVERIFY(limit < options.maxClients);
    // One machine (not loopback) takes at most its share; the next of it is
    // turned away at once.
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < limit; ++i) {
        held.push_back(std::make_unique<QTcpSocket>());
        // Binding the client to the outside address makes it the sender, so the server does not
        // count the connection as loopback.
        QVERIFY(held.back()->bind(outside));
        held.back()->connectToHost(outside, server.port());
        QVERIFY(held.back()->waitForConnected(5000));
    }
    QTRY_COMPARE(server.connections(), limit);
    QTcpSocket refused;
    QVERIFY(refused.bind(outside));
    refused.connectToHost(outside, server.port());
    // The kernel completes the handshake before the server sees the connection, so being connected
    // does not yet mean being let in. The refusal shows as a close without an HTTP answer.
    QVERIFY(refused.waitForConnected(5000));
    refused.write("GET /api/live HTTP/1.1\r\nHost: x\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(refused.state() == QAbstractSocket::UnconnectedState, 5000);
    QVERIFY(!refused.readAll().startsWith("HTTP/1.1"));
    // Others still get in.
    QCOMPARE(get(server.port(), "/api/live").status, 200);
    // And the machine gets its place back when it lets one go.
    held.front()->abort();
    // The place is free once the server has noticed the close, which takes a moment.
    QTRY_COMPARE(server.connections(), limit - 1);
    QTcpSocket again;
    QVERIFY(again.bind(outside));
    again.connectToHost(outside, server.port());
    QVERIFY(again.waitForConnected(5000));
    const QByteArray answer = askLive(again, "\r\n\r\n", 5000);
    QVERIFY2(answer.contains("\r\n\r\n"), answer.constData());
    QVERIFY(answer.startsWith("HTTP/1.1 200"));
}

void TestWeb::nextClientGetsInAfterTheServerWasFull()
{
    WebServer server;
    WebServerOptions options;
    options.maxClients = 2;
    startServer(server, options);
    // Taken with the server running and no client yet, so that whatever is left over at the end
    // stands out.
    const int baseline = openDescriptors();
    // Both places held by streams; the next client waits in the backlog
    // instead of being turned away.
    StreamReader first;
    StreamReader second;
    QVERIFY(first.open(server.port()));
    QVERIFY(second.open(server.port()));
    QTRY_COMPARE(server.streamClients(), 2);
    QTcpSocket waiting;
    waiting.connectToHost(QHostAddress::LocalHost, server.port());
    QVERIFY(waiting.waitForConnected(5000));
    waiting.write("GET /api/live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QVERIFY(waiting.waitForBytesWritten(5000));
    // The waiting client is connected as far as the kernel is concerned and has sent its request,
    // but the server has not accepted it and does not count it.
    QCOMPARE(server.connections(), 2);
    first.socket.abort();
    QByteArray answer;
    QVERIFY(QTest::qWaitFor(
        [&] {
            answer += waiting.readAll();
            // Also stops when the connection closes without an answer, so that a client turned
            // away fails at the check below and not after 10 s.
            return answer.contains("\"Bus\"") ||
                   waiting.state() == QAbstractSocket::UnconnectedState;
        },
        10000));
    answer += waiting.readAll();
    QVERIFY2(answer.startsWith("HTTP/1.1 200"),
             answer.isEmpty() ? "nothing" : answer.left(200).constData());
    second.socket.abort();
    waiting.abort();

    // Forty at once, one after the other as places come free; once all are
    // answered, the server holds none of their sockets.
    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    // Twenty times as many as there are places, all connected before the first answer is read.
    for (int i = 0; i < 40; ++i) {
        crowd.push_back(std::make_unique<QTcpSocket>());
        crowd.back()->connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(crowd.back()->waitForConnected(5000));
        crowd.back()->write("GET /api/live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }
    for (const auto &socket : crowd) {
        QByteArray all;
        QVERIFY(QTest::qWaitFor(
            [&] {
                all += socket->readAll();
                // Each asked for Connection: close, so the end of the connection marks the end of
                // the answer.
                return socket->state() == QAbstractSocket::UnconnectedState;
            },
            10000));
        all += socket->readAll();
        QVERIFY2(all.startsWith("HTTP/1.1 200"), qPrintable(socket->errorString()));
    }
    // The clients' sockets are in this process too and must be gone before the descriptors are
    // counted.
    crowd.clear();
    QTRY_COMPARE(server.connections(), 0);
    QTRY_VERIFY(openDescriptors() <= baseline);
}

void TestWeb::descriptorsPastSelectsLimit()
{
    WebServer server;
    // Started first, so its listening socket has a low number; the client's socket and the one the
    // server accepts are opened after the loop and get high ones.
    startServer(server);
    // Enough open files that the server's next sockets lie past 1023, where
    // select() cannot watch them.
    std::vector<int> taken;
    // open() returns the lowest free number, so once it gives one above 1100, all those below are
    // taken as well.
    while (true) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        taken.push_back(fd);
        if (fd > 1100)
            break;
    }
    const Reply reply = get(server.port(), "/api/live");
    // Closed before the result is checked, because a failed check would leave the function and
    // keep over a thousand files open for the tests after it.
    for (const int fd : taken)
        ::close(fd);
    QCOMPARE(reply.status, 200);
}

void TestWeb::addressesListenedOn_data()
{
    // Where the server listens, and the addresses a client reaches it on.
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("reached");

    QTest::newRow("IPv4") << "127.0.0.1" << QStringList{"127.0.0.1"};
    QTest::newRow("IPv6") << "::1" << QStringList{"::1"};
    // An IPv4 address in IPv6 clothing: the server has to listen on the IPv4 address meant by it,
    // and a client reaches it under both spellings.
    QTest::newRow("IPv4 written as IPv6")
        << "::ffff:127.0.0.1" << QStringList{"127.0.0.1", "::ffff:127.0.0.1"};
    // The IPv6 wildcard is to take in IPv4 clients as well, so one address serves both kinds.
    QTest::newRow("any: both kinds") << "::" << QStringList{"::1", "127.0.0.1"};
}

void TestWeb::addressesListenedOn()
{
    QFETCH(QString, address);
    QFETCH(QStringList, reached);
    WebServer server;
    WebServerOptions options;
    options.address = address;
    startServer(server, options);
    for (const QString &to : reached) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress(to), server.port());
        QVERIFY2(socket.waitForConnected(5000), qPrintable(to));
        const QByteArray all = askLive(socket, "\"Bus\"", 5000);
        QVERIFY2(all.contains("\"Bus\""), all.constData());
        QVERIFY(all.startsWith("HTTP/1.1 200"));
    }
}

void TestWeb::linkLocalWithItsInterface()
{
    // A link-local address means something only with its interface, which
    // the server must keep.
    QHostAddress linkLocal;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        // An interface that is down may still have an address, but none that can be listened on.
        if (!(interface.flags() & QNetworkInterface::IsUp))
            continue;
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            if (entry.ip().protocol() == QAbstractSocket::IPv6Protocol &&
                entry.ip().isLinkLocal() && linkLocal.isNull()) {
                linkLocal = entry.ip();
                // The scope makes toString() add the interface's name after a percent sign, which
                // is the form the option takes.
                linkLocal.setScopeId(interface.name());
            }
        }
    }
    if (linkLocal.isNull())
        QSKIP("this machine has no link-local IPv6 address");
    WebServer server;
    WebServerOptions options;
    options.address = linkLocal.toString();
    // Calls start() directly and not through startServer, because one kind of failure is a reason
    // to skip here and not to fail.
    options.port = 0;
    QString error;
    // Without its interface the kernel refuses the address as invalid
    // (EINVAL); one still being checked for duplicates is not there yet.
    if (!server.start(options, &error) && error.contains(qt_error_string(EADDRNOTAVAIL)))
        QSKIP(qPrintable(QStringLiteral("%1 is not ready: %2").arg(options.address, error)));
    // Any other error, such as a lost interface name, fails the test and shows the server's
    // message.
    QVERIFY2(server.isListening(), qPrintable(error));
    QTcpSocket socket;
    socket.connectToHost(linkLocal, server.port());
    QVERIFY2(socket.waitForConnected(5000), qPrintable(socket.errorString()));
    const QByteArray all = askLive(socket, "\"Bus\"", 5000);
    QVERIFY2(all.contains("\"Bus\""), all.constData());
    QVERIFY(all.startsWith("HTTP/1.1 200"));
}

void TestWeb::addressesRefused_data()
{
    // What can never be listened on is refused before any try, saying why.
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("reason");

    // The message must show how to write it: the same address with an example interface behind it.
    QTest::newRow("link-local without interface") << "fe80::1"
                                                  << "fe80::1%eth0";
    QTest::newRow("IPv6 multicast") << "ff02::1"
                                    << "multicast";
    QTest::newRow("IPv4 multicast") << "224.0.0.1"
                                    << "multicast";
    QTest::newRow("no such interface") << "fe80::1%velsor-none"
                                       << "no network interface";
    // A host name is not looked up; only an address in figures is taken.
    QTest::newRow("no address") << "localhost"
                                << "not an IPv4 or IPv6 address";
}

void TestWeb::addressesRefused()
{
    QFETCH(QString, address);
    QFETCH(QString, reason);
    WebServer server;
    WebServerOptions options;
    options.address = address;
    options.port = 0;
    QString error;
    // The refusal leaves a message that holds the reason and a server that does not listen.
    QVERIFY(!server.start(options, &error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    QVERIFY(!server.isListening());
}

// Compression -----------------------------------------------------------------

void TestWeb::gzipWhenAccepted_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<bool>("crowded");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("packed"); // with gzip accepted
    // Whether the answer carries Vary: Accept-Encoding. That goes with the kind of answer and not
    // with its size, so a small one that is not packed has it too; otherwise a cache could hand a
    // later, packed answer to a client that cannot read it.
    QTest::addColumn<bool>("varies");

    const QByteArray day = "/api/history?from=2026-12-15T00:00:00Z&to=2026-12-16T00:00:00Z";
    const QByteArray json = "Accept: application/json\r\n";
    QTest::newRow("page") << QByteArray("/") << QByteArray() << false << 200 << true << true;
    QTest::newRow("script") << QByteArray("/assets/app.js") << QByteArray() << false << 200 << true
                            << true;
    QTest::newRow("uplot") << QByteArray("/assets/uplot.js") << QByteArray() << false << 200 << true
                           << true;
    QTest::newRow("style") << QByteArray("/assets/style.css") << QByteArray() << false << 200
                           << true << true;
    // Below the size at which packing is worth its while, so it goes out plain even when gzip is
    // accepted.
    QTest::newRow("icon, too small")
        << QByteArray("/assets/icon.svg") << QByteArray() << false << 200 << false << true;
    QTest::newRow("metrics") << QByteArray("/metrics") << QByteArray() << false << 200 << true
                             << true;
    QTest::newRow("live, too small")
        << QByteArray("/api/live") << QByteArray() << false << 200 << false << true;
    QTest::newRow("history") << day + "&points=96" << QByteArray() << false << 200 << true << true;
    QTest::newRow("history refused")
        << QByteArray("/api/history?from=soon") << QByteArray() << false << 400 << false << true;
    // Needs the folder with forty files; the yields of the few days in the shared one would make a
    // short answer.
    QTest::newRow("yields") << QByteArray("/api/yields") << QByteArray() << true << 200 << true
                            << true;
    QTest::newRow("file list") << QByteArray("/files/") << QByteArray() << true << 200 << true
                               << true;
    QTest::newRow("file list as JSON")
        << QByteArray("/files/") << json << true << 200 << true << true;
    QTest::newRow("short file list")
        << QByteArray("/files/") << QByteArray() << false << 200 << false << true;
    // A day file goes out as the recorder wrote it, however large.
    QTest::newRow("day file") << QByteArray("/files/velsor_2026-12-14.CSV") << QByteArray() << false
                              << 200 << false << false;
    // Error pages for unknown paths are neither packed nor marked as varying, unlike the refused
    // history above.
    QTest::newRow("not found") << QByteArray("/nothing") << QByteArray() << false << 404 << false
                               << false;
}

void TestWeb::gzipWhenAccepted()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, extra);
    QFETCH(bool, crowded);
    QFETCH(int, status);
    QFETCH(bool, packed);
    QFETCH(bool, varies);

    WebServer server;
    WebServerOptions options;
    if (crowded)
        options.recordingDirectory = crowdedFolder;
    startServer(server, options);
    // Writes the request by hand, so that there is an Accept-Encoding header only when the row
    // asks for one.
    const auto request = [&](const QByteArray &method, const QByteArray &acceptEncoding) {
        return exchange(server.port(), method + ' ' + path +
                                           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra +
                                           acceptEncoding + "\r\n");
    };

    // Without the header, the answer as it always was.
    const Reply plain = request("GET", {});
    QCOMPARE(plain.status, status);
    QVERIFY(!plain.body.isEmpty());
    QVERIFY(plain.header("Content-Encoding").isEmpty());
    QCOMPARE(plain.header("Vary"), varies ? QByteArray("Accept-Encoding") : QByteArray());

    const QByteArray gzip = "Accept-Encoding: gzip, deflate, br\r\n";
    const Reply reply = request("GET", gzip);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.header("Content-Type"), plain.header("Content-Type"));
    QCOMPARE(reply.header("Vary"), plain.header("Vary"));
    // The length is that of the packed body, the one that goes over the wire.
    QCOMPARE(reply.header("Content-Length").toInt(), reply.body.size());
    if (packed) {
        QCOMPARE(reply.header("Content-Encoding"), QByteArray("gzip"));
        // Less than half the size, so that a gzip wrapper around hardly packed data would fail.
        QVERIFY2(
            reply.body.size() < plain.body.size() / 2,
            qPrintable(
                QStringLiteral("%1 of %2 bytes").arg(reply.body.size()).arg(plain.body.size())));
        // gunzip() gives nothing for a damaged or incomplete body, so this also checks the
        // checksum and that nothing follows the end.
        QCOMPARE(gunzip(reply.body), plain.body);
    } else {
        QVERIFY(reply.header("Content-Encoding").isEmpty());
        QCOMPARE(reply.body, plain.body);
    }

    // HEAD says what GET would send, in the same encoding.
    for (const QByteArray &acceptEncoding : {QByteArray(), gzip}) {
        const Reply head = request("HEAD", acceptEncoding);
        const Reply &same = acceptEncoding.isEmpty() ? plain : reply;
        QCOMPARE(head.status, status);
        QVERIFY(head.body.isEmpty());
        QCOMPARE(head.header("Content-Length").toInt(), same.body.size());
        QCOMPARE(head.header("Content-Encoding"), same.header("Content-Encoding"));
        QCOMPARE(head.header("Vary"), same.header("Vary"));
    }
}

void TestWeb::acceptEncodingWeighed_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<bool>("packed");

    // For the rows with a single header; those with none or two write their bytes out in full.
    const auto row = [](const char *name, const QByteArray &value, bool packed) {
        QTest::newRow(name) << "Accept-Encoding: " + value + "\r\n" << packed;
    };
    // No header and an empty one are separate rows: both leave the answer plain here.
    QTest::newRow("absent") << QByteArray() << false;
    row("empty", "", false);
    row("gzip", "gzip", true);
    row("chromium's", "gzip, deflate, br", true);
    row("upper case", "GZIP", true);
    // The old name that HTTP asks to be treated as gzip.
    row("old name", "x-gzip", true);
    // Spaces around the parts and an upper-case Q are allowed by the syntax.
    row("spaces and weight", "  gzip ; Q=1  ", true);
    row("others only", "deflate, br, zstd", false);
    row("identity", "identity", false);
    row("refused", "gzip;q=0", false);
    row("refused with decimals", "gzip; q=0.000", false);
    // The smallest weight above zero that can be written. Any weight but zero accepts, since gzip
    // is the only packing offered.
    row("barely", "gzip;q=0.001", true);
    row("weighed among others", "br;q=1.0, gzip;q=0.8, *;q=0.1", true);
    row("any", "*", true);
    row("any refused", "*;q=0", false);
    // A word on gzip itself goes before the star, whichever stands first; the next row has the
    // order reversed.
    row("any but gzip", "*, gzip;q=0", false);
    row("gzip refused before any", "gzip;q=0, *", false);
    row("any weighed", "identity;q=1, *;q=0.5", true);
    // Weights run from 0 to 1 with at most three decimals. An item whose weight breaks this counts
    // as not accepted, so in doubt the answer goes out plain, which any client can read.
    row("weight above one", "gzip;q=2", false);
    row("weight no number", "gzip;q=high", false);
    row("weight empty", "gzip;q=", false);
    row("weight too precise", "gzip;q=0.5000", false);
    row("other parameter", "gzip;level=9", true);
    row("longer name", "gzipx", false);
    row("shorter name", "gzi", false);
    // Empty items between commas are to be skipped.
    row("empty items", ",, ,gzip,,", true);
    // Several headers of one name mean the same as one with their values joined by commas. The row
    // after it relies on this too, and on names being compared without case.
    QTest::newRow("two headers") << QByteArray("Accept-Encoding: br\r\nAccept-Encoding: gzip\r\n")
                                 << true;
    QTest::newRow("refused in the second")
        << QByteArray("Accept-Encoding: gzip\r\naccept-encoding: gzip;q=0\r\n") << false;
}

void TestWeb::acceptEncodingWeighed()
{
    QFETCH(QByteArray, headers);
    QFETCH(bool, packed);
    WebServer server;
    startServer(server);
    // The plain answer comes from the same server, so the two differ only by the header sent.
    const Reply plain = get(server.port(), "/assets/app.js");
    const Reply reply = get(server.port(), "/assets/app.js", headers);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.header("Content-Encoding"), packed ? QByteArray("gzip") : QByteArray());
    QCOMPARE(packed ? gunzip(reply.body) : reply.body, plain.body);
}

void TestWeb::eventStreamNeverGzipped()
{
    // Each event must reach the page as it happens; a gzip stream would hold
    // it back in the packer's window.
    WebServer server;
    startServer(server);
    StreamReader stream;
    // The client offers gzip, which for other answers of this size would be taken up.
    QVERIFY(stream.open(server.port(), "Accept-Encoding: gzip\r\n"));
    QByteArray &all = stream.all;
    const auto waitFor = [&](const QByteArray &text) { return stream.waitFor(text); };
    QVERIFY(waitFor("event: live\ndata: {\"TSA\":null"));
    QTRY_COMPARE(server.streamClients(), 1);
    auto snapshot = std::make_shared<LiveSnapshot>();
    // Long and uniform, the kind of text that would be packed if anything were. The text is passed
    // on as it is, so it need not be a sensible number.
    snapshot->live = "{\"TSA\":" + QByteArray(2000, '1') + '}';
    server.publish(snapshot);
    QVERIFY(waitFor("event: live\ndata: " + snapshot->live + "\n\n"));
    const Reply head = support::parseReply(all);
    QCOMPARE(head.status, 200);
    QVERIFY(head.header("Content-Encoding").isEmpty());
    // The stream is sent plain to all clients, so there is nothing for a cache to tell apart.
    QVERIFY(head.header("Vary").isEmpty());
}

// The service as a process --------------------------------------------------

void TestWeb::serviceUnderHostileClients()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    // Stands in for the serial line: the service opens the slave end as its port and the test
    // writes packets into the other.
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    support::ServiceProcess service(home);
    QVERIFY(service.start({QStringLiteral("--port"), pty.slavePath(), QStringLiteral("--web"),
                           QStringLiteral("127.0.0.1:0"), QStringLiteral("--record"),
                           home.filePath(QStringLiteral("rec"))}));
    // Port 0 leaves the choice to the kernel, so the real port has to be read from the service's
    // log.
    const auto started =
        service.waitForLine(QStringLiteral("web page on http://127.0.0.1:(\\d+)/"));
    QVERIFY2(started.hasMatch(), qPrintable(service.log()));
    const quint16 port = quint16(started.captured(1).toUInt());
    // Packets written before the port is open could be lost, and the counts below are compared
    // exactly.
    QVERIFY(service.waitForLine(QStringLiteral("serial port .* opened")).hasMatch());

    quint64 good = 0;
    quint64 bad = 0;
    // Writes n packets, of which each fifth is damaged, and keeps the expected totals: 20 packets
    // add 16 good and 4 bad, 5 add 4 and 1. False when the terminal did not take one.
    const auto sendPackets = [&](int n) {
        for (int i = 0; i < n; ++i) {
            QByteArray packet = encodeDataPacket(sampleFields(qint16(200 + int(good % 100))));
            if (i % 5 == 4) {
                packet = corruptPacket(packet);
                ++bad;
            } else {
                ++good;
            }
            if (!pty.write(packet))
                return false;
        }
        return true;
    };
    QByteArray lastLive;
    // Asks until both totals are exactly those sent, so a packet lost, counted twice or judged
    // wrongly fails after 15 s. The last answer is kept for the message, which names what was
    // expected.
    const auto countsAre = [&] {
        bool ok = false;
        (void)QTest::qWaitFor(
            [&] {
                const QJsonObject live = get(port, "/api/live").json();
                lastLive = QJsonDocument(live).toJson(QJsonDocument::Compact);
                ok = quint64(live["GoodPackets"].toDouble()) == good &&
                     quint64(live["BadPackets"].toDouble()) == bad;
                return ok;
            },
            15000);
        if (!ok)
            qWarning("expected %llu good and %llu bad: %s", good, bad, lastLive.constData());
        return ok;
    };
    QVERIFY(sendPackets(20));
    QVERIFY(countsAre());
    const qint64 pid = service.process.processId();

    // MaxClients (16) streams hold every place; a thousand more clients wait
    // in the backlog, unanswered, while the bus goes on and the streams keep
    // theirs. Once the streams go, the crowd is answered in turn.
    std::vector<std::unique_ptr<QTcpSocket>> streams;
    for (int i = 0; i < 16; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(socket->waitForConnected(5000));
        socket->write("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
        // The first bytes of the stream prove that this client has its place and is not waiting in
        // the backlog.
        QVERIFY(socket->waitForReadyRead(5000));
        streams.push_back(std::move(socket));
    }
    std::vector<int> crowd;
    for (int i = 0; i < 1000; ++i) {
        const int fd = rawConnect(port);
        // A connection that could not be made is left out; the check after the loop asks for more
        // than 900.
        if (fd >= 0) {
            const QByteArray request =
                "GET /api/live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
            (void)::write(fd, request.constData(), size_t(request.size()));
            crowd.push_back(fd);
        }
        // Ten times five packets while the crowd builds up, so that the bus has work at the same
        // moment.
        if (i % 100 == 99)
            QVERIFY(sendPackets(5));
    }
    QVERIFY(crowd.size() > 900);
    QByteArray streamed;
    // The stream opened last must show the total that includes the packets sent meanwhile: the bus
    // is still read and the streams are still served.
    QVERIFY(QTest::qWaitFor(
        [&] {
            streamed = streams.back()->readAll();
            return streamed.contains("\"GoodPackets\":" + QByteArray::number(good));
        },
        15000));
    // Counts the clients that have something to read. With MSG_DONTWAIT it only looks; with 0 it
    // waits for each, at most the 10 s set below, so one client left without an answer cannot hang
    // the test.
    const auto answered = [&crowd](int flags) {
        int n = 0;
        for (const int fd : crowd) {
            char buffer[16];
            if (::recv(fd, buffer, sizeof buffer, flags) > 0)
                ++n;
        }
        return n;
    };
    QCOMPARE(answered(MSG_DONTWAIT), 0);
    // Closes all the streams at once, which frees their places for the crowd.
    streams.clear();
    for (const int fd : crowd) {
        timeval patience{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    }
    QCOMPARE(answered(0), int(crowd.size()));
    for (const int fd : crowd)
        ::close(fd);
    QVERIFY(countsAre());
    // Measured after the thousand clients and not at the start, so that what the service takes
    // once for its first load is not held against it later.
    const qint64 settledRss = rssKiB(pid);

    // A header of 100 KB: refused, and nothing else harmed.
    const Reply big = get(port, "/api/live", "X-Big: " + QByteArray(100 * 1024, 'a') + "\r\n");
    // Which refusal comes, or none at all but a closed connection, is left open; what counts is
    // that the next request is answered.
    QVERIFY2(big.status == 431 || big.status == 413 || big.status == 400 || big.status == 0,
             qPrintable(QString::number(big.status)));
    QCOMPARE(get(port, "/api/live").status, 200);

    // A client that sends a byte every 5 s is cut by the connection timeout
    // before its request is whole.
    {
        QTcpSocket slow;
        slow.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(slow.waitForConnected(5000));
        const QByteArray request = "GET /api/live HTTP/1.1\r\nHost: x\r\n\r\n";
        int sent = 0;
        QTimer trickle;
        QObject::connect(&trickle, &QTimer::timeout, [&] {
            if (slow.state() == QAbstractSocket::ConnectedState && sent < request.size())
                slow.write(request.mid(sent++, 1));
        });
        slow.write(request.left(1));
        sent = 1;
        trickle.start(5000);
        // This wait runs the event loop, which is what lets the timer send its bytes.
        QTRY_VERIFY_WITH_TIMEOUT(slow.state() != QAbstractSocket::ConnectedState, 20000);
        // One byte at the start and one each at 5 and 10 s make three, so the cut has to come
        // before the fourth at 15 s.
        QVERIFY(sent < 4);
        QVERIFY(!slow.readAll().startsWith("HTTP/1.1 200"));
    }

    // A few thousand mutated requests, seeded, each on its own connection.
    QRandomGenerator random(27);
    const QByteArray seeds[] = {
        "GET /api/live HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        "GET /api/history?from=0&to=2000000000&points=50 HTTP/1.1\r\nHost: x\r\n\r\n",
        "HEAD /files/ HTTP/1.1\r\nHost: x\r\nAccept: application/json\r\n\r\n",
        "GET /metrics HTTP/1.0\r\nAuthorization: Basic eDp5\r\n\r\n",
        "GET /assets/app.js HTTP/1.1\r\nHost: x\r\nAccept-Encoding: br;q=1.0, gzip;q=0.8, "
        "*;q=0\r\n\r\n",
        "POST /api/events HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: "
        "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    };
    int answers = 0;
    for (int i = 0; i < 3000; ++i) {
        QByteArray request = seeds[random.bounded(int(std::size(seeds)))];
        // At most six changes, and a removal takes at most 8 bytes. That is 48 at worst, while the
        // shortest seed has 52, so the request is never empty when the next position is drawn.
        const int changes = 1 + random.bounded(6);
        for (int c = 0; c < changes; ++c) {
            const int at = random.bounded(request.size());
            switch (random.bounded(5)) {
            case 0:
                request[at] = char(random.bounded(256));
                break;
            case 1:
                request.insert(at, char(random.bounded(256)));
                break;
            case 2:
                request.remove(at, 1 + random.bounded(8));
                break;
            case 3:
                // Up to 1999 copies of one byte, to stretch a name, a value or the request line
                // past its usual length.
                request.insert(at, QByteArray(random.bounded(2000), char(random.bounded(256))));
                break;
            case 4:
                request.insert(at, "%2e%2e/%00\r\n:");
                break;
            }
        }
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(socket.waitForConnected(5000));
        socket.write(request);
        socket.waitForBytesWritten(2000);
        // No more: a request cut short ends here, not at the timeout.
        ::shutdown(int(socket.socketDescriptor()), SHUT_WR);
        QElapsedTimer clock;
        clock.start();
        QByteArray answer;
        while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 10000) {
            // Waits in short slices so that the state and the time limit are looked at in between;
            // a request the server waits on cannot hold the loop longer than 10 s.
            if (socket.waitForReadyRead(50))
                answer += socket.readAll();
        }
        answer += socket.readAll();
        QVERIFY(!answer.contains("SECRET"));
        if (answer.startsWith("HTTP/1."))
            ++answers;
        // Ten times in all, so the serial side is busy among the odd requests too, and countsAre()
        // below shows whether it lost anything.
        if (i % 300 == 299)
            QVERIFY(sendPackets(5));
    }
    // Some of the mutated requests must still be answered; otherwise the loop would have shown
    // only that connections are closed.
    QVERIFY(answers > 0);
    QCOMPARE(service.process.state(), QProcess::Running);
    QVERIFY(countsAre());
    const qint64 finalRss = rssKiB(pid);
    // Memory flat: what the connections took was given back. AddressSanitizer
    // holds freed blocks back in its quarantine (up to 256 MB) to catch a use
    // after free, and under qemu-user the process's memory holds the emulator's
    // translated code as well, so there the figure says nothing about the
    // service.
    if (!builtWithAddressSanitizer && !runsEmulated)
        QVERIFY2(
            finalRss - settledRss < 4096,
            qPrintable(QStringLiteral("%1 KiB before, %2 after").arg(settledRss).arg(finalRss)));
    // Logged in any case, so the figures can be seen also where the bound is not checked.
    qInfo("service RSS %lld KiB after the crowd, %lld KiB after the mutated requests", settledRss,
          finalRss);

    service.signal(SIGTERM);
    QVERIFY(service.waitForExit());
    QVERIFY(service.exitedWith(0));
}

void TestWeb::serviceWithPassword()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QByteArray password = "Sonne-und-Speicher-42";
    QFile passwordFile(home.filePath(QStringLiteral("web-password")));
    QVERIFY(passwordFile.open(QIODevice::WriteOnly));
    // With a line end, as an editor leaves it: the login below works only if it is not taken as
    // part of the password.
    passwordFile.write(password + '\n');
    passwordFile.close();
    // Readable by the owner alone, as a file with a password should be; the settings file gets the
    // same below.
    QVERIFY(passwordFile.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QFile ini(home.filePath(QStringLiteral("velsor-busd.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    // The serial port does not exist, so the test also shows that the web page comes up without a
    // bus.
    ini.write("[System]\nCOMPort=/dev/velsor-none\n[Web]\nActiv=true\nIP=127.0.0.1\nPort=0\n"
              "User=solar\nPasswordFile=" +
              passwordFile.fileName().toUtf8() + "\n");
    ini.close();
    QVERIFY(ini.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    support::ServiceProcess service(home);
    QVERIFY(service.start({QStringLiteral("--config"), ini.fileName()}));
    const auto started =
        service.waitForLine(QStringLiteral("web page on http://127.0.0.1:(\\d+)/"));
    QVERIFY2(started.hasMatch(), qPrintable(service.log()));
    const quint16 port = quint16(started.captured(1).toUInt());
    QCOMPARE(get(port, "/").status, 401);
    const QByteArray wrong =
        "Authorization: Basic " + QByteArray("solar:sonne").toBase64() + "\r\n";
    QCOMPARE(get(port, "/api/live", wrong).status, 401);
    const QByteArray right = "Authorization: Basic " + ("solar:" + password).toBase64() + "\r\n";
    // Right after a failure the client waits a moment before it is judged.
    Reply page;
    // The service runs on the real clock, so the wait cannot be stepped over as in
    // loginWhenAUserIsSet. A 429 means try again; any other status ends the loop and is judged
    // below.
    QVERIFY(QTest::qWaitFor(
        [&] {
            page = get(port, "/", right);
            return page.status != 429;
        },
        10000));
    QCOMPARE(page.status, 200);
    QVERIFY(page.body.contains("<html"));
    service.signal(SIGTERM);
    QVERIFY(service.waitForExit());
    // The log may say that there is a login, but must not hold the password.
    QVERIFY(!service.log().contains(QString::fromLatin1(password)));
    QVERIFY(service.log().contains(QStringLiteral("with a login")));
}

// A FIFO renamed into a day file's place, over and over, while the file and
// the history are asked for: no request may wait on it, and the service stops
// in time.
void TestWeb::dayFileSwappedForAFifo()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString rec = home.filePath(QStringLiteral("rec"));
    QVERIFY(QDir().mkpath(rec));
    const QDate day(2026, 12, 14);
    const QString name = dayFileName(QStringLiteral("velsor"), day);
    const QString path = QDir(rec).filePath(name);
    writeDayFile(path, {{QDateTime(day, QTime(12, 0)), rowValues(40, 2)}});
    QFile original(path);
    QVERIFY(original.open(QIODevice::ReadOnly));
    // The file's own bytes, written back in each round of the swapping, so that the history has
    // the same rows to read whenever the name holds a file.
    const QByteArray bytes = original.readAll();

    support::ServiceProcess service(home);
    QVERIFY(service.start({QStringLiteral("--port"), QStringLiteral("/dev/velsor-none"),
                           QStringLiteral("--web"), QStringLiteral("127.0.0.1:0"),
                           QStringLiteral("--record"), rec}));
    const auto started =
        service.waitForLine(QStringLiteral("web page on http://127.0.0.1:(\\d+)/"));
    QVERIFY2(started.hasMatch(), qPrintable(service.log()));
    const quint16 port = quint16(started.captured(1).toUInt());

    // Between the folder's list and the open, the name holds now a file, now
    // a FIFO.
    std::atomic<bool> swapping{true};
    std::atomic<int> swaps{0};
    // Each round puts a FIFO in the file's place and then a file in the FIFO's. rename() replaces
    // the name in one step, so the name is never missing and never holds a file half written.
    // Opening a FIFO for reading normally blocks until somebody writes, and nobody ever does here.
    std::thread swapper([&] {
        const QByteArray name = QFile::encodeName(path);
        const QByteArray fifo = QFile::encodeName(home.filePath(QStringLiteral("fifo")));
        const QByteArray file = QFile::encodeName(home.filePath(QStringLiteral("file")));
        while (swapping) {
            if (::mkfifo(fifo.constData(), 0600) != 0 ||
                ::rename(fifo.constData(), name.constData()) != 0)
                break;
            QFile regular(QFile::decodeName(file));
            if (!regular.open(QIODevice::WriteOnly) || regular.write(bytes) != bytes.size())
                break;
            // Closed before the rename, so that the bytes are on file when the name appears.
            regular.close();
            if (::rename(file.constData(), name.constData()) != 0)
                break;
            ++swaps;
        }
    });
    const QByteArray history =
        "/api/history?from=" + QByteArray::number(QDateTime(day, QTime(0, 0)).toSecsSinceEpoch()) +
        "&to=" + QByteArray::number(QDateTime(day, QTime(23, 0)).toSecsSinceEpoch());
    int answered = 0;
    while (answered < 200) {
        // Either the file or a refusal will do, depending on what the name held at that moment. 0
        // means no answer, that is, a request that hung or was cut. The history has to succeed in
        // both cases, with or without the day's rows.
        const int fileStatus = get(port, "/files/" + name.toLatin1()).status;
        const int historyStatus = get(port, history).status;
        if (fileStatus == 0 || historyStatus != 200)
            break;
        ++answered;
    }
    // The thread must have stopped before the test puts its own FIFO under that name.
    swapping = false;
    swapper.join();
    // At least one whole round took place, or the 200 answers would prove nothing.
    QVERIFY(swaps > 0);
    QCOMPARE(answered, 200);

    // A FIFO left in place, asked for once more, as the service is stopped.
    QFile::remove(path);
    QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    // What is no regular file is not there as far as a client can tell, and the history goes on
    // without that day.
    QCOMPARE(get(port, "/files/" + name.toLatin1()).status, 404);
    QCOMPARE(get(port, history).status, 200);
    service.signal(SIGTERM);
    // Within the unit's TimeoutStopSec.
    QVERIFY2(service.waitForExit(10000), qPrintable(service.log()));
}

void TestWeb::serviceWithCertificateCredentials()
{
    // As the unit hands them over: copies in $CREDENTIALS_DIRECTORY that
    // only the service reads, whatever Web/CertFile and Web/KeyFile say.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString credentials = home.filePath(QStringLiteral("credentials"));
    QVERIFY(QDir().mkpath(credentials));
    const support::Certificate made = support::makeCertificate(home.path());
    QVERIFY(!made.cert.isEmpty());
    // The names under which the service looks for its credentials in that folder.
    QVERIFY(QFile::copy(made.cert, credentials + QStringLiteral("/velsor-busd.web-cert")));
    QVERIFY(QFile::copy(made.key, credentials + QStringLiteral("/velsor-busd.web-key")));
    QFile ini(home.filePath(QStringLiteral("velsor-busd.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    // Paths to files that do not exist: the server can only come up with HTTPS if the credentials
    // are used in their stead.
    ini.write("[System]\nCOMPort=/dev/velsor-none\n[Web]\nActiv=true\nIP=127.0.0.1\nPort=0\n"
              "CertFile=/nonexistent/cert.pem\nKeyFile=/nonexistent/key.pem\n");
    ini.close();

    support::ServiceProcess service(home);
    // Before the start, since a process gets its environment when it is started.
    service.setEnvironment(QStringLiteral("CREDENTIALS_DIRECTORY"), credentials);
    QVERIFY(service.start({QStringLiteral("--config"), ini.fileName()}));
    const auto started =
        service.waitForLine(QStringLiteral("web page on https://127.0.0.1:(\\d+)/"));
    QVERIFY2(started.hasMatch(), qPrintable(service.log()));
    const quint16 port = quint16(started.captured(1).toUInt());
    QSslSocket socket;
    QSslConfiguration trust = socket.sslConfiguration();
    // The made certificate is the only one this client trusts, and the client verifies the server
    // by default. So the handshake succeeds only if the service presents that certificate.
    trust.setCaCertificates(QSslCertificate::fromPath(made.cert));
    socket.setSslConfiguration(trust);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    QVERIFY2(socket.waitForEncrypted(10000), qPrintable(socket.errorString()));
    const QByteArray all = askLive(socket, "\"Bus\"", 10000);
    QVERIFY2(all.contains("\"Bus\""), all.constData());
    QVERIFY(all.startsWith("HTTP/1.1 200"));
    service.signal(SIGTERM);
    QVERIFY(service.waitForExit());
    QVERIFY(service.exitedWith(0));
}

// The main function with an event loop but without a display, so the tests run on a machine with
// no screen. The moc file is included below it because the class with Q_OBJECT is defined in a
// source file and not in a header.
QTEST_GUILESS_MAIN(TestWeb)
#include "test_web.moc"
