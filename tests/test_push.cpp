// The push of the finished minutes to a central store: the line format, and
// delivery to Debian's victoria-metrics and influxdb started on 127.0.0.1,
// across an outage and a restart of the push, over HTTPS with a login; a
// refusal, a failure, a rate limit and a server that takes the connection
// and never answers, against a small HTTP server of the test, each on a
// clock the test steps; and the service's log lines and metrics of it, with
// the bus counting every packet of a pseudo-terminal while the push hangs.
// The source of the minutes is held in memory; the central stores, the
// network and the service's parts are real.

#include "push/lineprotocol.h"
#include "push/pushoutput.h"
#include "service/configuration.h"
#include "service/service.h"
#include "simulator/packetencoder.h"
#include "support/centralstore.h"
#include "support/http.h"
#include "support/processsignal.h"
#include "support/pty.h"
#include "web/livestate.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>
#include <QtTest>
#include <atomic>
#include <cmath>
#include <mutex>

using support::CentralStore;
using support::MemoryMinutes;
using support::Series;

namespace {

constexpr qint64 minute = 60;
constexpr int waitMs = 15000;

// Steady and host time that the test steps, read from the push's thread.
class SteppedClock : public Clock
{
public:
    qint64 steadyMs() const override { return steady.load(); }
    QDateTime now() const override
    {
        return QDateTime::fromMSecsSinceEpoch(hostMs.load(), Qt::UTC);
    }
    void advance(qint64 ms)
    {
        steady += ms;
        hostMs += ms;
    }

private:
    std::atomic<qint64> steady{1000000};
    std::atomic<qint64> hostMs{QDateTime::currentMSecsSinceEpoch()};
};

// The first minute of the test's minutes: an hour ago, within any central
// store's retention and never in its future.
qint64 firstMinute()
{
    return (QDateTime::currentSecsSinceEpoch() / minute - 120) * minute;
}

// Minute `i`: every value but TSE measured (TSE only in every third minute),
// the counters confirmed but in every fifth, means that need all their digits.
MinuteSummary sampleMinute(qint64 first, int i)
{
    MinuteSummary m;
    m.start = first + i * minute;
    for (int v = 0; v < SummaryValueCount; ++v) {
        if (v == SummaryTse && i % 3 != 0)
            continue;
        const double base = 10.0 * v + i * 0.1;
        m.values[size_t(v)] = ValueSummary{base - 0.5, base + 1.25, base + 1.0 / 3.0, 60 - i % 4};
    }
    if (i % 5 != 0) {
        m.energyDay = i;
        m.energyTotal = 12345 + i;
    }
    m.rows = 60 - i % 4;
    return m;
}

const char *const valueNames[] = {"TSA", "TW", "TSV", "TAM", "TSE", "FLOW", "PWM"};

Series expectedSeries(const QVector<MinuteSummary> &minutes)
{
    Series out;
    for (const MinuteSummary &m : minutes) {
        for (int v = 0; v < SummaryValueCount; ++v) {
            const auto &value = m.values[size_t(v)];
            if (!value)
                continue;
            const QString name = QStringLiteral("velsor_") + QLatin1String(valueNames[v]);
            out[name + QStringLiteral("_min")][m.start].append(value->min);
            out[name + QStringLiteral("_max")][m.start].append(value->max);
            out[name + QStringLiteral("_mean")][m.start].append(value->mean);
        }
        if (m.energyDay)
            out[QStringLiteral("velsor_EnergyDay")][m.start].append(*m.energyDay);
        if (m.energyTotal)
            out[QStringLiteral("velsor_EnergyTotal")][m.start].append(*m.energyTotal);
        out[QStringLiteral("velsor_rows")][m.start].append(m.rows);
    }
    return out;
}

QString firstDifference(const Series &got, const Series &want)
{
    for (auto name = want.cbegin(); name != want.cend(); ++name) {
        const auto &gotTimes = got.value(name.key());
        for (auto t = name.value().cbegin(); t != name.value().cend(); ++t) {
            const QVector<double> values = gotTimes.value(t.key());
            if (values.size() != 1)
                return QStringLiteral("%1 at %2: %3 values")
                    .arg(name.key())
                    .arg(t.key())
                    .arg(values.size());
            const double w = t.value().first();
            if (std::abs(values.first() - w) > 1e-9 * std::max(1.0, std::abs(w)))
                return QStringLiteral("%1 at %2: %3, not %4")
                    .arg(name.key())
                    .arg(t.key())
                    .arg(values.first(), 0, 'g', 17)
                    .arg(w, 0, 'g', 17);
        }
        if (gotTimes.size() != name.value().size())
            return QStringLiteral("%1: %2 minutes, not %3")
                .arg(name.key())
                .arg(gotTimes.size())
                .arg(name.value().size());
    }
    if (got.size() != want.size())
        return QStringLiteral("%1 metrics, not %2").arg(got.size()).arg(want.size());
    return {};
}

// A central store played by the test: answers every request with one status,
// or takes it and never answers, and keeps what came.
class TestServer
{
public:
    TestServer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket] { read(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    void answerWith(int code, const QByteArray &headers = {})
    {
        status = code;
        extraHeaders = headers;
    }
    void neverAnswer() { status = 0; }
    QUrl url(const QString &path = QStringLiteral("/write")) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path));
    }

    struct Request
    {
        QByteArray head;
        QByteArray body;
    };
    QVector<Request> requests;

