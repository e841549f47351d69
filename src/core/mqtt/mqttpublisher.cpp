#include "mqtt/mqttpublisher.h"

#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mosquitto.h>
#include <mutex>

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr int keepAliveSeconds = 30;
// A broker that takes the TCP connection but never answers the CONNECT, or a
// host that swallows the SYN, would otherwise hold the attempt for minutes.
constexpr milliseconds connectTimeout{10000};
// How long an orderly close waits for the broker to take what was sent
// before DISCONNECT, and how long it may take in all.
constexpr milliseconds drainTimeout{1000};
constexpr milliseconds closeTimeout{2000};
// The wait of the network loop when nothing happens. Sending wakes it at once;
// this only bounds how soon it notices a new setting or the end.
constexpr int loopTimeoutMs = 100;
constexpr auto destructorWait = std::chrono::seconds(3);

const QByteArray online = QByteArrayLiteral("online");
const QByteArray offline = QByteArrayLiteral("offline");

QString errnoText(int error)
{
    switch (error) {
    case ECONNREFUSED:
        return QStringLiteral("Verbindung abgelehnt");
    case ETIMEDOUT:
        return QStringLiteral("Zeitüberschreitung");
    case EHOSTUNREACH:
    case ENETUNREACH:
        return QStringLiteral("Host oder Netz nicht erreichbar");
    case ECONNRESET:
    case EPIPE:
        return QStringLiteral("Verbindung vom Broker getrennt");
    default:
        return qt_error_string(error);
    }
}

QString libraryText(int rc, int error)
{
    switch (rc) {
    case MOSQ_ERR_ERRNO:
        return errnoText(error);
    case MOSQ_ERR_EAI:
        return QStringLiteral("Host nicht gefunden");
    case MOSQ_ERR_TLS:
        return QStringLiteral("TLS-Fehler: Zertifikat des Brokers nicht bestätigt oder kein "
                              "TLS an diesem Port (CA-Datei, Host und Port prüfen)");
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_NO_CONN:
        return QStringLiteral("Verbindung vom Broker getrennt");
    case MOSQ_ERR_KEEPALIVE:
        return QStringLiteral("Broker antwortet nicht mehr");
    case MOSQ_ERR_PROTOCOL:
        return QStringLiteral("Protokollfehler");
    default:
        return QString::fromUtf8(mosquitto_strerror(rc));
    }
}

// MQTT 3.1.1 CONNACK return codes.
QString refusalText(int code, const QString &clientId)
{
    switch (code) {
    case 1:
        return QStringLiteral("Protokollversion vom Broker abgelehnt");
    case 2:
        return QStringLiteral("Client-ID \u201E%1\u201C vom Broker abgelehnt").arg(clientId);
    case 3:
        return QStringLiteral("Broker nicht verfügbar");
    case 4:
        return QStringLiteral("Benutzer oder Passwort falsch");
    case 5:
        // Mosquitto answers a client id it does not let in with this code too.
        return QStringLiteral("nicht autorisiert: Benutzer, Passwort oder Client-ID "
                              "\u201E%1\u201C abgelehnt")
            .arg(clientId);
    default:
        return QStringLiteral("vom Broker abgelehnt (Code %1)").arg(code);
    }
}

bool connectionDiffers(const MqttSettings &a, const MqttSettings &b)
{
    return a.active != b.active || a.host != b.host || a.port != b.port ||
           a.effectiveClientId() != b.effectiveClientId() || a.user != b.user ||
           a.password != b.password || a.tls != b.tls || a.caFile != b.caFile ||
           a.effectiveBaseTopic() != b.effectiveBaseTopic() || a.discovery != b.discovery ||
           a.discoveryPrefix != b.discoveryPrefix;
}

void initLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

} // namespace

// What the publisher and its network thread share. The thread holds it too,
// so that a thread stuck in a host name lookup at the end may be left behind
// without anything pulled from under it.
struct MqttShared
{
    // Settings and the course of the thread.
    std::mutex mutex;
    std::condition_variable wake;
    MqttSettings settings;
    quint64 generation = 0; // raised by every change that needs a new connection
    bool stop = false;
    bool finished = false;
    int backoffFirstMs = 1000;
    int backoffMaxMs = 60000;

