/*
 * Starts a real victoria-metrics or influxd, asks it over HTTP what it holds, and stands in for
 * the source that feeds the push. start() picks a port, launch() runs the program and polls its
 * health address through fetch() until it answers, and influxd then gets its database. series()
 * reads a site's values back in one form for both kinds, metric name to time in seconds to values,
 * so that a test can compare them without caring which store ran. The port and the data directory
 * stay for a later start(), so a stop and a start look like an outage, not like a new store.
 */
#pragma once

// The central stores of the push, for tests and benchmarks: Debian's
// victoria-metrics or influxd started on 127.0.0.1 with its data in a
// directory of its own, what it holds read back through its query API, and
// a source of minutes held in memory in place of the store of the history.

#include "store/minutesummary.h"
#include "support/certificates.h"
#include "support/processsignal.h"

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
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <mutex>
#include <optional>

namespace support {

// Bounds, not delays: on a busy machine a start may take a while.
inline constexpr int centralStoreStartMs = 15000;

// The store of the history as the push sees it, in memory.
class MemoryMinutes : public MinuteSource
{
public:
    // Minutes stay in the order they are added and the readers below do not sort: add them by
    // rising start, or oldestMinute() and the limit in minutesAfter() pick the wrong ones.
    void add(const MinuteSummary &summary)
    {
        std::lock_guard<std::mutex> hold(lock);
        minutes.append(summary);
    }
    // The store's retention: what is older is no longer kept.
    void dropBefore(qint64 start)
    {
        std::lock_guard<std::mutex> hold(lock);
        // Strictly older ones go: with minutes at 60, 120 and 180, dropBefore(120) leaves 120 and
        // 180. The delivered mark is not touched.
        minutes.erase(std::remove_if(minutes.begin(), minutes.end(),
                                     [start](const MinuteSummary &m) { return m.start < start; }),
                      minutes.end());
    }

    // `after` itself is left out, so a caller can pass the last start it has got. With minutes at
    // 60, 120 and 180, after 60 and limit 1 give just 120.
    QVector<MinuteSummary> minutesAfter(qint64 after, int limit) const override
    {
        std::lock_guard<std::mutex> hold(lock);
        QVector<MinuteSummary> out;
        for (const MinuteSummary &m : minutes) {
            if (m.start > after && out.size() < limit)
                out.append(m);
        }
        return out;
    }
    std::optional<qint64> oldestMinute() const override
    {
        std::lock_guard<std::mutex> hold(lock);
        if (minutes.isEmpty())
            return std::nullopt;
        return minutes.first().start;
    }
    // No value until the first setDeliveredUpTo(); the mark then lives as long as this object,
    // whatever happens to its reader.
    std::optional<qint64> deliveredUpTo() const override
    {
        std::lock_guard<std::mutex> hold(lock);
        return delivered;
    }
    void setDeliveredUpTo(qint64 start) override
    {
        std::lock_guard<std::mutex> hold(lock);
        delivered = start;
    }

private:
    mutable std::mutex lock;
    QVector<MinuteSummary> minutes;
    std::optional<qint64> delivered;
};

// Metric name, then minute start, then every value the central store holds
// for it: two values at one minute are a duplicate.
using Series = QMap<QString, QMap<qint64, QVector<double>>>;

struct Answer
{
    // Stays 0 when no HTTP answer came, as after a refused connection or the timeout. An error
    // answer such as 401 keeps its own status and body.
    int status = 0;
    QByteArray body;
};

// One request with Qt's client, waited for (bounded).
inline Answer fetch(const QUrl &url, const QByteArray &post = {},
                    const QByteArray &authorization = {}, const QString &caFile = {})
{
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    if (!authorization.isEmpty())
        request.setRawHeader("Authorization", authorization);
    if (!caFile.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Replaces the system's authorities, so that a certificate passes only if the given file
        // vouches for it. On a plain http address this has no effect, which is why launch() can
        // pass the path in either case.
        tls.setCaCertificates(QSslCertificate::fromPath(caFile));
        request.setSslConfiguration(tls);
    }
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));
    // Null and empty differ here: the default QByteArray() sends a GET, while an empty but
    // non-null body sends a POST.
    QNetworkReply *reply = post.isNull() ? network.get(request) : network.post(request, post);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Leaves the loop after five seconds if the reply has not finished. The loop is the timer's
    // context, so a timer still pending after an earlier answer dies with it.
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    Answer answer;
    if (reply->isFinished()) {
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
    } else {
        reply->abort();
    }
    delete reply;
    return answer;
}

