/*
 * Judges the controller's packets and the passing of time against a fixed set of fault conditions
 * and turns the answers into alarm events. The observe() overloads lead to the one taking a
 * Reading, which forms a verdict per condition and hands it to judge(); check() does the same for
 * what can be told without a packet. judge() is the one place that raises alarms, working on a
 * RuleState per rule that holds the steady times at which its holds began. Events go back as
 * return values, so a caller must pass them on.
 */
#include "watch/watch.h"

#include <QFile>
#include <QStringList>
#include <cstdlib>
#include <sys/statvfs.h>

namespace {

// The key is read as Latin-1 and the name as UTF-8, so umlauts belong in the name only.
struct RuleText
{
    const char *key;
    const char *name;
};

// Indexed by Watch::Rule, so the rows must keep the enum's order. A row missing at the end would
// still compile and leave null pointers.
const RuleText ruleTexts[Watch::ruleCount] = {
    {"heat-loss", "Wärmeverlust"},
    {"no-flow", "Kein Durchfluss"},
    {"collector-hot", "Kollektor-Stagnation"},
    {"tank-hot", "Speicher zu heiß"},
    {"sensor", "Fühlerausfall"},
    {"bus", "Keine Daten vom Regler"},
    {"controller", "Reglerstörung"},
    {"clock", "Regleruhr falsch"},
    {"disk", "Speicherplatz knapp"},
};

// A step of the host's clock against the steady one beyond this is the clock
// being set, not the two read a moment apart.
constexpr qint64 hostStepMs = 5000;

// "9:05  3.6.2025"; invalid when it is not a time and a date.
QDateTime controllerTime(const QString &text)
{
    // Skipping empty parts swallows the double space in "9:05  3.6.2025", which leaves exactly two
    // parts.
    const QStringList parts = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() != 2)
        return {};
    const QStringList clock = parts.at(0).split(QLatin1Char(':'));
    const QStringList date = parts.at(1).split(QLatin1Char('.'));
    if (clock.size() != 2 || date.size() != 3)
        return {};
    // Ranges are left to Qt: 24:00 or 31.2. gives an invalid object, and so does a day or month
    // that is no number, since toInt() then returns 0.
    const QTime time(clock.at(0).toInt(), clock.at(1).toInt());
    const QDate day(date.at(2).toInt(), date.at(1).toInt(), date.at(0).toInt());
    if (!time.isValid() || !day.isValid())
        return {};
    // UTC is only a label for a wall time: it has no daylight-saving gaps, so every time of day
    // exists. clockVerdict() labels the host's time alike.
    return QDateTime(day, time, Qt::UTC);
}

} // namespace

QString Watch::ruleKey(int rule)
{
    return QLatin1String(ruleTexts[rule].key);
}

QString Watch::ruleName(int rule)
{
    return QString::fromUtf8(ruleTexts[rule].name);
}

int Watch::ruleOf(const QString &key)
{
    for (int rule = 0; rule < ruleCount; ++rule) {
        if (key == QLatin1String(ruleTexts[rule].key))
            return rule;
    }
    return -1;
}

QVector<int> Watch::restore(const QVector<Alarm> &alarms)
{
    QVector<int> restored;
    for (const Alarm &alarm : alarms) {
        const int rule = ruleOf(alarm.rule);
        if (rule < 0)
            continue;
        RuleState &state = rules[size_t(rule)];
        // Starting from an empty state drops any hold begun, so the restored alarm needs its full
        // clearing time from here.
        state = RuleState();
        state.standing = true;
        state.alarm = alarm;
        restored.append(rule);
    }
    return restored;
}

Watch::Watch(const Clock &clock, const BusState &bus)
    : clock(clock)
    , bus(bus)
{
}

