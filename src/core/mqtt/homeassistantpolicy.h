#pragma once

#include "base/clock.h"
#include "base/settings.h"
#include "bus/measurement.h"
#include "mqtt/mqttmessages.h"
#include "mqtt/mqtttransport.h"
#include "watch/watch.h"

#include <QString>
#include <QVector>
#include <array>
#include <limits>
#include <optional>

// What Home Assistant is told, and when, so that it shows what is true: the
// discovery configs, the availability of the program and of the bus, and
// the state with the values no sensor measured and the energy counters not
// yet confirmed held back. Only MQTT follows these rules; the display, the
// recordings and the forwarding line report what the bus says.
class HomeAssistantPolicy
{
public:
    explicit HomeAssistantPolicy(const Clock &clock);

    void setSettings(const MqttSettings &settings) { current = settings; }
    const MqttSettings &settings() const { return current; }

    // Whether going from `a` to `b` takes a new connection: anything but the
    // interval and StaleAfter.
    static bool needsReconnect(const MqttSettings &a, const MqttSettings &b);
    // The connection of the current settings: "online" and the configs (or
    // their removal, with discovery off) on every connect, "offline" as the
    // will, and the configs again when Home Assistant starts.
    MqttSession session() const;
    // What a connection with `closing` sends before its "offline" when
    // `next` follows: the removal of configs that no later connection will
    // send again or clear.
    static QVector<MqttMessage> farewell(const MqttSettings &closing, const MqttSettings &next);

    // For every good data packet: holds the energy counters back until two
    // packets agree, and marks the bus online. Returns true when the bus
    // comes back after it was reported offline.
    bool observe(const Measurement &m);
    // True when the interval, counted on the steady clock, has passed since
    // the last due packet; the interval starts anew from here.
    bool stateDue();
    MqttMessage state(const Measurement &m) const;

    // The bus goes offline when its source closes, and when no good data
    // packet came for StaleAfter seconds (none: never). Each returns true
    // when it goes offline now.
    bool sourceClosed();
    bool checkStale();
    bool busOnline() const { return busState.online; }
    MqttMessage busMessage() const;
    // What the log says about the bus's last change.
    QString busNotice() const { return notice; }
    // The notices in German (the default) or in English.
    void setNoticesInEnglish(bool on) { english = on; }

    MqttMessage stats(const MqttLinkStats &link, quint64 droppedMessages) const;

    // The fault rules' alarms, one retained message each; every connect
    // sends all of them again.
    void setAlarm(int rule, const std::optional<Alarm> &standing);
    MqttMessage alarmMessage(int rule) const;

    // Seconds since the epoch as local time with its offset, also beyond
    // January 2038 where time_t has 32 bits (armhf).
    static QDateTime hostTime(double receivedAt);

private:
    // A counter goes out once two consecutive packets agree on it; until
    // then the last confirmed value stays.
    struct HeldCounter
    {
        std::optional<int> confirmed;
        std::optional<int> previous;
        void see(int value);
        bool unknown() const { return !confirmed || *confirmed < 0; }
    };

    void goOffline(const QString &why);

    const Clock &clock;
    MqttSettings current;
    qint64 nextStateMs = std::numeric_limits<qint64>::min();
    HeldCounter energyDay;
    HeldCounter energyTotal;
    MqttBusState busState;
    qint64 lastGoodMs = 0;
    double lastGoodAt = 0; // host time of the last good data packet
    bool reportedOffline = false;
    QString notice;
    bool english = false;
    std::array<std::optional<Alarm>, Watch::ruleCount> alarms;
};
