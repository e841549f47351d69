/*
 * Carries MQTT messages over libmosquitto on a network thread of its own. The thread waits for a
 * session, looks up the host, connects, drives the library's loop until the connection fails or is
 * to close, and then waits out a backoff before the next try. Callers hand over sessions and
 * farewells under one mutex and send through the live handle under another; a third guards the
 * callbacks. A raised generation number tells the thread that its current connection is out of
 * date, and the destructor's stop flag ends it after the farewell.
 */
#include "mqtt/mqtttransport.h"

#include "base/hostlookup.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mosquitto.h>
#include <mutex>
#include <netdb.h>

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
// Both close limits count from the moment the close starts, so a drain that uses its full 1000 ms
// leaves about 1000 ms for the DISCONNECT to go out.
constexpr milliseconds closeTimeout{2000};
// The wait of the network loop when nothing happens. Sending wakes it at once;
// this only bounds how soon it notices a new setting or the end.
constexpr int loopTimeoutMs = 100;
constexpr milliseconds lookupPoll{100};

const QByteArray online = QByteArrayLiteral("online");

// The window shows what goes wrong in German, the service logs it in English.
QString pick(bool english, const QString &german, const QString &inEnglish)
{
    return english ? inEnglish : german;
}

// Texts of the default branch come from the system and do not follow `english`.
QString errnoText(int error, bool english)
{
    switch (error) {
    case ECONNREFUSED:
        return pick(english, QStringLiteral("Verbindung abgelehnt"),
                    QStringLiteral("connection refused"));
    case ETIMEDOUT:
        return pick(english, QStringLiteral("Zeitüberschreitung"), QStringLiteral("timed out"));
    case EHOSTUNREACH:
    case ENETUNREACH:
        return pick(english, QStringLiteral("Host oder Netz nicht erreichbar"),
                    QStringLiteral("host or network unreachable"));
    case ECONNRESET:
    case EPIPE:
        return pick(english, QStringLiteral("Verbindung vom Broker getrennt"),
                    QStringLiteral("connection closed by the broker"));
    default:
        return qt_error_string(error);
    }
}

QString hostNotFound(bool english)
{
    return pick(english, QStringLiteral("Host nicht gefunden"),
                QStringLiteral("host name not found"));
}

// `error` is the errno saved right after the failing call; it counts for MOSQ_ERR_ERRNO alone and
// is ignored for the other codes. Codes not listed get the library's own English text in both
// languages.
QString libraryText(int rc, int error, bool english)
{
    switch (rc) {
    case MOSQ_ERR_ERRNO:
        return errnoText(error, english);
    case MOSQ_ERR_EAI:
        return hostNotFound(english);
    case MOSQ_ERR_TLS:
        return pick(english,
                    QStringLiteral("TLS-Fehler: Zertifikat des Brokers nicht bestätigt oder kein "
                                   "TLS an diesem Port (CA-Datei, Host und Port prüfen)"),
                    QStringLiteral("TLS error: the broker's certificate is not confirmed, or "
                                   "there is no TLS on this port (check CA file, host and port)"));
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_NO_CONN:
        return pick(english, QStringLiteral("Verbindung vom Broker getrennt"),
                    QStringLiteral("connection closed by the broker"));
    case MOSQ_ERR_KEEPALIVE:
        return pick(english, QStringLiteral("Broker antwortet nicht mehr"),
                    QStringLiteral("the broker answers no more"));
    case MOSQ_ERR_PROTOCOL:
        return pick(english, QStringLiteral("Protokollfehler"), QStringLiteral("protocol error"));
    default:
        return QString::fromUtf8(mosquitto_strerror(rc));
    }
}

