/*
 * Two flags carry the state: isOnline, and reportedOffline, which survives until the next good
 * packet so that observe() can tell a return from a first start.
 */
#include "state/busstate.h"

BusState::BusState(const Clock &clock)
    : clock(clock)
    , lastGoodMs(clock.steadyMs())
{
}

BusState::Change BusState::observe(double receivedAt)
{
    lastGoodMs = clock.steadyMs();
    // The time as text only when an output shows it: this runs for every
    // packet.
    lastGoodTime = receivedAt > 0 ? receivedAt : clock.now().toMSecsSinceEpoch() / 1000.0;
    if (isOnline)
        return Change::None;
    isOnline = true;
    const bool back = reportedOffline;
    reportedOffline = false;
    return back ? Change::BackOnline : Change::Online;
}

BusState::Change BusState::sourceClosed()
{
    // A source that closes before any packet, or after check() went offline, reports nothing, so
    // one outage gives one change.
    if (!isOnline)
        return Change::None;
    isOnline = false;
    reportedOffline = true;
    return Change::SourceClosed;
}

bool BusState::silent() const
{
    // With 60 seconds set, a gap of exactly 60000 ms is already silence.
    return staleSeconds > 0 && clock.steadyMs() - lastGoodMs >= qint64(staleSeconds) * 1000;
}

BusState::Change BusState::check()
{
    if (!isOnline || !silent())
        return Change::None;
    isOnline = false;
    reportedOffline = true;
    return Change::Stale;
}