// The value of an HTTP Basic header: user "u" and password "p" give "Basic dTpw", the Base64 form
// of "u:p".
inline QByteArray basicLogin(const QString &user, const QString &password)
{
    return "Basic " + (user.toUtf8() + ':' + password.toUtf8()).toBase64();
}

// victoria-metrics or influxd on 127.0.0.1 for one test, its data in a
// directory of its own. The port is picked at random and picked again when
// another program holds it: both must be told their port before they bind.
class CentralStore
{
public:
    enum class Kind { VictoriaMetrics, InfluxDb };
    struct Options
    {
        bool tls = false;
        QString user;
        QString password;
    };

    explicit CentralStore(Kind kind)
        : CentralStore(kind, Options())
    {
    }
    CentralStore(Kind kind, const Options &options)
        : kind(kind)
        , options(options)
    {
    }
    ~CentralStore() { stop(); }

    static QString program(Kind kind)
    {
        const QString name = kind == Kind::VictoriaMetrics ? QStringLiteral("victoria-metrics")
                                                           : QStringLiteral("influxd");
        return QStandardPaths::findExecutable(name);
    }

    bool start()
    {
        if (process.state() != QProcess::NotRunning)
            return true;
        if (!directory.isValid()) {
            error = QStringLiteral("no temporary directory");
            return false;
        }
        // Made once per object, so that a restarted store shows the same certificate and clients
        // that trust caFile() can still connect.
        if (options.tls && !certificatesMade) {
            if (!support::makeTestCertificates(directory.path(), &error))
                return false;
            certificatesMade = true;
        }
        // A store that came up before keeps its port, so the addresses handed out stay valid; no
        // other port is tried if it has been taken meanwhile.
        if (listenPort != 0)
            return launch();
        for (int attempt = 0; attempt < 30; ++attempt) {
            // Below Linux's range for outgoing connections.
            listenPort = quint16(QRandomGenerator::global()->bounded(20000, 32000));
            // influxd listens on a second address, which gets the neighbouring port. bounded()
            // leaves 32000 out, so the highest pair is 31999 and 32000.
            otherPort = quint16(listenPort + 1);
            if (launch())
                return true;
            // Both programs are written in Go, which words this error in lower case. Any other
            // failure would not be cured by another port, so it ends the search.
            if (!log().contains(QLatin1String("address already in use")))
                break;
        }
        listenPort = 0;
        return false;
    }

    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        terminateProcess(process);
        if (!process.waitForFinished(10000)) {
            killProcess(process);
            process.waitForFinished(5000);
        }
    }

    QUrl url(const QString &pathAndQuery) const
    {
        // The path goes in last, so that percent-encoded characters in it are not taken for places
        // to fill. Until start() has picked a port, the address carries port 0.
        return QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                        .arg(options.tls ? QStringLiteral("https") : QStringLiteral("http"))
                        .arg(listenPort)
                        .arg(pathAndQuery));
    }
    // Where the push writes.
    QUrl writeUrl() const
    {
        // influxd needs the database named, the one that createDatabase() makes; victoria-metrics
        // takes the same line protocol without one.
        return url(kind == Kind::VictoriaMetrics ? QStringLiteral("/write")
                                                 : QStringLiteral("/write?db=velsor"));
    }
    QString caFile() const { return directory.filePath(QStringLiteral("ca.crt")); }
    QString otherCaFile() const { return directory.filePath(QStringLiteral("other-ca.crt")); }
    QString log() const
    {
        QFile file(directory.filePath(QStringLiteral("store.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    QString errorString() const { return error; }
    qint64 pid() const { return process.processId(); }
    QString dataPath() const { return directory.filePath(QStringLiteral("data")); }

    // Everything it holds of `site`.
    Series series(const QString &site)
    {
        return kind == Kind::VictoriaMetrics ? victoriaSeries(site) : influxSeries(site);
    }

private:
    QByteArray login() const
    {
        return options.user.isEmpty() ? QByteArray() : basicLogin(options.user, options.password);
    }

    QStringList arguments() const
    {
        if (kind == Kind::VictoriaMetrics) {
            QStringList a{
                QStringLiteral("-httpListenAddr"),  QStringLiteral("127.0.0.1:%1").arg(listenPort),
                QStringLiteral("-storageDataPath"), directory.filePath("data"),
                QStringLiteral("-retentionPeriod"), QStringLiteral("1")};
            if (options.tls)
                a << QStringLiteral("-tls") << QStringLiteral("-tlsCertFile")
                  << directory.filePath("server.crt") << QStringLiteral("-tlsKeyFile")
                  << directory.filePath("server.key");
            if (!options.user.isEmpty())
                a << QStringLiteral("-httpAuth.username") << options.user
                  << QStringLiteral("-httpAuth.password") << options.password;
            return a;
        }
        return {QStringLiteral("-config"), directory.filePath(QStringLiteral("influxdb.conf"))};
    }

    bool writeInfluxConfig()
    {
        const QByteArray dir = QFile::encodeName(directory.path());
        // Built anew at each launch, as both ports can change between attempts. All three folders
        // lie in the test's directory, and "data" is also the one dataPath() names.
        // Self-monitoring and continuous queries are off, so that influxd adds no data of its own.
        const QByteArray config = "reporting-disabled = true\n"
                                  "bind-address = \"127.0.0.1:" +
                                  QByteArray::number(otherPort) +
                                  "\"\n"
                                  "[meta]\n  dir = \"" +
                                  dir +
                                  "/meta\"\n"
                                  "[data]\n  dir = \"" +
                                  dir + "/data\"\n  wal-dir = \"" + dir +
                                  "/wal\"\n  query-log-enabled = false\n"
                                  "[http]\n  bind-address = \"127.0.0.1:" +
                                  QByteArray::number(listenPort) +
                                  "\"\n  log-enabled = false\n"
                                  "[monitor]\n  store-enabled = false\n"
                                  "[continuous_queries]\n  enabled = false\n";
        QFile file(directory.filePath(QStringLiteral("influxdb.conf")));
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(config) == config.size();
    }

    bool launch()
    {
        if (kind == Kind::InfluxDb && !writeInfluxConfig()) {
            error = QStringLiteral("cannot write the configuration");
            return false;
        }
        process.setStandardOutputFile(QProcess::nullDevice());
        // The file is truncated at each start, so start() looks for the port error of this attempt
        // alone.
        process.setStandardErrorFile(directory.filePath(QStringLiteral("store.log")));
        // victoria-metrics logs to standard error, influxd to both.
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(program(kind), arguments());
        if (!process.waitForStarted(centralStoreStartMs)) {
            error = process.errorString();
            return false;
        }
        const QDeadlineTimer deadline(centralStoreStartMs);
        const QUrl health = url(kind == Kind::VictoriaMetrics ? QStringLiteral("/health")
                                                              : QStringLiteral("/ping"));
        while (!deadline.hasExpired()) {
            const Answer answer = fetch(health, QByteArray(), login(), caFile());
            // influxd answers /ping with 204, so the whole 2xx range counts. It can take the
            // push's writes only once the database exists.
            if (answer.status >= 200 && answer.status < 300)
                return kind == Kind::VictoriaMetrics || createDatabase();
            if (process.waitForFinished(20))
                break;
        }
        if (process.state() != QProcess::NotRunning) {
            killProcess(process);
            process.waitForFinished(5000);
        }
        // Only the end of the log goes into the message. It is filled in last, so that a percent
        // sign in it is not taken for a place.
        error = QStringLiteral("%1 on port %2 did not come up: %3")
                    .arg(program(kind))
                    .arg(listenPort)
                    .arg(log().right(2000));
        return false;
    }

    bool createDatabase()
    {
        // Sent as a form body by POST, which influxd asks for in statements that change something.
        // Repeating it after a restart changes nothing, since creating an existing database
        // succeeds.
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("q"), QStringLiteral("CREATE DATABASE velsor"));
        const Answer answer =
            fetch(url(QStringLiteral("/query")), query.toString(QUrl::FullyEncoded).toUtf8());
        if (answer.status == 200)
            return true;
        error = QStringLiteral("CREATE DATABASE: %1 %2")
                    .arg(answer.status)
                    .arg(QString::fromUtf8(answer.body));
        return false;
    }

    Series victoriaSeries(const QString &site)
    {
        // What was just taken in is searchable after this.
        fetch(url(QStringLiteral("/internal/force_flush")), QByteArray(), login(), caFile());
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("match[]"), QStringLiteral("{__name__=~\"velsor_.*\"}"));
        const Answer answer = fetch(url(QStringLiteral("/api/v1/export")),
                                    query.toString(QUrl::FullyEncoded).toUtf8(), login(), caFile());
        Series out;
        // The export holds one JSON object per line. The empty piece after the last newline parses
        // to an object without values and adds nothing.
        for (const QByteArray &line : answer.body.split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            const QJsonObject metric = o.value(QLatin1String("metric")).toObject();
            if (metric.value(QLatin1String("site")).toString() != site)
                continue;
            const QString name = metric.value(QLatin1String("__name__")).toString();
            const QJsonArray values = o.value(QLatin1String("values")).toArray();
            const QJsonArray times = o.value(QLatin1String("timestamps")).toArray();
            // The two arrays run in parallel. Times come in milliseconds and are cut to seconds,
            // so 1700000060000 becomes 1700000060, the unit influxSeries() uses too. append()
            // keeps a second value at the same time visible instead of overwriting the first.
            for (int i = 0; i < values.size() && i < times.size(); ++i)
                out[name][qint64(times.at(i).toDouble()) / 1000].append(values.at(i).toDouble());
        }
        return out;
    }

    Series influxSeries(const QString &site)
    {
        QUrl query = url(QStringLiteral("/query"));
        QUrlQuery items;
        items.addQueryItem(QStringLiteral("db"), QStringLiteral("velsor"));
        items.addQueryItem(QStringLiteral("epoch"), QStringLiteral("s"));
        items.addQueryItem(QStringLiteral("q"), QStringLiteral("SELECT * FROM velsor"));
        query.setQuery(items);
        const Answer answer = fetch(query, QByteArray(), login(), caFile());
        // A missing level gives an empty value instead of failing, so an unanswered query and a
        // store without data both end in an empty result.
        const QJsonArray series = QJsonDocument::fromJson(answer.body)
                                      .object()
                                      .value(QLatin1String("results"))
                                      .toArray()
                                      .at(0)
                                      .toObject()
                                      .value(QLatin1String("series"))
                                      .toArray();
        Series out;
        for (const QJsonValue &s : series) {
            const QJsonArray columns = s.toObject().value(QLatin1String("columns")).toArray();
            // SELECT * returns tags and fields side by side as columns, so the site's column has
            // to be looked up by name.
            const int siteColumn = columns.toVariantList().indexOf(QStringLiteral("site"));
            for (const QJsonValue &row : s.toObject().value(QLatin1String("values")).toArray()) {
                const QJsonArray cells = row.toArray();
                if (cells.at(siteColumn).toString() != site)
                    continue;
                const qint64 time = qint64(cells.at(0).toDouble());
                for (int c = 1; c < columns.size(); ++c) {
                    // Fields that a point lacks come as null and tags as strings; isDouble()
                    // passes over both. The prefix gives the names victoria-metrics forms from
                    // measurement and field: a field "x" of velsor becomes "velsor_x".
                    if (c != siteColumn && cells.at(c).isDouble())
                        out[QStringLiteral("velsor_") + columns.at(c).toString()][time].append(
                            cells.at(c).toDouble());
                }
            }
        }
        return out;
    }

    const Kind kind;
    const Options options;
    QTemporaryDir directory;
    QProcess process;
    quint16 listenPort = 0;
    quint16 otherPort = 0;
    bool certificatesMade = false;
    QString error;
};

} // namespace support
