#pragma once

#include "base/clock.h"
#include "base/problem.h"
#include "base/settings.h"
#include "mqtt/homeassistantpolicy.h"
#include "mqtt/mqttmessages.h"
#include "mqtt/mqtttransport.h"
#include "state/busstate.h"
#include "state/reading.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

// Publishes the values of a running monitor to an MQTT broker: the state of
// each due Reading, the availability of the monitor and of its bus, the link
// statistics and the Home Assistant discovery configs.
//
// What the values are and whether the bus is online is the Monitor's word
// (a Reading, its BusState); the policy puts it in messages, the transport
// carries them on a network thread of its own. This object only hands over
// between them and the thread it lives on, to which its calls and signals
// belong.
class MqttPublisher : public QObject
{
    Q_OBJECT

public:
    static constexpr int pendingLimit = MqttTransport::pendingLimit;

    // `bus` is read whenever the bus's state or the stats go out; it must
    // outlive the publisher.
    MqttPublisher(const Clock &clock, const BusState &bus, QObject *parent = nullptr);
    // Publishes "offline", disconnects and waits a bounded time for that.
    ~MqttPublisher() override;

    // Inactive settings disconnect. A change of anything but the interval
    // reconnects with the new settings; the interval takes effect from the
    // next due packet.
    void setSettings(const MqttSettings &settings);
    const MqttSettings &settings() const { return policy.settings(); }

    // For every good data packet; sends the state when the interval, counted
    // on the steady clock, has passed since the last due packet.
    void publish(const Reading &reading);
    // The bus went online or offline: its topic and the stats go out, and
    // every change after the first is told.
    void busChanged(BusState::Change change);

    // A rule's alarm raised, changed or cleared (nothing: it does not
    // stand).
    void setAlarm(int rule, const std::optional<Alarm> &standing);

    void setStatsSource(std::function<MqttLinkStats()> source);
    // See MqttTransport.
    void setBackoffLimits(int firstMs, int maxMs);
    void setConnectionTimes(int stableMs, int shortMs);
    // Default 60000 ms.
    void setStatsInterval(int ms);

    // What problem() tells of a change of the bus; nothing for the first
    // packet, which has no "offline" to take back.
    static std::optional<Problem> busNotice(BusState::Change change, int staleAfter);

    bool isConnected() const { return connected; }
    // Messages that fell due without a connection or beyond pendingLimit, and
    // those a lost connection took with it.
    quint64 droppedMessages() const;
    int pendingMessages() const;

signals:
    void connectedChanged(bool connected);
    // What went wrong with the connection, or a change of the bus, for the
    // status bar or the log to word; never holds the password.
    void problem(const Problem &problem);

private:
    void publishStats();
    MqttMessage statsMessage() const;
    void connectionChanged(bool up);

    const BusState &bus;
    HomeAssistantPolicy policy;
    std::unique_ptr<MqttTransport> transport;
    QTimer statsTimer;
    std::function<MqttLinkStats()> statsSource;
    bool connected = false;
};
