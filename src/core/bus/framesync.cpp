/*
 * Cuts verified packets out of the byte stream in one pass. feed() stores each byte with its
 * running sum, queues a reading at each marker and has the queue decided once the oldest body is
 * complete. The checksum then needs only two stored sums, and a body is copied out only when a
 * handler is set.
 */
#include "bus/framesync.h"

#include <cstring>
#include <utility>

FrameSync::FrameSync(PacketHandler handler)
    : handler(std::move(handler))
{
}

void FrameSync::setPacketHandler(PacketHandler newHandler)
{
    handler = std::move(newHandler);
}

void FrameSync::restart()
{
    // position, the history and the sums run on: body sums are differences, so they need no fresh
    // start.
    markerWindow = 0;
    pendingFront = 0;
    pendingCount = 0;
    nextDecision = ~quint64(0);
}

void FrameSync::feed(const char *data, qint64 size)
{
    for (qint64 i = 0; i < size; ++i) {
        const auto byte = static_cast<quint8>(data[i]);
        history[position % historySize] = byte;
        runningSum = static_cast<quint8>(runningSum + byte);
        ++position;
        sumBefore[position % historySize] = runningSum;

        markerWindow = static_cast<quint16>((markerWindow << 8) | byte);
        if (const PacketKind *kind = packetKindForMarker(markerWindow))
            addReading(kind);
        // A marker formed by the last two body bytes is added first, so that it
        // counts as inside the reading decided now.
        if (position >= nextDecision)
            decideCompleteReadings();
    }
}

void FrameSync::addReading(const PacketKind *kind)
{
    Q_ASSERT(pendingCount < maxPending);
    pending[size_t((pendingFront + pendingCount) % maxPending)] = {kind, position};
    if (pendingCount++ == 0)
        nextDecision = front().bodyEnd();
}

void FrameSync::decideCompleteReadings()
{
    // A failed long reading can release shorter ones whose bodies ended earlier, so one byte may
    // settle several.
    while (pendingCount > 0 && front().bodyEnd() <= position) {
        const Reading reading = front();
        dropFront();

        const PacketKind &kind = *reading.kind;
        // For marker 23 02 the start is 37; body bytes 100, 100 and 19 add 219, and 256 wraps to
        // 0.
        const auto sum =
            static_cast<quint8>(kind.checksumStart() + sumBefore[reading.bodyEnd() % historySize] -
                                sumBefore[reading.bodyStart % historySize]);
        if (sum != 0) {
            if (kind.isData && !frontStartsInside(reading))
                ++badCount;
            continue;
        }
        while (frontStartsInside(reading))
            dropFront();
        if (kind.isData)
            ++okCount;
        if (handler)
            handler(kind, bodyOf(reading));
    }
    nextDecision = pendingCount > 0 ? front().bodyEnd() : ~quint64(0);
}

QByteArray FrameSync::bodyOf(const Reading &reading) const
{
    const int length = reading.kind->bodyLength;
    QByteArray body(length, Qt::Uninitialized);
    const int start = int(reading.bodyStart % historySize);
    // A body may wrap round the ring: 32 bytes from index 120 are copied as 8, then 24 from index
    // 0.
    const int first = qMin(length, historySize - start);
    std::memcpy(body.data(), history.data() + start, size_t(first));
    std::memcpy(body.data() + first, history.data(), size_t(length - first));
    return body;
}
