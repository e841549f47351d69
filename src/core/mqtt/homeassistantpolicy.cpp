/*
 * Turns settings, good data packets and passing time into finished MQTT messages and yes/no
 * answers; sending them is left to the caller. observe() updates the counters, the bus state and
 * the two packet times that state(), busMessage(), stats() and checkStale() read later, so a
 * packet is observed before its state message is built. The interval and staleness run on the
 * steady clock, so setting the host clock does not disturb them, while the times in the messages
 * are host time.
 */
#include "mqtt/homeassistantpolicy.h"

#include <algorithm>
#include <ctime>

namespace {

const QByteArray online = QByteArrayLiteral("online");
const QByteArray offline = QByteArrayLiteral("offline");

} // namespace

HomeAssistantPolicy::HomeAssistantPolicy(const Clock &clock)
    : clock(clock)
{
}

bool HomeAssistantPolicy::needsReconnect(const MqttSettings &a, const MqttSettings &b)
{
    // The effective client id and base topic are compared, not the raw fields, so an edit that
    // leads to the same topics keeps the connection. The discovery fields count because session()
    // fixes the greeting and the wake answer in advance.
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
    // Will and greeting share one retained topic, so a lost connection overwrites "online" with
    // "offline", for later subscribers too.
    session.will = {mqttStatusTopic(current), offline, 1, true};
    session.greeting.append({mqttStatusTopic(current), online, 1, true});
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
    // Discovery switched off under the same node id and prefix returns nothing here, as the next
    // greeting carries the removals. With a new prefix the next connection touches only the new
    // topics, so the old ones are cleared now.
    const bool nextClears = next.active && !next.discovery && sameTopics;
    if (closing.discovery && (!sameTopics || !next.discovery) && !nextClears)
        return discoveryRemovals(closing);
    return {};
}

void HomeAssistantPolicy::HeldCounter::see(int value)
{
    // The values 100, 101, 101 confirm 101 at the third packet; a single stray 0 after that leaves
    // 101 standing. A negative value can be confirmed too, but unknown() then still holds it back.
    if (previous && *previous == value)
        confirmed = value;
    previous = value;
}

bool HomeAssistantPolicy::observe(const Measurement &m)
{
    energyDay.see(m.energyDay);
    energyTotal.see(m.energyTotal);
    // Set before the early return below, since every good packet has to push back the stale
    // deadline.
    lastGoodMs = clock.steadyMs();
    // The time as text only when the stats go out: this runs for every packet.
    lastGoodAt = m.receivedAt > 0 ? m.receivedAt : clock.now().toMSecsSinceEpoch() / 1000.0;
    if (busState.online)
        return false;
    busState.online = true;
    // Read before it is cleared. The first packet after the start brings the bus online but
    // returns false, as no offline was reported before it.
    const bool back = reportedOffline;
    reportedOffline = false;
    notice = english ? QStringLiteral("MQTT: bus online again")
                     : QStringLiteral("MQTT: Bus wieder online");
    return back;
}

bool HomeAssistantPolicy::stateDue()
{
    const qint64 now = clock.steadyMs();
    if (now < nextStateMs)
        return false;
    // Counted from now, not from the missed deadline, so a long gap brings no burst. With an
    // interval of 10, a packet due at 5000 ms sets the next to 15000 ms; zero or less makes every
    // call due.
    nextStateMs = now + qint64(std::max(0, current.interval)) * 1000;
    return true;
}

MqttMessage HomeAssistantPolicy::state(const Measurement &m) const
{
    Measurement held = m;
    UnknownValues unknown = unmeasuredValues(m);
    unknown[UnknownEnergyDay] = energyDay.unknown();
    unknown[UnknownEnergyTotal] = energyTotal.unknown();
    // The 0 for an unconfirmed counter never goes out: its unknown flag makes mqttStateJson()
    // write null.
    held.energyDay = energyDay.confirmed.value_or(0);
    held.energyTotal = energyTotal.confirmed.value_or(0);
    return {mqttStateTopic(current),
            mqttStateJson(held, m.receivedAt > 0 ? hostTime(m.receivedAt) : clock.now(), unknown),
            0, true};
}

void HomeAssistantPolicy::goOffline(const QString &why)
{
    busState.online = false;
    reportedOffline = true;
    notice = (english ? QStringLiteral("MQTT: bus reported offline: %1")
                      : QStringLiteral("MQTT: Bus als offline gemeldet: %1"))
                 .arg(why);
}

bool HomeAssistantPolicy::sourceClosed()
{
    if (!busState.online)
        return false;
    goOffline(english ? QStringLiteral("source closed") : QStringLiteral("Quelle geschlossen"));
    return true;
}

bool HomeAssistantPolicy::checkStale()
{
    if (!busState.online || current.staleAfter <= 0)
        return false;
    // With StaleAfter 60 the bus goes offline at exactly 60000 ms. An online bus implies that
    // observe() has set lastGoodMs.
    if (clock.steadyMs() - lastGoodMs < qint64(current.staleAfter) * 1000)
        return false;
    goOffline((english ? QStringLiteral("no good data packet for %1 s")
                       : QStringLiteral("seit %1 s kein gültiges Datenpaket"))
                  .arg(current.staleAfter));
    return true;
}

MqttMessage HomeAssistantPolicy::busMessage() const
{
    return {mqttBusTopic(current), busState.online ? online : offline, 1, true};
}

MqttMessage HomeAssistantPolicy::stats(const MqttLinkStats &link, quint64 droppedMessages) const
{
    MqttBusState bus = busState;
    if (lastGoodAt > 0)
        bus.lastGoodPacket = hostTime(lastGoodAt);
    return {mqttStatsTopic(current), mqttStatsJson(link, droppedMessages, bus, clock.now()), 0,
            true};
}

void HomeAssistantPolicy::setAlarm(int rule, const std::optional<Alarm> &standing)
{
    // The rule indexes the array directly, so it must lie between 0 and Watch::ruleCount - 1.
    alarms[size_t(rule)] = standing;
}

MqttMessage HomeAssistantPolicy::alarmMessage(int rule) const
{
    return {mqttAlarmTopic(current, Watch::ruleKey(rule)), mqttAlarmJson(alarms[size_t(rule)]), 1,
            true};
}

QDateTime HomeAssistantPolicy::hostTime(double receivedAt)
{
    // Qt finds the local offset through tzset(), which reads the zone file
    // again each time unless TZ is set: some 20 us per packet. localtime_r
    // keeps the zone it loaded first, which follows daylight saving time all
    // the same.
    // Where time_t cannot hold the time (32 bits, past 2038), Qt's own
    // conversion still finds the offset.
    const qint64 msecs = qRound64(receivedAt * 1000.0);
    // Rounds down for times before 1970 as well: -1 ms gives second -1, where plain division would
    // give 0.
    const qint64 wholeSeconds = msecs >= 0 ? msecs / 1000 : (msecs - 999) / 1000;
    const time_t seconds = time_t(wholeSeconds);
    tm local{};
    if (qint64(seconds) != wholeSeconds || !localtime_r(&seconds, &local))
        return QDateTime::fromMSecsSinceEpoch(msecs);
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::OffsetFromUTC, int(local.tm_gmtoff));
}