    // The live connection, through which the publisher sends from its own
    // thread. `up` is set once "online" is out, and cleared before "offline".
    std::mutex connectionMutex;
    mosquitto *handle = nullptr;
    bool up = false;
    QByteArray stateTopic;
    QByteArray statsTopic;

    std::atomic<int> pending{0};
    std::atomic<quint64> dropped{0};

    std::mutex receiverMutex;
    MqttPublisher *receiver = nullptr;

    // Hands a message to the library unless too many are still waiting there.
    // The caller holds the handle valid.
    bool send(mosquitto *m, const QByteArray &topic, const QByteArray &payload, int qos,
              bool retain)
    {
        if (pending.load() >= MqttPublisher::pendingLimit) {
            ++dropped;
            return false;
        }
        ++pending;
        const int rc = mosquitto_publish(m, nullptr, topic.constData(), payload.size(),
                                         payload.constData(), qos, retain);
        if (rc != MOSQ_ERR_SUCCESS) {
            --pending;
            ++dropped;
            return false;
        }
        return true;
    }

    // Runs `function` on the publisher's thread, if the publisher still exists.
    template<typename Function>
    void tell(Function function)
    {
        std::lock_guard<std::mutex> lock(receiverMutex);
        if (MqttPublisher *publisher = receiver) {
            QMetaObject::invokeMethod(
                publisher, [publisher, function] { function(*publisher); }, Qt::QueuedConnection);
        }
    }
};

// The network thread: one connection after another, with the backoff between
// failed ones. Everything the library calls back runs here, inside
// mosquitto_loop.
class MqttWorker
{
public:
    static void run(std::shared_ptr<MqttShared> shared);

private:
    struct Ending
    {
        bool closed = false; // asked for by the publisher: no backoff, no message
        bool wasUp = false;
        QString message;
    };

    MqttWorker(MqttShared &shared, const MqttSettings &settings, quint64 generation)
        : s(shared)
        , settings(settings)
        , generation(generation)
        , clientId(settings.effectiveClientId())
        , where(QStringLiteral("%1:%2").arg(settings.host).arg(settings.port))
        , statusTopic(mqttStatusTopic(settings))
        , discoveryStatusTopic(mqttDiscoveryStatusTopic(settings))
    {
    }

    Ending connection();
    Ending failed(const QString &reason) const;
    QString checkSettings() const;
    int configure(mosquitto *m, QString *reason) const;
    bool closeRequested() const;
    void announce(mosquitto *m);
    void sendDiscovery(mosquitto *m, const MqttSettings &site, bool remove);
    void farewell(mosquitto *m);

    static void onConnect(mosquitto *, void *self, int code);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message);

    MqttShared &s;
    const MqttSettings settings;
    const quint64 generation;
    const QString clientId;
    const QString where;
    const QByteArray statusTopic;
    const QByteArray discoveryStatusTopic;

    int connack = -1;
    bool announced = false;
    bool discoveryAsked = false;
};

void MqttWorker::run(std::shared_ptr<MqttShared> shared)
{
    MqttShared &s = *shared;
    quint64 generation = 0;
    int delayMs = 0;
    SteadyClock::time_point retryAt = SteadyClock::now();
    for (;;) {
        MqttSettings settings;
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            for (;;) {
                if (s.stop) {
                    s.finished = true;
                    s.wake.notify_all();
                    return;
                }
                if (s.generation != generation) {
                    generation = s.generation;
                    delayMs = 0;
                    retryAt = SteadyClock::now();
                }
                if (!s.settings.active)
                    s.wake.wait(lock);
                else if (SteadyClock::now() < retryAt)
                    s.wake.wait_until(lock, retryAt);
                else
                    break;
            }
            settings = s.settings;
        }

        const Ending ending = MqttWorker(s, settings, generation).connection();
        if (ending.closed)
            continue;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            // A connection that stood starts the backoff afresh.
            if (ending.wasUp || delayMs == 0)
                delayMs = s.backoffFirstMs;
            else
                delayMs = std::min(delayMs * 2, s.backoffMaxMs);
            delayMs = std::max(delayMs, 1);
        }
        retryAt = SteadyClock::now() + milliseconds(delayMs);
        const QString message = QStringLiteral("%1. Neuer Versuch in %2 s.")
                                    .arg(ending.message)
                                    .arg((delayMs + 999) / 1000);
        s.tell([message](MqttPublisher &publisher) { emit publisher.problem(message); });
    }
}