// MQTT 3.1.1 CONNACK return codes.
QString refusalText(int code, const QString &clientId, bool english)
{
    switch (code) {
    case 1:
        return pick(english, QStringLiteral("Protokollversion vom Broker abgelehnt"),
                    QStringLiteral("protocol version refused by the broker"));
    case 2:
        return pick(english, QStringLiteral("Client-ID \u201E%1\u201C vom Broker abgelehnt"),
                    QStringLiteral("client id \"%1\" refused by the broker"))
            .arg(clientId);
    case 3:
        return pick(english, QStringLiteral("Broker nicht verfügbar"),
                    QStringLiteral("broker unavailable"));
    case 4:
        return pick(english, QStringLiteral("Benutzer oder Passwort falsch"),
                    QStringLiteral("wrong user or password"));
    case 5:
        // Mosquitto answers a client id it does not let in with this code too.
        return pick(english,
                    QStringLiteral("nicht autorisiert: Benutzer, Passwort oder Client-ID "
                                   "\u201E%1\u201C abgelehnt"),
                    QStringLiteral("not authorised: user, password or client id \"%1\" "
                                   "refused"))
            .arg(clientId);
    default:
        return pick(english, QStringLiteral("vom Broker abgelehnt (Code %1)"),
                    QStringLiteral("refused by the broker (code %1)"))
            .arg(code);
    }
}

// Several transports may be made, even on different threads, but the library's global setup must
// run once and be finished before anyone uses it. call_once lets later callers wait for the first.
void initLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

} // namespace

// What the transport and its network thread share.
struct MqttTransportShared
{
    // The course of the thread.
    std::mutex mutex;
    // Notified for a new session and for the end. Changed backoff limits do not notify, so a wait
    // already running keeps its length.
    std::condition_variable wake;
    // With nothing here, or with inactive settings, the thread sleeps until it is woken.
    std::optional<MqttSession> session;
    QVector<MqttMessage> farewell;
    quint64 farewellGeneration = 0; // the connection the farewell is meant for
    quint64 generation = 0;         // raised by every change that needs a new connection
    bool stop = false;
    int backoffFirstMs = 1000;
    int backoffMaxMs = 60000;
    int stableMs = 60000;
    int shortMs = 5000;

    // The live connection, through which callers send from their own thread.
    // `up` is set once the greeting is out, and cleared before the farewell.
    mutable std::mutex connectionMutex;
    // Set and cleared by the network thread, which destroys the handle after clearing it here.
    // Whoever sends from another thread must hold connectionMutex for the whole library call, or
    // the handle could go away under it.
    mosquitto *handle = nullptr;
    bool up = false;

    // Messages handed to the library for which onPublish has not come yet.
    std::atomic<int> pending{0};
    std::atomic<quint64> dropped{0};
    std::atomic<bool> english{false};

    // Held while a callback runs, so that clearing the callbacks waits for one in progress and
    // none starts afterwards. A callback must therefore be brief and must not destroy the
    // transport, which would need this mutex again.
    std::mutex callbackMutex;
    MqttTransport::Callbacks callbacks;

    // Hands a message to the library unless too many are still waiting there.
    // The caller holds the handle valid.
    bool send(mosquitto *m, const MqttMessage &message)
    {
        if (pending.load() >= MqttTransport::pendingLimit) {
            ++dropped;
            return false;
        }
        // Counted before the call, because the network thread may run onPublish before
        // mosquitto_publish returns here. Counting afterwards could take the number below zero for
        // a moment. A refused message is taken back and counted as dropped instead.
        ++pending;
        const int rc =
            mosquitto_publish(m, nullptr, message.topic.constData(), message.payload.size(),
                              message.payload.constData(), message.qos, message.retain);
        if (rc != MOSQ_ERR_SUCCESS) {
            --pending;
            ++dropped;
            return false;
        }
        return true;
    }

    void tellUp(bool up)
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        if (callbacks.upChanged)
            callbacks.upChanged(up);
    }

    void tellProblem(const QString &message)
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        if (callbacks.problem)
            callbacks.problem(message);
    }
};

