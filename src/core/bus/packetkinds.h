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

namespace packetkinds_detail {

// For every byte, 1 + the index of the kind whose marker ends in it, or 0: the
// receiver asks this for every byte it sees, and most bytes end no marker.
constexpr std::array<quint8, 256> kindByLastMarkerByte = [] {
    std::array<quint8, 256> table{};
    for (size_t i = 0; i < packetKinds.size(); ++i)
        table[packetKinds[i].marker & 0xFF] = static_cast<quint8>(i + 1);
    return table;
}();

constexpr bool lastMarkerBytesDiffer()
{
    for (size_t i = 0; i < packetKinds.size(); ++i) {
        if (kindByLastMarkerByte[packetKinds[i].marker & 0xFF] != i + 1)
            return false;
    }
    return true;
}
static_assert(lastMarkerBytesDiffer(), "one byte may end only one marker");

} // namespace packetkinds_detail

// The kind whose marker the last two bytes form, or nullptr.
constexpr const PacketKind *packetKindForMarker(quint16 window)
{
    const int entry = packetkinds_detail::kindByLastMarkerByte[window & 0xFF];
    if (entry == 0 || packetKinds[size_t(entry - 1)].marker != window)
        return nullptr;
    return &packetKinds[size_t(entry - 1)];
}

constexpr const PacketKind &dataPacketKind()
{
    return packetKinds[0];
}