private:
    void read(QTcpSocket *socket)
    {
        QByteArray &buffer = pending[socket];
        buffer += socket->readAll();
        for (;;) {
            const int end = buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = buffer.left(end);
            qint64 length = 0;
            for (const QByteArray &line : head.split('\n')) {
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            }
            if (buffer.size() < end + 4 + length)
                return;
            requests.append({head, buffer.mid(end + 4, int(length))});
            buffer.remove(0, end + 4 + int(length));
            if (status == 0)
                continue;
            const QByteArray body =
                status >= 300 ? QByteArray("{\"error\":\"no\"}\n") : QByteArray();
            socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\n" + extraHeaders + "\r\n" + body);
        }
    }

    QTcpServer server;
    QHash<QTcpSocket *, QByteArray> pending;
    int status = 204;
    QByteArray extraHeaders;
};

// The push as the tests run it: its thread looks at the stepped clock every
// few milliseconds, and the jitter draws nothing (the shortest wait).
struct Push
{
    Push(MinuteSource &source, const PushOptions &options, SteppedClock &clock)
        : output(source, options, clock, [] { return 0.0; })
    {
        QObject::connect(&output, &PushOutput::event,
                         [this](const PushEvent &event) { events.append(event); });
        output.start();
    }
    int count(PushEvent::Kind kind) const
    {
        return int(std::count_if(events.cbegin(), events.cend(),
                                 [kind](const PushEvent &e) { return e.kind == kind; }));
    }

    PushOutput output;
    QVector<PushEvent> events;
};

PushOptions testOptions(const QUrl &url, const QString &site = QStringLiteral("test site"))
{
    PushOptions o;
    o.url = url;
    o.site = site;
    o.tickMs = 5;
    o.intervalMs = 60000;
    o.maxLinesPerSecond = 1000;
    o.firstBackoffMs = 4000;
    o.maxBackoffMs = 60000;
    o.refusedRetryMs = 300000;
    o.requestTimeoutMs = 30000;
    return o;
}

QVector<MinuteSummary> fill(MemoryMinutes &source, qint64 first, int from, int to)
{
    QVector<MinuteSummary> added;
    for (int i = from; i < to; ++i) {
        added.append(sampleMinute(first, i));
        source.add(added.last());
    }
    return added;
}

bool storeMissing(CentralStore::Kind kind)
{
    return CentralStore::program(kind).isEmpty();
}

} // namespace

Q_DECLARE_METATYPE(CentralStore::Kind)
Q_DECLARE_METATYPE(PushEvent::Kind)

class TestPush : public QObject
{
    Q_OBJECT

private slots:
    void lineHasTheNamesOthersRelyOn_data();
    void lineHasTheNamesOthersRelyOn();
    void writeUrlNamesTheSecondPrecision_data();
    void writeUrlNamesTheSecondPrecision();
    void badSettingsStopTheStart_data();
    void badSettingsStopTheStart();
    void statusShowsInMetricsAndLive();

    void centralStoreReturnsEveryValueWithItsSite_data();
    void centralStoreReturnsEveryValueWithItsSite();
    void outageAndRestartLeaveNoGapNorDuplicate_data();
    void outageAndRestartLeaveNoGapNorDuplicate();
    void httpsWithLogin_data();
    void httpsWithLogin();

    void answersAreHandledByKind_data();
    void answersAreHandledByKind();
    void backlogGoesAtTheBoundedRate();
    void minutesGoneBeforeDeliveryAreReportedOnce();
    void stopDuringARequestDeliversNothingAndLosesNothing();
    void serviceLogsAndShowsThePush();
};

