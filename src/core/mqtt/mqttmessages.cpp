/*
 * Builds the topics and JSON payloads of the monitor's MQTT messages and sends nothing itself. The
 * monitor's own topics hang below the trimmed base topic, the discovery topics below the discovery
 * prefix and the node id. One table of entities and one loop over the Watch rules feed both the
 * discovery configs and their removals, so equal settings give both the same topics. The functions
 * keep no state between calls, so removals have to be built from the settings under which the
 * configs went out.
 */
#include "mqtt/mqttmessages.h"

#include "base/version.h"
#include "watch/watch.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Decides which topic an entity reads and what its availability hangs on: State needs both the
// monitor and the bus, Stats and Bus need the monitor alone.
enum class Source { State, Stats, Bus };

// How Home Assistant is to show each entity.
struct EntityKind
{
    const char *component;
    // Ends the config topic and the unique_id. Removals are built from the current table, so once
    // an entry is renamed or deleted nothing here clears the config retained under its old topic.
    const char *objectId;
    // Holds umlauts, so it has to be read as UTF-8; the fields read through QLatin1String must
    // stay ASCII.
    const char *name;
    Source source;
    // Must match the JSON member to the letter, as "GoodPackets" does in mqttStatsJson. Null only
    // for the bus, whose payload is a bare word and not JSON.
    const char *key;           // the value in the state or stats message
    // Null builds the template from the key. The problem flag sets its own, because it has to turn
    // a number into ON or OFF.
    const char *valueTemplate; // in place of the key's own
    // Null here and in the three fields below leaves the option out of the config altogether.
    const char *unit;
    const char *deviceClass;
    const char *stateClass;
    const char *entityCategory;
};

