#pragma once

#include "bus/measurement.h"
#include "base/clock.h"
#include "base/settings.h"
#include "mqtt/mqttmessages.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

struct MqttShared;

// Publishes the values of a running monitor to an MQTT broker: the state of
// each due data packet, the monitor's availability, link statistics and the
// Home Assistant discovery configs.
//
// The network work (host name lookup, connecting, TLS, writing, reconnecting
// with a backoff) runs on a thread of its own, so that neither the bus nor the
// window ever waits for the broker. Calls on this object and its signals
// belong to the thread it lives on. What falls due while there is no
// connection, or while the broker stops taking messages, is dropped and
// counted, never queued without bound.
class MqttPublisher : public QObject
{
    Q_OBJECT

public:
    // Messages handed to the library and not yet written (QoS 0) or
    // acknowledged (QoS 1); a message beyond this is dropped.
    static constexpr int pendingLimit = 256;

    explicit MqttPublisher(const Clock &clock = systemClock(), QObject *parent = nullptr);
    // Publishes "offline", disconnects and waits a bounded time for that.
    ~MqttPublisher() override;

    // Inactive settings disconnect. A change of anything but the interval
    // reconnects with the new settings; the interval takes effect from the
    // next due packet.
    void setSettings(const MqttSettings &settings);
    const MqttSettings &settings() const { return current; }

    // For every good data packet; sends the state when the interval, counted
    // on the steady clock, has passed since the last due packet.
    void publish(const Measurement &m);

    void setStatsSource(std::function<MqttLinkStats()> source);
    // The waits between attempts to connect: the first after a failure, then
    // doubled up to the maximum. Default 1000..60000 ms.
    void setBackoffLimits(int firstMs, int maxMs);
    // Default 60000 ms.
    void setStatsInterval(int ms);

    bool isConnected() const { return connected; }
    // Messages that fell due without a connection or beyond pendingLimit, and
    // those a lost connection took with it.
    quint64 droppedMessages() const;
    int pendingMessages() const;

signals:
    void connectedChanged(bool connected);
    // A German text for the status bar or the log; never holds the password.
    void problem(const QString &message);

private:
    friend class MqttWorker;

    void publishStats();
    void connectionChanged(bool up);
    QDateTime hostTime(const Measurement &m) const;

    const Clock &clock;
    MqttSettings current;
    std::shared_ptr<MqttShared> shared;
    std::thread worker;
    QTimer statsTimer;
    std::function<MqttLinkStats()> statsSource;
    qint64 nextStateMs = std::numeric_limits<qint64>::min();
    bool connected = false;
};
