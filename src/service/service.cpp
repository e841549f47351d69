/*
 * Runs the bus monitor without a user interface: it wires a Monitor to the day files, the history
 * store, the forwarding server, the share, the web page, MQTT, the push and systemd, and puts what
 * happens to them into the log. The constructor makes the connections, start() then brings the
 * parts up in a fixed order, and stop() takes them down, with finishStop() ending it once the
 * Monitor has let go of its client. Readings travel as signals of the Monitor to the recorder, the
 * store and the live web view. A handful of flags shared by the handlers keep a fault that repeats
 * down to one log line, and stopping holds back late retries.
 */
#include "service/service.h"

#include "base/sourcename.h"
#include "base/version.h"
#include "link/serialsource.h"
#include "link/tcpsource.h"
#include "push/lineprotocol.h"
#include "service/alarmstate.h"
#include "service/problemtext.h"
#include "service/systemdnotify.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QNetworkReply>
#include <algorithm>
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
    // A bare name is taken as a device: ttyUSB0 becomes /dev/ttyUSB0, while a name that starts
    // with a slash is used as the path it is.
    const QString path = name.startsWith(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
    // access() leaves its reason in errno, which the return below reads, so no other call may come
    // between the two. A port that does not exist gives ENOENT and so counts as not refused.
    if (::access(QFile::encodeName(path).constData(), R_OK | W_OK) == 0)
        return false;
    return errno == EACCES || errno == EPERM;
}

// The program that holds the port's lock, for the log: what a user needs when
// another serial program or ModemManager took the adapter. Empty when no
// other process holds it.
QString lockHolderText(const QString &name)
{
    const SerialLockHolder holder = serialLockHolder(name);
    if (holder.pid == 0)
        return QString();
    // The program's name may be unknown even when its pid is known. With pid 812 and the name foo
    // this gives "process 812 (foo)", without a name just "process 812".
    const QString process =
        holder.program.isEmpty()
            ? QStringLiteral("process %1").arg(holder.pid)
            : QStringLiteral("process %1 (%2)").arg(holder.pid).arg(holder.program);
    // A lock whose process has ended is worded differently and names the lock file, because there
    // is no program left for the user to close.
    return holder.running ? QStringLiteral("in use by ") + process
                          : QStringLiteral("locked by %1, left behind by %2, which has ended")
                                .arg(holder.lockFile, process);
}

// Picks the most telling cause first: an HTTP status means that the server did answer, so it wins
// over the timeout flag and the network error. Status 401 with the detail "no access" reads "HTTP
// 401 (no access)". Used for the Stopped and Refused events of the push.
QString pushFailureText(const PushEvent &event)
{
    if (event.httpStatus != 0)
        return QStringLiteral("HTTP %1").arg(event.httpStatus) +
               (event.detail.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(event.detail));
    if (event.timedOut)
        return QStringLiteral("no answer in time");
    // The event carries the error as a plain number. The cast lets the known codes be named, and a
    // code without a case of its own is still logged by its number.
    switch (QNetworkReply::NetworkError(event.networkError)) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("connection refused");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("host name not found");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("the server closed the connection");
    case QNetworkReply::TimeoutError:
        return QStringLiteral("the connection timed out");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("TLS handshake failed") +
               (event.detail.isEmpty() ? QString() : QStringLiteral(": ") + event.detail);
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return QStringLiteral("no network");
    default:
        return QStringLiteral("network error %1").arg(event.networkError);
    }
}

// Takes seconds since the epoch, not milliseconds, and drops the seconds of the minute: 90060
// becomes "1970-01-02 01:01". The text bears no zone, so the log lines that use it say UTC
// themselves.
QString utcMinute(qint64 start)
{
    return QDateTime::fromSecsSinceEpoch(start, Qt::UTC)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

} // namespace

