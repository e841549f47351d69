/*
 * Renders what is known of the monitor as JSON and as Prometheus text, and publishes both in one
 * snapshot. LiveFeed's input methods store what they are handed; publish() joins that with the bus
 * state, counts and free space read afresh, has liveJson() and metricsText() render the result,
 * and passes it to the sink. observe(), busChanged() and check() first compare with the latest
 * snapshot and may skip publishing, while start(), setAlarms() and setPushStatus() always publish.
 */
#include "web/livestate.h"

#include "bus/namedvalues.h"
#include "state/readingjson.h"
#include "watch/watch.h"

#include <algorithm>

namespace {

// The temperatures by their place among the named values.
const struct
{
    // Serves twice: as the place in namedValues() and as the place in the Reading's unknown flags.
    UnknownValue index;
    const char *key;
} temperatures[] = {{UnknownTsa, "TSA"},
                    {UnknownTw, "TW"},
                    {UnknownTsv, "TSV"},
                    {UnknownTam, "TAM"},
                    {UnknownTse, "TSE"}};
// Places in the array from namedValues(); they must follow any change of its order, or a metric
// would show another value.
constexpr int flowIndex = 5;
constexpr int pwmIndex = 6;
constexpr int errorCodeIndex = 10;

// Twelve significant digits without trailing zeros: 21.50 becomes 21.5, and 1750000000.127 seconds
// becomes 1750000000.13.
QByteArray number(double value)
{
    return QByteArray::number(value, 'g', 12);
}

// Must be called once per metric name, before its samples. The help text goes out unescaped, so it
// must hold no backslash or line end.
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

// Labels are written as given, so the caller quotes and escapes them. Without labels the braces go
// too: "velsor_bus_up 1".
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
    // Going byte by byte works on UTF-8, since the bytes of a multi-byte character never equal a
    // backslash, quote or line end.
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
    // Null before the first packet; the members are then written from a null reading and an
    // invalid time.
    const Reading *reading = snapshot.reading ? &*snapshot.reading : nullptr;
    QByteArray json = "{";
    // Everything after this starts with a comma, so this call must leave at least one member and
    // no trailing comma.
    writeReadingMembers(json, reading,
                        reading ? localTime(reading->measurement.receivedAt) : QDateTime());
    const QString controllerTime = reading ? reading->measurement.controllerClock : QString();
    json += ",\"ControllerTime\":" +
            (controllerTime.isEmpty() ? QByteArray("null") : jsonString(controllerTime));
    json += ",\"Bus\":";
    json += snapshot.busOnline ? "\"online\"" : "\"offline\"";
    json += ",\"GoodPackets\":" + QByteArray::number(snapshot.goodPackets);
    json += ",\"BadPackets\":" + QByteArray::number(snapshot.badPackets);
    json += ",\"LastGoodPacket\":" + (snapshot.lastGoodPacket.isValid()
                                          ? jsonString(isoTimeWithOffset(snapshot.lastGoodPacket))
                                          : QByteArray("null"));
    // An empty list still gives "Alarms":[], which tells a client that rules run and none stands.
    if (snapshot.alarms) {
        json += ",\"Alarms\":[";
        bool first = true;
        for (const Alarm &alarm : *snapshot.alarms) {
            if (!first)
                json += ',';
            first = false;
            // localTime() is given seconds, so the milliseconds are divided as a double to keep
            // the fraction: 1750000000500 becomes 1750000000.5.
            json += "{\"rule\":" + jsonString(alarm.rule) + ",\"since\":" +
                    jsonString(isoTimeWithOffset(localTime(double(alarm.sinceMs) / 1000.0))) +
                    ",\"text\":" + jsonString(alarm.text) + '}';
        }
        json += ']';
    }
    // Only the state and the lag go here; the line counts appear in the metrics alone.
    if (snapshot.push)
        json += ",\"Push\":{\"up\":" + QByteArray(snapshot.push->up ? "true" : "false") +
                ",\"lagSeconds\":" + QByteArray::number(snapshot.push->lagSeconds) +
                ",\"lagging\":" + QByteArray(snapshot.push->lagging ? "true" : "false") + '}';
    return json + '}';
}