MqttWorker::Ending MqttWorker::failed(const QString &reason) const
{
    Ending ending;
    ending.wasUp = announced;
    ending.message = announced
                         ? QStringLiteral("MQTT: Verbindung zu %1 verloren: %2").arg(where, reason)
                         : QStringLiteral("MQTT: keine Verbindung zu %1: %2").arg(where, reason);
    return ending;
}

QString MqttWorker::checkSettings() const
{
    if (settings.host.trimmed().isEmpty())
        return QStringLiteral("MQTT: kein Host angegeben");
    if (settings.port < 1 || settings.port > 65535)
        return QStringLiteral("MQTT: ungültiger Port %1").arg(settings.port);
    const QByteArray topic = mqttStateTopic(settings);
    if (mosquitto_pub_topic_check2(topic.constData(), size_t(topic.size())) != MOSQ_ERR_SUCCESS)
        return QStringLiteral("MQTT: ungültiges Basis-Topic \u201E%1\u201C")
            .arg(settings.effectiveBaseTopic());
    if (settings.discovery) {
        const QByteArray config = discoveryConfigs(settings).constFirst().topic;
        if (mosquitto_pub_topic_check2(config.constData(), size_t(config.size())) !=
                MOSQ_ERR_SUCCESS ||
            mosquitto_sub_topic_check2(discoveryStatusTopic.constData(),
                                       size_t(discoveryStatusTopic.size())) != MOSQ_ERR_SUCCESS)
            return QStringLiteral("MQTT: ungültiger Discovery-Präfix \u201E%1\u201C")
                .arg(settings.discoveryPrefix);
    }
    return QString();
}

int MqttWorker::configure(mosquitto *m, QString *reason) const
{
    mosquitto_threaded_set(m, true);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Small messages one at a time: without this the second of two quick
    // messages waits for the broker's delayed acknowledgement of the first.
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(m, 20);
    mosquitto_connect_callback_set(m, &MqttWorker::onConnect);
    mosquitto_publish_callback_set(m, &MqttWorker::onPublish);
    mosquitto_message_callback_set(m, &MqttWorker::onMessage);

    if (!settings.user.isEmpty()) {
        const QByteArray user = settings.user.toUtf8();
        const QByteArray password = settings.password.toUtf8();
        mosquitto_username_pw_set(m, user.constData(),
                                  settings.password.isEmpty() ? nullptr : password.constData());
    }
    int rc = mosquitto_will_set(m, statusTopic.constData(), offline.size(), offline.constData(), 1,
                                true);
    if (rc != MOSQ_ERR_SUCCESS) {
        *reason = QStringLiteral("MQTT: ungültiges Basis-Topic \u201E%1\u201C")
                      .arg(settings.effectiveBaseTopic());
        return rc;
    }
    if (settings.tls) {
        if (settings.caFile.isEmpty()) {
            rc = mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        } else {
            const QByteArray caFile = settings.caFile.toLocal8Bit();
            rc = mosquitto_tls_set(m, caFile.constData(), nullptr, nullptr, nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                *reason = QStringLiteral("MQTT: CA-Datei %1 nicht lesbar").arg(settings.caFile);
                return rc;
            }
        }
    }
    return rc;
}

bool MqttWorker::closeRequested() const
{
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.stop || s.generation != generation;
}

