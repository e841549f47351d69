#include "monitor/monitor.h"

#include "bus/numberformat.h"
#include "net/forwardingline.h"
#include "record/csvrecording.h"
#include "record/debugreport.h"

#include <QHostAddress>
#include <QSignalBlocker>
#include <utility>

namespace {

Problem listenFailure(QAbstractSocket::SocketError error)
{
    Problem why;
    switch (error) {
    case QAbstractSocket::AddressInUseError:
        why.kind = Problem::Kind::ListenPortInUse;
        break;
    case QAbstractSocket::SocketAddressNotAvailableError:
        why.kind = Problem::Kind::ListenAddressNotHere;
        break;
    case QAbstractSocket::SocketAccessError:
        why.kind = Problem::Kind::ListenNoPermission;
        break;
    default:
        why.kind = Problem::Kind::ListenFailed;
        why.code = static_cast<int>(error);
        break;
    }
    return why;
}

// Why a server of ours cannot listen on `address` and `port`; nothing when
// it may try.
std::optional<Problem> listenRefusal(const QString &address, int port)
{
    if (port < 0 || port > 65535)
        return Problem{Problem::Kind::ListenPortOutOfRange};
    if (QHostAddress(address).isNull())
        return Problem{Problem::Kind::ListenNotAnAddress};
    return std::nullopt;
}

double seconds(qint64 ms)
{
    return static_cast<double>(ms) / 1000.0;
}

} // namespace

Monitor::Monitor(PortLister listPorts, const Clock &clock, QObject *parent)
    : QObject(parent)
    , clockSource(clock)
    , busLink(std::move(listPorts), this)
    , server(this)
    , busShare(this)
    , csv(this)
    , lastReportMs(clock.steadyMs())
    , bus(clock)
    , watch(clock, bus)
    , command(this)
    , mqtt(clock, bus, this)
{
    mqtt.setStatsSource([this] {
        MqttLinkStats stats;
        stats.good = frameSync.dataPacketsOk();
        stats.bad = frameSync.dataPacketsBad();
        stats.linkOpen = busLink.isOpen();
        stats.retries = busLink.retries();
        return stats;
    });
    connect(&mqtt, &MqttPublisher::connectedChanged, this, &Monitor::mqttConnectedChanged);
    connect(&mqtt, &MqttPublisher::problem, this, &Monitor::mqttProblem);
    connect(&busLink, &BusLink::bytesReceived, this, &Monitor::feed);
    // A reading begun on the old connection must not be finished with bytes
    // of the new one.
    connect(&busLink, &BusLink::opened, this, [this] { frameSync.restart(); });
    // Nor by a share reader: the bytes of a source that closes or opens anew
    // end its readers' connections. Every reopening closes the source first.
    connect(&busLink, &BusLink::openChanged, this, [this](bool open) {
        if (!open)
            busShare.closeClients();
    });
    connect(&busLink, &BusLink::openChanged, this, [this](bool open) {
        if (!open)
            announceBus(bus.sourceClosed());
    });
    connect(&server, &Server::clientConnected, this, &Monitor::clientConnected);
    connect(&server, &Server::clientConnected, this, [this](bool connected) {
        if (!connected)
            finishStop(0);
    });
    connect(&csv, &CsvWriter::failed, this, &Monitor::recordingFailed);
    connect(&csv, &CsvWriter::resumed, this, &Monitor::recordingResumed);
    clientDrainLimit.setSingleShot(true);
    connect(&clientDrainLimit, &QTimer::timeout, this, [this] {
        // Counted before the cut; the cut's own report of the client gone
        // then finds the stop done.
        const qint64 left = server.pendingOutput();
        finishStop(left);
        server.abortClient();
    });
    connect(&command, &AlarmCommand::failed, this, &Monitor::alarmCommandFailed);
    checkTimer.setInterval(1000);
    connect(&checkTimer, &QTimer::timeout, this, &Monitor::check);
    checkTimer.start();
    frameSync.setPacketHandler(
        [this](const PacketKind &kind, const QByteArray &body) { handlePacket(kind, body); });
}

Monitor::~Monitor()
{
    busLink.close();
    csv.stop();
}

// Start and stop ------------------------------------------------------------

