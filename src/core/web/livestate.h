#pragma once

#include "base/clock.h"
#include "base/settings.h"
#include "bus/measurement.h"
#include "mqtt/homeassistantpolicy.h"
#include "push/pushstatus.h"
#include "watch/alarm.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>
#include <functional>
#include <memory>
#include <optional>

// What a web client may see of a running monitor at one moment. Made on the
// monitor's thread and never changed after, so that the server's threads can
// read it without a lock while the next one is being made.
struct LiveSnapshot
{
    QByteArray stateJson; // the MQTT state of the last data packet; empty before the first
    bool busOnline = false;
    quint64 goodPackets = 0;
    quint64 badPackets = 0;
    QDateTime lastGoodPacket; // invalid: none yet
    QString controllerTime;   // the controller's clock text; empty: none yet
    // Absent where no fault rules run; then /api/live has no "Alarms" and
    // /metrics no velsor_alarm.
    std::optional<QVector<Alarm>> alarms;
    // Absent where no push runs; then no "Push" and no velsor_push_*.
    std::optional<PushStatus> push;
    quint64 step = 0; // counts the paced steps, so that a stream can tell a new one

    QByteArray live;    // /api/live
    QByteArray metrics; // /metrics
};

// /api/live: the MQTT state's keys with its values and nulls, the bus and its
// counts, the controller's clock and, where fault rules run, the alarms.
QByteArray liveJson(const LiveSnapshot &snapshot);
// /metrics in Prometheus' text format 0.0.4.
QByteArray metricsText(const LiveSnapshot &snapshot);

// Turns what the monitor reports into snapshots: the values of every data
// packet through the same policy as MQTT's state (unmeasured sensors null,
// energy counters held back until two packets agree), the bus online while
// good packets come and offline when the source closes or after StaleAfter.
// A new snapshot goes to the sink at each paced step, when the bus changes,
// and once a second while only the counts moved.
class LiveFeed : public QObject
{
    Q_OBJECT

public:
    using Sink = std::function<void(std::shared_ptr<const LiveSnapshot>)>;
    using Counts = std::function<std::pair<quint64, quint64>()>; // good, bad

    LiveFeed(const Clock &clock, Sink sink, Counts counts, QObject *parent = nullptr);

    // StaleAfter and the rest of the MQTT settings that shape the state.
    void setSettings(const MqttSettings &settings);
    // How often the bus's staleness and the counts are looked at; 1000 ms.
    void setCheckInterval(int ms) { checkTimer.setInterval(ms); }
    void start();

    // Every good data packet.
    void observe(const Measurement &m, bool paced);
    void setSourceOpen(bool open);
    void setAlarms(const QVector<Alarm> &alarms);
    void setPushStatus(const PushStatus &status);

    std::shared_ptr<const LiveSnapshot> current() const { return latest; }

private:
    void check();
    void publish();

    HomeAssistantPolicy policy;
    Sink sink;
    Counts counts;
    QTimer checkTimer;
    std::optional<Measurement> last;
    std::optional<QVector<Alarm>> alarms;
    std::optional<PushStatus> push;
    quint64 steps = 0;
    std::shared_ptr<const LiveSnapshot> latest;
};
