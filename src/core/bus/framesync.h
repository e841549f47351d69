#pragma once

#include "bus/packetkinds.h"

#include <QByteArray>
#include <array>
#include <functional>

// Finds packets in the byte stream of the bus and verifies their checksums.
//
// The controller's framing has no escaping: a temperature of 54.7 °C goes out
// as the bytes 23 02, which are also a marker. So every marker only proposes a
// reading, the marker and the body length of its kind after it, and readings
// are decided in the order in which their markers appear:
//  - A reading that completes with a good checksum is taken, whatever marker
//    pairs its body holds: those bytes are part of its body and start nothing.
//  - A reading that fails its checksum is dropped. It counts as a bad data
//    packet only when no marker pair lies inside it; a pair lies inside when
//    both its bytes are body bytes, so a pair begun by the last body byte
//    starts the next reading instead. The search goes on from the first
//    marker after its own, so a packet cut short by a real one is found.
// A short packet found inside a longer reading is therefore handed on only
// once the longer one has failed; a data packet never waits, as no kind is
// longer. The state survives across feed() calls, so a packet may arrive in
// any number of pieces.
class FrameSync
{
public:
    // Called for every packet whose checksum is good, with its body (marker not
    // included). The data packet counters are already updated when it runs.
    using PacketHandler = std::function<void(const PacketKind &kind, const QByteArray &body)>;

    explicit FrameSync(PacketHandler handler = {});

    void setPacketHandler(PacketHandler handler);

    void feed(const char *data, qint64 size);
    void feed(const QByteArray &bytes) { feed(bytes.constData(), bytes.size()); }

    // The stream is cut (a reconnect, a port opened anew): what comes next
    // does not continue what came before. Readings not yet decided are
    // dropped, neither counted nor handed on; the counters stay.
    void restart();

    quint64 dataPacketsOk() const { return okCount; }
    quint64 dataPacketsBad() const { return badCount; }

private:
    // A marker seen and not yet decided on. Positions count bytes from the
    // start of the stream.
    struct Reading
    {
        const PacketKind *kind;
        quint64 bodyStart; // position of the first byte after the marker
        quint64 bodyEnd() const { return bodyStart + quint64(kind->bodyLength); }
    };

    void addReading(const PacketKind *kind);
    void decideCompleteReadings();
    void dropFront()
    {
        pendingFront = (pendingFront + 1) % maxPending;
        --pendingCount;
    }
    const Reading &front() const { return pending[size_t(pendingFront)]; }
    bool frontStartsInside(const Reading &reading) const
    {
        // The next marker's second byte is the byte before its body.
        return pendingCount > 0 && front().bodyStart <= reading.bodyEnd();
    }
    QByteArray bodyOf(const Reading &reading) const;

    // Undecided readings reach back at most one marker and the longest body
    // from the newest byte; markers never overlap, so at most one in two of
    // those bytes starts one.
    static constexpr int historySize = 128;
    static constexpr int maxPending = 64;
    static_assert(historySize > maxBodyLength + 2, "the oldest reading must stay in the history");
    static_assert(2 * maxPending > maxBodyLength + 2, "every undecided marker must have a slot");

    PacketHandler handler;
    quint16 markerWindow = 0;
    quint64 position = 0; // bytes received so far
    quint8 runningSum = 0;
    std::array<quint8, historySize> history{};
    // sumBefore[p % historySize]: sum of all bytes before position p, mod 256,
    // so that any body's sum is one subtraction.
    std::array<quint8, historySize> sumBefore{};
    std::array<Reading, maxPending> pending{};
    int pendingFront = 0;
    int pendingCount = 0;
    quint64 nextDecision = ~quint64(0); // bodyEnd() of the oldest reading
    quint64 okCount = 0;
    quint64 badCount = 0;
};