void TestPush::lineHasTheNamesOthersRelyOn_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("site");
    QTest::addColumn<QByteArray>("line");

    // Minute 0 of sampleMinute: TSE measured, counters not confirmed.
    QTest::newRow("counters unconfirmed")
        << 0 << "Haus"
        << QByteArray("velsor,site=Haus "
                      "TSA_min=-0.5,TSA_max=1.25,TSA_mean=0.333333333333333,"
                      "TW_min=9.5,TW_max=11.25,TW_mean=10.3333333333333,"
                      "TSV_min=19.5,TSV_max=21.25,TSV_mean=20.3333333333333,"
                      "TAM_min=29.5,TAM_max=31.25,TAM_mean=30.3333333333333,"
                      "TSE_min=39.5,TSE_max=41.25,TSE_mean=40.3333333333333,"
                      "FLOW_min=49.5,FLOW_max=51.25,FLOW_mean=50.3333333333333,"
                      "PWM_min=59.5,PWM_max=61.25,PWM_mean=60.3333333333333,rows=60i 600");
    // Minute 1: TSE not measured, counters confirmed; a site that needs the
    // protocol's escapes.
    QTest::newRow("TSE left out, escapes")
        << 1 << "Haus Süd,Nord=1"
        << QByteArray("velsor,site=Haus\\ S\xc3\xbc"
                      "d\\,Nord\\=1 "
                      "TSA_min=-0.4,TSA_max=1.35,TSA_mean=0.433333333333333,"
                      "TW_min=9.6,TW_max=11.35,TW_mean=10.4333333333333,"
                      "TSV_min=19.6,TSV_max=21.35,TSV_mean=20.4333333333333,"
                      "TAM_min=29.6,TAM_max=31.35,TAM_mean=30.4333333333333,"
                      "FLOW_min=49.6,FLOW_max=51.35,FLOW_mean=50.4333333333333,"
                      "PWM_min=59.6,PWM_max=61.35,PWM_mean=60.4333333333333,"
                      "EnergyDay=1i,EnergyTotal=12346i,rows=59i 660");
}

void TestPush::lineHasTheNamesOthersRelyOn()
{
    QFETCH(int, index);
    QFETCH(QString, site);
    QFETCH(QByteArray, line);
    QCOMPARE(minuteLine(sampleMinute(600, index), escapeLineKey(site)), line);

    // A minute that measured nothing still has a line, with its rows; a value
    // with no spelling in the protocol is left out.
    MinuteSummary empty;
    empty.start = 120;
    QCOMPARE(minuteLine(empty, "s"), QByteArray("velsor,site=s rows=0i 120"));
    MinuteSummary odd = empty;
    odd.values[SummaryFlow] = ValueSummary{std::nan(""), 2, HUGE_VAL, 1};
    QCOMPARE(minuteLine(odd, "s"), QByteArray("velsor,site=s FLOW_max=2,rows=0i 120"));
}

void TestPush::writeUrlNamesTheSecondPrecision_data()
{
    QTest::addColumn<QString>("configured");
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("shown");
    QTest::newRow("VictoriaMetrics") << "http://vm:8428/write"
                                     << "http://vm:8428/write?precision=s"
                                     << "http://vm:8428/write";
    QTest::newRow("InfluxDB 1.x, login in the query")
        << "https://db.example:8086/write?db=velsor&u=site1&p=secret"
        << "https://db.example:8086/write?db=velsor&u=site1&p=secret&precision=s"
        << "https://db.example:8086/write";
    QTest::newRow("precision given") << "http://vm:8428/api/v2/write?precision=ms"
                                     << "http://vm:8428/api/v2/write?precision=ms"
                                     << "http://vm:8428/api/v2/write";
}

void TestPush::writeUrlNamesTheSecondPrecision()
{
    QFETCH(QString, configured);
    QFETCH(QString, written);
    QFETCH(QString, shown);
    QCOMPARE(writeUrl(QUrl(configured)).toString(), written);
    QCOMPARE(shownUrl(QUrl(configured)), shown);
}

void TestPush::badSettingsStopTheStart_data()
{
    QTest::addColumn<QByteArray>("push");
    QTest::addColumn<QString>("error"); // empty: starts

    QTest::newRow("good") << QByteArray("Activ=true\nURL=http://127.0.0.1:8428/write\n") << "";
    QTest::newRow("off without URL") << QByteArray("Activ=false\n") << "";
    QTest::newRow("no URL") << QByteArray("Activ=true\n") << "Push/URL is empty";
    QTest::newRow("ftp")
        << QByteArray("Activ=true\nURL=ftp://127.0.0.1/write\n")
        << "Push/URL = \"ftp://127.0.0.1/write\" is not an http:// or https:// URL";
    QTest::newRow("no host") << QByteArray("Activ=true\nURL=http:///write\n")
                             << "Push/URL = \"http:///write\" has no host";
    QTest::newRow("login in the URL")
        << QByteArray("Activ=true\nURL=https://site:secret@db.example/write\n")
        << "Push/URL = \"https://site:secret@db.example/write\" holds a login";
    QTest::newRow("site with a line end")
        << QByteArray("Activ=true\nURL=http://127.0.0.1/write\nSite=\"a\\nb\"\n") << "Push/Site";
    QTest::newRow("user and token")
        << QByteArray("Activ=true\nURL=http://127.0.0.1/write\nUser=u\nToken=t\n")
        << "Push/User and a token are both set";
    QTest::newRow("CA file missing")
        << QByteArray("Activ=true\nURL=https://127.0.0.1/write\nCAFile=/nonexistent/ca.crt\n")
        << "Push/CAFile = \"/nonexistent/ca.crt\" cannot be read";
    QTest::newRow("no rate") << QByteArray("MaxLinesPerSecond=0\n") << "Push/MaxLinesPerSecond";
    // The token as MQTT's password: from a file only the service may read.
    QTest::newRow("token file") << QByteArray("Activ=true\nURL=http://127.0.0.1/write\n"
                                              "TokenFile=$DIR/private\n")
                                << "";
    QTest::newRow("token file others may read")
        << QByteArray("Activ=true\nURL=http://127.0.0.1/write\nTokenFile=$DIR/open\n")
        << "can be read by others";
    QTest::newRow("password file")
        << QByteArray("Activ=true\nURL=http://127.0.0.1/write\nUser=u\nPasswordFile=$DIR/private\n")
        << "";
}

