#include "mqtt/mqtttransport.h"

#include "base/hostlookup.h"
#include "base/problem.h"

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

// The cause of a library call's failure: its return code, and errno where
// that is the one that tells.
struct Failure
{
    Failure(Problem::Cause cause, int code = 0, const QString &detail = {})
        : cause(cause)
        , code(code)
        , detail(detail)
    {
    }
    Problem::Cause cause;
    int code;
    QString detail;
};

Failure libraryFailure(int rc, int error)
{
    switch (rc) {
    case MOSQ_ERR_ERRNO:
        return {Problem::Cause::SystemError, error, qt_error_string(error)};
    case MOSQ_ERR_EAI:
        return {Problem::Cause::HostNotFound};
    case MOSQ_ERR_TLS:
        return {Problem::Cause::Tls};
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_NO_CONN:
        return {Problem::Cause::ClosedByPeer};
    case MOSQ_ERR_KEEPALIVE:
        return {Problem::Cause::PeerSilent};
    case MOSQ_ERR_PROTOCOL:
        return {Problem::Cause::ProtocolError};
    default:
        return {Problem::Cause::LibraryError, rc, QString::fromUtf8(mosquitto_strerror(rc))};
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

    std::atomic<int> pending{0};
    std::atomic<quint64> dropped{0};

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

    void tellProblem(const Problem &message)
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
    struct Ending
    {
        bool closed = false; // asked for: no backoff, no message
        bool wasUp = false;
        qint64 upMs = 0; // how long it stood
        Problem problem;
    };

    MqttConnection(MqttTransportShared &shared, const MqttSession &session, quint64 generation)
        : s(shared)
        , session(session)
        , settings(session.settings)
        , generation(generation)
        , clientId(settings.effectiveClientId())
        , where(QStringLiteral("%1:%2").arg(settings.host).arg(settings.port))
    {
    }

    Ending attempt();
    Ending connectTo(const QByteArray &address);
    bool lookup(QVector<QByteArray> *addresses, bool *notFound) const;
    Ending failed(const Failure &why) const;
    Ending refused(Problem::Kind kind, const QString &name = {}, int code = 0) const;
    std::optional<Problem> checkSettings() const;
    int configure(mosquitto *m, std::optional<Problem> *reason) const;
    bool closeRequested() const;
    void announce(mosquitto *m);
    void farewell(mosquitto *m);

    static void onConnect(mosquitto *, void *self, int code);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message);

    MqttTransportShared &s;
    const MqttSession session;
    const MqttSettings &settings;
    const quint64 generation;
    const QString clientId;
    const QString where;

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
            session = *s.session;
        }

        const Ending ending = MqttConnection(s, session, generation).attempt();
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
            if (ending.wasUp && ending.upMs >= s.stableMs)
                delayMs = s.backoffFirstMs;
            else if (shortInARow >= 2)
                delayMs = s.backoffMaxMs;
            else if (delayMs == 0)
                delayMs = s.backoffFirstMs;
            else
                delayMs = std::min(delayMs * 2, s.backoffMaxMs);
            delayMs = std::max(delayMs, 1);
            takenAway = shortInARow == 2;
        }
        retryAt = SteadyClock::now() + milliseconds(delayMs);
        if (takenAway) {
            Problem problem{Problem::Kind::MqttTakenAway};
            problem.endpoint =
                QStringLiteral("%1:%2").arg(session.settings.host).arg(session.settings.port);
            problem.name = session.settings.effectiveClientId();
            s.tellProblem(problem);
        }
        Problem problem = ending.problem;
        problem.retrySeconds = (delayMs + 999) / 1000;
        s.tellProblem(problem);
    }
}

MqttConnection::Ending MqttConnection::failed(const Failure &why) const
{
    Ending ending;
    ending.wasUp = announced;
    if (announced) {
        ending.upMs =
            std::chrono::duration_cast<milliseconds>(SteadyClock::now() - upSince).count();
    }
    Problem &problem = ending.problem;
    problem.kind = announced ? Problem::Kind::MqttConnectionLost : Problem::Kind::MqttNoConnection;
    problem.endpoint = where;
    problem.name = clientId;
    problem.cause = why.cause;
    problem.causeCode = why.code;
    problem.detail = why.detail;
    return ending;
}

MqttConnection::Ending MqttConnection::refused(Problem::Kind kind, const QString &name,
                                               int code) const
{
    Ending ending;
    ending.problem.kind = kind;
    ending.problem.name = name;
    ending.problem.code = code;
    return ending;
}

