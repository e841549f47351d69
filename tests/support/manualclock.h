#pragma once

#include "base/clock.h"

#include <QDateTime>

// A clock the test steps by hand. Host time and steady time move together
// unless the test sets the host clock, as a user or a time service would.
class ManualClock : public Clock
{
public:
    explicit ManualClock(const QDateTime &start = QDateTime::currentDateTime())
        : host(start)
    {
    }

    qint64 steadyMs() const override { return steady; }
    QDateTime now() const override { return host; }

    void advance(qint64 ms)
    {
        steady += ms;
        host = host.addMSecs(ms);
    }
    void setHostTime(const QDateTime &time) { host = time; }

private:
    qint64 steady = 1000000;
    QDateTime host;
};