// The energy counters only grow, except for the day's, which starts again at
// midnight: "total_increasing" takes a fall as a new cycle, not as a loss.
// The bus's connectivity and the counters hang on the process alone, so that
// a silent bus shows as disconnected, not as unavailable.
const EntityKind entityKinds[] = {
    {"sensor", "tsa", "Kollektor (TSA)", Source::State, "TSA", nullptr, "°C", "temperature",
     "measurement", nullptr},
    {"sensor", "tw", "Speicher (TW)", Source::State, "TW", nullptr, "°C", "temperature",
     "measurement", nullptr},
    {"sensor", "tsv", "Solarvorlauf (TSV)", Source::State, "TSV", nullptr, "°C", "temperature",
     "measurement", nullptr},
    {"sensor", "tam", "Außen (TAM)", Source::State, "TAM", nullptr, "°C", "temperature",
     "measurement", nullptr},
    {"sensor", "tse", "Solarrücklauf (TSE)", Source::State, "TSE", nullptr, "°C", "temperature",
     "measurement", nullptr},
    {"sensor", "flow", "Volumenstrom", Source::State, "FLOW", nullptr, "L/min", "volume_flow_rate",
     "measurement", nullptr},
    {"sensor", "pwm", "Pumpenmodulation (PWM)", Source::State, "PWM", nullptr, "%", nullptr,
     "measurement", nullptr},
    {"sensor", "energy_day", "Energie heute", Source::State, "EnergyDay", nullptr, "kWh", "energy",
     "total_increasing", nullptr},
    {"sensor", "energy_total", "Energie gesamt", Source::State, "EnergyTotal", nullptr, "kWh",
     "energy", "total_increasing", nullptr},
    {"sensor", "status", "Status", Source::State, "Status", nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {"sensor", "error_code", "Fehlercode", Source::State, "ErrorCode", nullptr, nullptr, nullptr,
     nullptr, "diagnostic"},
    {"binary_sensor", "problem", "Störung", Source::State, "ErrorCode",
     "{{ 'ON' if value_json.ErrorCode != 0 else 'OFF' }}", nullptr, "problem", nullptr, nullptr},
    {"binary_sensor", "bus", "Bus", Source::Bus, nullptr, nullptr, nullptr, "connectivity", nullptr,
     "diagnostic"},
    {"sensor", "good_packets", "Gute Pakete", Source::Stats, "GoodPackets", nullptr, nullptr,
     nullptr, "total_increasing", "diagnostic"},
    {"sensor", "bad_packets", "Fehlerhafte Pakete", Source::Stats, "BadPackets", nullptr, nullptr,
     nullptr, "total_increasing", "diagnostic"},
    {"sensor", "last_good_packet", "Letztes gültiges Paket", Source::Stats, "LastGoodPacket",
     nullptr, nullptr, "timestamp", nullptr, "diagnostic"},
};

// Used both for availability and as the bus sensor's on and off payloads; what goes out on the
// status and bus topics must match these words exactly.
const char *const online = "online";
const char *const offline = "offline";

QString baseTopic(const MqttSettings &settings)
{
    QString base = settings.effectiveBaseTopic();
    // "solar//" becomes "solar". A slash left over would give "solar//state", which to MQTT is a
    // different topic with an empty level in it.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}

QByteArray below(const MqttSettings &settings, const char *leaf)
{
    return (baseTopic(settings) + QLatin1Char('/') + QLatin1String(leaf)).toUtf8();
}

// With the prefix "homeassistant" and the node id "solar_1" the first table entry gives
// "homeassistant/sensor/solar_1/tsa/config".
QByteArray configTopic(const MqttSettings &settings, const EntityKind &kind)
{
    return (settings.discoveryPrefix + QLatin1Char('/') + QLatin1String(kind.component) +
            QLatin1Char('/') + mqttNodeId(settings) + QLatin1Char('/') +
            QLatin1String(kind.objectId) + QStringLiteral("/config"))
        .toUtf8();
}

// A rule key "a-b" gives "alarm_a_b". Only the ids change this way: the alarm's state topic keeps
// the key with its hyphen.
QString alarmObjectId(int rule)
{
    return QStringLiteral("alarm_") +
           Watch::ruleKey(rule).replace(QLatin1Char('-'), QLatin1Char('_'));
}

// Configs and removals both take the topic from here, so that a removal hits exactly the config
// that was sent.
QByteArray alarmConfigTopic(const MqttSettings &settings, int rule)
{
    return (settings.discoveryPrefix + QStringLiteral("/binary_sensor/") + mqttNodeId(settings) +
            QLatin1Char('/') + alarmObjectId(rule) + QStringLiteral("/config"))
        .toUtf8();
}
} // namespace

QByteArray mqttStateTopic(const MqttSettings &settings)
{
    return below(settings, "state");
}

QByteArray mqttStatusTopic(const MqttSettings &settings)
{
    return below(settings, "status");
}

QByteArray mqttStatsTopic(const MqttSettings &settings)
{
    return below(settings, "stats");
}

QByteArray mqttBusTopic(const MqttSettings &settings)
{
    return below(settings, "bus");
}

// Takes the rule's key, not its number. The discovery configs point at this topic with
// Watch::ruleKey, so a sender has to pass the same key.
QByteArray mqttAlarmTopic(const MqttSettings &settings, const QString &rule)
{
    return (baseTopic(settings) + QStringLiteral("/alarm/") + rule).toUtf8();
}

QByteArray mqttDiscoveryStatusTopic(const MqttSettings &settings)
{
    return (settings.discoveryPrefix + QStringLiteral("/status")).toUtf8();
}

QString mqttNodeId(const MqttSettings &settings)
{
    QString id = settings.effectiveClientId();
    // Replaces in place, one UTF-16 unit at a time, so the length stays: "Süd/1" becomes "S_d_1".
    // Client ids that differ only in replaced characters end up with the same node id.
    for (QChar &c : id) {
        // The ranges are spelled out because QChar::isLetterOrNumber would let umlauts and other
        // non-ASCII letters through.
        const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                             (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                             (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                             c == QLatin1Char('_') || c == QLatin1Char('-');
        if (!allowed)
            c = QLatin1Char('_');
    }
    return id;
}

// The discovery templates read GoodPackets, BadPackets and LastGoodPacket by name; renaming one
// here means changing its key in the table too.
QByteArray mqttStatsJson(const MqttLinkStats &stats, quint64 droppedMessages,
                         const MqttBusState &bus, const QDateTime &hostTime)
{
    // Before the first good packet the value is a bare JSON null, not the string "null".
    const QByteArray lastGood = bus.lastGoodPacket.isValid()
                                    ? jsonString(isoTimeWithOffset(bus.lastGoodPacket))
                                    : QByteArray("null");
    // The brackets around each choice are needed: + binds tighter than ?:, and without them the
    // text built so far would become the condition.
    return "{\"GoodPackets\":" + QByteArray::number(stats.good) +
           ",\"BadPackets\":" + QByteArray::number(stats.bad) +
           ",\"LinkOpen\":" + (stats.linkOpen ? "true" : "false") +
           ",\"Retries\":" + QByteArray::number(stats.retries) +
           ",\"DroppedMessages\":" + QByteArray::number(droppedMessages) +
           ",\"BusOnline\":" + (bus.online ? "true" : "false") + ",\"LastGoodPacket\":" + lastGood +
           ",\"HostTime\":" + jsonString(isoTimeWithOffset(hostTime)) + '}';
}

QByteArray mqttAlarmJson(const std::optional<Alarm> &standing)
{
    // A cleared alarm is still a full object. An empty payload, sent retained, would delete the
    // topic's message instead of reporting OFF.
    if (!standing)
        return QByteArrayLiteral("{\"state\":\"OFF\",\"since\":null,\"text\":null}");
    // Gives local time, so the offset written is the host's: 0 ms on a host at UTC+1 reads 01:00
    // with +01:00.
    const QDateTime since = QDateTime::fromMSecsSinceEpoch(standing->sinceMs);
    return "{\"state\":\"ON\",\"since\":" + jsonString(isoTimeWithOffset(since)) +
           ",\"text\":" + jsonString(standing->text) + '}';
}

QVector<MqttMessage> discoveryConfigs(const MqttSettings &settings)
{
    // The node id goes into topics and ids, the client id unchanged into the device name that
    // people read.
    const QString node = mqttNodeId(settings);
    const QString clientId = settings.effectiveClientId();
    // Every config carries the same identifiers, by which Home Assistant gathers all the entities
    // under one device.
    const QJsonObject device{
        {QStringLiteral("identifiers"), QJsonArray{node}},
        {QStringLiteral("name"), QStringLiteral("Solarregler (%1)").arg(clientId)},
        {QStringLiteral("model"), QStringLiteral("Velsor-Bus")},
        {QStringLiteral("sw_version"), versionText()},
    };
    const QJsonObject origin{
        {QStringLiteral("name"), QStringLiteral("Velsor-Bus")},
        {QStringLiteral("sw_version"), versionText()},
    };
    // One entry of an availability list; the entities that depend on the monitor alone use the
    // flat availability_topic form instead.
    const auto available = [](const QByteArray &topic) {
        return QJsonObject{
            {QStringLiteral("topic"), QString::fromUtf8(topic)},
            {QStringLiteral("payload_available"), QLatin1String(online)},
            {QStringLiteral("payload_not_available"), QLatin1String(offline)},
        };
    };
    const QString statusTopic = QString::fromUtf8(mqttStatusTopic(settings));
    const QString busTopic = QString::fromUtf8(mqttBusTopic(settings));

    QVector<MqttMessage> configs;
    for (const EntityKind &kind : entityKinds) {
        // The unique_id joins node and object id, as in "solar_1_tsa". Home Assistant recognises
        // an entity by it, so another client id makes new entities.
        QJsonObject config{
            {QStringLiteral("name"), QString::fromUtf8(kind.name)},
            {QStringLiteral("unique_id"), node + QLatin1Char('_') + QLatin1String(kind.objectId)},
            {QStringLiteral("device"), device},
            {QStringLiteral("origin"), origin},
        };
        switch (kind.source) {
        case Source::State:
            config.insert(QStringLiteral("state_topic"),
                          QString::fromUtf8(mqttStateTopic(settings)));
            // A value from the bus is current only while the program runs and
            // the bus delivers.
            config.insert(QStringLiteral("availability"),
                          QJsonArray{available(mqttStatusTopic(settings)),
                                     available(mqttBusTopic(settings))});
            // Both topics must say "online". Without this the latest message on either would
            // decide, and a monitor coming up would make values look current while the bus is
            // silent.
            config.insert(QStringLiteral("availability_mode"), QStringLiteral("all"));
            break;
        case Source::Stats:
        case Source::Bus:
            config.insert(QStringLiteral("state_topic"),
                          kind.source == Source::Bus ? busTopic
                                                     : QString::fromUtf8(mqttStatsTopic(settings)));
            config.insert(QStringLiteral("availability_topic"), statusTopic);
            config.insert(QStringLiteral("payload_available"), QLatin1String(online));
            config.insert(QStringLiteral("payload_not_available"), QLatin1String(offline));
            break;
        }
        // The bus topic carries the bare word, so it is compared directly; a value_json template
        // would find no JSON there.
        if (kind.source == Source::Bus) {
            config.insert(QStringLiteral("payload_on"), QLatin1String(online));
            config.insert(QStringLiteral("payload_off"), QLatin1String(offline));
        } else {
            // The key "TSA" gives "{{ value_json.TSA }}".
            config.insert(QStringLiteral("value_template"),
                          kind.valueTemplate
                              ? QString::fromUtf8(kind.valueTemplate)
                              : QStringLiteral("{{ value_json.%1 }}").arg(QLatin1String(kind.key)));
        }
        if (kind.unit)
            config.insert(QStringLiteral("unit_of_measurement"), QString::fromUtf8(kind.unit));
        if (kind.deviceClass)
            config.insert(QStringLiteral("device_class"), QLatin1String(kind.deviceClass));
        if (kind.stateClass)
            config.insert(QStringLiteral("state_class"), QLatin1String(kind.stateClass));
        if (kind.entityCategory)
            config.insert(QStringLiteral("entity_category"), QLatin1String(kind.entityCategory));
        // Only topic and payload are set; the defaults of MqttMessage add QoS 1 and retain, so a
        // Home Assistant that starts later still finds the config.
        configs.append(
            {configTopic(settings, kind), QJsonDocument(config).toJson(QJsonDocument::Compact)});
    }
    for (int rule = 0; rule < Watch::ruleCount; ++rule) {
        const QString objectId = alarmObjectId(rule);
        QJsonObject config{
            {QStringLiteral("name"), QStringLiteral("Alarm: ") + Watch::ruleName(rule)},
            {QStringLiteral("unique_id"), node + QLatin1Char('_') + objectId},
            {QStringLiteral("device"), device},
            {QStringLiteral("origin"), origin},
            {QStringLiteral("device_class"), QStringLiteral("problem")},
        };
        // One topic serves state and attributes: the payload of mqttAlarmJson holds both, and the
        // two templates below each pick out their part.
        const QString topic = QString::fromUtf8(mqttAlarmTopic(settings, Watch::ruleKey(rule)));
        config.insert(QStringLiteral("state_topic"), topic);
        // Yields "ON" or "OFF", which a binary sensor understands by default, so no payload_on or
        // payload_off is needed.
        config.insert(QStringLiteral("value_template"), QStringLiteral("{{ value_json.state }}"));
        config.insert(QStringLiteral("json_attributes_topic"), topic);
        // tojson is needed because attributes must arrive as valid JSON: a cleared alarm's text
        // has to come out as null, not as Python's None.
        config.insert(QStringLiteral("json_attributes_template"),
                      QStringLiteral("{{ {'text': value_json.text, 'since': value_json.since} "
                                     "| tojson }}"));
        if (rule == Watch::Bus || rule == Watch::Disk) {
            // Bound to the bus's own availability the bus rule would show as
            // unavailable just when it stands; the disk is none of the bus's.
            config.insert(QStringLiteral("availability_topic"), statusTopic);
            config.insert(QStringLiteral("payload_available"), QLatin1String(online));
            config.insert(QStringLiteral("payload_not_available"), QLatin1String(offline));
        } else {
            // The other rules' alarms become unavailable with the bus, like the values from it.
            config.insert(QStringLiteral("availability"),
                          QJsonArray{available(mqttStatusTopic(settings)),
                                     available(mqttBusTopic(settings))});
            config.insert(QStringLiteral("availability_mode"), QStringLiteral("all"));
        }
        configs.append({alarmConfigTopic(settings, rule),
                        QJsonDocument(config).toJson(QJsonDocument::Compact)});
    }
    return configs;
}

QVector<MqttMessage> discoveryRemovals(const MqttSettings &settings)
{
    QVector<MqttMessage> removals;
    // Has to walk the same table and the same rules as discoveryConfigs; an entity added only
    // there would never be removed.
    for (const EntityKind &kind : entityKinds)
        removals.append({configTopic(settings, kind), QByteArray()});
    for (int rule = 0; rule < Watch::ruleCount; ++rule)
        removals.append({alarmConfigTopic(settings, rule), QByteArray()});
    return removals;
}