void TestPush::badSettingsStopTheStart()
{
    QFETCH(QByteArray, push);
    QFETCH(QString, error);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const auto &[name, mode] :
         {std::pair{"private", QFile::ReadOwner | QFile::WriteOwner},
          std::pair{"open", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther}}) {
        QFile secret(dir.filePath(QLatin1String(name)));
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.write("from-file\n");
        QVERIFY(secret.setPermissions(mode));
    }
    const QString path = dir.filePath(QStringLiteral("velsor-busd.ini"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[System]\nCOMPort=ttyUSB0\n[Push]\n" +
               push.replace("$DIR", QFile::encodeName(dir.path())));
    file.close();
    CommandLine commandLine;
    commandLine.config = path;
    const ConfigResult result = loadConfiguration(commandLine, QString());
    if (error.isEmpty()) {
        QVERIFY2(result.ok, qPrintable(result.error));
        const PushSettings &settings = result.config.settings.push;
        if (push.contains("TokenFile"))
            QCOMPARE(settings.token, QStringLiteral("from-file"));
        if (push.contains("PasswordFile"))
            QCOMPARE(settings.password, QStringLiteral("from-file"));
    } else {
        QVERIFY(!result.ok);
        QVERIFY2(result.error.contains(error), qPrintable(result.error));
    }
}

void TestPush::statusShowsInMetricsAndLive()
{
    LiveSnapshot snapshot;
    QVERIFY(!metricsText(snapshot).contains("velsor_push"));
    QVERIFY(!liveJson(snapshot).contains("\"Push\""));
    PushStatus status;
    status.up = false;
    status.lagSeconds = 7260;
    status.lagging = true;
    status.linesDelivered = 30;
    status.linesFailed = 12;
    status.linesRefused = 3;
    snapshot.push = status;
    const QByteArray metrics = metricsText(snapshot);
    for (const char *line : {"\nvelsor_push_up 0\n", "\nvelsor_push_lag_seconds 7260\n",
                             "\nvelsor_push_lines_total{result=\"delivered\"} 30\n",
                             "\nvelsor_push_lines_total{result=\"failed\"} 12\n",
                             "\nvelsor_push_lines_total{result=\"refused\"} 3\n",
                             "\n# TYPE velsor_push_lines_total counter\n"})
        QVERIFY2(metrics.contains(line), line);
    const QJsonObject push = QJsonDocument::fromJson(liveJson(snapshot))
                                 .object()
                                 .value(QLatin1String("Push"))
                                 .toObject();
    QCOMPARE(push.value(QLatin1String("up")).toBool(true), false);
    QCOMPARE(push.value(QLatin1String("lagSeconds")).toInt(), 7260);
    QCOMPARE(push.value(QLatin1String("lagging")).toBool(), true);
}

void TestPush::centralStoreReturnsEveryValueWithItsSite_data()
{
    QTest::addColumn<CentralStore::Kind>("kind");
    QTest::addColumn<QString>("path"); // empty: the store's own
    QTest::newRow("victoria-metrics /write") << CentralStore::Kind::VictoriaMetrics << "";
    QTest::newRow("victoria-metrics /api/v2/write")
        << CentralStore::Kind::VictoriaMetrics << "/api/v2/write";
    QTest::newRow("influxdb /write?db=") << CentralStore::Kind::InfluxDb << "";
}