MqttWorker::Ending MqttWorker::connection()
{
    const QString invalid = checkSettings();
    if (!invalid.isEmpty())
        return Ending{false, false, invalid};

    mosquitto *m = mosquitto_new(clientId.toUtf8().constData(), true, this);
    if (!m) {
        return Ending{
            false, false,
            QStringLiteral("MQTT: Client-ID \u201E%1\u201C nicht verwendbar").arg(clientId)};
    }
    QString reason;
    if (configure(m, &reason) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(m);
        return Ending{false, false,
                      reason.isEmpty() ? QStringLiteral("MQTT: TLS nicht verfügbar") : reason};
    }

    // The host name lookup happens here, on this thread.
    const QByteArray host = settings.host.trimmed().toUtf8();
    int rc = mosquitto_connect_async(m, host.constData(), settings.port, keepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        const int error = errno;
        mosquitto_destroy(m);
        return failed(libraryText(rc, error));
    }
    {
        std::lock_guard<std::mutex> lock(s.connectionMutex);
        s.handle = m;
        s.up = false;
        s.stateTopic = mqttStateTopic(settings);
        s.statsTopic = mqttStatsTopic(settings);
    }

    Ending ending;
    bool closing = false;
    bool draining = false;
    const SteadyClock::time_point connectDeadline = SteadyClock::now() + connectTimeout;
    SteadyClock::time_point closeStarted;
    for (;;) {
        if (!closing && closeRequested()) {
            closing = true;
            draining = announced;
            closeStarted = SteadyClock::now();
            farewell(m);
        }
        // The library takes an acknowledgement that arrives after DISCONNECT
        // was asked for as a protocol error and drops the connection without
        // sending anything more, "offline" and DISCONNECT included. So the
        // last messages are let through first.
        if (draining &&
            (s.pending.load() <= 0 || SteadyClock::now() >= closeStarted + drainTimeout)) {
            draining = false;
            mosquitto_disconnect(m);
        }
        rc = mosquitto_loop(m, loopTimeoutMs, 1);
        const int error = errno;
        if (closing) {
            if (rc != MOSQ_ERR_SUCCESS || SteadyClock::now() >= closeStarted + closeTimeout) {
                ending.closed = true;
                break;
            }
            continue;
        }
        if (connack > 0) {
            ending = failed(refusalText(connack, clientId));
            break;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            ending = failed(libraryText(rc, error));
            break;
        }
        if (connack == 0 && !announced)
            announce(m);
        if (discoveryAsked) {
            discoveryAsked = false;
            sendDiscovery(m, settings, !settings.discovery);
        }
        if (!announced && SteadyClock::now() >= connectDeadline) {
            ending = failed(QStringLiteral("keine Antwort"));
            break;
        }
    }

    {
        std::lock_guard<std::mutex> lock(s.connectionMutex);
        s.handle = nullptr;
        s.up = false;
        // Whatever the library still held goes with it.
        const int lost = s.pending.exchange(0);
        if (lost > 0)
            s.dropped += quint64(lost);
    }
    mosquitto_destroy(m);
    if (announced)
        s.tell([](MqttPublisher &publisher) { publisher.connectionChanged(false); });
    return ending;
}

void MqttWorker::announce(mosquitto *m)
{
    s.send(m, statusTopic, online, 1, true);
    sendDiscovery(m, settings, !settings.discovery);
    if (settings.discovery)
        mosquitto_subscribe(m, nullptr, discoveryStatusTopic.constData(), 0);
    {
        std::lock_guard<std::mutex> lock(s.connectionMutex);
        s.up = true;
    }
    announced = true;
    s.tell([](MqttPublisher &publisher) { publisher.connectionChanged(true); });
}

void MqttWorker::sendDiscovery(mosquitto *m, const MqttSettings &site, bool remove)
{
    // With discovery off, every connect clears the configs, so that a switch
    // made while the program was not running is followed too.
    const QVector<MqttMessage> messages = remove ? discoveryRemovals(site) : discoveryConfigs(site);
    for (const MqttMessage &message : messages)
        s.send(m, message.topic, message.payload, 1, true);
}

void MqttWorker::farewell(mosquitto *m)
{
    {
        std::lock_guard<std::mutex> lock(s.connectionMutex);
        s.up = false;
    }
    if (announced) {
        MqttSettings next;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            next = s.settings;
        }
        // Configs that no later connection will send again or clear would
        // stay in Home Assistant for good. With discovery switched off, the
        // next connection clears them itself, if there is one.
        const bool sameTopics = mqttNodeId(next) == mqttNodeId(settings) &&
                                next.discoveryPrefix == settings.discoveryPrefix;
        const bool nextClears = next.active && !next.discovery && sameTopics;
        if (settings.discovery && (!sameTopics || !next.discovery) && !nextClears)
            sendDiscovery(m, settings, true);
        s.send(m, statusTopic, offline, 1, true);
    } else {
        mosquitto_disconnect(m);
    }
}

void MqttWorker::onConnect(mosquitto *, void *self, int code)
{
    static_cast<MqttWorker *>(self)->connack = code;
}

void MqttWorker::onPublish(mosquitto *, void *self, int)
{
    --static_cast<MqttWorker *>(self)->s.pending;
}

