#pragma once

#include "base/clock.h"
#include "base/settings.h"
#include "mqtt/mqttmessages.h"
#include "mqtt/mqtttransport.h"
#include "state/busstate.h"
#include "state/reading.h"
#include "watch/watch.h"

#include <QString>
#include <QVector>
#include <array>
#include <limits>
#include <optional>

// What Home Assistant is told, and when: the topics, the discovery configs,
// the availability of the program and of the bus, and the interval of the
// state. What the state holds, and whether the bus is online, the Monitor
// decides for every output alike (state/): this only puts it in messages.
class HomeAssistantPolicy
{
public:
    explicit HomeAssistantPolicy(const Clock &clock);

    void setSettings(const MqttSettings &settings) { current = settings; }
    const MqttSettings &settings() const { return current; }

    // Whether going from `a` to `b` takes a new connection: anything but the
    // interval.
    static bool needsReconnect(const MqttSettings &a, const MqttSettings &b);
    // The connection of the current settings: "online" and the configs (or
    // their removal, with discovery off) on every connect, "offline" as the
    // will, and the configs again when Home Assistant starts.
    MqttSession session() const;
    // What a connection with `closing` sends before its "offline" when
    // `next` follows: the removal of configs that no later connection will
    // send again or clear.
    static QVector<MqttMessage> farewell(const MqttSettings &closing, const MqttSettings &next);

    // True when the interval, counted on the steady clock, has passed since
    // the last due packet; the interval starts anew from here.
    bool stateDue();
    MqttMessage state(const Reading &reading) const;

    MqttMessage busMessage(bool online) const;
    MqttMessage stats(const MqttLinkStats &link, quint64 droppedMessages,
                      const BusState &bus) const;

    // The fault rules' alarms, one retained message each; every connect
    // sends all of them again.
    void setAlarm(int rule, const std::optional<Alarm> &standing);
    MqttMessage alarmMessage(int rule) const;

private:
    const Clock &clock;
    MqttSettings current;
    qint64 nextStateMs = std::numeric_limits<qint64>::min();
    std::array<std::optional<Alarm>, Watch::ruleCount> alarms;
};