void TestPush::centralStoreReturnsEveryValueWithItsSite()
{
    QFETCH(CentralStore::Kind, kind);
    QFETCH(QString, path);
    if (storeMissing(kind))
        QSKIP("the central store is not installed");
    CentralStore store(kind);
    QVERIFY2(store.start(), qPrintable(store.errorString()));
    MemoryMinutes source;
    const qint64 first = firstMinute();
    const QVector<MinuteSummary> minutes = fill(source, first, 0, 20);
    SteppedClock clock;
    const QString site = QStringLiteral("Haus Süd,Nord=1");
    Push push(source, testOptions(path.isEmpty() ? store.writeUrl() : store.url(path), site),
              clock);
    QTRY_COMPARE_WITH_TIMEOUT(source.deliveredUpTo(), std::optional(minutes.last().start), waitMs);
    const QString difference = firstDifference(store.series(site), expectedSeries(minutes));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QTRY_VERIFY(push.output.status().up);
    QCOMPARE(push.output.status().linesDelivered, quint64(minutes.size()));
    QCOMPARE(push.output.status().lagSeconds, qint64(0));
    QVERIFY(push.events.isEmpty());
}

void TestPush::outageAndRestartLeaveNoGapNorDuplicate_data()
{
    QTest::addColumn<CentralStore::Kind>("kind");
    QTest::newRow("victoria-metrics") << CentralStore::Kind::VictoriaMetrics;
    QTest::newRow("influxdb") << CentralStore::Kind::InfluxDb;
}

void TestPush::outageAndRestartLeaveNoGapNorDuplicate()
{
    QFETCH(CentralStore::Kind, kind);
    if (storeMissing(kind))
        QSKIP("the central store is not installed");
    CentralStore store(kind);
    QVERIFY2(store.start(), qPrintable(store.errorString()));
    MemoryMinutes source;
    const qint64 first = firstMinute();
    QVector<MinuteSummary> minutes = fill(source, first, 0, 10);
    SteppedClock clock;
    PushOptions options = testOptions(store.writeUrl());
    // A backlog in several batches, each waiting its turn.
    options.maxLinesPerSecond = 7;
    auto push = std::make_unique<Push>(source, options, clock);
    const auto caughtUp = [&] {
        clock.advance(1000);
        return source.deliveredUpTo() == std::optional(minutes.last().start);
    };
    QVERIFY(QTest::qWaitFor(caughtUp, waitMs));

    // The central store goes away; the minutes go on, and the push tries
    // again and again: one log line for it all.
    store.stop();
    minutes += fill(source, first, 10, 20);
    const auto failedAfter = [&](quint64 lines) {
        return QTest::qWaitFor(
            [&] {
                clock.advance(1000);
                return push->output.status().linesFailed >= lines;
            },
            waitMs);
    };
    QVERIFY(failedAfter(14));
    QCOMPARE(push->count(PushEvent::Kind::Stopped), 1);
    QCOMPARE(push->events.first().networkError, int(QNetworkReply::ConnectionRefusedError));
    QVERIFY(!push->output.status().up);
    QVERIFY(push->output.status().lagSeconds >= 10 * minute);

    // The push starts anew during the outage, as after a restart of the
    // service: what it takes up is what the source says was delivered.
    push.reset();
    minutes += fill(source, first, 20, 30);
    push = std::make_unique<Push>(source, options, clock);
    QVERIFY(failedAfter(7));
    QCOMPARE(source.deliveredUpTo(), std::optional(first + 9 * minute));

    QVERIFY2(store.start(), qPrintable(store.errorString()));
    QVERIFY(QTest::qWaitFor(caughtUp, waitMs));
    QCOMPARE(push->count(PushEvent::Kind::Resumed), 1);
    const PushEvent resumed = push->events.last();
    QCOMPARE(resumed.kind, PushEvent::Kind::Resumed);
    QCOMPARE(resumed.fromStart, first + 10 * minute);
    const QString difference =
        firstDifference(store.series(QStringLiteral("test site")), expectedSeries(minutes));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void TestPush::httpsWithLogin_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("rightCa");
    QTest::addColumn<int>("delivered"); // lines
    QTest::addColumn<int>("refused");   // lines
    QTest::newRow("login and CA right") << "s3cret;=," << true << 5 << 0;
    QTest::newRow("wrong password") << "guess" << true << 0 << 5;
    QTest::newRow("certificate of another CA") << "s3cret;=," << false << 0 << 0;
}

