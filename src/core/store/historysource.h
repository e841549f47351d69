#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <optional>

// What the web page asks of the history: the series in buckets and the
// yields, as JSON. Called from the web server's connection threads, several
// at once.
class HistorySource
{
public:
    virtual ~HistorySource() = default;
    // {"from":…,"to":…,"step":…,"time":[…],"TSA":{"min":[…],"max":[…],"mean":[…]},…}
    // for Unix seconds [from, to) in at most `points` buckets, none shorter
    // than finestStep().
    virtual QByteArray historyJson(qint64 from, qint64 to, int points) = 0;
    // {"days":[{"date":"…","kWh":…},…],"months":[{"month":"…","kWh":…},…]}
    virtual QByteArray yieldsJson() = 0;
    // The shortest bucket it answers in, seconds.
    virtual int finestStep() const = 0;
    // How far taking in older records has come, 0 to 100; none: not at it.
    virtual std::optional<int> intakePercent() const = 0;
};
