#include "mqtt/mqttmessages.h"

#include "net/forwardingline.h"
#include "base/version.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// How Home Assistant is to show each value of the state message.
struct SensorKind
{
    const char *key; // name in the state message
    const char *objectId;
    const char *name;
    const char *unit;
    const char *deviceClass;
    const char *stateClass;
    const char *entityCategory;
};

// The energy counters only grow, except for the day's, which starts again at
// midnight: "total_increasing" takes a fall as a new cycle, not as a loss.
const SensorKind sensorKinds[] = {
    {"TSA", "tsa", "Kollektor (TSA)", "°C", "temperature", "measurement", nullptr},
    {"TW", "tw", "Speicher (TW)", "°C", "temperature", "measurement", nullptr},
    {"TSV", "tsv", "Solarvorlauf (TSV)", "°C", "temperature", "measurement", nullptr},
    {"TAM", "tam", "Außen (TAM)", "°C", "temperature", "measurement", nullptr},
    {"TSE", "tse", "Solarrücklauf (TSE)", "°C", "temperature", "measurement", nullptr},
    {"FLOW", "flow", "Volumenstrom", "L/min", "volume_flow_rate", "measurement", nullptr},
    {"PWM", "pwm", "Pumpenmodulation (PWM)", "%", nullptr, "measurement", nullptr},
    {"EnergyDay", "energy_day", "Energie heute", "kWh", "energy", "total_increasing", nullptr},
    {"EnergyTotal", "energy_total", "Energie gesamt", "kWh", "energy", "total_increasing", nullptr},
    {"Status", "status", "Status", nullptr, nullptr, nullptr, nullptr},
    {"ErrorCode", "error_code", "Fehlercode", nullptr, nullptr, nullptr, "diagnostic"},
};

QString baseTopic(const MqttSettings &settings)
{
    QString base = settings.effectiveBaseTopic();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}

QByteArray below(const MqttSettings &settings, const char *leaf)
{
    return (baseTopic(settings) + QLatin1Char('/') + QLatin1String(leaf)).toUtf8();
}

QByteArray configTopic(const MqttSettings &settings, const SensorKind &kind)
{
    return (settings.discoveryPrefix + QStringLiteral("/sensor/") + mqttNodeId(settings) +
            QLatin1Char('/') + QLatin1String(kind.objectId) + QStringLiteral("/config"))
        .toUtf8();
}

QByteArray jsonString(const QString &text)
{
    QByteArray out = "\"";
    for (const char c : text.toUtf8()) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += QByteArray::number(byte, 16).rightJustified(2, '0');
        } else {
            out += c;
        }
    }
    return out + '"';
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

QByteArray mqttDiscoveryStatusTopic(const MqttSettings &settings)
{
    return (settings.discoveryPrefix + QStringLiteral("/status")).toUtf8();
}

QString mqttNodeId(const MqttSettings &settings)
{
    QString id = settings.effectiveClientId();
    for (QChar &c : id) {
        const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                             (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                             (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                             c == QLatin1Char('_') || c == QLatin1Char('-');
        if (!allowed)
            c = QLatin1Char('_');
    }
    return id;
}

QString isoTimeWithOffset(const QDateTime &time)
{
    // Qt writes no offset for local time and "Z" for UTC; a reader should
    // always find one form. Written by hand, too: QDateTime::toString() reads
    // its format anew on every call, which costs more than the rest of the
    // state message.
    const int offset = time.offsetFromUtc();
    const QDate date = time.date();
    const QTime clock = time.time();
    const int minutes = qAbs(offset) / 60;
    return QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", date.year(),
                             date.month(), date.day(), clock.hour(), clock.minute(), clock.second(),
                             clock.msec(), offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

QByteArray mqttStateJson(const Measurement &m, const QDateTime &hostTime)
{
    // Written by hand rather than through QJsonDocument, which would write the
    // numbers in its own way instead of the forwarding line's.
    QByteArray json = "{";
    for (const ForwardedValue &value : forwardedValues(m)) {
        json += jsonString(value.name) + ':';
        json += value.isNumber ? value.text.toLatin1() : jsonString(value.text);
        json += ',';
    }
    json += "\"ControllerClock\":" + jsonString(m.controllerClock);
    json += ",\"HostTime\":" + jsonString(isoTimeWithOffset(hostTime));
    return json + '}';
}

QByteArray mqttStatsJson(const MqttLinkStats &stats, quint64 droppedMessages,
                         const QDateTime &hostTime)
{
    return "{\"GoodPackets\":" + QByteArray::number(stats.good) +
           ",\"BadPackets\":" + QByteArray::number(stats.bad) +
           ",\"LinkOpen\":" + (stats.linkOpen ? "true" : "false") +
           ",\"Retries\":" + QByteArray::number(stats.retries) +
           ",\"DroppedMessages\":" + QByteArray::number(droppedMessages) +
           ",\"HostTime\":" + jsonString(isoTimeWithOffset(hostTime)) + '}';
}

QVector<MqttMessage> discoveryConfigs(const MqttSettings &settings)
{
    const QString node = mqttNodeId(settings);
    const QString clientId = settings.effectiveClientId();
    const QJsonObject device{
        {QStringLiteral("identifiers"), QJsonArray{node}},
        {QStringLiteral("name"), QStringLiteral("Solarregler (%1)").arg(clientId)},
        {QStringLiteral("model"), QStringLiteral("Velsor-Bus")},
        {QStringLiteral("sw_version"), versionText()},
    };
    const QString stateTopic = QString::fromUtf8(mqttStateTopic(settings));
    const QString statusTopic = QString::fromUtf8(mqttStatusTopic(settings));

    QVector<MqttMessage> configs;
    for (const SensorKind &kind : sensorKinds) {
        QJsonObject config{
            {QStringLiteral("name"), QString::fromUtf8(kind.name)},
            {QStringLiteral("unique_id"), node + QLatin1Char('_') + QLatin1String(kind.objectId)},
            {QStringLiteral("state_topic"), stateTopic},
            {QStringLiteral("value_template"),
             QStringLiteral("{{ value_json.%1 }}").arg(QLatin1String(kind.key))},
            {QStringLiteral("availability_topic"), statusTopic},
            {QStringLiteral("payload_available"), QStringLiteral("online")},
            {QStringLiteral("payload_not_available"), QStringLiteral("offline")},
            {QStringLiteral("device"), device},
        };
        if (kind.unit)
            config.insert(QStringLiteral("unit_of_measurement"), QString::fromUtf8(kind.unit));
        if (kind.deviceClass)
            config.insert(QStringLiteral("device_class"), QLatin1String(kind.deviceClass));
        if (kind.stateClass)
            config.insert(QStringLiteral("state_class"), QLatin1String(kind.stateClass));
        if (kind.entityCategory)
            config.insert(QStringLiteral("entity_category"), QLatin1String(kind.entityCategory));
        configs.append(
            {configTopic(settings, kind), QJsonDocument(config).toJson(QJsonDocument::Compact)});
    }
    return configs;
}

QVector<MqttMessage> discoveryRemovals(const MqttSettings &settings)
{
    QVector<MqttMessage> removals;
    for (const SensorKind &kind : sensorKinds)
        removals.append({configTopic(settings, kind), QByteArray()});
    return removals;
}