std::optional<Problem> MqttConnection::checkSettings() const
{
    const auto problem = [](Problem::Kind kind, const QString &name = {}, int code = 0) {
        Problem p{kind};
        p.name = name;
        p.code = code;
        return p;
    };
    if (settings.host.trimmed().isEmpty())
        return problem(Problem::Kind::MqttNoHost);
    if (settings.port < 1 || settings.port > 65535)
        return problem(Problem::Kind::MqttBadPort, {}, settings.port);
    const auto validTopic = [](const QByteArray &topic) {
        return mosquitto_pub_topic_check2(topic.constData(), size_t(topic.size())) ==
               MOSQ_ERR_SUCCESS;
    };
    if (!validTopic(session.will.topic))
        return problem(Problem::Kind::MqttBadBaseTopic, settings.effectiveBaseTopic());
    // With discovery off, the removals of configs under a prefix that never
    // could have held any are let fail on their own.
    for (const MqttMessage &message : session.greeting) {
        if (settings.discovery && !validTopic(message.topic))
            return problem(Problem::Kind::MqttBadDiscoveryPrefix, settings.discoveryPrefix);
    }
    if (!session.wakeTopic.isEmpty() &&
        mosquitto_sub_topic_check2(session.wakeTopic.constData(),
                                   size_t(session.wakeTopic.size())) != MOSQ_ERR_SUCCESS)
        return problem(Problem::Kind::MqttBadDiscoveryPrefix, settings.discoveryPrefix);
    return std::nullopt;
}

int MqttConnection::configure(mosquitto *m, std::optional<Problem> *reason) const
{
    mosquitto_threaded_set(m, true);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Small messages one at a time: without this the second of two quick
    // messages waits for the broker's delayed acknowledgement of the first.
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(m, 20);
    mosquitto_connect_callback_set(m, &MqttConnection::onConnect);
    mosquitto_publish_callback_set(m, &MqttConnection::onPublish);
    mosquitto_message_callback_set(m, &MqttConnection::onMessage);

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
        *reason = Problem{Problem::Kind::MqttBadBaseTopic};
        (*reason)->name = settings.effectiveBaseTopic();
        return rc;
    }
    if (settings.tls) {
        if (settings.caFile.isEmpty()) {
            rc = mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        } else {
            const QByteArray caFile = settings.caFile.toLocal8Bit();
            rc = mosquitto_tls_set(m, caFile.constData(), nullptr, nullptr, nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                *reason = Problem{Problem::Kind::MqttCaFileUnreadable};
                (*reason)->endpoint = settings.caFile;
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
bool MqttConnection::lookup(QVector<QByteArray> *addresses, bool *notFound) const
{
    HostLookup lookup(settings.host);
    while (lookup.wait(int(lookupPoll.count())) == HostLookup::State::Running) {
        if (closeRequested())
            return false;
    }
    *notFound = lookup.state() == HostLookup::State::NotFound;
    *addresses = lookup.addresses();
    return true;
}

MqttConnection::Ending MqttConnection::attempt()
{
    if (const std::optional<Problem> invalid = checkSettings()) {
        Ending ending;
        ending.problem = *invalid;
        return ending;
    }

    QVector<QByteArray> addresses;
    bool notFound = false;
    if (!lookup(&addresses, &notFound)) {
        Ending closed;
        closed.closed = true;
        return closed;
    }
    if (addresses.isEmpty())
        return failed({Problem::Cause::HostNotFound});
    // The library checks a broker's certificate against the name it was
    // given, so with TLS it gets the name and looks it up once more, now
    // answered at once; without, it gets the addresses one after the other.
    if (settings.tls)
        addresses = {settings.host.trimmed().toUtf8()};
    Ending ending;
    for (const QByteArray &address : addresses) {
        ending = MqttConnection(s, session, generation).connectTo(address);
        if (ending.closed || ending.wasUp)
            break;
    }
    return ending;
}

MqttConnection::Ending MqttConnection::connectTo(const QByteArray &address)
{
    mosquitto *m = mosquitto_new(clientId.toUtf8().constData(), true, this);
    if (!m)
        return refused(Problem::Kind::MqttClientIdUnusable, clientId);
    std::optional<Problem> reason;
    if (configure(m, &reason) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(m);
        if (!reason)
            return refused(Problem::Kind::MqttTlsUnavailable);
        Ending ending;
        ending.problem = *reason;
        return ending;
    }

    int rc = mosquitto_connect_async(m, address.constData(), settings.port, keepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        const int error = errno;
        mosquitto_destroy(m);
        return failed(libraryFailure(rc, error));
    }
    {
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
            ending = failed({Problem::Cause::Refused, connack});
            break;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            ending = failed(libraryFailure(rc, error));
            break;
        }
        if (connack == 0 && !announced)
            announce(m);
        if (wakeAsked) {
            wakeAsked = false;
            for (const MqttMessage &message : session.wakeAnswer)
                s.send(m, message);
        }
        if (!announced && SteadyClock::now() >= connectDeadline) {
            ending = failed({Problem::Cause::NoAnswer});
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
