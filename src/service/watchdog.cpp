#include "service/watchdog.h"

#include <algorithm>
#include <systemd/sd-daemon.h>

Watchdog::Watchdog(qint64 timeoutMs, const Clock &clock, Ping ping, QObject *parent)
    : QObject(parent)
    , timeout(std::max<qint64>(timeoutMs, 0))
    , clock(clock)
    , ping(std::move(ping))
{
    timer.setInterval(int(std::clamp<qint64>(timeout / 4, 1, 60000)));
    connect(&timer, &QTimer::timeout, this, &Watchdog::poll);
}

qint64 Watchdog::systemdTimeoutMs()
{
    uint64_t usec = 0;
    // Only for the pid systemd named: a child that inherited the environment
    // must not feed the watchdog in its parent's place.
    if (sd_watchdog_enabled(0, &usec) <= 0)
        return 0;
    return qint64(usec / 1000);
}

void Watchdog::start()
{
    if (!isEnabled())
        return;
    pingNow();
    timer.start();
}

void Watchdog::poll()
{
    if (isEnabled() && clock.steadyMs() - lastMs >= timeout / 2)
        pingNow();
}

void Watchdog::pingNow()
{
    lastMs = clock.steadyMs();
    if (ping())
        ++sent;
}
