#pragma once

#include "base/clock.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <mutex>
#include <vector>

// A run of failed logins from one client, without a quiet pause between them.
struct LoginBurst
{
    QString client; // the address as the log shows it
    int failures = 0;
    QDateTime first;
    QDateTime last;
};

// Slows down guessing: after each failed login a client waits before its
// next try is judged, a wait that doubles with each failure in a row, from
// firstDelayMs up to maxDelayMs. A right login clears it. Failures are
// gathered into bursts, told once each when the client has been quiet for
// burstQuietMs, so that a guessing client costs one log line, not one a try.
// From any thread; time comes from the clock handed in. At most maxClients
// are remembered; past that the one quiet for longest is forgotten.
class LoginThrottle
{
public:
    static constexpr qint64 firstDelayMs = 250;
    static constexpr qint64 maxDelayMs = 30000;
    static constexpr qint64 burstQuietMs = 60000;
    // A client quiet this long starts again from the first delay.
    static constexpr qint64 forgetAfterMs = 15 * 60000;
    static constexpr int maxClients = 4096;

    explicit LoginThrottle(const Clock &clock = systemClock())
        : clock(&clock)
    {
    }

    // How long the client must still wait before a login of it is judged; 0:
    // judged now.
    qint64 waitMs(const QByteArray &client) const;
    void failed(const QByteArray &client, const QString &shown);
    void succeeded(const QByteArray &client);
    // The bursts that have ended since the last call, oldest first; also
    // forgets who has been quiet long enough.
    std::vector<LoginBurst> takeEndedBursts();

    static qint64 delayAfter(int failures);

private:
    struct Entry
    {
        int failures = 0; // in a row, for the delay
        qint64 lastFailureMs = 0;
        LoginBurst burst; // failures == 0: none open
    };

    const Clock *clock;
    mutable std::mutex lock;
    QHash<QByteArray, Entry> clients;
};