QByteArray metricsText(const LiveSnapshot &snapshot)
{
    // The known values in the digits of the state's text, so that the page,
    // MQTT and Prometheus never disagree.
    const Reading *reading = snapshot.reading ? &*snapshot.reading : nullptr;
    std::array<NamedValue, 11> values{};
    if (reading)
        values = namedValues(reading->measurement);
    // Reads the number back from its text, which carries over that text's rounding. The index must
    // be valid for both the values and the unknown flags.
    const auto value = [&](int index) -> std::optional<double> {
        if (!reading || reading->unknown[size_t(index)])
            return std::nullopt;
        return values[size_t(index)].text.toDouble();
    };
    QByteArray out;
    // Saves reallocations only; the text may grow beyond it.
    out.reserve(2048);

    family(out, "velsor_temperature_celsius", "gauge",
           "Temperature of a sensor of the controller.");
    for (const auto &temperature : temperatures) {
        // An unknown sensor gets no sample at all, since a 0 would pass for a real temperature.
        if (const auto v = value(temperature.index))
            sample(out, "velsor_temperature_celsius",
                   QByteArray("sensor=\"") + temperature.key + '"', number(*v));
    }
    const struct
    {
        const char *name;
        int index;
        const char *help;
    } gauges[] = {
        {"velsor_flow_litres_per_minute", flowIndex, "Flow of the solar circuit."},
        {"velsor_pump_modulation_percent", pwmIndex, "Modulation of the solar pump."},
        {"velsor_energy_today_kilowatt_hours", UnknownEnergyDay, "Solar yield of the day so far."},
        {"velsor_error_code", errorCodeIndex, "Error code of the controller; 0 for none."},
    };
    // The header is written even when the value is unknown, so the metric stays described while
    // its sample is absent.
    for (const auto &gauge : gauges) {
        family(out, gauge.name, "gauge", gauge.help);
        if (const auto v = value(gauge.index))
            sample(out, gauge.name, {}, number(*v));
    }
    family(out, "velsor_energy_kilowatt_hours_total", "counter",
           "Solar yield in total, as the controller counts it.");
    if (const auto v = value(UnknownEnergyTotal))
        sample(out, "velsor_energy_kilowatt_hours_total", {}, number(*v));

    family(out, "velsor_bus_up", "gauge", "1 while good data packets come from the bus.");
    sample(out, "velsor_bus_up", {}, snapshot.busOnline ? "1" : "0");
    family(out, "velsor_packets_total", "counter", "Data packets read from the bus.");
    sample(out, "velsor_packets_total", "result=\"good\"",
           QByteArray::number(snapshot.goodPackets));
    // Good and bad share one family and differ by label, so a query can sum them.
    sample(out, "velsor_packets_total", "result=\"bad\"", QByteArray::number(snapshot.badPackets));
    family(out, "velsor_last_good_packet_timestamp_seconds", "gauge",
           "Host time of the last good data packet.");
    // Without a good packet so far there is no sample, rather than one in 1970.
    if (snapshot.lastGoodPacket.isValid())
        sample(out, "velsor_last_good_packet_timestamp_seconds", {},
               number(double(snapshot.lastGoodPacket.toMSecsSinceEpoch()) / 1000.0));
    // Without an answer from the probe even the header is left out.
    if (snapshot.diskFreeBytes) {
        family(out, "velsor_disk_free_bytes", "gauge",
               "Bytes free for the recording on its file system.");
        sample(out, "velsor_disk_free_bytes", {}, QByteArray::number(*snapshot.diskFreeBytes));
    }
    if (snapshot.alarms) {
        // Every rule, standing or not, so that a query can tell a cleared
        // alarm (0) from a service that no longer reports (absent).
        family(out, "velsor_alarm", "gauge", "1 while the fault rule's alarm stands, else 0.");
        // With only "disk" standing, rule="disk" gets 1 and the other rules get 0. Alarms are
        // matched by key, so one with an unknown key shows nowhere here.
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
        // One family split by result: each line count has its own label value.
        sample(out, "velsor_push_lines_total", "result=\"delivered\"",
               QByteArray::number(push->linesDelivered));
        sample(out, "velsor_push_lines_total", "result=\"failed\"",
               QByteArray::number(push->linesFailed));
        sample(out, "velsor_push_lines_total", "result=\"refused\"",
               QByteArray::number(push->linesRefused));
    }
    return out;
}

// Publishes nothing yet: current() returns null until start() or another input makes the first
// snapshot.
LiveFeed::LiveFeed(const BusState &bus, Sink sink, Counts counts, QObject *parent)
    : QObject(parent)
    , bus(bus)
    , sink(std::move(sink))
    , counts(std::move(counts))
{
}

void LiveFeed::start()
{
    publish();
}

void LiveFeed::observe(const Reading &reading, bool paced)
{
    // Kept even when nothing is published, so the next snapshot, whatever causes it, shows the
    // newest packet.
    last = reading;
    // Counted before publishing, so the snapshot for this step already carries the new number.
    if (paced)
        ++steps;
    // A packet between steps is published only if the bus state shown is out of date, for example
    // at the first packet after a silence.
    if (paced || !busShownAsIs())
        publish();
}

void LiveFeed::busChanged()
{
    if (!busShownAsIs())
        publish();
}

void LiveFeed::setAlarms(const QVector<Alarm> &standing)
{
    // From the first call on the alarms are present, even as an empty list, so the JSON and
    // metrics sections appear and stay.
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
    // Without a counts function both are 0, the same as a snapshot's defaults, so they cause no
    // publishing.
    const auto [good, bad] = counts ? counts() : std::pair<quint64, quint64>{};
    // The order matters: busShownAsIs() is false while there is no snapshot, so the later operands
    // never dereference a null latest. The disk probe comes last and is asked only when nothing
    // else has changed.
    if (!busShownAsIs() || latest->goodPackets != good || latest->badPackets != bad ||
        (diskFree && latest->diskFreeBytes != diskFree()))
        publish();
}

// Builds a fresh object each time and leaves the previous one untouched, since others may still
// hold it.
void LiveFeed::publish()
{
    auto snapshot = std::make_shared<LiveSnapshot>();
    snapshot->reading = last;
    snapshot->busOnline = bus.online();
    // A time of 0 stands for no good packet yet and leaves lastGoodPacket invalid.
    if (bus.lastGoodAt() > 0)
        snapshot->lastGoodPacket = localTime(bus.lastGoodAt());
    if (counts)
        std::tie(snapshot->goodPackets, snapshot->badPackets) = counts();
    snapshot->alarms = alarms;
    if (diskFree)
        snapshot->diskFreeBytes = diskFree();
    snapshot->push = push;
    snapshot->step = steps;
    // Rendering comes last because both functions read the fields set above; a field filled in
    // later would be missing from the texts.
    snapshot->live = liveJson(*snapshot);
    snapshot->metrics = metricsText(*snapshot);
    // Set before the sink runs, so a sink that asks current() gets this snapshot. From here on it
    // is reachable only as const.
    latest = snapshot;
    if (sink)
        sink(latest);
}
