#pragma once

#include "base/clock.h"
#include "base/settings.h"
#include "bus/measurement.h"
#include "state/busstate.h"
#include "state/reading.h"
#include "watch/alarm.h"

#include <QDateTime>
#include <QString>
#include <QVector>
#include <array>
#include <functional>
#include <optional>

// What became of one rule's alarm.
struct AlarmEvent
{
    enum Change {
        Raised,
        Cleared,
        // Still standing, with another text (another failed sensor, another
        // error code of the controller).
        TextChanged,
    };
    Change change;
    Alarm alarm;
};

// The fault rules of the solar circuit: fed with every good data packet and
// with time passing, they say which alarms stand. A condition must hold for
// its rule's time before the alarm is raised, and be gone for ClearSeconds
// before it clears, so that nothing flaps. Holds count on the steady clock;
// the host's clock only stamps the alarms and stands beside the controller's
// for the clock rule. The bus rule's silence is the monitor's BusState's.
class Watch
{
public:
    // In the order every output lists them.
    enum Rule { HeatLoss, NoFlow, CollectorHot, TankHot, Sensor, Bus, Controller, ClockRule, Disk };
    static constexpr int ruleCount = 9;

    // Bytes free for the recording on its file system; none where that
    // cannot be told (no folder).
    using FreeSpaceProbe = std::function<std::optional<qint64>()>;

    // "heat-loss" and so on.
    static QString ruleKey(int rule);
    // A short German name, for the status bar and Home Assistant.
    static QString ruleName(int rule);
    // The rule of a key; -1 for none.
    static int ruleOf(const QString &key);

    // `bus` must outlive the watch.
    Watch(const Clock &clock, const BusState &bus);

    // A rule switched off clears its alarm at once.
    QVector<AlarmEvent> setSettings(const WatchSettings &settings);
    const WatchSettings &settings() const { return current; }

    // Every good data packet, with the host's time at its arrival (the
    // clock's now() when not given: taking the local time costs more than
    // the rules). Only the values the reading vouches for are judged.
    QVector<AlarmEvent> observe(const Reading &reading, const QDateTime &hostNow);
    QVector<AlarmEvent> observe(const Measurement &m);
    QVector<AlarmEvent> observe(const Measurement &m, const QDateTime &hostNow);
    // Time passing without packets: the bus rule, and the disk rule with the
    // probe's answer. Called every second or so.
    QVector<AlarmEvent> check();

    // Alarms that stood when the program stopped stand again, with their
    // old since and text, until the condition is judged gone for
    // ClearSeconds; no event, since their raise was told before the stop.
    // Returns the rules that were restored; an alarm of no known rule is
    // passed over. A rule switched off clears at the next setSettings().
    QVector<int> restore(const QVector<Alarm> &alarms);
    // The disk rule looks at the recording's free space through `probe`;
    // without one it is never raised.
    void setFreeSpaceProbe(FreeSpaceProbe probe) { freeSpace = std::move(probe); }
    // What the probe said at the last check.
    std::optional<qint64> diskFreeBytes() const { return lastFree; }

    // The alarms that stand, in the rules' order.
    QVector<Alarm> alarms() const;
    std::optional<Alarm> alarm(int rule) const;

private:
    enum class Verdict { Met, NotMet, Unknown };
    struct RuleState
    {
        bool standing = false;
        std::optional<qint64> metSince;  // steady ms
        std::optional<qint64> goneSince; // steady ms
        Alarm alarm;
    };

    bool enabled(int rule) const;
    qint64 holdMs(int rule) const;
    void judge(int rule, Verdict verdict, const QString &text, qint64 steadyNow,
               const QDateTime &hostNow, QVector<AlarmEvent> &events);
    Verdict clockVerdict(const Measurement &m, const QDateTime &hostNow);

    const Clock &clock;
    const BusState &bus;
    WatchSettings current;
    std::array<RuleState, ruleCount> rules;
    // The host clock's lead over the steady one at the last packet: a jump
    // in it is the host's clock being set.
    std::optional<qint64> hostLeadMs;
    QString lastClockText;
    QDateTime lastClockTime;
    FreeSpaceProbe freeSpace;
    std::optional<qint64> lastFree;
};

// The probe of the disk rule for `folder`: statvfs's space free to the
// service, not the part that only root may fill.
Watch::FreeSpaceProbe freeSpaceOf(const QString &folder);
