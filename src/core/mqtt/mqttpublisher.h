#pragma once

#include "base/clock.h"
#include "base/settings.h"
#include "bus/measurement.h"
#include "mqtt/homeassistantpolicy.h"
#include "mqtt/mqttmessages.h"
#include "mqtt/mqtttransport.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

// Publishes the values of a running monitor to an MQTT broker: the state of
// each due data packet, the availability of the monitor and of its bus, the
// link statistics and the Home Assistant discovery configs.
//
// The policy decides what goes out, the transport carries it on a network
// thread of its own; this object only hands over between them and the
// thread it lives on, to which its calls and signals belong.
class MqttPublisher : public QObject
{
    Q_OBJECT

public:
    static constexpr int pendingLimit = MqttTransport::pendingLimit;

    explicit MqttPublisher(const Clock &clock = systemClock(), QObject *parent = nullptr);
    // Publishes "offline", disconnects and waits a bounded time for that.
    ~MqttPublisher() override;

    // Inactive settings disconnect. A change of anything but the interval and
    // StaleAfter reconnects with the new settings; the interval takes effect
    // from the next due packet.
    void setSettings(const MqttSettings &settings);
    // What problem() tells, in German (the default) or in English.
    void setReportsInEnglish(bool english);
    const MqttSettings &settings() const { return policy.settings(); }

    // For every good data packet; sends the state when the interval, counted
    // on the steady clock, has passed since the last due packet.
    void publish(const Measurement &m);
    // The bus source's open state: a closed or lost source takes the bus
    // offline at once.
    void setSourceOpen(bool open);

    // A rule's alarm raised, changed or cleared (nothing: it does not
    // stand).
    void setAlarm(int rule, const std::optional<Alarm> &standing);

    void setStatsSource(std::function<MqttLinkStats()> source);
    // See MqttTransport.
    void setBackoffLimits(int firstMs, int maxMs);
    void setConnectionTimes(int stableMs, int shortMs);
    // Default 60000 ms.
    void setStatsInterval(int ms);
    // How often StaleAfter is checked; default 1000 ms.
    void setStaleCheckInterval(int ms);

    bool isConnected() const { return connected; }
    bool busOnline() const { return policy.busOnline(); }
    // Messages that fell due without a connection or beyond pendingLimit, and
    // those a lost connection took with it.
    quint64 droppedMessages() const;
    int pendingMessages() const;

signals:
    void connectedChanged(bool connected);
    // A German text for the status bar or the log; never holds the password.
    void problem(const QString &message);

private:
    void publishStats();
    MqttMessage statsMessage() const;
    void checkStale();
    void busChanged();
    void connectionChanged(bool up);

    HomeAssistantPolicy policy;
    std::unique_ptr<MqttTransport> transport;
    QTimer statsTimer;
    QTimer staleTimer;
    std::function<MqttLinkStats()> statsSource;
    bool connected = false;
};
