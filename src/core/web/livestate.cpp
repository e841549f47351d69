#include "web/livestate.h"

#include "mqtt/mqttmessages.h"
#include "watch/watch.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>

namespace {

const char *const temperatureKeys[] = {"TSA", "TW", "TSV", "TAM", "TSE"};

QByteArray number(double value)
{
    return QByteArray::number(value, 'g', 12);
}

void family(QByteArray &out, const char *name, const char *type, const char *help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void sample(QByteArray &out, const char *name, const QByteArray &labels, const QByteArray &value)
{
    out += name;
    if (!labels.isEmpty())
        out += '{' + labels + '}';
    out += ' ' + value + '\n';
}

// A label value as the text format wants it: backslash, quote and line end
// escaped.
QByteArray labelValue(const QString &text)
{
    QByteArray out;
    for (const char c : text.toUtf8()) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

} // namespace

QByteArray liveJson(const LiveSnapshot &snapshot)
{
    QByteArray json = snapshot.stateJson;
    if (json.isEmpty()) {
        // Before the first packet: the same keys, every one null.
        json = mqttStateJson(Measurement(), QDateTime(), UnknownValues().set());
        // No packet, no host time of one.
        const int clock = json.indexOf(",\"ControllerClock\"");
        json.truncate(clock);
        json += ",\"ControllerClock\":null,\"HostTime\":null}";
    }
    json.chop(1);
    json += ",\"ControllerTime\":" + (snapshot.controllerTime.isEmpty()
                                          ? QByteArray("null")
                                          : jsonString(snapshot.controllerTime));
    json += ",\"Bus\":";
    json += snapshot.busOnline ? "\"online\"" : "\"offline\"";
    json += ",\"GoodPackets\":" + QByteArray::number(snapshot.goodPackets);
    json += ",\"BadPackets\":" + QByteArray::number(snapshot.badPackets);
    json += ",\"LastGoodPacket\":" + (snapshot.lastGoodPacket.isValid()
                                          ? jsonString(isoTimeWithOffset(snapshot.lastGoodPacket))
                                          : QByteArray("null"));
    if (snapshot.alarms) {
        json += ",\"Alarms\":[";
        bool first = true;
        for (const Alarm &alarm : *snapshot.alarms) {
            if (!first)
                json += ',';
            first = false;
            json += "{\"rule\":" + jsonString(alarm.rule) + ",\"since\":" +
                    jsonString(isoTimeWithOffset(
                        HomeAssistantPolicy::hostTime(double(alarm.sinceMs) / 1000.0))) +
                    ",\"text\":" + jsonString(alarm.text) + '}';
        }
        json += ']';
    }
    if (snapshot.push)
        json += ",\"Push\":{\"up\":" + QByteArray(snapshot.push->up ? "true" : "false") +
                ",\"lagSeconds\":" + QByteArray::number(snapshot.push->lagSeconds) +
                ",\"lagging\":" + QByteArray(snapshot.push->lagging ? "true" : "false") + '}';
    return json + '}';
}

QByteArray metricsText(const LiveSnapshot &snapshot)
{
    // The values as the state has them, nulls included, read back from it so
    // that the page, MQTT and Prometheus never disagree.
    const QJsonObject state = QJsonDocument::fromJson(snapshot.stateJson).object();
    const auto value = [&state](const char *key) -> std::optional<double> {
        const QJsonValue v = state.value(QLatin1String(key));
        if (!v.isDouble())
            return std::nullopt;
        return v.toDouble();
    };
    QByteArray out;
    out.reserve(2048);

    family(out, "velsor_temperature_celsius", "gauge",
           "Temperature of a sensor of the controller.");
    for (const char *key : temperatureKeys) {
        if (const auto v = value(key))
            sample(out, "velsor_temperature_celsius", QByteArray("sensor=\"") + key + '"',
                   number(*v));
    }
    const struct
    {
        const char *name;
        const char *key;
        const char *help;
    } gauges[] = {
        {"velsor_flow_litres_per_minute", "FLOW", "Flow of the solar circuit."},
        {"velsor_pump_modulation_percent", "PWM", "Modulation of the solar pump."},
        {"velsor_energy_today_kilowatt_hours", "EnergyDay", "Solar yield of the day so far."},
        {"velsor_error_code", "ErrorCode", "Error code of the controller; 0 for none."},
    };
    for (const auto &gauge : gauges) {
        family(out, gauge.name, "gauge", gauge.help);
        if (const auto v = value(gauge.key))
            sample(out, gauge.name, {}, number(*v));
    }
    family(out, "velsor_energy_kilowatt_hours_total", "counter",
           "Solar yield in total, as the controller counts it.");
    if (const auto v = value("EnergyTotal"))
        sample(out, "velsor_energy_kilowatt_hours_total", {}, number(*v));

    family(out, "velsor_bus_up", "gauge", "1 while good data packets come from the bus.");
    sample(out, "velsor_bus_up", {}, snapshot.busOnline ? "1" : "0");
    family(out, "velsor_packets_total", "counter", "Data packets read from the bus.");
    sample(out, "velsor_packets_total", "result=\"good\"",
           QByteArray::number(snapshot.goodPackets));
    sample(out, "velsor_packets_total", "result=\"bad\"", QByteArray::number(snapshot.badPackets));
    family(out, "velsor_last_good_packet_timestamp_seconds", "gauge",
           "Host time of the last good data packet.");
    if (snapshot.lastGoodPacket.isValid())
        sample(out, "velsor_last_good_packet_timestamp_seconds", {},
               number(double(snapshot.lastGoodPacket.toMSecsSinceEpoch()) / 1000.0));
    if (snapshot.alarms) {
        // Every rule, standing or not, so that a query can tell a cleared
        // alarm (0) from a service that no longer reports (absent).
        family(out, "velsor_alarm", "gauge", "1 while the fault rule's alarm stands, else 0.");
        for (int rule = 0; rule < Watch::ruleCount; ++rule) {
            const QString key = Watch::ruleKey(rule);
            const bool stands =
                std::any_of(snapshot.alarms->cbegin(), snapshot.alarms->cend(),
                            [&key](const Alarm &alarm) { return alarm.rule == key; });
            sample(out, "velsor_alarm", "rule=\"" + labelValue(key) + '"', stands ? "1" : "0");
        }
    }
    if (const auto &push = snapshot.push) {
        family(out, "velsor_push_up", "gauge", "1 while the central store takes the minutes.");
        sample(out, "velsor_push_up", {}, push->up ? "1" : "0");
        family(out, "velsor_push_lag_seconds", "gauge",
               "Age of the oldest minute not yet delivered to the central store.");
        sample(out, "velsor_push_lag_seconds", {}, QByteArray::number(push->lagSeconds));
        family(out, "velsor_push_lines_total", "counter",
               "Lines sent to the central store, by the answer to their request.");
        sample(out, "velsor_push_lines_total", "result=\"delivered\"",
               QByteArray::number(push->linesDelivered));
        sample(out, "velsor_push_lines_total", "result=\"failed\"",
               QByteArray::number(push->linesFailed));
        sample(out, "velsor_push_lines_total", "result=\"refused\"",
               QByteArray::number(push->linesRefused));
    }
    return out;
}

LiveFeed::LiveFeed(const Clock &clock, Sink sink, Counts counts, QObject *parent)
    : QObject(parent)
    , policy(clock)
    , sink(std::move(sink))
    , counts(std::move(counts))
{
    checkTimer.setInterval(1000);
    connect(&checkTimer, &QTimer::timeout, this, &LiveFeed::check);
    MqttSettings settings;
    // Every packet's state is built when due; the web has no interval.
    settings.interval = 0;
    policy.setSettings(settings);
}

void LiveFeed::setSettings(const MqttSettings &settings)
{
    MqttSettings own = settings;
    own.interval = 0;
    policy.setSettings(own);
}

void LiveFeed::start()
{
    checkTimer.start();
    publish();
}

void LiveFeed::observe(const Measurement &m, bool paced)
{
    const bool wasOnline = policy.busOnline();
    policy.observe(m);
    last = m;
    if (paced) {
        ++steps;
        publish();
    } else if (!wasOnline) {
        publish();
    }
}

void LiveFeed::setSourceOpen(bool open)
{
    if (!open && policy.sourceClosed())
        publish();
}

void LiveFeed::setAlarms(const QVector<Alarm> &standing)
{
    alarms = standing;
    publish();
}

void LiveFeed::setPushStatus(const PushStatus &status)
{
    push = status;
    publish();
}

void LiveFeed::check()
{
    const auto [good, bad] = counts ? counts() : std::pair<quint64, quint64>{};
    if (policy.checkStale() || !latest || latest->goodPackets != good || latest->badPackets != bad)
        publish();
}

void LiveFeed::publish()
{
    auto snapshot = std::make_shared<LiveSnapshot>();
    if (last) {
        snapshot->stateJson = policy.state(*last).payload;
        snapshot->controllerTime = last->controllerClock;
        snapshot->lastGoodPacket = HomeAssistantPolicy::hostTime(last->receivedAt);
    }
    snapshot->busOnline = policy.busOnline();
    if (counts)
        std::tie(snapshot->goodPackets, snapshot->badPackets) = counts();
    snapshot->alarms = alarms;
    snapshot->push = push;
    snapshot->step = steps;
    snapshot->live = liveJson(*snapshot);
    snapshot->metrics = metricsText(*snapshot);
    latest = snapshot;
    if (sink)
        sink(latest);
}
