#pragma once

#include "bus/packetkinds.h"

#include <QByteArray>
#include <array>
#include <functional>

// Finds packets in the byte stream of the bus and verifies their checksums.
//
// A marker is recognised wherever its two bytes appear, even inside the body of
// a packet being collected: the controller's framing has no escaping, so the
// only safe reading of such a stream is that a marker always starts a packet.
// The state survives across feed() calls, so a packet may arrive in any number
// of pieces.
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

    quint64 dataPacketsOk() const { return okCount; }
    quint64 dataPacketsBad() const { return badCount; }

private:
    void completePacket();

    PacketHandler handler;
    quint16 markerWindow = 0;
    const PacketKind *currentKind = nullptr; // nullptr while idle
    std::array<char, maxBodyLength> packetBuffer{};
    int bodyCount = 0;
    int sum = 0;
    quint64 okCount = 0;
    quint64 badCount = 0;
};