// The network thread: one connection after another, with the backoff between
// failed ones. Everything the library calls back runs here, inside
// mosquitto_loop.
class MqttConnection
{
public:
    static void run(std::shared_ptr<MqttTransportShared> shared);

private:
    // How one attempt or connection ended, from which run() works out the delay and the report.
    // The message has no full stop, as run() appends the time of the next try to it.
    struct Ending
    {
        bool closed = false; // asked for: no backoff, no message
        bool wasUp = false;
        qint64 upMs = 0; // how long it stood
        QString message;
    };

    // The language is read once here, so a connection keeps it for its own messages even if it is
    // switched meanwhile. clientId and where are built from settings, so settings has to stay
    // declared before them.
    MqttConnection(MqttTransportShared &shared, const MqttSession &session, quint64 generation)
        : s(shared)
        , session(session)
        , settings(session.settings)
        , generation(generation)
        , clientId(settings.effectiveClientId())
        , where(QStringLiteral("%1:%2").arg(settings.host).arg(settings.port))
        , english(shared.english.load())
    {
    }

    Ending attempt();
    Ending connectTo(const QByteArray &address);
    bool lookup(QVector<QByteArray> *addresses, QString *error) const;
    Ending failed(const QString &reason) const;
    QString checkSettings() const;
    int configure(mosquitto *m, QString *reason) const;
    bool closeRequested() const;
    void announce(mosquitto *m);
    void farewell(mosquitto *m);

    static void onConnect(mosquitto *, void *self, int code);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message);

    MqttTransportShared &s;
    const MqttSession session;
    // Bound to the settings of the constructor's argument, not of the copy above, since the
    // parameter hides the member in the initialiser list. The session passed in must outlive this
    // object, as run()'s local and the member of the object in attempt() do.
    const MqttSettings &settings;
    const quint64 generation;
    const QString clientId;
    const QString where;
    const bool english;

    // -1 until the broker answers the CONNECT, then its return code: 0 accepts, anything above
    // refuses.
    int connack = -1;
    // Unlike the shared `up`, this stays true through the close and after a loss, so the ending
    // can still tell a lost connection from one that never came about.
    bool announced = false;
    // Set inside the library's callback and acted on after mosquitto_loop returns; several
    // announcements within one pass get one answer.
    bool wakeAsked = false;
    SteadyClock::time_point upSince;
};