void TestPush::httpsWithLogin()
{
    QFETCH(QString, password);
    QFETCH(bool, rightCa);
    QFETCH(int, delivered);
    QFETCH(int, refused);
    if (storeMissing(CentralStore::Kind::VictoriaMetrics))
        QSKIP("victoria-metrics is not installed");
    CentralStore::Options login;
    login.tls = true;
    login.user = QStringLiteral("site1");
    login.password = QStringLiteral("s3cret;=,");
    CentralStore store(CentralStore::Kind::VictoriaMetrics, login);
    QVERIFY2(store.start(), qPrintable(store.errorString()));

    MemoryMinutes source;
    const qint64 first = firstMinute();
    const QVector<MinuteSummary> minutes = fill(source, first, 0, 5);
    PushSettings settings;
    settings.url = store.url(QStringLiteral("/write")).toString();
    settings.site = QStringLiteral("site1");
    settings.user = QStringLiteral("site1");
    settings.password = password;
    settings.caFile = rightCa ? store.caFile() : store.otherCaFile();
    PushOptions options;
    QString error;
    QVERIFY2(makePushOptions(settings, &options, &error), qPrintable(error));
    options.tickMs = 5;
    SteppedClock clock;
    Push push(source, options, clock);
    QTRY_VERIFY_WITH_TIMEOUT(push.output.status().linesDelivered +
                                     push.output.status().linesRefused +
                                     push.output.status().linesFailed >=
                                 quint64(minutes.size()),
                             waitMs);

    const PushStatus status = push.output.status();
    QCOMPARE(status.linesDelivered, quint64(delivered));
    QCOMPARE(status.linesRefused, quint64(refused));
    if (delivered) {
        QCOMPARE(source.deliveredUpTo(), std::optional(minutes.last().start));
        const QString difference =
            firstDifference(store.series(QStringLiteral("site1")), expectedSeries(minutes));
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
        return;
    }
    QCOMPARE(source.deliveredUpTo(), std::nullopt);
    QTRY_VERIFY(!push.events.isEmpty());
    const PushEvent event = push.events.first();
    if (refused) {
        QCOMPARE(event.kind, PushEvent::Kind::Refused);
        QCOMPARE(event.httpStatus, 401);
    } else {
        // Not taken on trust: no request went out, and nothing counts as
        // refused that the server never saw.
        QCOMPARE(event.kind, PushEvent::Kind::Stopped);
        QCOMPARE(event.networkError, int(QNetworkReply::SslHandshakeFailedError));
        QVERIFY2(!event.detail.isEmpty(), "the TLS error is named");
        QCOMPARE(status.linesFailed, quint64(minutes.size()));
    }
}

void TestPush::answersAreHandledByKind_data()
{
    QTest::addColumn<int>("status"); // 0: takes the request and never answers
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<PushEvent::Kind>("kind");
    QTest::addColumn<qint64>("firstWaitMs");  // until the second try
    QTest::addColumn<qint64>("secondWaitMs"); // until the third

    // The back-off draws the shortest wait (half), doubling from 4 s.
    QTest::newRow("401") << 401 << QByteArray() << PushEvent::Kind::Refused << qint64(300000)
                         << qint64(300000);
    QTest::newRow("400 bad line") << 400 << QByteArray() << PushEvent::Kind::Refused
                                  << qint64(300000) << qint64(300000);
    QTest::newRow("500") << 500 << QByteArray() << PushEvent::Kind::Stopped << qint64(2000)
                         << qint64(4000);
    QTest::newRow("503") << 503 << QByteArray() << PushEvent::Kind::Stopped << qint64(2000)
                         << qint64(4000);
    QTest::newRow("429 with Retry-After")
        << 429 << QByteArray("Retry-After: 40\r\n") << PushEvent::Kind::Stopped << qint64(40000)
        << qint64(40000);
    QTest::newRow("never answers")
        << 0 << QByteArray() << PushEvent::Kind::Stopped << qint64(2000) << qint64(4000);
}

void TestPush::answersAreHandledByKind()
{
    QFETCH(int, status);
    QFETCH(QByteArray, headers);
    QFETCH(PushEvent::Kind, kind);
    QFETCH(qint64, firstWaitMs);
    QFETCH(qint64, secondWaitMs);
    TestServer server;
    if (status == 0)
        server.neverAnswer();
    else
        server.answerWith(status, headers);
    MemoryMinutes source;
    const qint64 first = firstMinute();
    const QVector<MinuteSummary> minutes = fill(source, first, 0, 3);
    SteppedClock clock;
    const PushOptions options = testOptions(server.url());
    Push push(source, options, clock);
    QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 1, waitMs);
    if (status == 0) {
        // Open until the timeout on the push's clock.
        QVERIFY(!QTest::qWaitFor([&] { return !push.events.isEmpty(); }, 100));
        clock.advance(options.requestTimeoutMs);
    }
    QTRY_COMPARE_WITH_TIMEOUT(push.events.size(), 1, waitMs);
    const PushEvent event = push.events.first();
    QCOMPARE(event.kind, kind);
    QCOMPARE(event.httpStatus, status);
    QCOMPARE(event.timedOut, status == 0);
    QCOMPARE(event.retryMs, firstWaitMs);
    if (status >= 400)
        QCOMPARE(event.detail, QStringLiteral("{\"error\":\"no\"}"));
    QTRY_VERIFY(push.output.status().linesFailed + push.output.status().linesRefused == 3);

    // Not a moment before the wait is over, then at once; the second wait
    // after the second failure, and the log told only once.
    for (const qint64 wait : {firstWaitMs, secondWaitMs}) {
        const int before = server.requests.size();
        clock.advance(wait - 1);
        QVERIFY(!QTest::qWaitFor([&] { return server.requests.size() > before; }, 200));
        clock.advance(1);
        QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), before + 1, waitMs);
        if (status == 0)
            clock.advance(options.requestTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(push.output.status().linesFailed +
                                      push.output.status().linesRefused,
                                  quint64(3 * (before + 1)), waitMs);
    }
    QCOMPARE(push.events.size(), 1);
    QCOMPARE(source.deliveredUpTo(), std::nullopt);
    QVERIFY(!push.output.status().up);
    QCOMPARE(push.output.status().linesDelivered, quint64(0));

    // The server mended: the next try delivers the same minutes, once.
    server.answerWith(204);
    clock.advance(std::max<qint64>(secondWaitMs * 2, options.refusedRetryMs));
    QTRY_COMPARE_WITH_TIMEOUT(source.deliveredUpTo(), std::optional(minutes.last().start), waitMs);
    QTRY_VERIFY(push.output.status().up);
    QCOMPARE(push.output.status().linesDelivered, quint64(3));
    QTRY_COMPARE(push.events.size(), 2);
    QCOMPARE(push.events.last().kind, PushEvent::Kind::Resumed);
    QCOMPARE(server.requests.last().body, minuteLines(minutes, QStringLiteral("test site")));
}

