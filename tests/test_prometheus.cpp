// Debian's Prometheus scraping the service's /metrics every second: the
// collector temperature written to the pseudo-terminal comes out of its query
// API, and velsor_bus_up falls to 0 once the bus has been silent for
// StaleAfter.

#include "simulator/packetencoder.h"
#include "support/http.h"
#include "support/processes.h"
#include "support/pty.h"

#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

// Three parties run together here: a timer that writes packets to a pseudo-terminal in place of
// the bus, the service reading them, and a prometheus process scraping the service. The service
// starts first, because its log names the port that goes into the scrape configuration. The checks
// ask Prometheus and not the service, so a value has passed the packet, the service and a scrape
// before it is compared. Waiting runs the event loop, on which both the packet timer and the
// collecting of Prometheus' output depend.
class TestPrometheus : public QObject
{
    Q_OBJECT

private slots:
    void scrapesTheService();
};

namespace {

// The value of an instant query's first sample, or an empty string.
QString queried(quint16 port, const QByteArray &query)
{
    // Encoded because the queries contain braces, quotes and equals signs.
    const support::Reply reply =
        support::get(port, "/api/v1/query?query=" + QUrl::toPercentEncoding(query));
    const QJsonArray result = reply.json()["data"].toObject()["result"].toArray();
    // Also the way out when the reply lacks these keys, since missing JSON values read as empty
    // ones. Callers can therefore poll before the first scrape.
    if (result.isEmpty())
        return {};
    // A sample's "value" is a pair of timestamp and text, so index 1 is the number as a string and
    // comparisons are textual.
    return result.at(0).toObject()["value"].toArray().at(1).toString();
}

} // namespace

void TestPrometheus::scrapesTheService()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    QFile ini(home.filePath(QStringLiteral("velsor-busd.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[MQTT]\nStaleAfter=3\n[Web]\nActiv=true\nPort=0\n");
    ini.close();
    support::ServiceProcess service(home);
    QVERIFY(service.start(
        {QStringLiteral("--config"), ini.fileName(), QStringLiteral("--port"), pty.slavePath()}));
    const quint16 webPort = service.webPort();
    QVERIFY2(webPort != 0, qPrintable(service.log()));
    const QByteArray target = "127.0.0.1:" + QByteArray::number(webPort);

    QFile config(home.filePath(QStringLiteral("prometheus.yml")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n"
                 "  - job_name: velsor\n    static_configs:\n      - targets: ['" +
                 target + "']\n");
    config.close();

    // Prometheus must be told its port first: one is picked, and another on a
    // clash.
    QProcess prometheus;
    prometheus.setProcessChannelMode(QProcess::MergedChannels);
    QByteArray prometheusLog;
    QObject::connect(&prometheus, &QProcess::readyRead,
                     [&] { prometheusLog += prometheus.readAll(); });
    quint16 port = 0;
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
        const quint16 tried = quint16(20000 + QRandomGenerator::global()->bounded(30000));
        prometheusLog.clear();
        prometheus.start(QStringLiteral("prometheus"),
                         {QStringLiteral("--config.file=") + config.fileName(),
                          QStringLiteral("--storage.tsdb.path=") + home.filePath("tsdb"),
                          QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(tried)});
        QVERIFY2(prometheus.waitForStarted(10000), qPrintable(prometheus.errorString()));
        (void)QTest::qWaitFor(
            [&] {
                return prometheus.state() == QProcess::NotRunning ||
                       prometheusLog.contains("Server is ready to receive web requests");
            },
            30000);
        if (prometheus.state() == QProcess::Running)
            port = tried;
        else
            QVERIFY2(prometheusLog.contains("address already in use"), prometheusLog.constData());
    }
    QVERIFY(port != 0);

    DataFields fields;
    fields.tsa = 123;
    fields.tw = 481;
    fields.energyDay = 4;
    fields.energyTotal = 815;
    QTimer bus;
    QObject::connect(&bus, &QTimer::timeout, [&] { pty.write(encodeDataPacket(fields)); });
    bus.start(200);
    QString value;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     value = queried(port, "velsor_temperature_celsius{sensor=\"TSA\"}");
                     return value == QLatin1String("12.3");
                 },
                 30000),
             qPrintable(value + QLatin1Char('\n') + QString::fromUtf8(prometheusLog)));
    QCOMPARE(queried(port, "velsor_bus_up"), QStringLiteral("1"));
    QCOMPARE(queried(port, "velsor_energy_kilowatt_hours_total"), QStringLiteral("815"));

    bus.stop();
    QVERIFY2(QTest::qWaitFor([&] { return queried(port, "velsor_bus_up") == QLatin1String("0"); },
                             30000),
             qPrintable(service.log()));
    QCOMPARE(queried(port, "up{job=\"velsor\"}"), QStringLiteral("1"));

    prometheus.terminate();
    QVERIFY(prometheus.waitForFinished(10000));
    service.signal(SIGTERM);
    QVERIFY(service.waitForExit());
}

QTEST_GUILESS_MAIN(TestPrometheus)
#include "test_prometheus.moc"
