#pragma once

#include "base/clock.h"

#include <QtGlobal>

// Whether the bus delivers, as every output of a running monitor reports it:
// online from the first good data packet on, offline when the source closes
// and when no good data packet came for StaleAfter seconds. The next good
// packet brings it back. Silence counts on the steady clock, so that a host
// clock set back an hour takes nothing offline.
//
// One of these lives in the Monitor, checked by its one timer; the outputs
// are told of each change and read it, they keep no bus state of their own.
class BusState
{
public:
    enum class Change {
        None,
        Online,       // the first good packet: nothing to take back
        BackOnline,   // a good packet after offline was reported
        SourceClosed, // offline: the source closed or was lost
        Stale,        // offline: no good packet for StaleAfter seconds
    };

    explicit BusState(const Clock &clock);

    // Seconds without a good data packet after which the bus is offline;
    // 0 or less: never by silence, only by a closed source.
    void setStaleAfter(int seconds) { staleSeconds = seconds; }
    int staleAfter() const { return staleSeconds; }

    // Every good data packet, with its host time in seconds since the epoch.
    Change observe(double receivedAt);
    Change sourceClosed();
    // Time passing: goes offline once the silence reaches StaleAfter.
    Change check();

    bool online() const { return isOnline; }
    // Host time of the last good data packet in seconds since the epoch; 0
    // before the first.
    double lastGoodAt() const { return lastGoodTime; }
    // Whether no good data packet came for StaleAfter seconds, counted from
    // the start before the first one. The bus rule's condition: unlike
    // online(), it holds for a bus that never delivered too.
    bool silent() const;

private:
    const Clock &clock;
    int staleSeconds = 60;
    bool isOnline = false;
    bool reportedOffline = false;
    qint64 lastGoodMs;       // steady; the start counts as one
    double lastGoodTime = 0; // host seconds
};