void Monitor::stop(int clientTimeoutMs)
{
    if (stopping)
        return;
    // The port first: nothing read after this can become half a row or a
    // line cut off.
    busLink.close();
    stopRecording();
    setDebugOutput(false);
    shareStop();
    server.close();
    stopping = true;
    if (!server.closeClient()) {
        finishStop(0);
        return;
    }
    clientDrainLimit.start(clientTimeoutMs);
}

void Monitor::finishStop(qint64 droppedBytes)
{
    if (!stopping)
        return;
    stopping = false;
    clientDrainLimit.stop();
    emit stopped(droppedBytes);
}

// Reception -----------------------------------------------------------------

void Monitor::feed(const QByteArray &bytes)
{
    // First, as read: the share's readers wait for nothing of ours.
    if (busShare.clientCount() > 0)
        busShare.send(bytes);
    frameSync.feed(bytes);
}

void Monitor::handlePacket(const PacketKind &kind, const QByteArray &body)
{
    if (kind.isData) {
        if (const auto m = decodeMeasurement(body))
            processMeasurement(*m);
    }
    emit packetReceived(kind, body);
    writeSyncReport(kind, body);
}

// The road of one good data packet. The display, the plot points and the CSV
// row follow a one-second pace; counting and forwarding see every packet. Both
// paces run on the steady clock: a host clock set back an hour must not hold
// up an hour of recording and forwarding. The values keep the host time.
void Monitor::processMeasurement(Measurement m)
{
    const double steadyNow = seconds(clockSource.steadyMs());
    const QDateTime hostNow = clockSource.now();
    m.receivedAt = seconds(hostNow.toMSecsSinceEpoch());

    const Reading reading = readingMaker.take(m);
    // Online before the values: MQTT's bus topic goes out ahead of the state.
    announceBus(bus.observe(m.receivedAt));

    const bool paced = nextDisplayTime.isDue(steadyNow);
    if (paced) {
        nextDisplayTime.moveOn(steadyNow, 1.0);
        recordRow(m);
    }
    forward(m);
    mqtt.publish(reading);
    emit measurementTaken(m, paced);
    emit readingTaken(reading, paced);
    applyAlarmEvents(watch.observe(reading, hostNow));
}

// The bus ------------------------------------------------------------------

void Monitor::announceBus(BusState::Change change)
{
    if (change == BusState::Change::None)
        return;
    mqtt.busChanged(change);
    emit busChanged(change);
}

void Monitor::check()
{
    announceBus(bus.check());
    applyAlarmEvents(watch.check());
    emit checked();
}

// Fault rules ---------------------------------------------------------------

void Monitor::setWatchSettings(const WatchSettings &settings)
{
    command.setCommand(settings.command);
    applyAlarmEvents(watch.setSettings(settings));
}

void Monitor::restoreAlarms(const QVector<Alarm> &alarms)
{
    for (const int rule : watch.restore(alarms))
        mqtt.setAlarm(rule, watch.alarm(rule));
    emit alarmsChanged();
}

void Monitor::applyAlarmEvents(const QVector<AlarmEvent> &events)
{
    if (events.isEmpty())
        return;
    for (const AlarmEvent &event : events) {
        const Alarm &alarm = event.alarm;
        int rule = 0;
        while (rule < Watch::ruleCount && Watch::ruleKey(rule) != alarm.rule)
            ++rule;
        mqtt.setAlarm(rule, watch.alarm(rule));
        switch (event.change) {
        case AlarmEvent::Raised:
            command.run(alarm.rule, QStringLiteral("raised"), alarm.text);
            emit alarmRaised(alarm);
            break;
        case AlarmEvent::Cleared:
            command.run(alarm.rule, QStringLiteral("cleared"), alarm.text);
            emit alarmCleared(alarm);
            break;
        case AlarmEvent::TextChanged:
            break;
        }
    }
    emit alarmsChanged();
}

void Monitor::forward(const Measurement &m)
{
    const double steadyNow = seconds(clockSource.steadyMs());
    if (!nextSendTime.isDue(steadyNow))
        return;
    nextSendTime.moveOn(steadyNow, userInteger(serverConfig.interval));
    if (!server.isConnected())
        return;
    server.send(forwardingLine(m));
}

