// Fuzzes frame synchronisation and decoding with arbitrary byte streams cut at
// arbitrary points, and checks the receiver's promises on each input:
//  - every packet handed on has a good checksum and the body length of its kind,
//    and every data packet decodes;
//  - how the stream is cut into reads changes nothing: whole, byte by byte and
//    in the fuzzer's chunks give the same packets and the same counters;
//  - a good packet after any garbage is found, as long as no marker is formed
//    across the seam or inside the packet itself.

#include "bus/framesync.h"
#include "bus/measurement.h"
#include "simulator/packetencoder.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

struct Seen
{
    quint16 marker;
    QByteArray body;
    bool operator==(const Seen &other) const
    {
        return marker == other.marker && body == other.body;
    }
};

struct Run
{
    std::vector<Seen> packets;
    quint64 ok = 0;
    quint64 bad = 0;
};

void check(bool condition)
{
    if (!condition)
        std::abort();
}

FrameSync::PacketHandler recorder(std::vector<Seen> &packets)
{
    return [&packets](const PacketKind &kind, const QByteArray &body) {
        check(body.size() == kind.bodyLength);
        int sum = kind.checksumStart();
        for (const char c : body)
            sum += static_cast<quint8>(c);
        check((sum & 0xFF) == 0);
        if (kind.isData)
            check(decodeMeasurement(body).has_value());
        packets.push_back({kind.marker, body});
    };
}

template<typename Feeder>
Run runWith(Feeder feed)
{
    Run run;
    FrameSync sync(recorder(run.packets));
    feed(sync);
    run.ok = sync.dataPacketsOk();
    run.bad = sync.dataPacketsBad();
    return run;
}

bool containsMarker(const QByteArray &bytes, int from)
{
    for (int i = from; i + 1 < bytes.size(); ++i) {
        const auto window = static_cast<quint16>((quint8(bytes[i]) << 8) | quint8(bytes[i + 1]));
        if (packetKindForMarker(window))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte chooses the chunk sizes of the cut stream; the rest is the stream.
    const quint8 cutSeed = data[0];
    const QByteArray stream(reinterpret_cast<const char *>(data + 1), static_cast<int>(size - 1));

    const Run whole = runWith([&](FrameSync &s) { s.feed(stream); });
    const Run byteByByte = runWith([&](FrameSync &s) {
        for (const char c : stream)
            s.feed(&c, 1);
    });
    const Run chunked = runWith([&](FrameSync &s) {
        int pos = 0;
        quint32 state = cutSeed | 1u;
        while (pos < stream.size()) {
            state = state * 1103515245u + 12345u;
            const int length = qMin(stream.size() - pos, int((state >> 16) % 70));
            s.feed(stream.constData() + pos, length);
            pos += length;
        }
    });
    for (const Run *other : {&byteByByte, &chunked}) {
        check(other->packets == whole.packets);
        check(other->ok == whole.ok && other->bad == whole.bad);
    }

    // The stream as garbage before a good packet of a kind and content the
    // input chooses.
    const PacketKind &kind = packetKinds[cutSeed % packetKinds.size()];
    QByteArray body = stream.left(kind.bodyLength - 1);
    body.append(QByteArray(kind.bodyLength - 1 - body.size(), '\0'));
    const QByteArray packet = encodePacket(kind, body);
    if (containsMarker(packet, 1))
        return 0; // the packet itself would be cut: no promise to check
    const QByteArray withPacket = stream + packet;
    if (containsMarker(withPacket.mid(stream.size() - 1, 2), 0))
        return 0; // the garbage ends inside a marker
    const Run found = runWith([&](FrameSync &s) { s.feed(withPacket); });
    check(!found.packets.empty());
    check(found.packets.back() == Seen{kind.marker, packet.mid(2)});
    return 0;
}