// Takes the shared state by value as a shared_ptr, so the state lives at least as long as the
// thread. The delay, the retry time and the count of short connections are locals, since no other
// thread needs them.
void MqttConnection::run(std::shared_ptr<MqttTransportShared> shared)
{
    MqttTransportShared &s = *shared;
    quint64 generation = 0;
    int delayMs = 0;
    int shortInARow = 0;
    SteadyClock::time_point retryAt = SteadyClock::now();
    for (;;) {
        MqttSession session;
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            for (;;) {
                if (s.stop)
                    return;
                // New settings deserve a try at once, so a change drops the delay and the history
                // that the old ones earned. After every wake the loop checks stop and generation
                // again, which also covers spurious wakeups.
                if (s.generation != generation) {
                    generation = s.generation;
                    delayMs = 0;
                    shortInARow = 0;
                    retryAt = SteadyClock::now();
                }
                if (!s.session || !s.session->settings.active)
                    s.wake.wait(lock);
                else if (SteadyClock::now() < retryAt)
                    s.wake.wait_until(lock, retryAt);
                else
                    break;
            }
            // Copied under the same lock that read the generation, so the two belong together, and
            // the attempt can run for hours without holding the mutex.
            session = *s.session;
        }

        const Ending ending = MqttConnection(s, session, generation).attempt();
        // The close was asked for, so the top of the loop finds either stop or a new generation;
        // retryAt is left alone.
        if (ending.closed)
            continue;
        bool takenAway = false;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            // Only a connection that stood a while starts the backoff afresh:
            // one that the broker takes away at once, as it does when another
            // client connects with the same id, must not make the two take
            // turns every second.
            shortInARow = ending.wasUp && ending.upMs < s.shortMs ? shortInARow + 1 : 0;
            // With the defaults, failures in a row wait 1, 2, 4, 8, 16 and 32 s, then 60 s, as 64
            // is cut to the maximum. Two connections in a row that stood under 5 s go straight to
            // 60 s. One that stood 20 s clears the count of short ones but still doubles the
            // delay; one of 60 s or more returns it to 1 s.
            if (ending.wasUp && ending.upMs >= s.stableMs)
                delayMs = s.backoffFirstMs;
            else if (shortInARow >= 2)
                delayMs = s.backoffMaxMs;
            else if (delayMs == 0)
                delayMs = s.backoffFirstMs;
            else
                delayMs = std::min(delayMs * 2, s.backoffMaxMs);
            delayMs = std::max(delayMs, 1);
            // Equal to 2, not at least 2, so the hint about the client id is given once in a
            // series of short connections and not at every further one.
            takenAway = shortInARow == 2;
        }
        retryAt = SteadyClock::now() + milliseconds(delayMs);
        if (takenAway) {
            s.tellProblem(pick(s.english,
                               QStringLiteral("MQTT: Der Broker trennt die Verbindung zu %1 immer "
                                              "wieder gleich nach dem Aufbau. Wahrscheinlich "
                                              "verwendet ein anderer Client dieselbe Client-ID "
                                              "\u201E%2\u201C; jedem Programm eine eigene geben."),
                               QStringLiteral("MQTT: the broker at %1 closes the connection again "
                                              "and again right after it is made. Probably another "
                                              "client uses the same client id \"%2\"; give each "
                                              "program one of its own."))
                              .arg(QStringLiteral("%1:%2")
                                       .arg(session.settings.host)
                                       .arg(session.settings.port),
                                   session.settings.effectiveClientId()));
        }
        // Rounded up to whole seconds, so that a short delay is not shown as 0: 1 ms gives 1, 1000
        // ms gives 1 and 1500 ms gives 2.
        s.tellProblem(pick(s.english, QStringLiteral("%1. Neuer Versuch in %2 s."),
                           QStringLiteral("%1; trying again in %2 s."))
                          .arg(ending.message)
                          .arg((delayMs + 999) / 1000));
    }
}

// Measures the time the connection stood up to this call, so it has to be called as soon as the
// loss is noticed. upSince has a meaning only once announce() has run, hence the check.
MqttConnection::Ending MqttConnection::failed(const QString &reason) const
{
    Ending ending;
    ending.wasUp = announced;
    if (announced) {
        ending.upMs =
            std::chrono::duration_cast<milliseconds>(SteadyClock::now() - upSince).count();
    }
    ending.message = announced
                         ? pick(english, QStringLiteral("MQTT: Verbindung zu %1 verloren: %2"),
                                QStringLiteral("MQTT: connection to %1 lost: %2"))
                               .arg(where, reason)
                         : pick(english, QStringLiteral("MQTT: keine Verbindung zu %1: %2"),
                                QStringLiteral("MQTT: no connection to %1: %2"))
                               .arg(where, reason);
    return ending;
}

