/*
 * Turns settings, readings, the bus state and alarms into MQTT messages, but sends none itself:
 * each builder returns its message to the caller. Topics are worked out from the settings held at
 * the moment of the call, so new settings must be in place before session() or any other builder
 * is used. state() does not look at the interval, so a caller that wants the pace asks stateDue()
 * first. The two static functions compare two sets of settings and touch nothing that is held.
 */
#include "mqtt/homeassistantpolicy.h"

#include <algorithm>

namespace {

const QByteArray onlineText = QByteArrayLiteral("online");
const QByteArray offlineText = QByteArrayLiteral("offline");

} // namespace

HomeAssistantPolicy::HomeAssistantPolicy(const Clock &clock)
    : clock(clock)
{
}

bool HomeAssistantPolicy::needsReconnect(const MqttSettings &a, const MqttSettings &b)
{
    return a.active != b.active || a.host != b.host || a.port != b.port ||
           a.effectiveClientId() != b.effectiveClientId() || a.user != b.user ||
           a.password != b.password || a.tls != b.tls || a.caFile != b.caFile ||
           a.effectiveBaseTopic() != b.effectiveBaseTopic() || a.discovery != b.discovery ||
           a.discoveryPrefix != b.discoveryPrefix;
}

MqttSession HomeAssistantPolicy::session() const
{
    MqttSession session;
    session.settings = current;
    session.will = {mqttStatusTopic(current), offlineText, 1, true};
    session.greeting.append({mqttStatusTopic(current), onlineText, 1, true});
    // With discovery off, every connect clears the configs, so that a switch
    // made while the program was not running is followed too.
    session.greeting += current.discovery ? discoveryConfigs(current) : discoveryRemovals(current);
    if (current.discovery) {
        session.wakeAnswer = discoveryConfigs(current);
        session.wakeTopic = mqttDiscoveryStatusTopic(current);
    }
    return session;
}

QVector<MqttMessage> HomeAssistantPolicy::farewell(const MqttSettings &closing,
                                                   const MqttSettings &next)
{
    // With discovery switched off, the next connection clears the configs
    // itself, if there is one.
    const bool sameTopics =
        mqttNodeId(next) == mqttNodeId(closing) && next.discoveryPrefix == closing.discoveryPrefix;
    // Discovery switched from on to off under the same topics gives true here, as the next
    // session() greets with the removals. If the next settings are inactive, nobody would do that,
    // so the removals are returned now.
    const bool nextClears = next.active && !next.discovery && sameTopics;
    if (closing.discovery && (!sameTopics || !next.discovery) && !nextClears)
        return discoveryRemovals(closing);
    return {};
}

bool HomeAssistantPolicy::stateDue()
{
    const qint64 now = clock.steadyMs();
    if (now < nextStateMs)
        return false;
    // Counted from this call, not from the last due time: with an interval of 10, a packet at
    // 12000 ms makes the next one due at 22000. Zero or a negative interval makes every call due.
    // Widened before multiplying, so a large interval cannot overflow an int.
    nextStateMs = now + qint64(std::max(0, current.interval)) * 1000;
    return true;
}

MqttMessage HomeAssistantPolicy::state(const Reading &reading) const
{
    const double at = reading.measurement.receivedAt;
    return {mqttStateTopic(current), readingJson(reading, at > 0 ? localTime(at) : clock.now()), 0,
            true};
}

MqttMessage HomeAssistantPolicy::busMessage(bool online) const
{
    return {mqttBusTopic(current), online ? onlineText : offlineText, 1, true};
}

MqttMessage HomeAssistantPolicy::stats(const MqttLinkStats &link, quint64 droppedMessages,
                                       const BusState &bus) const
{
    MqttBusState shown;
    shown.online = bus.online();
    if (bus.lastGoodAt() > 0)
        shown.lastGoodPacket = localTime(bus.lastGoodAt());
    return {mqttStatsTopic(current), mqttStatsJson(link, droppedMessages, shown, clock.now()), 0,
            true};
}

void HomeAssistantPolicy::setAlarm(int rule, const std::optional<Alarm> &standing)
{
    // The rule is used as an index unchecked: it must lie from 0 to Watch::ruleCount - 1.
    alarms[size_t(rule)] = standing;
}

MqttMessage HomeAssistantPolicy::alarmMessage(int rule) const
{
    return {mqttAlarmTopic(current, Watch::ruleKey(rule)), mqttAlarmJson(alarms[size_t(rule)]), 1,
            true};
}