void TestPush::backlogGoesAtTheBoundedRate()
{
    TestServer server;
    MemoryMinutes source;
    const qint64 first = firstMinute();
    const QVector<MinuteSummary> minutes = fill(source, first, 0, 25);
    SteppedClock clock;
    PushSettings settings;
    settings.url = server.url().toString();
    settings.site = QStringLiteral("s");
    settings.token = QStringLiteral("tok:en");
    settings.maxLinesPerSecond = 10;
    PushOptions options;
    QString error;
    QVERIFY(makePushOptions(settings, &options, &error));
    options.tickMs = 5;
    Push push(source, options, clock);

    // Ten lines, then no more until a second has passed on the clock.
    for (const int lines : {10, 10, 5}) {
        const int before = server.requests.size();
        QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), before + 1, waitMs);
        QCOMPARE(server.requests.last().body.count('\n'), lines);
        QTRY_COMPARE_WITH_TIMEOUT(push.output.status().linesDelivered, quint64(before * 10 + lines),
                                  waitMs);
        QVERIFY(!QTest::qWaitFor([&] { return server.requests.size() > before + 1; }, 200));
        clock.advance(1000);
    }
    const QByteArray head = server.requests.first().head;
    QVERIFY2(head.startsWith("POST /write?precision=s HTTP/1.1\r\n"), head.constData());
    QVERIFY2(head.contains("\r\nAuthorization: Token tok:en"), head.constData());
    QCOMPARE(source.deliveredUpTo(), std::optional(minutes.last().start));

    // Caught up: the next look at the source comes after the interval.
    source.add(sampleMinute(first, 25));
    clock.advance(settings.intervalSeconds * 1000 - 2000);
    QVERIFY(!QTest::qWaitFor([&] { return server.requests.size() > 3; }, 200));
    clock.advance(1000);
    QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 4, waitMs);
    QCOMPARE(server.requests.last().body.count('\n'), 1);
}

void TestPush::minutesGoneBeforeDeliveryAreReportedOnce()
{
    TestServer server;
    server.answerWith(503);
    MemoryMinutes source;
    const qint64 first = firstMinute();
    fill(source, first, 0, 10);
    source.setDeliveredUpTo(first);
    // The store kept its minutes for less than the outage lasted.
    source.dropBefore(first + 6 * minute);
    SteppedClock clock;
    Push push(source, testOptions(server.url()), clock);
    QTRY_COMPARE_WITH_TIMEOUT(push.count(PushEvent::Kind::Lost), 1, waitMs);
    const auto lost = *std::find_if(push.events.cbegin(), push.events.cend(),
                                    [](const auto &e) { return e.kind == PushEvent::Kind::Lost; });
    QCOMPARE(lost.fromStart, first + minute);
    QCOMPARE(lost.toStart, first + 6 * minute);
    // Failing on, it says so no more.
    QVERIFY(QTest::qWaitFor(
        [&] {
            clock.advance(10000);
            return server.requests.size() >= 3;
        },
        waitMs));
    QCOMPARE(push.count(PushEvent::Kind::Lost), 1);
    server.answerWith(204);
    QVERIFY(QTest::qWaitFor(
        [&] {
            clock.advance(10000);
            return source.deliveredUpTo() == std::optional(first + 9 * minute);
        },
        waitMs));
    QCOMPARE(server.requests.last().body.count('\n'), 4);
}