// Returns an empty string if the settings can be used. A complaint ends the attempt before any
// lookup, but counts as an ordinary failure: run() repeats it with a growing delay until new
// settings arrive.
QString MqttConnection::checkSettings() const
{
    if (settings.host.trimmed().isEmpty())
        return pick(english, QStringLiteral("MQTT: kein Host angegeben"),
                    QStringLiteral("MQTT: no host given"));
    if (settings.port < 1 || settings.port > 65535)
        return pick(english, QStringLiteral("MQTT: ungültiger Port %1"),
                    QStringLiteral("MQTT: invalid port %1"))
            .arg(settings.port);
    // The wildcards + and # are allowed in subscriptions but not in a topic to publish to, so a
    // base topic or prefix that contains one is caught here.
    const auto validTopic = [](const QByteArray &topic) {
        return mosquitto_pub_topic_check2(topic.constData(), size_t(topic.size())) ==
               MOSQ_ERR_SUCCESS;
    };
    if (!validTopic(session.will.topic))
        return pick(english, QStringLiteral("MQTT: ungültiges Basis-Topic \u201E%1\u201C"),
                    QStringLiteral("MQTT: invalid base topic \"%1\""))
            .arg(settings.effectiveBaseTopic());
    // With discovery off, the removals of configs under a prefix that never
    // could have held any are let fail on their own.
    for (const MqttMessage &message : session.greeting) {
        if (settings.discovery && !validTopic(message.topic))
            return pick(english, QStringLiteral("MQTT: ungültiger Discovery-Präfix \u201E%1\u201C"),
                        QStringLiteral("MQTT: invalid discovery prefix \"%1\""))
                .arg(settings.discoveryPrefix);
    }
    if (!session.wakeTopic.isEmpty() &&
        mosquitto_sub_topic_check2(session.wakeTopic.constData(),
                                   size_t(session.wakeTopic.size())) != MOSQ_ERR_SUCCESS)
        return pick(english, QStringLiteral("MQTT: ungültiger Discovery-Präfix \u201E%1\u201C"),
                    QStringLiteral("MQTT: invalid discovery prefix \"%1\""))
            .arg(settings.discoveryPrefix);
    return QString();
}

// Has to run before connecting, because the will, the login and the TLS settings are used while
// the connection is made. On failure `reason` is filled for a bad will or CA file; if it stays
// empty, the caller reports that TLS is not available.
int MqttConnection::configure(mosquitto *m, QString *reason) const
{
    // Callers publish from their own threads while this one drives mosquitto_loop, so the library
    // must be told to expect threads although it did not start one itself.
    mosquitto_threaded_set(m, true);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Small messages one at a time: without this the second of two quick
    // messages waits for the broker's delayed acknowledgement of the first.
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    // Limits the messages of QoS 1 and 2 that are under way at once. Further ones queue inside the
    // library, where `pending` still counts them.
    mosquitto_max_inflight_messages_set(m, 20);
    mosquitto_connect_callback_set(m, &MqttConnection::onConnect);
    mosquitto_publish_callback_set(m, &MqttConnection::onPublish);
    mosquitto_message_callback_set(m, &MqttConnection::onMessage);

    // MQTT 3.1.1 allows no password without a user name, so a password alone is not sent. An empty
    // password goes as none at all, not as one of length zero.
    if (!settings.user.isEmpty()) {
        const QByteArray user = settings.user.toUtf8();
        const QByteArray password = settings.password.toUtf8();
        mosquitto_username_pw_set(m, user.constData(),
                                  settings.password.isEmpty() ? nullptr : password.constData());
    }
    const MqttMessage &will = session.will;
    int rc = mosquitto_will_set(m, will.topic.constData(), will.payload.size(),
                                will.payload.constData(), will.qos, will.retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        *reason = pick(english, QStringLiteral("MQTT: ungültiges Basis-Topic \u201E%1\u201C"),
                       QStringLiteral("MQTT: invalid base topic \"%1\""))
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
                *reason = pick(english, QStringLiteral("MQTT: CA-Datei %1 nicht lesbar"),
                               QStringLiteral("MQTT: CA file %1 not readable"))
                              .arg(settings.caFile);
                return rc;
            }
        }
    }
    return rc;
}

// Takes the shared mutex, so it must not be called by code that already holds it.
bool MqttConnection::closeRequested() const
{
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.stop || s.generation != generation;
}

