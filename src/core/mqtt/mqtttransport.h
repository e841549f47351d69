#pragma once

#include "base/problem.h"
#include "base/settings.h"
#include "mqtt/mqttmessages.h"

#include <QString>
#include <QVector>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

struct MqttTransportShared;

// What one connection says and when: the retained messages that open it, the
// last will that also closes it in order, and the messages that answer a
// start announced on `wakeTopic`.
struct MqttSession
{
    MqttSettings settings;
    MqttMessage will;                // sent as the will, and by an orderly close
    QVector<MqttMessage> greeting;   // sent first on every connect
    QVector<MqttMessage> wakeAnswer; // sent when "online" arrives on wakeTopic
    QByteArray wakeTopic;            // empty: nothing subscribed
};

// The connection to the broker: the host name lookup, connecting, TLS,
// writing, draining at the end and reconnecting with a backoff, all on a
// network thread of its own, so that no caller ever waits for the broker.
// What cannot be handed to the library at once is dropped and counted, never
// queued without bound. The callbacks run on the network thread.
class MqttTransport
{
public:
    // Messages handed to the library and not yet written (QoS 0) or
    // acknowledged (QoS 1); a message beyond this is dropped.
    static constexpr int pendingLimit = 256;

    struct Callbacks
    {
        std::function<void(bool up)> upChanged;
        std::function<void(const Problem &problem)> problem;
    };

    explicit MqttTransport(Callbacks callbacks);
    // Closes in order and joins the network thread; every wait on the way,
    // the host name lookup included, has its bound.
    ~MqttTransport();
    MqttTransport(const MqttTransport &) = delete;
    MqttTransport &operator=(const MqttTransport &) = delete;

    // Closes the current connection, first sending `farewell` and the will's
    // message, and connects with `next` (none: stays closed).
    void setSession(std::optional<MqttSession> next, const QVector<MqttMessage> &farewell);
    // Sends nothing on the next orderly close but `farewell` and the will.
    void setFarewell(const QVector<MqttMessage> &farewell);

    // The waits between attempts to connect: the first after a failure, then
    // doubled up to the maximum. Default 1000..60000 ms. A connection starts
    // the backoff afresh only once it has stood for `stableMs` (default
    // 60000); one lost within `shortMs` (default 5000) counts as taken away,
    // and the second of these in a row waits the maximum and says why.
    void setBackoffLimits(int firstMs, int maxMs);
    void setConnectionTimes(int stableMs, int shortMs);

    // True once the greeting is out, until an orderly close begins.
    bool isUp() const;
    bool canSend() const;
    // From any thread: hands the message to the library, or drops and counts
    // it when there is no connection or too much is pending.
    bool send(const MqttMessage &message);
    // Sends only over a connection that is up, and counts nothing otherwise:
    // for what every connect sends again anyway.
    void sendIfUp(const MqttMessage &message);
    void countDropped();

    quint64 droppedMessages() const;
    int pendingMessages() const;

private:
    std::shared_ptr<MqttTransportShared> shared;
    std::thread worker;
};