// Rules that stay on keep their running holds, and new hold times apply to those too, because
// judge() asks holdMs() each time. A hold 40 s old whose limit drops from 60 s to 30 s raises at
// the next Met verdict.
QVector<AlarmEvent> Watch::setSettings(const WatchSettings &settings)
{
    // Must come before the loop, since enabled() reads it.
    current = settings;
    QVector<AlarmEvent> events;
    for (int rule = 0; rule < ruleCount; ++rule) {
        if (enabled(rule))
            continue;
        RuleState &state = rules[size_t(rule)];
        // The event copies the alarm before the reset below wipes it.
        if (state.standing)
            events.append({AlarmEvent::Cleared, state.alarm});
        // Also resets a rule that was not standing, so a hold begun before the switch-off does not
        // count once it is on again.
        state = RuleState();
    }
    return events;
}

bool Watch::enabled(int rule) const
{
    switch (rule) {
    case HeatLoss:
        return current.heatLoss;
    case NoFlow:
        return current.noFlow;
    case CollectorHot:
        return current.collectorHot;
    case TankHot:
        return current.tankHot;
    case Sensor:
        return current.sensor;
    case Bus:
        return current.bus;
    case Controller:
        return current.controller;
    case ClockRule:
        return current.clock;
    case Disk:
        return current.disk;
    }
    return false;
}

qint64 Watch::holdMs(int rule) const
{
    switch (rule) {
    case HeatLoss:
        return current.heatLossSeconds * 1000LL;
    case NoFlow:
        return current.noFlowSeconds * 1000LL;
    case CollectorHot:
        return current.collectorHotSeconds * 1000LL;
    case TankHot:
        return current.tankHotSeconds * 1000LL;
    case Sensor:
        return current.sensorSeconds * 1000LL;
    case Controller:
        return current.controllerSeconds * 1000LL;
    case ClockRule:
        return current.clockSeconds * 1000LL;
    case Bus:
        break; // the silence is its hold
    case Disk:
        break; // space that is short now is short
    }
    // With no hold, judge() raises at the first Met verdict, because 0 < 0 is false.
    return 0;
}

QVector<AlarmEvent> Watch::observe(const Measurement &m)
{
    return observe(m, clock.now());
}

QVector<AlarmEvent> Watch::observe(const Measurement &m, const QDateTime &hostNow)
{
    return observe(Reading{m, unmeasuredValues(m)}, hostNow);
}