// The lookup is polled in steps, so that an end or a new setting never waits
// for a name server that does not answer.
bool MqttConnection::lookup(QVector<QByteArray> *addresses, QString *error) const
{
    // False means that a close was asked for meanwhile. A failed lookup returns true with no
    // addresses, and attempt() turns that into a message.
    HostLookup lookup(settings.host);
    while (lookup.wait(int(lookupPoll.count())) == HostLookup::State::Running) {
        if (closeRequested())
            return false;
    }
    if (lookup.state() == HostLookup::State::NotFound)
        *error = hostNotFound(english);
    *addresses = lookup.addresses();
    return true;
}

// One round for run(): check the settings, find the addresses, try them. A complaint about the
// settings is a complete text already and does not pass through failed(), which would put the host
// in front of it.
MqttConnection::Ending MqttConnection::attempt()
{
    const QString invalid = checkSettings();
    if (!invalid.isEmpty())
        return Ending{false, false, 0, invalid};

    QVector<QByteArray> addresses;
    QString error;
    if (!lookup(&addresses, &error))
        return Ending{true, false, 0, QString()};
    if (addresses.isEmpty())
        return failed(error.isEmpty() ? hostNotFound(english) : error);
    // The library checks a broker's certificate against the name it was
    // given, so with TLS it gets the name and looks it up once more, now
    // answered at once; without, it gets the addresses one after the other.
    if (settings.tls)
        addresses = {settings.host.trimmed().toUtf8()};
    Ending ending;
    // Every address gets a fresh object, because connack, announced and upSince describe a single
    // connection. The first address that came up, or a requested close, ends the round; otherwise
    // the last address's failure is the one reported. Each may use the full connectTimeout, so
    // three silent addresses take about 30 s.
    for (const QByteArray &address : addresses) {
        ending = MqttConnection(s, session, generation).connectTo(address);
        if (ending.closed || ending.wasUp)
            break;
    }
    return ending;
}