void MqttWorker::onMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    auto *worker = static_cast<MqttWorker *>(self);
    // Home Assistant announces its start without retaining it; a retained
    // "online" is an old one, and the configs went out at connect anyway.
    if (message->retain ||
        std::strcmp(message->topic, worker->discoveryStatusTopic.constData()) != 0)
        return;
    const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
    if (payload == online)
        worker->discoveryAsked = true;
}

MqttPublisher::MqttPublisher(const Clock &clock, QObject *parent)
    : QObject(parent)
    , clock(clock)
    , shared(std::make_shared<MqttShared>())
{
    initLibrary();
    shared->receiver = this;
    statsTimer.setInterval(60000);
    connect(&statsTimer, &QTimer::timeout, this, &MqttPublisher::publishStats);
    worker = std::thread(&MqttWorker::run, shared);
}

MqttPublisher::~MqttPublisher()
{
    {
        std::lock_guard<std::mutex> lock(shared->receiverMutex);
        shared->receiver = nullptr;
    }
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->stop = true;
    shared->wake.notify_all();
    const bool finished =
        shared->wake.wait_for(lock, destructorWait, [this] { return shared->finished; });
    lock.unlock();
    // Only a host name lookup that does not come back keeps the thread this
    // long; it ends on its own later and frees what it holds.
    if (finished)
        worker.join();
    else
        worker.detach();
}

void MqttPublisher::setSettings(const MqttSettings &settings)
{
    const bool reconnect = connectionDiffers(current, settings);
    current = settings;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->settings = settings;
        if (reconnect)
            ++shared->generation;
    }
    shared->wake.notify_all();
    if (!settings.active)
        statsTimer.stop();
    else if (!statsTimer.isActive())
        statsTimer.start();
}

void MqttPublisher::setStatsSource(std::function<MqttLinkStats()> source)
{
    statsSource = std::move(source);
}

void MqttPublisher::setBackoffLimits(int firstMs, int maxMs)
{
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->backoffFirstMs = std::max(1, firstMs);
    shared->backoffMaxMs = std::max(shared->backoffFirstMs, maxMs);
}

void MqttPublisher::setStatsInterval(int ms)
{
    statsTimer.setInterval(ms);
}

quint64 MqttPublisher::droppedMessages() const
{
    return shared->dropped.load();
}

int MqttPublisher::pendingMessages() const
{
    return std::max(0, shared->pending.load());
}

QDateTime MqttPublisher::hostTime(const Measurement &m) const
{
    if (m.receivedAt <= 0)
        return clock.now();
    // Qt finds the local offset through tzset(), which reads the zone file
    // again each time unless TZ is set: some 20 us per packet. localtime_r
    // keeps the zone it loaded first, which follows daylight saving time all
    // the same.
    const qint64 msecs = qRound64(m.receivedAt * 1000.0);
    const time_t seconds = time_t(msecs >= 0 ? msecs / 1000 : (msecs - 999) / 1000);
    tm local{};
    if (!localtime_r(&seconds, &local))
        return QDateTime::fromMSecsSinceEpoch(msecs);
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::OffsetFromUTC, int(local.tm_gmtoff));
}

void MqttPublisher::publish(const Measurement &m)
{
    if (!current.active)
        return;
    const qint64 now = clock.steadyMs();
    if (now < nextStateMs)
        return;
    nextStateMs = now + qint64(std::max(0, current.interval)) * 1000;

    std::lock_guard<std::mutex> lock(shared->connectionMutex);
    // Checked before the message is built: a stalled broker must not cost
    // the bus more than one that reads.
    if (!shared->up || shared->pending.load() >= pendingLimit) {
        ++shared->dropped;
        return;
    }
    shared->send(shared->handle, shared->stateTopic, mqttStateJson(m, hostTime(m)), 0, true);
}

void MqttPublisher::publishStats()
{
    if (!current.active)
        return;
    const MqttLinkStats link = statsSource ? statsSource() : MqttLinkStats{};
    std::lock_guard<std::mutex> lock(shared->connectionMutex);
    if (!shared->up) {
        ++shared->dropped;
        return;
    }
    shared->send(shared->handle, shared->statsTopic,
                 mqttStatsJson(link, shared->dropped.load(), clock.now()), 0, false);
}

void MqttPublisher::connectionChanged(bool up)
{
    if (connected == up)
        return;
    connected = up;
    emit connectedChanged(up);
}
