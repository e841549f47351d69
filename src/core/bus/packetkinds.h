#pragma once

#include <QtGlobal>
#include <array>

// The controller sends four kinds of packet, each introduced by a two-byte
// marker. The body length is fixed per kind; the receiver never reads lengths
// from the stream.
struct PacketKind
{
    quint16 marker; // first byte on the wire in the high half
    int bodyLength; // bytes after the marker
    int reportType; // number shown in the debug report header
    bool isData;    // the one kind that carries measured values

    // A packet is good when the marker bytes and all body bytes sum to 0 mod 256.
    constexpr int checksumStart() const { return (marker >> 8) + (marker & 0xFF); }
};

inline constexpr quint16 dataMarker = 0xFC3E;
inline constexpr int dataBodyLength = 63;

inline constexpr std::array<PacketKind, 4> packetKinds{{
    {dataMarker, dataBodyLength, 1, true},
    {0xFC1F, 32, 2, false},
    {0x2302, 3, 4, false},
    {0xFD05, 6, 4, false},
}};

inline constexpr int maxBodyLength = dataBodyLength;

// The kind whose marker the last two bytes form, or nullptr.
constexpr const PacketKind *packetKindForMarker(quint16 window)
{
    for (const PacketKind &kind : packetKinds) {
        if (kind.marker == window)
            return &kind;
    }
    return nullptr;
}

constexpr const PacketKind &dataPacketKind()
{
    return packetKinds[0];
}
