#include "bus/framesync.h"

#include <utility>

FrameSync::FrameSync(PacketHandler handler)
    : handler(std::move(handler))
{
}

void FrameSync::setPacketHandler(PacketHandler newHandler)
{
    handler = std::move(newHandler);
}

void FrameSync::feed(const char *data, qint64 size)
{
    for (qint64 i = 0; i < size; ++i) {
        const auto byte = static_cast<quint8>(data[i]);
        markerWindow = static_cast<quint16>((markerWindow << 8) | byte);

        if (const PacketKind *kind = packetKindForMarker(markerWindow)) {
            // A marker aborts whatever was being collected: that packet is
            // neither counted nor handed on.
            currentKind = kind;
            bodyCount = 0;
            sum = kind->checksumStart();
            continue;
        }
        if (!currentKind)
            continue;

        packetBuffer[static_cast<size_t>(bodyCount++)] = static_cast<char>(byte);
        sum += byte;
        if (bodyCount == currentKind->bodyLength)
            completePacket();
    }
}

void FrameSync::completePacket()
{
    const PacketKind &kind = *currentKind;
    currentKind = nullptr;

    const bool good = (sum & 0xFF) == 0;
    if (kind.isData)
        ++(good ? okCount : badCount);
    if (good && handler)
        handler(kind, QByteArray(packetBuffer.data(), kind.bodyLength));
}
