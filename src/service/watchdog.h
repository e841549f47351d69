#pragma once

#include "base/clock.h"

#include <QObject>
#include <QTimer>
#include <functional>

// Keeps systemd's watchdog fed from the event loop, so that a loop that hangs
// stops the pings and systemd restarts the service (WatchdogSec= in the unit).
// It pings once half the timeout has passed since the last ping, on the
// steady clock; the timer only looks, four times a timeout, so that a timer
// that fires late still leaves room before systemd gives up.
class Watchdog : public QObject
{
    Q_OBJECT

public:
    using Ping = std::function<bool()>;

    // `timeoutMs` 0: systemd wants no pings, and none are sent.
    Watchdog(qint64 timeoutMs, const Clock &clock, Ping ping, QObject *parent = nullptr);

    // The timeout systemd asked this process for (WATCHDOG_USEC, for this
    // pid), rounded down to whole milliseconds; 0 when it asked for none.
    static qint64 systemdTimeoutMs();

    bool isEnabled() const { return timeout > 0; }
    qint64 timeoutMs() const { return timeout; }

    // Pings at once, then keeps looking; the test calls poll() instead.
    void start();
    // Pings if half the timeout has passed since the last ping.
    void poll();

    quint64 pings() const { return sent; }

private:
    void pingNow();

    qint64 timeout;
    const Clock &clock;
    Ping ping;
    qint64 lastMs = 0;
    quint64 sent = 0;
    QTimer timer;
};