QVector<AlarmEvent> Watch::observe(const Reading &reading, const QDateTime &hostNow)
{
    // Read once, so that all holds in this packet are measured against the same moment.
    const qint64 now = clock.steadyMs();
    QVector<AlarmEvent> events;

    const Measurement &m = reading.measurement;
    const UnknownValues &unknown = reading.unknown;
    const bool tsaKnown = !unknown[UnknownTsa];
    const bool twKnown = !unknown[UnknownTw];
    // Known is looked at first, so a comparison made with a value nobody measured is thrown away.
    const auto verdict = [](bool known, bool met) {
        return !known ? Verdict::Unknown : met ? Verdict::Met : Verdict::NotMet;
    };

    // Flow at a modulation of 0 counts as running too, since it carries heat all the same.
    const bool pumpOn = m.pwm > 0 || m.flow > 0;
    // With the tank at 50, the collector at 42 and a limit of 5, the difference of 8 is Met.
    judge(HeatLoss, verdict(tsaKnown && twKnown, pumpOn && m.tw - m.tsa >= current.heatLossKelvin),
          QStringLiteral("Pumpe läuft, Kollektor kälter als Speicher: Wärme geht verloren"), now,
          hostNow, events);
    judge(NoFlow, verdict(true, m.pwm > 0 && m.flow <= 0),
          QStringLiteral("Pumpe läuft ohne Durchfluss (Luft, Pumpe oder Durchflussmesser)"), now,
          hostNow, events);
    judge(CollectorHot, verdict(tsaKnown, m.tsa >= current.collectorHotCelsius),
          QStringLiteral("Kollektor in Stagnation"), now, hostNow, events);
    judge(TankHot, verdict(twKnown, m.tw >= current.tankHotCelsius),
          QStringLiteral("Speicher zu heiß"), now, hostNow, events);

    // Indexed by UnknownTsa to UnknownTse, which must therefore start at 0 and keep this order.
    static const char *const sensorNames[] = {"Kollektor (TSA)", "Speicher (TW)",
                                              "Solarvorlauf (TSV)", "Außen (TAM)",
                                              "Solarrücklauf (TSE)"};
    // Lists every failed sensor, so a second failure while the alarm stands changes the text and
    // yields TextChanged, not another alarm.
    QStringList failed;
    for (int i = UnknownTsa; i <= UnknownTse; ++i) {
        if (unknown[size_t(i)])
            failed.append(QString::fromUtf8(sensorNames[i]));
    }
    // The text is only built for a failure: this runs for every packet.
    judge(Sensor, verdict(true, !failed.isEmpty()),
          failed.isEmpty()
              ? QString()
              : QStringLiteral("Fühler ausgefallen: ") + failed.join(QStringLiteral(", ")),
          now, hostNow, events);

    // A packet in hand disproves silence, so this can only break a hold or move the alarm towards
    // clearing; raising it is left to check().
    judge(Bus, Verdict::NotMet, QString(), now, hostNow, events);
    // The text is the controller's own status, so a new status under a standing alarm is reported
    // as TextChanged. Codes accepted by namesFailedSensor() count as NotMet here.
    judge(Controller, verdict(true, m.errorCode != 0 && !namesFailedSensor(m.errorCode)), m.status,
          now, hostNow, events);

    // Set the host's clock, and the controller's seems wrong by as much: the
    // rule starts its hold anew, as it would for a wrong clock newly seen.
    const qint64 lead = hostNow.toMSecsSinceEpoch() - now;
    // Both clocks advance together, so the lead stays put until the host's is set: one hour
    // forward moves it by 3,600,000 ms. The first packet has no lead to compare with.
    if (hostLeadMs && std::llabs(lead - *hostLeadMs) > hostStepMs) {
        rules[ClockRule].metSince.reset();
        rules[ClockRule].goneSince.reset();
    }
    // Stored with every packet, so only a jump between two packets counts and slow drift does not
    // add up.
    hostLeadMs = lead;
    judge(ClockRule, clockVerdict(m, hostNow), QStringLiteral("Uhrzeit des Reglers falsch"), now,
          hostNow, events);
    return events;
}

Watch::Verdict Watch::clockVerdict(const Measurement &m, const QDateTime &hostNow)
{
    // The controller's clock has minutes only and changes once a minute:
    // read once per text.
    if (m.controllerClock != lastClockText) {
        lastClockText = m.controllerClock;
        lastClockTime = controllerTime(m.controllerClock);
    }
    // An unreadable time is Met, not Unknown, so a controller that sends none raises the alarm
    // after the hold.
    if (!lastClockTime.isValid())
        return Verdict::Met;
    // Both as wall clocks: the controller knows no zone.
    const QDateTime hostWall(hostNow.date(), hostNow.time(), Qt::UTC);
    // secsTo() is signed, so the absolute value covers a clock that is fast or slow. With
    // clockMinutes at 10, 600 s apart is still NotMet and 601 s is Met.
    const qint64 apart = std::llabs(lastClockTime.secsTo(hostWall));
    return apart > qint64(current.clockMinutes) * 60 ? Verdict::Met : Verdict::NotMet;
}

