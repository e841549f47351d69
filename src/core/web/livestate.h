#pragma once

#include "push/pushstatus.h"
#include "state/busstate.h"
#include "state/reading.h"
#include "watch/alarm.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVector>
#include <functional>
#include <memory>
#include <optional>

// What a web client may see of a running monitor at one moment. Made on the
// monitor's thread and never changed after, so that the server's threads can
// read it without a lock while the next one is being made.
struct LiveSnapshot
{
    std::optional<Reading> reading; // the last data packet; none before the first
    bool busOnline = false;
    quint64 goodPackets = 0;
    quint64 badPackets = 0;
    QDateTime lastGoodPacket; // invalid: none yet
    // Absent where no fault rules run; then /api/live has no "Alarms" and
    // /metrics no velsor_alarm.
    std::optional<QVector<Alarm>> alarms;
    // Absent where no push runs; then no "Push" and no velsor_push_*.
    std::optional<PushStatus> push;
    quint64 step = 0; // counts the paced steps, so that a stream can tell a new one
    // Free for the recording; absent where there is none.
    std::optional<qint64> diskFreeBytes;

    QByteArray live;    // /api/live
    QByteArray metrics; // /metrics
};

// /api/live: the Reading as MQTT's state gives it (the same keys, values and
// nulls), the bus and its counts, the controller's clock and, where fault
// rules run, the alarms.
QByteArray liveJson(const LiveSnapshot &snapshot);
// /metrics in Prometheus' text format 0.0.4, with the Reading's known values
// in the digits MQTT's state has.
QByteArray metricsText(const LiveSnapshot &snapshot);

// Turns what the monitor reports into snapshots: its Readings, its bus state
// and its counts, as they are; nothing here decides what a value is or
// whether the bus is online. A new snapshot goes to the sink at each paced
// step, when the bus changes, and at a check while only the counts moved.
class LiveFeed : public QObject
{
    Q_OBJECT

public:
    using Sink = std::function<void(std::shared_ptr<const LiveSnapshot>)>;
    using Counts = std::function<std::pair<quint64, quint64>()>; // good, bad

    // `bus` is the monitor's, read at every snapshot; it must outlive the
    // feed.
    LiveFeed(const BusState &bus, Sink sink, Counts counts, QObject *parent = nullptr);

    void start();

    // Every good data packet.
    void observe(const Reading &reading, bool paced);
    // The bus went online or offline.
    void busChanged();
    // Time passing (the monitor's check, once a second): a snapshot when the
    // counts moved.
    void check();
    void setAlarms(const QVector<Alarm> &alarms);
    // Looked at with the counts; a change makes a new snapshot.
    void setDiskFree(std::function<std::optional<qint64>()> probe) { diskFree = std::move(probe); }
    void setPushStatus(const PushStatus &status);

    std::shared_ptr<const LiveSnapshot> current() const { return latest; }

private:
    bool busShownAsIs() const { return latest && latest->busOnline == bus.online(); }
    void publish();

    const BusState &bus;
    Sink sink;
    Counts counts;
    std::optional<Reading> last;
    std::optional<QVector<Alarm>> alarms;
    std::function<std::optional<qint64>()> diskFree;
    std::optional<PushStatus> push;
    quint64 steps = 0;
    std::shared_ptr<const LiveSnapshot> latest;
};
