#pragma once

#include <QDateTime>
#include <QtGlobal>

// Where a running monitor takes its time from. Pacing and intervals count on
// the steady clock, which never steps back when the host's clock is set;
// values are stamped with the host time. Tests hand in a clock they step.
class Clock
{
public:
    virtual ~Clock() = default;
    // Milliseconds on a clock that only moves forward; its zero means nothing.
    virtual qint64 steadyMs() const;
    // The host's clock, as the user sees it.
    virtual QDateTime now() const;
};

// The real clocks of the machine.
const Clock &systemClock();