QVector<AlarmEvent> Watch::check()
{
    const qint64 now = clock.steadyMs();
    QVector<AlarmEvent> events;
    // Silent as the bus's state counts it, from the start on and before any
    // packet too; a StaleAfter of 0 takes no silence for offline.
    judge(Bus, bus.silent() ? Verdict::Met : Verdict::NotMet,
          QStringLiteral("Keine Daten vom Regler"), now, clock.now(), events);
    if (freeSpace) {
        lastFree = freeSpace();
        // Decimal megabytes: 500 means 500,000,000 bytes. Widening first keeps the product out of
        // int range trouble.
        const qint64 least = qint64(current.diskFreeMegabytes) * 1000 * 1000;
        // One text for as long as it stands: the free bytes change with every row.
        judge(Disk,
              !lastFree           ? Verdict::Unknown
              : *lastFree < least ? Verdict::Met
                                  : Verdict::NotMet,
              QStringLiteral("Weniger als %1 MB frei für die Aufzeichnung")
                  .arg(current.diskFreeMegabytes),
              now, clock.now(), events);
    }
    return events;
}

Watch::FreeSpaceProbe freeSpaceOf(const QString &folder)
{
    // Encoded once, and the probe owns the copy, so it does not depend on the folder string living
    // on.
    const QByteArray path = QFile::encodeName(folder);
    return [path]() -> std::optional<qint64> {
        struct statvfs info;
        // No answer becomes Unknown in check(), which neither raises the alarm nor clears it.
        if (path.isEmpty() || ::statvfs(path.constData(), &info) != 0)
            return std::nullopt;
        // f_bavail counts units of f_frsize: 250,000 units of 4096 bytes are 1,024,000,000 bytes.
        return qint64(info.f_bavail) * qint64(info.f_frsize);
    };
}

// Moves one rule between idle, holding, standing and clearing. There is no timer: a hold that has
// run out takes effect only at the next verdict, so the rules depend on regular calls.
void Watch::judge(int rule, Verdict verdict, const QString &text, qint64 now,
                  const QDateTime &hostNow, QVector<AlarmEvent> &events)
{
    if (!enabled(rule))
        return;
    RuleState &state = rules[size_t(rule)];
    switch (verdict) {
    case Verdict::Met:
        // One Met verdict ends a clearing under way, so the condition must be gone without a
        // break.
        state.goneSince.reset();
        if (state.standing) {
            // Only the text is replaced; the alarm keeps the time it was raised.
            if (state.alarm.text != text) {
                state.alarm.text = text;
                events.append({AlarmEvent::TextChanged, state.alarm});
            }
            return;
        }
        // Only the first Met verdict sets the start. With a 60 s hold begun at 1,000 ms, the alarm
        // is raised at the first Met verdict from 61,000 ms on.
        if (!state.metSince)
            state.metSince = now;
        if (now - *state.metSince < holdMs(rule))
            return;
        state.standing = true;
        state.metSince.reset();
        // Stamped with the moment of raising, not with the start of the hold.
        state.alarm = {ruleKey(rule), hostNow.toMSecsSinceEpoch(), text};
        events.append({AlarmEvent::Raised, state.alarm});
        return;
    case Verdict::NotMet:
        // A single NotMet verdict discards a hold, however far it had run.
        state.metSince.reset();
        if (!state.standing)
            return;
        if (!state.goneSince)
            state.goneSince = now;
        // Until the clearing time is over the alarm still stands and alarms() still lists it.
        if (now - *state.goneSince < qint64(current.clearSeconds) * 1000)
            return;
        state.standing = false;
        state.goneSince.reset();
        events.append({AlarmEvent::Cleared, state.alarm});
        return;
    case Verdict::Unknown:
        // Neither proven nor gone: a hold begun starts anew, a standing
        // alarm stands.
        state.metSince.reset();
        state.goneSince.reset();
        return;
    }
}

QVector<Alarm> Watch::alarms() const
{
    QVector<Alarm> standing;
    for (const RuleState &state : rules) {
        if (state.standing)
            standing.append(state.alarm);
    }
    return standing;
}

std::optional<Alarm> Watch::alarm(int rule) const
{
    const RuleState &state = rules[size_t(rule)];
    if (!state.standing)
        return std::nullopt;
    return state.alarm;
}
