/*
 * Keeps, for each client key, a count of failed logins in a row and a burst of failures still to
 * be told. A caller asks waitMs() before it judges a login and reports the outcome through
 * failed() or succeeded(); regular calls to takeEndedBursts() hand out finished bursts and drop
 * idle entries. The two counts in an entry live apart: a right login ends the wait but leaves the
 * burst open. One mutex guards the map.
 */
#include "web/loginthrottle.h"

#include <algorithm>

qint64 LoginThrottle::delayAfter(int failures)
{
    if (failures <= 0)
        return 0;
    // Doubling from 250 ms: a mistyped password costs a moment, a guesser
    // soon gets one try in 30 s.
    const int doublings = std::min(failures - 1, 20);
    // The cap of 20 doublings keeps the shift far inside 64 bits. One failure gives 250 ms, four
    // give 2000, seven give 16000; the eighth would give 32000 and is held at 30000.
    return std::min(firstDelayMs << doublings, maxDelayMs);
}

qint64 LoginThrottle::waitMs(const QByteArray &client) const
{
    std::lock_guard<std::mutex> guard(lock);
    const auto entry = clients.constFind(client);
    if (entry == clients.cend())
        return 0;
    const qint64 until = entry->lastFailureMs + delayAfter(entry->failures);
    return std::max<qint64>(0, until - clock->steadyMs());
}

void LoginThrottle::failed(const QByteArray &client, const QString &shown)
{
    // Steady time measures waits and quiet spells, so setting the host's clock changes neither;
    // host time only dates the burst.
    const qint64 now = clock->steadyMs();
    const QDateTime hostNow = clock->now();
    std::lock_guard<std::mutex> guard(lock);
    auto entry = clients.find(client);
    if (entry == clients.end()) {
        if (clients.size() >= maxClients) {
            // The quietest goes; its open burst is not told, which only a
            // crowd of thousands of addresses can bring about.
            auto quietest = std::min_element(
                clients.begin(), clients.end(),
                [](const Entry &a, const Entry &b) { return a.lastFailureMs < b.lastFailureMs; });
            clients.erase(quietest);
        }
        entry = clients.insert(client, Entry{});
    }
    ++entry->failures;
    entry->lastFailureMs = now;
    LoginBurst &burst = entry->burst;
    if (burst.failures == 0) {
        burst.client = shown;
        burst.first = hostNow;
    }
    ++burst.failures;
    burst.last = hostNow;
}

void LoginThrottle::succeeded(const QByteArray &client)
{
    std::lock_guard<std::mutex> guard(lock);
    const auto entry = clients.find(client);
    if (entry == clients.end())
        return;
    // The failures before the right login are still told.
    entry->failures = 0;
}

std::vector<LoginBurst> LoginThrottle::takeEndedBursts()
{
    const qint64 now = clock->steadyMs();
    std::vector<LoginBurst> ended;
    std::lock_guard<std::mutex> guard(lock);
    for (auto entry = clients.begin(); entry != clients.end();) {
        const qint64 quiet = now - entry->lastFailureMs;
        if (entry->burst.failures > 0 && quiet >= burstQuietMs) {
            ended.push_back(entry->burst);
            entry->burst = LoginBurst{};
        }
        // After a right login the entry goes once its burst is told; otherwise it stays until
        // forgetAfterMs, so that a slow guesser keeps its long delay.
        if (entry->burst.failures == 0 && (entry->failures == 0 || quiet >= forgetAfterMs))
            entry = clients.erase(entry);
        else
            ++entry;
    }
    std::sort(ended.begin(), ended.end(),
              [](const LoginBurst &a, const LoginBurst &b) { return a.first < b.first; });
    return ended;
}