void TestPush::stopDuringARequestDeliversNothingAndLosesNothing()
{
    TestServer server;
    server.neverAnswer();
    MemoryMinutes source;
    const qint64 first = firstMinute();
    const QVector<MinuteSummary> minutes = fill(source, first, 0, 4);
    SteppedClock clock;
    auto push = std::make_unique<Push>(source, testOptions(server.url()), clock);
    QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 1, waitMs);
    // The server may have taken the lines; without its answer they are not
    // delivered, and go again.
    push.reset();
    QCOMPARE(source.deliveredUpTo(), std::nullopt);
    server.answerWith(204);
    push = std::make_unique<Push>(source, testOptions(server.url()), clock);
    QTRY_COMPARE_WITH_TIMEOUT(source.deliveredUpTo(), std::optional(minutes.last().start), waitMs);
    QCOMPARE(server.requests.size(), 2);
    QCOMPARE(server.requests.last().body, server.requests.first().body);
}

void TestPush::serviceLogsAndShowsThePush()
{
    TestServer server;
    server.answerWith(500);
    MemoryMinutes source;
    const qint64 first = firstMinute();
    fill(source, first, 0, 3);
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    ServiceConfig config;
    Settings &s = config.settings;
    s.comPort = pty.slavePath();
    s.web.active = true;
    s.web.port = 0;
    s.push.active = true;
    s.push.url = server.url(QStringLiteral("/write?db=velsor&u=site&p=secret")).toString();
    s.push.site = QStringLiteral("s");
    s.push.token = QStringLiteral("never-logged");
    QTemporaryFile logFile;
    QVERIFY(logFile.open());
    const Logger logger(logFile.handle(), Logger::Style::Console);
    const auto log = [&logFile] {
        QFile file(logFile.fileName());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    SteppedClock clock;
    Service service(config, logger, systemPortNames, clock);
    service.setMinuteSource(&source);
    service.start();
    // Bytes written before the port is open are lost to the bus.
    QTRY_VERIFY_WITH_TIMEOUT(
        log().contains(QStringLiteral("serial port %1 opened").arg(pty.slavePath())), waitMs);
    const QString where = server.url().toString();
    QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("warning: push to %1 stopped: HTTP 500 "
                                                           "({\"error\":\"no\"}); trying again in ")
                                                .arg(where)),
                             waitMs);
    QVERIFY2(
        log().contains(QStringLiteral("info: pushing the minutes to %1 as site \"s\"").arg(where)),
        qPrintable(log()));
    const auto metric = [&](const QByteArray &line) {
        return support::get(service.webServer().port(), "/metrics").body.contains(line);
    };
    QTRY_VERIFY_WITH_TIMEOUT(metric("\nvelsor_push_lines_total{result=\"failed\"} 3\n"), waitMs);
    QVERIFY(metric("\nvelsor_push_up 0\n"));

    // The next try hangs on a server that never answers; the bus goes on
    // meanwhile, every packet counted.
    server.neverAnswer();
    clock.advance(PushOptions().firstBackoffMs);
    QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 2, waitMs);
    const auto feed = [&pty](int packets) {
        for (int i = 0; i < packets; ++i) {
            DataFields fields;
            fields.tsa = qint16(400 + i);
            if (!pty.write(encodeDataPacket(fields)))
                return false;
        }
        return true;
    };
    QVERIFY(feed(50));
    QTRY_COMPARE_WITH_TIMEOUT(service.monitor().dataPacketsOk(), quint64(50), waitMs);
    clock.advance(PushOptions().requestTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(metric("\nvelsor_push_lines_total{result=\"failed\"} 6\n"), waitMs);

    // Mended: after the back-off, once.
    server.answerWith(204);
    clock.advance(PushOptions().maxBackoffMs);
    QTRY_VERIFY_WITH_TIMEOUT(
        log().contains(QStringLiteral("notice: push to %1 delivers again, from the minute of %2 "
                                      "UTC on")
                           .arg(where, QDateTime::fromSecsSinceEpoch(first, Qt::UTC)
                                           .toString(QStringLiteral("yyyy-MM-dd HH:mm")))),
        waitMs);
    QTRY_VERIFY_WITH_TIMEOUT(metric("\nvelsor_push_up 1\n"), waitMs);
    QVERIFY(metric("\nvelsor_push_lines_total{result=\"delivered\"} 3\n"));
    QVERIFY(metric("\nvelsor_push_lag_seconds 0\n"));
    QVERIFY(feed(50));
    QTRY_COMPARE_WITH_TIMEOUT(service.monitor().dataPacketsOk(), quint64(100), waitMs);
    QCOMPARE(service.monitor().dataPacketsBad(), quint64(0));
    QVERIFY(server.requests.last().head.contains("Authorization: Token never-logged"));
    QCOMPARE(log().count(QStringLiteral("stopped:")), 1);
    QVERIFY2(!log().contains(QLatin1String("never-logged")) && !log().contains("secret"),
             qPrintable(log()));
    service.stop(QStringLiteral("end of test"));
}

QTEST_GUILESS_MAIN(TestPush)
#include "test_push.moc"