// Sets up timers and connections but starts no server, link or timer; start() does that and so
// finds its handlers in place, even for a signal sent from within a start call. The callbacks
// given to hourly and live capture this and read the members at the time they are called, not now.
Service::Service(const ServiceConfig &config, const Logger &logger, PortLister listPorts,
                 const Clock &clock, qint64 summaryEveryMs, QObject *parent)
    : QObject(parent)
    , config(config)
    , logger(logger)
    , clock(clock)
    , core(std::move(listPorts), clock)
    , dayRecorder(clock)
    , keeper(clock)
    , hourly(clock, summaryEveryMs, [this] { return counts(); })
    , alive(Watchdog::systemdTimeoutMs(), clock, SystemdNotify::watchdog)
    , live(
          core.busState(),
          [this](std::shared_ptr<const LiveSnapshot> snapshot) { web.publish(snapshot); },
          [this] {
              return std::pair{core.dataPacketsOk(), core.dataPacketsBad()};
          })
{
    // The three listen retries are single-shot: a failed attempt arms its own timer for one more
    // try, and a successful one leaves it idle. This way a loop ends by itself, and two attempts
    // of the same server never wait at once.
    listenRetry.setInterval(listenRetryMs);
    listenRetry.setSingleShot(true);
    connect(&listenRetry, &QTimer::timeout, this, &Service::startServer);
    shareRetry.setInterval(listenRetryMs);
    shareRetry.setSingleShot(true);
    connect(&shareRetry, &QTimer::timeout, this, &Service::startShare);
    webRetry.setInterval(listenRetryMs);
    webRetry.setSingleShot(true);
    connect(&webRetry, &QTimer::timeout, this, &Service::startWeb);
    // Gathers a burst of alarm changes into one write of the state file. connectAlarms() arms it
    // and keepAlarms() does the writing.
    alarmStateWrite.setInterval(alarmStateWriteMs);
    alarmStateWrite.setSingleShot(true);
    connect(&alarmStateWrite, &QTimer::timeout, this, &Service::keepAlarms);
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

// The values are matched to the fields of SummaryCounts by position, so their order here must
// follow that type. The rows come from the recorder and the packets from the core, while
// portLosses and clients are counted by the handlers in this class. Both the periodic summary and
// the last line of finishStop() use it.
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

// Describes the present state in one line for systemd. It is put together anew from the live
// objects on each call, so a handler has to change portOpen before it calls this. The part about
// the port is always there and the others only while they are active, as in "waiting for ttyUSB0,
// recording to /data".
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

// Brings the parts up in an order that later steps rely on: the recording target and the history
// store come before the web and the push, which use them, and the bus link comes after its
// consumers. A server that cannot listen does not end the start; its retry timer takes over.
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

    // The target has to be set before isEnabled() is asked, as the log line, the free space probe
    // and the recording handler all go by that answer.
    dayRecorder.setTarget(s.recording.directory, s.recording.baseName);
    if (dayRecorder.isEnabled())
        log(LogLevel::Info,
            QStringLiteral("recording a file a day: %1")
                .arg(QDir(s.recording.directory)
                         .filePath(s.recording.baseName + QStringLiteral("_<yyyy-mm-dd>.CSV"))));
    else
        log(LogLevel::Info, QStringLiteral("not recording (no directory set)"));
    if (dayRecorder.isEnabled()) {
        // The free space is measured where the day files go, so it is set up only when there are
        // some. The live view gets its figure through the core instead of measuring a second time.
        core.setFreeSpaceProbe(freeSpaceOf(s.recording.directory));
        live.setDiskFree([this] { return core.diskFreeBytes(); });
    }
    keeper.setTarget(s.recording.directory, s.recording.baseName,
                     {s.recording.compressAfterDays, s.recording.keepDays});
    // The path is asked for when the keeper needs it, not stored now, since the recorder moves on
    // to another file with the day.
    keeper.setInUse([this] { return dayRecorder.currentPath(); });

    // Before MQTT, the web and the rules hear of the alarms.
    restoreAlarms();

    // This has to come before startWeb() and startPush(), which both take the store's pointer.
    // history stays null without a recording directory or when the store does not open, and the
    // lines after this go by that. With a store, the keeper is started later, by the Scanned event
    // in logHistory().
    openHistory();
    // The upkeep gzips and removes old day files: with a store, once the
    // store has taken them in, so that the first start reads each file once.
    if (!history)
        keeper.start();

    // Only success is told here. A failure reaches the log through the debugOutputFailed handler
    // made in connectRecording().
    if (!config.debugOutput.isEmpty() && core.setDebugOutput(true, config.debugOutput))
        log(LogLevel::Info, QStringLiteral("debug output to %1").arg(config.debugOutput));

    // The core is given the settings even when the server is off. startServer() passes none, so
    // they must be in place before it is called.
    core.setServerSettings(s.server);
    if (s.server.active)
        startServer();
    else
        log(LogLevel::Info, QStringLiteral("forwarding server off"));

    core.setStaleAfter(s.staleAfter);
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
        // restoreAlarms() has run by now, so the live view begins with the alarms that stand on
        // from before the stop and does not have to wait for the next change.
        live.setAlarms(core.alarms());
        live.start();
        startWeb();
    } else {
        log(LogLevel::Info, QStringLiteral("web server off"));
    }
    if (s.push.active)
        startPush();
    else
        log(LogLevel::Info, QStringLiteral("push off"));
    // The watch rules get their settings after the kept alarms were restored, so that a rule can
    // find its own alarm standing already.
    core.setWatchSettings(s.watch);
    if (!s.watch.command.isEmpty())
        log(LogLevel::Info, QStringLiteral("alarm command: %1").arg(s.watch.command));

    // The setting is in seconds and the link wants milliseconds: 30 becomes 30000. It is set
    // before the link starts, so that it holds from the first connection on.
    core.link().setSilenceTimeout(s.silenceSeconds * 1000);
    // Started last among the sources and outputs, so that the first reading already finds the
    // recorder, the store, the web and the push set up.
    core.link().start(s.comPort);
    hourly.start();
    // Readiness does not depend on the port: if the adapter is not plugged in, the service is
    // still ready and its status reads "waiting for" that port.
    SystemdNotify::ready(stateText());
    if (alive.isEnabled())
        log(LogLevel::Info, QStringLiteral("systemd watchdog: alive every %1 ms, timeout %2 ms")
                                .arg(alive.timeoutMs() / 2)
                                .arg(alive.timeoutMs()));
    alive.start();
}