MqttConnection::Ending MqttConnection::connectTo(const QByteArray &address)
{
    // The object itself is the callbacks' user data, so it must outlive the handle. `true` asks
    // for a clean session: the broker keeps no subscription from before, which is why announce()
    // subscribes on each connection.
    mosquitto *m = mosquitto_new(clientId.toUtf8().constData(), true, this);
    if (!m) {
        return Ending{false, false, 0,
                      pick(english,
                           QStringLiteral("MQTT: Client-ID \u201E%1\u201C nicht verwendbar"),
                           QStringLiteral("MQTT: client id \"%1\" not usable"))
                          .arg(clientId)};
    }
    QString reason;
    if (configure(m, &reason) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(m);
        return Ending{false, false, 0,
                      reason.isEmpty() ? pick(english, QStringLiteral("MQTT: TLS nicht verfügbar"),
                                              QStringLiteral("MQTT: TLS not available"))
                                       : reason};
    }

    // Returns before the connection stands; the rest happens in mosquitto_loop, so a close request
    // is noticed during connecting too.
    int rc = mosquitto_connect_async(m, address.constData(), settings.port, keepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        // Saved first, since mosquitto_destroy may overwrite errno.
        const int error = errno;
        mosquitto_destroy(m);
        return failed(libraryText(rc, error, english));
    }
    {
        // The handle is stored with `up` still false, so callers' messages are held off until the
        // greeting is out.
        std::lock_guard<std::mutex> lock(s.connectionMutex);
        s.handle = m;
        s.up = false;
    }

    Ending ending;
    bool closing = false;
    bool draining = false;
    const SteadyClock::time_point connectDeadline = SteadyClock::now() + connectTimeout;
    SteadyClock::time_point closeStarted;
    for (;;) {
        if (!closing && closeRequested()) {
            closing = true;
            // An announced connection must drain before DISCONNECT. For any other, farewell() has
            // already asked for the disconnect, and there is nothing to let through.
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
        // Once closing, an error from the loop is the expected end, since the library reports the
        // closed connection that way. Nothing below runs any more, so a CONNACK that arrives now
        // brings no greeting.
        if (closing) {
            if (rc != MOSQ_ERR_SUCCESS || SteadyClock::now() >= closeStarted + closeTimeout) {
                ending.closed = true;
                break;
            }
            continue;
        }
        // Looked at before rc: a broker usually closes right after refusing, and the refusal
        // explains more than a lost connection.
        if (connack > 0) {
            ending = failed(refusalText(connack, clientId, english));
            break;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            ending = failed(libraryText(rc, error, english));
            break;
        }
        if (connack == 0 && !announced)
            announce(m);
        if (wakeAsked) {
            wakeAsked = false;
            for (const MqttMessage &message : session.wakeAnswer)
                s.send(m, message);
        }
        // The deadline spans the TCP connection, the TLS handshake and the CONNACK together. After
        // the greeting it no longer applies, and the keep-alive watches the broker instead.
        if (!announced && SteadyClock::now() >= connectDeadline) {
            ending =
                failed(pick(english, QStringLiteral("keine Antwort"), QStringLiteral("no answer")));
            break;
        }
    }

    {
        // Cleared before the handle is destroyed: a caller in the middle of sending finishes
        // first, and the next one finds `up` false. With that, no caller can add to `pending`
        // after it is taken to zero.
        std::lock_guard<std::mutex> lock(s.connectionMutex);
        s.handle = nullptr;
        s.up = false;
        // Whatever the library still held goes with it.
        const int lost = s.pending.exchange(0);
        if (lost > 0)
            s.dropped += quint64(lost);
    }
    mosquitto_destroy(m);
    // Called without connectionMutex, so a callback may itself use the transport's sending
    // functions without blocking on that lock.
    if (announced)
        s.tellUp(false);
    return ending;
}

// Sends directly through the handle while `up` is still false, so no caller's message can get
// ahead of the greeting. `up` is set before the callback, so whoever hears of the connection can
// send at once.
void MqttConnection::announce(mosquitto *m)
{
    for (const MqttMessage &message : session.greeting)
        s.send(m, message);
    if (!session.wakeTopic.isEmpty())
        mosquitto_subscribe(m, nullptr, session.wakeTopic.constData(), 0);
    {
        std::lock_guard<std::mutex> lock(s.connectionMutex);
        s.up = true;
    }
    announced = true;
    upSince = SteadyClock::now();
    s.tellUp(true);
}

// Clearing `up` first keeps callers' messages from following the last ones and undoing them at the
// broker.
void MqttConnection::farewell(mosquitto *m)
{
    {
        std::lock_guard<std::mutex> lock(s.connectionMutex);
        s.up = false;
    }
    if (announced) {
        QVector<MqttMessage> messages;
        {
            // The farewell is sent only by the connection it was written for. If the session
            // changed twice before the thread noticed, the stored one is meant for a generation
            // that never connected, and just the will goes out.
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.farewellGeneration == generation)
                messages = s.farewell;
        }
        for (const MqttMessage &message : messages)
            s.send(m, message);
        // The broker discards the will at an orderly DISCONNECT, so its message has to be
        // published by hand here.
        s.send(m, session.will);
    } else {
        mosquitto_disconnect(m);
    }
}

void MqttConnection::onConnect(mosquitto *, void *self, int code)
{
    static_cast<MqttConnection *>(self)->connack = code;
}

void MqttConnection::onPublish(mosquitto *, void *self, int)
{
    // For QoS 0 this comes once the message is written, for QoS 1 and 2 once the broker has
    // confirmed it.
    --static_cast<MqttConnection *>(self)->s.pending;
}

void MqttConnection::onMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    auto *connection = static_cast<MqttConnection *>(self);
    // Home Assistant announces its start without retaining it; a retained
    // "online" is an old one, and the greeting went out at connect anyway.
    if (message->retain ||
        std::strcmp(message->topic, connection->session.wakeTopic.constData()) != 0)
        return;
    // The payload comes with a length and no promise of a terminating zero, so it is compared as a
    // whole array and not as a C string.
    const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
    if (payload == online)
        connection->wakeAsked = true;
}