// Forwarding server ---------------------------------------------------------

void Monitor::setServerSettings(const ServerSettings &settings)
{
    serverConfig = settings;
}

bool Monitor::serverStart(bool startStop)
{
    serverConfig.active = startStop;
    if (!startStop) {
        server.close();
        return true;
    }
    const QString &address = serverConfig.address;
    const QString &portText = serverConfig.port;
    // A port text that is no number gives port 0, the system's choice, as
    // always; a number outside the 16 bits of a port is refused, not wrapped.
    const int port = userInteger(portText);
    std::optional<Problem> reason = listenRefusal(address, port);

    // A listening server is closed first, so that a failed start never leaves
    // the old address in service while the settings show the new one.
    server.close();
    if (!reason && !server.listen(QHostAddress(address), static_cast<quint16>(port)))
        reason = listenFailure(server.listenError());
    if (reason) {
        emit serverFailed(address, portText, *reason);
        return false;
    }
    emit serverStarted(address, server.serverPort());
    return true;
}

bool Monitor::shareStart(const ShareSettings &settings)
{
    if (!settings.active) {
        shareStop();
        return true;
    }
    busShare.setMaxClients(settings.maxClients);
    const QString portText = QString::number(settings.port);
    std::optional<Problem> reason = listenRefusal(settings.address, settings.port);
    busShare.close();
    if (!reason &&
        !busShare.listen(QHostAddress(settings.address), static_cast<quint16>(settings.port)))
        reason = listenFailure(busShare.listenError());
    if (reason) {
        emit shareFailed(settings.address, portText, *reason);
        return false;
    }
    emit shareStarted(settings.address, busShare.serverPort());
    return true;
}

void Monitor::shareStop()
{
    busShare.close();
}

bool Monitor::serverListening() const
{
    return server.isListening();
}

// Recording -----------------------------------------------------------------

bool Monitor::startRecording(const QString &baseName)
{
    int number = nextFileNumber;
    // Started before it is announced, so that a header the disk refuses is
    // reported after the start it belongs to.
    QSignalBlocker quiet(csv);
    const bool opened = csv.startNumbered(dataDir, baseName, number);
    const bool headerFailed = csv.isFailing();
    quiet.unblock();
    lastNumber = number;
    if (!opened) {
        emit recordingFailed(dataDir + QLatin1Char('/') + baseName + csvSuffix(number),
                             csv.errorString());
        return false;
    }
    nextFileNumber = number + 1;
    emit recordingStarted(csv.path());
    if (headerFailed)
        emit recordingFailed(csv.path(), csv.errorString());
    return true;
}

void Monitor::stopRecording()
{
    if (!csv.isActive())
        return;
    csv.stop();
    emit recordingStopped();
}

void Monitor::recordRow(const Measurement &m)
{
    // A row a second at most: cheap enough to put each on disk at once, so a
    // crash or power cut loses nothing of a long recording.
    if (csv.isActive())
        csv.writeRow(m, clockSource.now());
}

// Debug output --------------------------------------------------------------

QString Monitor::debugPath() const
{
    return debugFilePath.isEmpty() ? dataDir + QStringLiteral("/Debug.txt") : debugFilePath;
}

bool Monitor::setDebugOutput(bool on, const QString &path)
{
    if (debugFile.isOpen())
        debugFile.close();
    if (!on)
        return true;
    debugFilePath = path;
    debugFile.setFileName(debugPath());
    if (!debugFile.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate)) {
        emit debugOutputFailed(debugFile.fileName(), debugFile.errorString());
        return false;
    }
    return true;
}

void Monitor::writeSyncReport(const PacketKind &kind, const QByteArray &body)
{
    if (!debugFile.isOpen())
        return;
    const qint64 now = clockSource.steadyMs();
    debugFile.write(syncReport(kind.reportType, now - lastReportMs, body, kind.bodyLength));
    lastReportMs = now;
    debugFile.flush();
}

void Monitor::reopenFiles()
{
    // A failure shows as recordingFailed, as for a row.
    csv.reopen();
    if (debugFile.isOpen()) {
        debugFile.close();
        if (!debugFile.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Append))
            emit debugOutputFailed(debugFile.fileName(), debugFile.errorString());
    }
}