// Called by start() and again by listenRetry until it succeeds. It writes nothing to the log
// itself: the serverStarted and serverFailed handlers in connectServer() do, with one line for a
// run of failures.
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

// Works as startServer() does, with a timer of its own, so that a share that cannot listen does
// not hold up the forwarding server. The shareStarted and shareFailed handlers do the logging.
void Service::startShare()
{
    if (stopping)
        return;
    if (core.shareStart(config.settings.share))
        return;
    shareRetry.start();
}

// Starts the web server and arms webRetry when that fails. Unlike the other two it does its own
// logging, because web.start() hands back the reason directly. The options are built anew on each
// attempt.
void Service::startWeb()
{
    if (stopping)
        return;
    const WebSettings &settings = config.settings.web;
    const QHostAddress address(settings.address);
    // The configured port, for the line about a failure, when no port is bound. The line about
    // success asks web.port() instead, which is the port in use.
    const QString where = endpointText(address, quint16(settings.port));
    WebServerOptions options;
    options.address = settings.address;
    options.port = quint16(settings.port);
    options.maxClients = settings.maxClients;
    options.user = settings.user;
    options.password = settings.password;
    options.recordingDirectory = config.settings.recording.directory;
    options.baseName = config.settings.recording.baseName;
    // A borrowed pointer: the store stays owned by this object and must live as long as the web
    // server runs. It is null when openHistory() left no store.
    options.history = history.get();
    // The store keeps what the archive's read-ahead would gather.
    options.readAhead = history == nullptr;
    options.certPem = config.webCertPem;
    options.keyPem = config.webKeyPem;
    // Told on the main thread, where the log is written.
    options.loginBurstEnded = [this](const LoginBurst &burst) {
        // The call is queued with this object as its context, so it runs in this object's thread
        // and is dropped if the object is gone by then. The burst is captured by value because the
        // reference does not last until that moment.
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
        // Cleared on success, so that a failure after a working spell is logged again and not
        // taken for one of the old run.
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
    // The retries go on at a fixed interval, and a line for each would fill the log. Only the
    // first failure of a run is written; a reason that changes during the run is not told.
    if (!webFailureLogged) {
        webFailureLogged = true;
        log(LogLevel::Error, QStringLiteral("web server cannot listen on %1: %2; trying again "
                                            "every %3 s")
                                 .arg(where, reason)
                                 .arg(listenRetryMs / 1000));
    }
    webRetry.start();
}

// Sets up the push once, with no retry: when the minutes or the options are missing, it logs why
// and push stays null, which stop() can handle. It has to run after openHistory(), whose store is
// the usual source of the minutes.
void Service::startPush()
{
    const PushSettings &settings = config.settings.push;
    PushOptions options;
    QString error;
    // The minutes come from the store of the history, unless a source was
    // handed in.
    MinuteSource *source = minutes ? minutes : history.get();
    if (!source) {
        log(LogLevel::Warning,
            QStringLiteral("push off: there is no store of the minutes to push from"));
        return;
    }
    // loadConfiguration read the same files a moment ago; a failure now is a
    // file taken away in between.
    if (!makePushOptions(settings, &options, &error)) {
        log(LogLevel::Error, QStringLiteral("push off: ") + error);
        return;
    }
    const QString where = shownUrl(options.url);
    // The warning needs all of this at once: plain http, a login, and a host other than this
    // machine. "localhost" is compared as text because QHostAddress parses addresses and does not
    // look up names.
    if (options.url.scheme() == QLatin1String("http") && !options.authorization.isEmpty() &&
        !QHostAddress(options.url.host()).isLoopback() &&
        options.url.host() != QLatin1String("localhost"))
        log(LogLevel::Warning,
            QStringLiteral("the push to %1 sends its login unencrypted; use https://").arg(where));
    // The source is passed by reference and stays owned elsewhere, so push must go before it does.
    // The handlers are connected before push->start() below, so that its first events are not
    // missed.
    push = std::make_unique<PushOutput>(*source, options, clock);
    connect(push.get(), &PushOutput::statusChanged, this, [this](const PushStatus &status) {
        if (config.settings.web.active)
            live.setPushStatus(status);
    });
    // where is captured by value, since this handler runs long after the function has returned.
    connect(push.get(), &PushOutput::event, this, [this, where](const PushEvent &event) {
        switch (event.kind) {
        case PushEvent::Kind::Stopped:
            // The wait is rounded up to whole seconds, so that a short one is never told as 0 s: 1
            // ms reads 1 s and 1500 ms reads 2 s.
            log(LogLevel::Warning, QStringLiteral("push to %1 stopped: %2; trying again in %3 s, "
                                                  "and what is missing goes later")
                                       .arg(where, pushFailureText(event))
                                       .arg((event.retryMs + 999) / 1000));
            break;
        case PushEvent::Kind::Refused:
            log(LogLevel::Error,
                QStringLiteral("push to %1 refused: %2; check Push/URL and the login; trying "
                               "again every %3 s")
                    .arg(where, pushFailureText(event))
                    .arg((event.retryMs + 999) / 1000));
            break;
        case PushEvent::Kind::Resumed:
            log(LogLevel::Notice,
                QStringLiteral("push to %1 delivers again, from the minute of %2 UTC on")
                    .arg(where, utcMinute(event.fromStart)));
            break;
        case PushEvent::Kind::Lost:
            // The end is exclusive, hence "to before": the minute that starts at toStart is not
            // among the lost ones.
            log(LogLevel::Warning,
                QStringLiteral("push to %1: the minutes from %2 to before %3 UTC were never "
                               "delivered and are no longer kept; they are lost")
                    .arg(where, utcMinute(event.fromStart), utcMinute(event.toStart)));
            break;
        }
    });
    log(LogLevel::Info,
        QStringLiteral("pushing the minutes to %1 as site \"%2\" (at most %3 "
                       "lines a second%4)")
            .arg(where, options.site)
            .arg(options.maxLinesPerSecond)
            .arg(options.authorization.isEmpty() ? QString() : QStringLiteral(", with a login")));
    push->start();
}

// Feeds the live view, which in turn hands its snapshots to the web server through the callback
// set in the constructor. The connections are made in any case and look at the setting when a
// signal comes, so with the web off no snapshot work is asked for here.
void Service::connectWeb()
{
    connect(&core, &Monitor::readingTaken, this, [this](const Reading &reading, bool paced) {
        if (config.settings.web.active)
            live.observe(reading, paced);
    });
    connect(&core, &Monitor::busChanged, this, [this] {
        if (config.settings.web.active)
            live.busChanged();
    });
    connect(&core, &Monitor::checked, this, [this] {
        if (config.settings.web.active)
            live.check();
    });
    connect(&core, &Monitor::alarmsChanged, this, [this] {
        if (config.settings.web.active)
            live.setAlarms(core.alarms());
    });
}

// Turns the signals of the share into log lines. Start and failure come from the Monitor, and what
// concerns a single client comes from the Share itself.
void Service::connectShare()
{
    Share &share = core.share();
    const int maxClients = config.settings.share.maxClients;
    connect(&core, &Monitor::shareStarted, this,
            [this, maxClients](const QString &address, quint16 port) {
                // A share that listens again ends the run of failures, so the next failure gets
                // its line.
                shareFailureLogged = false;
                log(LogLevel::Info, QStringLiteral("sharing the bus on %1 (at most %2 clients)")
                                        .arg(endpointText(QHostAddress(address), port))
                                        .arg(maxClients));
            });
    connect(&core, &Monitor::shareFailed, this,
            [this](const QString &address, const QString &port, const Problem &why) {
                if (shareFailureLogged)
                    return;
                shareFailureLogged = true;
                // The port arrives as text and is turned back into a number for the address. Text
                // that is no number would show as port 0.
                log(LogLevel::Error,
                    QStringLiteral("share cannot listen on %1: %2; trying again every %3 s")
                        .arg(endpointText(QHostAddress(address), quint16(port.toUInt())),
                             englishText(why))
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

// Follows the bus link with three members: portOpen is whether data is taken to be coming in,
// openFailure the last reason already logged for a failed open, and portAbsent whether the port
// was reported missing. They turn the link's many retries into one line per change, and portOpen
// also feeds stateText().
void Service::connectLink()
{
    BusLink &link = core.link();
    // Asked at the time of the message, as the interval belongs to the link and may differ by
    // then. It is rounded up: 2500 ms reads 3 s.
    const auto retrySeconds = [&link] { return (link.retryInterval() + 999) / 1000; };
    // For a silent link portOpen is left false here, and receivingAgain below sets it once bytes
    // come. Without the early return, each new connection to a silent bridge would be logged as
    // opened and then counted as one more loss.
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
        [this, retrySeconds](const QString &name, const Problem &why) {
            // A device that is there but refuses to open (no permission)
            // fails on every retry; once is enough to say so.
            const QString held = lockHolderText(name);
            // A process that holds the lock explains more than the system's error text, so it
            // wins. Its pid is part of the reason, so another program taking the port is logged as
            // something new.
            const QString reason = held.isEmpty() ? englishText(why) : held;
            // The comparison is with the last reason, not with a plain flag: the same failure
            // stays quiet, while a change from a held lock to a missing permission gets a line.
            // Opening the port clears it, so an old reason can be told again later.
            if (reason == openFailure)
                return;
            openFailure = reason;
            // The permission check is made only when nobody holds the lock, because a port in use
            // should not be blamed on its permissions.
            const QString text =
                held.isEmpty() && refused(name)
                    ? QStringLiteral("serial port %1 refused: %2 (no permission, or not "
                                     "allowed by the device policy)")
                          .arg(name, reason)
                    : QStringLiteral("cannot open %1 %2: %3").arg(sourceNoun(name), name, reason);
            log(LogLevel::Warning, text + QStringLiteral("; trying again every ") +
                                       QString::number(retrySeconds()) + QStringLiteral(" s"));
        });
    connect(&link, &BusLink::lost, this,
            [this, &link, retrySeconds](const QString &name, const Problem &why) {
                // A loss counts only when data was coming in before. Attempts that fail while the
                // link is already down, as with a bridge that stays silent, add neither a line nor
                // a count to portLosses.
                if (!portOpen)
                    return;
                portOpen = false;
                ++portLosses;
                // A silent link is closed and opened again by timeout, while other losses wait for
                // the retry interval, so the user is told which of the two to expect. Dividing by
                // 1000.0 keeps fractions: 2500 ms reads 2.5 s.
                const QString next =
                    link.isSilent()
                        ? QStringLiteral("connecting anew at once, and after every %1 s "
                                         "without a byte; the next line comes when bytes do")
                              .arg(link.silenceTimeout() / 1000.0)
                        : QStringLiteral("trying again every %1 s").arg(retrySeconds());
                log(LogLevel::Warning, QStringLiteral("%1 %2 lost: %3; %4")
                                           .arg(sourceNoun(name), name, englishText(why), next));
                SystemdNotify::status(stateText());
            });
    // The counterpart to the early return in the opened handler: for a link that was silent, the
    // return of bytes and not the connection marks the port as open.
    connect(&link, &BusLink::receivingAgain, this, [this](const QString &name) {
        portOpen = true;
        openFailure.clear();
        log(LogLevel::Info, QStringLiteral("%1 %2 delivers again").arg(sourceNoun(name), name));
        SystemdNotify::status(stateText());
    });
    // Covers a close that comes without a loss. The lost handler above returns when portOpen is
    // already false, so for a real loss that signal has to arrive before this one, or its line and
    // its count are left out.
    connect(&link, &BusLink::openChanged, this, [this](bool open) {
        if (!open)
            portOpen = false;
    });
    connect(&link, &BusLink::waiting, this, [this](const QString &name) {
        // Remembered so that the reappeared handler below can tell a port that was missing from
        // one that is merely tried again.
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

// Logs the forwarding server and its clients, and the MQTT connection as well. As with the share,
// serverStarted clears the flag that lets serverFailed write one line for a run of failures.
void Service::connectServer()
{
    connect(&core, &Monitor::serverStarted, this, [this](const QString &, quint16) {
        serverFailureLogged = false;
        log(LogLevel::Info,
            QStringLiteral("forwarding server listening on %1").arg(endpoint(core.serverPort())));
    });
    connect(&core, &Monitor::serverFailed, this,
            [this](const QString &, const QString &port, const Problem &why) {
                if (serverFailureLogged)
                    return;
                serverFailureLogged = true;
                log(LogLevel::Error,
                    QStringLiteral("forwarding server cannot listen on %1: %2; trying again "
                                   "every %3 s")
                        .arg(endpoint(quint16(port.toUInt())), englishText(why))
                        .arg(listenRetryMs / 1000));
            });
    connect(&core, &Monitor::mqttConnectedChanged, this, [this](bool connected) {
        if (connected)
            log(LogLevel::Notice, QStringLiteral("MQTT broker connected"));
        else
            log(LogLevel::Warning, QStringLiteral("MQTT broker connection lost"));
    });
    connect(&core, &Monitor::mqttProblem, this,
            [this](const Problem &problem) { log(LogLevel::Warning, englishText(problem)); });
    connect(&core, &Monitor::clientConnected, this, [this](bool connected) {
        // Counts connections since the start and is not lowered when a client leaves, so the
        // summary shows how many there have been, not how many there are now.
        if (connected)
            ++clients;
        log(LogLevel::Info, connected ? QStringLiteral("forwarding client connected")
                                      : QStringLiteral("forwarding client disconnected"));
    });
}

// Opens the store beside the day files and feeds it from the Monitor. Without a recording
// directory there is no store, and history stays null; the callers take that as a normal state.
void Service::openHistory()
{
    const RecordingSettings &recording = config.settings.recording;
    if (recording.directory.isEmpty())
        return;
    HistoryStore::Options options;
    options.path = QDir(recording.directory).filePath(historyStoreName);
    options.directory = recording.directory;
    options.baseName = recording.baseName;
    // The store's threads report here, on the service's own.
    history = std::make_unique<HistoryStore>(options, [this](const StoreEvent &event) {
        // The event is copied into a queued call, so logHistory() runs in the service's thread and
        // after this function has returned, even for events sent during open(). A store that is
        // given up below still gets its reason logged this way.
        QMetaObject::invokeMethod(
            this, [this, event] { logHistory(event); }, Qt::QueuedConnection);
    });
    // Dropping the store here makes a failed one look the same as none to the rest: start() then
    // runs the keeper at once, the web reads ahead in the archive, and the push has no store to
    // draw on.
    if (!history->open()) {
        history.reset();
        return;
    }
    // The paced packets are the rows of the day files: the store keeps
    // those, as the monitor vouches for them.
    connect(&core, &Monitor::readingTaken, this, [this](const Reading &reading, bool paced) {
        if (paced && history)
            history->take(reading);
    });
}

// Runs in the service's thread for what the store reports. Most kinds just become a log line, but
// Scanned also starts the upkeep of the day files, so this is more than logging.
void Service::logHistory(const StoreEvent &event)
{
    switch (event.kind) {
    case StoreEvent::Created:
        log(LogLevel::Info, QStringLiteral("history store %1 created").arg(event.text));
        break;
    case StoreEvent::Migrated:
        log(LogLevel::Notice, QStringLiteral("history store %1 brought from schema %2 to %3")
                                  .arg(event.text)
                                  .arg(event.version)
                                  .arg(HistoryStore::schemaVersion));
        break;
    case StoreEvent::MovedAside:
        log(LogLevel::Warning,
            QStringLiteral("the history store did not open; moved aside to %1, built anew from "
                           "the day files")
                .arg(event.text));
        break;
    case StoreEvent::Newer:
        log(LogLevel::Error,
            QStringLiteral("the history store %1 was written by a newer version (schema %2; this "
                           "one knows up to %3): left as it is, and the history is read from the "
                           "day files")
                .arg(event.text)
                .arg(event.version)
                .arg(HistoryStore::schemaVersion));
        break;
    case StoreEvent::Failed:
        log(LogLevel::Error, QStringLiteral("cannot use the history store: %1; the history is "
                                            "read from the day files")
                                 .arg(event.text));
        break;
    case StoreEvent::WriteFailed:
        log(LogLevel::Error,
            QStringLiteral("cannot write the history store: %1; up to a day of minutes is held "
                           "until it can")
                .arg(event.text));
        break;
    case StoreEvent::Resumed:
        log(LogLevel::Notice,
            QStringLiteral("history store written again; %1 minutes were lost").arg(event.count));
        break;
    case StoreEvent::IntakeBegan:
        // The size is given in millions of bytes with one decimal: 12345678 bytes read 12.3 MB.
        log(LogLevel::Info, QStringLiteral("taking %1 day files (%2 MB) into the history store")
                                .arg(event.count)
                                .arg(double(event.bytes) / 1e6, 0, 'f', 1));
        break;
    case StoreEvent::Scanned:
        // This is the start of the keeper that start() put off while there is a store. The check
        // keeps it to one start, should the event come again.
        if (!keeper.isStarted())
            keeper.start();
        break;
    case StoreEvent::IntakeEnded:
        log(LogLevel::Info, QStringLiteral("history store: %1 day files taken in, in %2 s")
                                .arg(event.count)
                                .arg(double(event.milliseconds) / 1000.0, 0, 'f', 1));
        break;
    }
}

// Connects the recorder, the upkeep of the day files and the debug output to the log, and passes
// the measurements on to the recorder.
void Service::connectRecording()
{
    connect(&core, &Monitor::measurementTaken, this, [this](const Measurement &m, bool paced) {
        // Only paced measurements become rows, as only paced readings enter the history store, so
        // that the file and the store hold the same packets.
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
    connect(&keeper, &DayFileKeeper::finished, this, [this](const DayFileUpkeep &upkeep) {
        // A folder that takes no file fails for every day file alike: a few
        // lines say it.
        constexpr int shown = 3;
        // With five failures, three are written out and the line after them says "and 2 more".
        for (int i = 0; i < std::min(int(upkeep.failures.size()), shown); ++i)
            log(LogLevel::Warning, QStringLiteral("day file %1").arg(upkeep.failures.at(i)));
        if (upkeep.failures.size() > shown)
            log(LogLevel::Warning, QStringLiteral("and %1 more day files failed alike")
                                       .arg(upkeep.failures.size() - shown));
        // A run that changed nothing leaves no summary line; its failures were logged above all
        // the same.
        if (upkeep.compressed + upkeep.removed + upkeep.leftoversRemoved == 0)
            return;
        log(LogLevel::Info,
            QStringLiteral("day files: %1 compressed (%2 kB to %3 kB), %4 removed as older than "
                           "KeepDays, %5 left by a stopped compression removed")
                .arg(upkeep.compressed)
                .arg(upkeep.bytesBefore / 1000)
                .arg(upkeep.bytesAfter / 1000)
                .arg(upkeep.removed)
                .arg(upkeep.leftoversRemoved));
    });
    connect(&core, &Monitor::debugOutputFailed, this,
            [this](const QString &path, const QString &reason) {
                log(LogLevel::Error,
                    QStringLiteral("cannot write the debug output to %1: %2").arg(path, reason));
            });
}

// Logs alarms as they come and go and sees to it that the standing ones are written to disk.
// Raised and cleared carry the one alarm for the log, while alarmsChanged just says that the set
// is no longer the one on file.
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
    connect(&core, &Monitor::alarmsChanged, this, [this] {
        // A timer that runs already is not started again: restarting it on each change would put
        // the write off for as long as alarms keep changing. As it is, the write comes a fixed
        // time after the first change and takes in the later ones. Without a state file there is
        // nothing to write.
        if (!alarmStateFile.isEmpty() && !alarmStateWrite.isActive())
            alarmStateWrite.start();
    });
    connect(&core.alarmCommand(), &AlarmCommand::dropped, this,
            [this](const QString &rule, int changes) {
                log(LogLevel::Warning,
                    QStringLiteral("alarm command: %1 changes of %2 were not told, each "
                                   "followed by a later one of its rule while it waited")
                        .arg(changes)
                        .arg(rule));
            });
}

// Finds the state file and hands the alarms kept in it to the core, before other parts are told of
// alarms. Without a directory, alarmStateFile stays empty, which also turns off the later writes.
void Service::restoreAlarms()
{
    const QString directory = AlarmState::directory(config.settings.recording.directory);
    if (directory.isEmpty()) {
        log(LogLevel::Info, QStringLiteral("standing alarms are not kept across a stop (no "
                                           "state directory and no Recording/Directory)"));
        return;
    }
    // Set before the file is read, so that a file with a problem costs only its old alarms: the
    // alarms from now on are still kept, under the same path.
    alarmStateFile = QDir(directory).filePath(QLatin1String(AlarmState::fileName));
    const AlarmState::Read kept = AlarmState::read(alarmStateFile);
    if (!kept.problem.isEmpty()) {
        log(LogLevel::Warning,
            QStringLiteral("ignoring the standing alarms of %1: %2; starting without them")
                .arg(alarmStateFile, kept.problem));
        return;
    }
    // Each alarm is logged with the time it first arose, in UTC with milliseconds, since the log
    // of this run holds no raised line for it.
    for (const Alarm &alarm : kept.alarms)
        log(LogLevel::Notice,
            QStringLiteral("alarm %1 stands on from before the stop, since %2: %3")
                .arg(alarm.rule,
                     QDateTime::fromMSecsSinceEpoch(alarm.sinceMs, Qt::UTC)
                         .toString(Qt::ISODateWithMs),
                     alarm.text));
    if (!kept.alarms.isEmpty())
        core.restoreAlarms(kept.alarms);
}

// Writes the alarms as they stand now. The timer calls it after changes, and stop() calls it
// directly. A failed write is not tried again by itself: the next change or the stop brings the
// next attempt.
void Service::keepAlarms()
{
    // When stop() calls this, a delayed write may still be due. It is cancelled, as this write
    // covers it.
    alarmStateWrite.stop();
    if (alarmStateFile.isEmpty())
        return;
    QString error;
    if (AlarmState::write(alarmStateFile, core.alarms(), &error)) {
        alarmStateFailing = false;
        return;
    }
    // One line for a run of failed writes; the next write that succeeds clears the flag.
    if (alarmStateFailing)
        return;
    alarmStateFailing = true;
    log(LogLevel::Error,
        QStringLiteral("cannot keep the standing alarms in %1: %2").arg(alarmStateFile, error));
}

// Has the recorder and the core open their files again while the service goes on running. The link
// and the servers are not touched here.
void Service::reopenFiles()
{
    log(LogLevel::Info, QStringLiteral("reopening the recording and debug files"));
    dayRecorder.reopen();
    core.reopenFiles();
}

// Begins an orderly end and returns before it is complete: finishStop() follows from the event
// loop. A second call returns at once, so a repeated request to stop does no harm to the one under
// way.
void Service::stop(const QString &why)
{
    if (stopping)
        return;
    // Set before the rest, so that a start function called from here on returns without opening a
    // server again.
    stopping = true;
    SystemdNotify::stopping();
    log(LogLevel::Notice, QStringLiteral("stopping (%1)").arg(why));
    listenRetry.stop();
    shareRetry.stop();
    webRetry.stop();
    // The web server goes early, while the store that it borrowed still exists and before the core
    // is stopped.
    web.stop();
    // Commands still waiting are handed back instead of being run, and each is logged, so that a
    // change nobody was told of can be found.
    for (const AlarmRun &run : core.alarmCommand().stop())
        log(LogLevel::Warning,
            QStringLiteral("alarm command not run for %1 %2: the service stopped while it waited")
                .arg(run.rule, run.change));
    // The push reads from the store or another source by reference, so it goes before the store is
    // flushed. Resetting is also fine when no push was set up.
    push.reset();
    // Asked before core.stop(), which is what starts the handing over.
    const qint64 queued = core.clientPendingBytes();
    if (queued > 0)
        log(LogLevel::Info,
            QStringLiteral("handing the forwarding client its last %1 bytes").arg(queued));
    // Writes the alarms at once instead of waiting for the timer, and does so before core.stop(),
    // so that the file holds them as they stood while the service was running.
    keepAlarms();
    // The client gets up to clientCloseTimeoutMs to take its last bytes. The end is told by
    // Monitor::stopped, whose queued connection lets the day file and the store be finished first,
    // even if there is no client to wait for.
    core.stop(clientCloseTimeoutMs);
    // The Monitor closed the port first, so no row can come after this one.
    dayRecorder.close();
    // Comes after the port was closed, so the last readings are in the store when it is flushed.
    if (history)
        history->flush();
}

// Runs once the Monitor has finished, with the number of bytes the client did not take in time, or
// 0. The day file is closed by now, so the counts logged here are final.
void Service::finishStop(qint64 droppedBytes)
{
    if (droppedBytes > 0)
        log(LogLevel::Warning, QStringLiteral("the forwarding client did not take its last %1 "
                                              "bytes within %2 ms; they are dropped")
                                   .arg(droppedBytes)
                                   .arg(clientCloseTimeoutMs));
    log(LogLevel::Notice,
        QStringLiteral("stopped; since the start: %1").arg(Summary::countsText(counts())));
    // The very last step: stop() has long returned, and this signal is what tells the owner that
    // the service is done.
    emit stopped();
}