// The library is initialised and the callbacks are in place before the thread starts, so the
// thread finds both ready and no lock is needed here.
MqttTransport::MqttTransport(Callbacks callbacks)
    : shared(std::make_shared<MqttTransportShared>())
{
    initLibrary();
    shared->callbacks = std::move(callbacks);
    worker = std::thread(&MqttConnection::run, shared);
}

// The callbacks go first, so the owner hears nothing from the close that follows. join() then
// waits for the farewell, which closeTimeout limits on an open connection.
MqttTransport::~MqttTransport()
{
    {
        std::lock_guard<std::mutex> lock(shared->callbackMutex);
        shared->callbacks = Callbacks{};
    }
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->stop = true;
    }
    shared->wake.notify_all();
    worker.join();
}

// No session means disconnect and stay so. Each call forces a new connection, even with equal
// settings, so the caller decides whether one is needed.
void MqttTransport::setSession(std::optional<MqttSession> next,
                               const QVector<MqttMessage> &farewell)
{
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->session = std::move(next);
        shared->farewell = farewell;
        // Taken before the number is raised, so the farewell belongs to the connection being
        // replaced: at generation 3 it is marked 3, and the new session becomes 4.
        shared->farewellGeneration = shared->generation;
        ++shared->generation;
    }
    shared->wake.notify_all();
}

// Leaves the generation alone, so the connection stays up and sends this when the transport is
// destroyed. A later setSession replaces it.
void MqttTransport::setFarewell(const QVector<MqttMessage> &farewell)
{
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->farewell = farewell;
    shared->farewellGeneration = shared->generation;
}

void MqttTransport::setBackoffLimits(int firstMs, int maxMs)
{
    std::lock_guard<std::mutex> lock(shared->mutex);
    // At least 1 ms, as a delay of 0 stands for no failure yet in run(), and the maximum is never
    // below the first: 500 and 100 become 500 and 500.
    shared->backoffFirstMs = std::max(1, firstMs);
    shared->backoffMaxMs = std::max(shared->backoffFirstMs, maxMs);
}

void MqttTransport::setConnectionTimes(int stableMs, int shortMs)
{
    std::lock_guard<std::mutex> lock(shared->mutex);
    // A stable time of 0 lets every connection that came up restart the backoff; a short time of 0
    // lets none count as short.
    shared->stableMs = std::max(0, stableMs);
    shared->shortMs = std::max(0, shortMs);
}

void MqttTransport::setReportsInEnglish(bool english)
{
    shared->english = english;
}

bool MqttTransport::isUp() const
{
    std::lock_guard<std::mutex> lock(shared->connectionMutex);
    return shared->up;
}

// A snapshot that spares the caller building a message in vain. Things may change before send(),
// which tests again.
bool MqttTransport::canSend() const
{
    std::lock_guard<std::mutex> lock(shared->connectionMutex);
    return shared->up && shared->pending.load() < pendingLimit;
}

// True means that the library took the message, not that the broker has it.
bool MqttTransport::send(const MqttMessage &message)
{
    std::lock_guard<std::mutex> lock(shared->connectionMutex);
    if (!shared->up) {
        ++shared->dropped;
        return false;
    }
    return shared->send(shared->handle, message);
}

// Without a connection the message is passed over and not counted; beyond pendingLimit it does
// count as dropped.
void MqttTransport::sendIfUp(const MqttMessage &message)
{
    std::lock_guard<std::mutex> lock(shared->connectionMutex);
    if (shared->up)
        shared->send(shared->handle, message);
}

void MqttTransport::countDropped()
{
    ++shared->dropped;
}

quint64 MqttTransport::droppedMessages() const
{
    return shared->dropped.load();
}

int MqttTransport::pendingMessages() const
{
    return std::max(0, shared->pending.load());
}
