#include "service/service.h"

#include "base/sourcename.h"
#include "base/version.h"
#include "link/tcpsource.h"
#include "service/systemdnotify.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <cerrno>
#include <memory>
#include <unistd.h>

namespace {

// Whether the serial port failed to open for want of permission: its mode
// and groups, or the unit's device policy (EPERM). Such a port is there and
// must not be reported as missing. A network source is never a device.
bool refused(const QString &name)
{
    if (isNetworkSource(name))
        return false;
    const QString path = name.startsWith(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
    if (::access(QFile::encodeName(path).constData(), R_OK | W_OK) == 0)
        return false;
    return errno == EACCES || errno == EPERM;
}

} // namespace

Service::Service(const ServiceConfig &config, const Logger &logger, PortLister listPorts,
                 const Clock &clock, qint64 summaryEveryMs, QObject *parent)
    : QObject(parent)
    , config(config)
    , logger(logger)
    , core(std::move(listPorts), clock)
    , dayRecorder(clock)
    , hourly(clock, summaryEveryMs, [this] { return counts(); })
    , alive(Watchdog::systemdTimeoutMs(), clock, SystemdNotify::watchdog)
    , live(
          clock, [this](std::shared_ptr<const LiveSnapshot> snapshot) { web.publish(snapshot); },
          [this] {
              return std::pair{core.dataPacketsOk(), core.dataPacketsBad()};
          })
{
    core.setReportsInEnglish(true);
    listenRetry.setInterval(listenRetryMs);
    listenRetry.setSingleShot(true);
    connect(&listenRetry, &QTimer::timeout, this, &Service::startServer);
    shareRetry.setInterval(listenRetryMs);
    shareRetry.setSingleShot(true);
    connect(&shareRetry, &QTimer::timeout, this, &Service::startShare);
    webRetry.setInterval(listenRetryMs);
    webRetry.setSingleShot(true);
    connect(&webRetry, &QTimer::timeout, this, &Service::startWeb);
    connect(&hourly, &Summary::report, this, &Service::log);
    // Queued: a stop without a client is done inside Monitor::stop, before
    // the day file is closed.
    connect(&core, &Monitor::stopped, this, &Service::finishStop, Qt::QueuedConnection);
    connectLink();
    connectServer();
    connectShare();
    connectRecording();
    connectWeb();
    connectAlarms();
}

Service::~Service() = default;

SummaryCounts Service::counts() const
{
    return {core.dataPacketsOk(),
            core.dataPacketsBad(),
            dayRecorder.rowsWritten(),
            dayRecorder.rowsSkipped(),
            portLosses,
            clients};
}

QString Service::endpoint(quint16 port) const
{
    const QString address = config.settings.server.address;
    const bool v6 = QHostAddress(address).protocol() == QAbstractSocket::IPv6Protocol;
    return (v6 ? QLatin1Char('[') + address + QLatin1Char(']') : address) + QLatin1Char(':') +
           QString::number(port);
}

QString Service::sourceNoun(const QString &name) const
{
    return isNetworkSource(name) ? QStringLiteral("network source") : QStringLiteral("serial port");
}

QString Service::stateText() const
{
    const QString port = config.settings.comPort;
    QStringList parts;
    parts << (portOpen ? QStringLiteral("receiving on %1").arg(port)
                       : QStringLiteral("waiting for %1").arg(port));
    if (core.serverListening())
        parts << QStringLiteral("forwarding on %1").arg(endpoint(core.serverPort()));
    if (core.share().isListening())
        parts << QStringLiteral("sharing on %1")
                     .arg(endpointText(QHostAddress(config.settings.share.address),
                                       core.share().serverPort()));
    if (dayRecorder.isEnabled())
        parts << QStringLiteral("recording to %1").arg(dayRecorder.directory());
    if (web.isListening())
        parts << QStringLiteral("web page on %1")
                     .arg(endpointText(QHostAddress(config.settings.web.address), web.port()));
    return parts.join(QStringLiteral(", "));
}

void Service::start()
{
    const Settings &s = config.settings;
    log(LogLevel::Notice,
        QStringLiteral("velsor-busd %1 starting, %2")
            .arg(versionText(), config.configFile.isEmpty()
                                    ? QStringLiteral("without a configuration file")
                                    : QStringLiteral("configuration %1").arg(config.configFile)));
    for (const QString &warning : config.warnings)
        log(LogLevel::Warning, warning);

    dayRecorder.setTarget(s.recording.directory, s.recording.baseName);
    if (dayRecorder.isEnabled())
        log(LogLevel::Info,
            QStringLiteral("recording a file a day: %1")
                .arg(QDir(s.recording.directory)
                         .filePath(s.recording.baseName + QStringLiteral("_<yyyy-mm-dd>.CSV"))));
    else
        log(LogLevel::Info, QStringLiteral("not recording (no directory set)"));

    if (!config.debugOutput.isEmpty() && core.setDebugOutput(true, config.debugOutput))
        log(LogLevel::Info, QStringLiteral("debug output to %1").arg(config.debugOutput));

    core.setServerSettings(s.server);
    if (s.server.active)
        startServer();
    else
        log(LogLevel::Info, QStringLiteral("forwarding server off"));

    core.setMqttSettings(s.mqtt);
    if (s.mqtt.active)
        log(LogLevel::Info, QStringLiteral("publishing to MQTT broker %1:%2 under %3")
                                .arg(s.mqtt.host)
                                .arg(s.mqtt.port)
                                .arg(s.mqtt.effectiveBaseTopic()));

    if (s.share.active)
        startShare();
    else
        log(LogLevel::Info, QStringLiteral("share off"));

    if (s.web.active) {
        if (s.web.user.isEmpty() && !QHostAddress(s.web.address).isLoopback())
            log(LogLevel::Warning,
                QStringLiteral("the web page on %1 can be reached from other machines without "
                               "a password; set Web/User and a password, or keep it on "
                               "127.0.0.1")
                    .arg(s.web.address));
        live.setSettings(s.mqtt);
        live.setAlarms(core.alarms());
        live.start();
        startWeb();
    } else {
        log(LogLevel::Info, QStringLiteral("web server off"));
    }
    core.setWatchSettings(s.watch);
    if (!s.watch.command.isEmpty())
        log(LogLevel::Info, QStringLiteral("alarm command: %1").arg(s.watch.command));

    core.link().setSilenceTimeout(s.silenceSeconds * 1000);
    core.link().start(s.comPort);
    hourly.start();
    SystemdNotify::ready(stateText());
    if (alive.isEnabled())
        log(LogLevel::Info, QStringLiteral("systemd watchdog: alive every %1 ms, timeout %2 ms")
                                .arg(alive.timeoutMs() / 2)
                                .arg(alive.timeoutMs()));
    alive.start();
}

void Service::startServer()
{
    if (stopping)
        return;
    if (core.serverStart(true))
        return;
    // An address that is not up yet at boot, or a port still held by another
    // program: both tend to sort themselves out.
    listenRetry.start();
}

void Service::startShare()
{
    if (stopping)
        return;
    if (core.shareStart(config.settings.share))
        return;
    shareRetry.start();
}

void Service::startWeb()
{
    if (stopping)
        return;
    const WebSettings &settings = config.settings.web;
    const QHostAddress address(settings.address);
    const QString where = endpointText(address, quint16(settings.port));
    WebServerOptions options;
    options.address = settings.address;
    options.port = quint16(settings.port);
    options.maxClients = settings.maxClients;
    options.user = settings.user;
    options.password = settings.password;
    options.recordingDirectory = config.settings.recording.directory;
    options.baseName = config.settings.recording.baseName;
    options.certPem = config.webCertPem;
    options.keyPem = config.webKeyPem;
    // Told on the main thread, where the log is written.
    options.loginBurstEnded = [this](const LoginBurst &burst) {
        QMetaObject::invokeMethod(
            this,
            [this, burst] {
                log(LogLevel::Warning,
                    QStringLiteral("web login failed %1 time(s) from %2 between %3 and %4; each "
                                   "failure made it wait longer")
                        .arg(burst.failures)
                        .arg(burst.client, burst.first.toString(Qt::ISODate),
                             burst.last.toString(Qt::ISODate)));
            },
            Qt::QueuedConnection);
    };
    QString reason;
    if (web.start(options, &reason)) {
        webFailureLogged = false;
        const QString url =
            QStringLiteral("%1://%2/")
                .arg(web.isHttps() ? QStringLiteral("https") : QStringLiteral("http"),
                     endpointText(address, web.port()));
        log(LogLevel::Info,
            QStringLiteral("web page on %1 (at most %2 clients%3)")
                .arg(url)
                .arg(settings.maxClients)
                .arg(settings.user.isEmpty() ? QString() : QStringLiteral(", with a login")));
        SystemdNotify::status(stateText());
        return;
    }
    if (!webFailureLogged) {
        webFailureLogged = true;
        log(LogLevel::Error, QStringLiteral("web server cannot listen on %1: %2; trying again "
                                            "every %3 s")
                                 .arg(where, reason)
                                 .arg(listenRetryMs / 1000));
    }
    webRetry.start();
}

void Service::connectWeb()
{
    connect(&core, &Monitor::measurementTaken, this, [this](const Measurement &m, bool paced) {
        if (config.settings.web.active)
            live.observe(m, paced);
    });
    connect(&core.link(), &BusLink::openChanged, this, [this](bool open) {
        if (config.settings.web.active)
            live.setSourceOpen(open);
    });
    connect(&core, &Monitor::alarmsChanged, this, [this] {
        if (config.settings.web.active)
            live.setAlarms(core.alarms());
    });
}

void Service::connectShare()
{
    Share &share = core.share();
    const int maxClients = config.settings.share.maxClients;
    connect(&core, &Monitor::shareStarted, this,
            [this, maxClients](const QString &address, quint16 port) {
                shareFailureLogged = false;
                log(LogLevel::Info, QStringLiteral("sharing the bus on %1 (at most %2 clients)")
                                        .arg(endpointText(QHostAddress(address), port))
                                        .arg(maxClients));
            });
    connect(&core, &Monitor::shareFailed, this,
            [this](const QString &address, const QString &port, const QString &reason) {
                if (shareFailureLogged)
                    return;
                shareFailureLogged = true;
                log(LogLevel::Error,
                    QStringLiteral("share cannot listen on %1: %2; trying again every %3 s")
                        .arg(endpointText(QHostAddress(address), quint16(port.toUInt())), reason)
                        .arg(listenRetryMs / 1000));
            });
    connect(&share, &Share::clientConnected, this, [this, maxClients](const QString &peer, int n) {
        log(LogLevel::Info, QStringLiteral("share client %1 connected (%2 of %3)")
                                .arg(peer)
                                .arg(n)
                                .arg(maxClients));
    });
    connect(&share, &Share::clientDisconnected, this, [this](const QString &peer, int) {
        log(LogLevel::Info, QStringLiteral("share client %1 disconnected").arg(peer));
    });
    connect(&share, &Share::clientRefused, this, [this](const QString &peer, int max) {
        log(LogLevel::Warning,
            QStringLiteral("share client %1 refused: %2 clients are connected already")
                .arg(peer)
                .arg(max));
    });
    connect(&share, &Share::clientCut, this, [this](const QString &peer, qint64 behind) {
        log(LogLevel::Warning,
            QStringLiteral("share client %1 cut off: %2 bytes behind (the bound is %3)")
                .arg(peer)
                .arg(behind)
                .arg(Share::maxBehind));
    });
}

void Service::connectLink()
{
    BusLink &link = core.link();
    const auto retrySeconds = [&link] { return (link.retryInterval() + 999) / 1000; };
    connect(&link, &BusLink::opened, this, [this, &link](const QString &name) {
        // A silent bridge connected anew is no news until it delivers.
        if (link.isSilent())
            return;
        portOpen = true;
        openFailure.clear();
        log(LogLevel::Info, QStringLiteral("%1 %2 opened").arg(sourceNoun(name), name));
        SystemdNotify::status(stateText());
    });
    connect(
        &link, &BusLink::openFailed, this,
        [this, retrySeconds](const QString &name, const QString &reason) {
            // A device that is there but refuses to open (no permission)
            // fails on every retry; once is enough to say so.
            if (reason == openFailure)
                return;
            openFailure = reason;
            const QString failure =
                refused(name)
                    ? QStringLiteral("serial port %1 refused: %2 (no permission, or not "
                                     "allowed by the device policy)")
                          .arg(name, reason)
                    : QStringLiteral("cannot open %1 %2: %3").arg(sourceNoun(name), name, reason);
            log(LogLevel::Warning, failure + QStringLiteral("; trying again every ") +
                                       QString::number(retrySeconds()) + QStringLiteral(" s"));
        });
    connect(&link, &BusLink::lost, this,
            [this, &link, retrySeconds](const QString &name, const QString &reason) {
                if (!portOpen)
                    return;
                portOpen = false;
                ++portLosses;
                const QString next =
                    link.isSilent()
                        ? QStringLiteral("connecting anew at once, and after every %1 s "
                                         "without a byte; the next line comes when bytes do")
                              .arg(link.silenceTimeout() / 1000.0)
                        : QStringLiteral("trying again every %1 s").arg(retrySeconds());
                log(LogLevel::Warning,
                    QStringLiteral("%1 %2 lost: %3; %4").arg(sourceNoun(name), name, reason, next));
                SystemdNotify::status(stateText());
            });
    connect(&link, &BusLink::receivingAgain, this, [this](const QString &name) {
        portOpen = true;
        openFailure.clear();
        log(LogLevel::Info, QStringLiteral("%1 %2 delivers again").arg(sourceNoun(name), name));
        SystemdNotify::status(stateText());
    });
    connect(&link, &BusLink::openChanged, this, [this](bool open) {
        if (!open)
            portOpen = false;
    });
    connect(&link, &BusLink::waiting, this, [this](const QString &name) {
        portAbsent = true;
        log(LogLevel::Warning,
            QStringLiteral("serial port %1 is not there; waiting for it").arg(name));
        SystemdNotify::status(stateText());
    });
    // Every retry of a port that is listed counts as its coming back; only the
    // return of one that was missing is news.
    connect(&link, &BusLink::reappeared, this, [this](const QString &name) {
        if (!portAbsent)
            return;
        portAbsent = false;
        log(LogLevel::Info, QStringLiteral("serial port %1 is there again").arg(name));
    });
}

void Service::connectServer()
{
    connect(&core, &Monitor::serverStarted, this, [this](const QString &, quint16) {
        serverFailureLogged = false;
        log(LogLevel::Info,
            QStringLiteral("forwarding server listening on %1").arg(endpoint(core.serverPort())));
    });
    connect(&core, &Monitor::serverFailed, this,
            [this](const QString &, const QString &port, const QString &reason) {
                if (serverFailureLogged)
                    return;
                serverFailureLogged = true;
                log(LogLevel::Error,
                    QStringLiteral("forwarding server cannot listen on %1: %2; trying again "
                                   "every %3 s")
                        .arg(endpoint(quint16(port.toUInt())), reason)
                        .arg(listenRetryMs / 1000));
            });
    connect(&core, &Monitor::mqttConnectedChanged, this, [this](bool connected) {
        if (connected)
            log(LogLevel::Notice, QStringLiteral("MQTT broker connected"));
        else
            log(LogLevel::Warning, QStringLiteral("MQTT broker connection lost"));
    });
    connect(&core, &Monitor::mqttProblem, this,
            [this](const QString &message) { log(LogLevel::Warning, message); });
    connect(&core, &Monitor::clientConnected, this, [this](bool connected) {
        if (connected)
            ++clients;
        log(LogLevel::Info, connected ? QStringLiteral("forwarding client connected")
                                      : QStringLiteral("forwarding client disconnected"));
    });
}

void Service::connectRecording()
{
    connect(&core, &Monitor::measurementTaken, this, [this](const Measurement &m, bool paced) {
        if (paced && dayRecorder.isEnabled())
            dayRecorder.write(m);
    });
    connect(
        &dayRecorder, &DayRecorder::fileOpened, this, [this](const QString &path, bool created) {
            log(LogLevel::Info, created ? QStringLiteral("recording to %1 (new file)").arg(path)
                                        : QStringLiteral("recording to %1 (appending)").arg(path));
        });
    connect(&dayRecorder, &DayRecorder::failed, this,
            [this](const QString &path, const QString &reason) {
                log(LogLevel::Error, QStringLiteral("cannot record to %1: %2; rows are skipped "
                                                    "until it works again")
                                         .arg(path, reason));
            });
    connect(&dayRecorder, &DayRecorder::resumed, this, [this](const QString &path, quint64 lost) {
        log(LogLevel::Notice,
            QStringLiteral("recording to %1 again; %2 rows were skipped").arg(path).arg(lost));
    });
    connect(&core, &Monitor::debugOutputFailed, this,
            [this](const QString &path, const QString &reason) {
                log(LogLevel::Error,
                    QStringLiteral("cannot write the debug output to %1: %2").arg(path, reason));
            });
}

void Service::connectAlarms()
{
    connect(&core, &Monitor::alarmRaised, this, [this](const Alarm &alarm) {
        log(LogLevel::Warning, QStringLiteral("alarm %1 raised: %2").arg(alarm.rule, alarm.text));
    });
    connect(&core, &Monitor::alarmCleared, this, [this](const Alarm &alarm) {
        log(LogLevel::Notice, QStringLiteral("alarm %1 cleared: %2").arg(alarm.rule, alarm.text));
    });
    connect(&core, &Monitor::alarmCommandFailed, this,
            [this](const QString &program, const QString &what, const QString &reason) {
                log(LogLevel::Warning,
                    QStringLiteral("alarm command %1 (%2) failed: %3").arg(program, what, reason));
            });
}

void Service::reopenFiles()
{
    log(LogLevel::Info, QStringLiteral("reopening the recording and debug files"));
    dayRecorder.reopen();
    core.reopenFiles();
}

void Service::stop(const QString &why)
{
    if (stopping)
        return;
    stopping = true;
    SystemdNotify::stopping();
    log(LogLevel::Notice, QStringLiteral("stopping (%1)").arg(why));
    listenRetry.stop();
    shareRetry.stop();
    webRetry.stop();
    web.stop();
    const qint64 queued = core.clientPendingBytes();
    if (queued > 0)
        log(LogLevel::Info,
            QStringLiteral("handing the forwarding client its last %1 bytes").arg(queued));
    core.stop(clientCloseTimeoutMs);
    // The Monitor closed the port first, so no row can come after this one.
    dayRecorder.close();
}

void Service::finishStop(qint64 droppedBytes)
{
    if (droppedBytes > 0)
        log(LogLevel::Warning, QStringLiteral("the forwarding client did not take its last %1 "
                                              "bytes within %2 ms; they are dropped")
                                   .arg(droppedBytes)
                                   .arg(clientCloseTimeoutMs));
    log(LogLevel::Notice,
        QStringLiteral("stopped; since the start: %1").arg(Summary::countsText(counts())));
    emit stopped();
}
