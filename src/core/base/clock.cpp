/*
 * Serves steady time from one shared timer, host time from Qt.
 */
#include "base/clock.h"

#include <QElapsedTimer>

qint64 Clock::steadyMs() const
{
    // The first call starts it, so readings begin near 0.
    static QElapsedTimer sinceStart = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return sinceStart.elapsed();
}

QDateTime Clock::now() const
{
    return QDateTime::currentDateTime();
}

const Clock &systemClock()
{
    static const Clock clock;
    return clock;
}
