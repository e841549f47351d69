// Fuzzes frame synchronisation and decoding with arbitrary byte streams cut at
// arbitrary points, and checks the receiver's promises on each input:
//  - every packet handed on has a good checksum and the body length of its kind,
//    and every data packet decodes;
//  - how the stream is cut into reads changes nothing: whole, byte by byte and
//    in the fuzzer's chunks give the same packets and the same counters;
//  - the packets and counters are those of the rule read off the whole stream
//    at once: find every marker, then decide the readings in their order;
//  - a good packet after any garbage is found, whatever its body holds, once
//    no reading begun in the garbage reaches over its marker;
//  - a sequence of good packets of any kinds and bodies, back to back or with
//    garbage that forms no marker between them, is found packet for packet,
//    with one good data packet counted for each and no bad one.

#include "bus/framesync.h"
#include "bus/measurement.h"
#include "simulator/packetencoder.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Garbage long enough that every reading begun in it ends inside it.
constexpr int quietGap = maxBodyLength + 1;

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

    bool operator==(const Run &other) const
    {
        return packets == other.packets && ok == other.ok && bad == other.bad;
    }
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

Run whole(const QByteArray &stream)
{
    return runWith([&](FrameSync &s) { s.feed(stream); });
}

Run chunked(const QByteArray &stream, quint8 cutSeed)
{
    return runWith([&](FrameSync &s) {
        int pos = 0;
        quint32 state = cutSeed | 1u;
        while (pos < stream.size()) {
            state = state * 1103515245u + 12345u;
            const int length = qMin(stream.size() - pos, int((state >> 16) % 70));
            s.feed(stream.constData() + pos, length);
            pos += length;
        }
    });
}

const PacketKind *markerAt(const QByteArray &bytes, int at)
{
    if (at < 0 || at + 1 >= bytes.size())
        return nullptr;
    return packetKindForMarker(
        static_cast<quint16>((quint8(bytes[at]) << 8) | quint8(bytes[at + 1])));
}

// The rule, with the whole stream in view: readings are decided in the order
// of their markers; a good one is taken and the markers with both bytes in its
// body start nothing; a bad one counts, if it is a data reading, only when no
// marker lies inside it, and the next marker is tried. A reading that the
// stream ends within stays undecided, and so do all after it.
Run reference(const QByteArray &stream)
{
    std::vector<int> markers;
    for (int at = 0; at + 1 < stream.size(); ++at) {
        if (markerAt(stream, at))
            markers.push_back(at);
    }
    Run run;
    size_t next = 0;
    while (next < markers.size()) {
        const PacketKind &kind = *markerAt(stream, markers[next]);
        const int bodyBegin = markers[next] + 2;
        const int bodyEnd = bodyBegin + kind.bodyLength;
        if (bodyEnd > stream.size())
            break;
        int sum = kind.checksumStart();
        for (int at = bodyBegin; at < bodyEnd; ++at)
            sum += quint8(stream[at]);
        size_t outside = next + 1;
        while (outside < markers.size() && markers[outside] + 1 < bodyEnd)
            ++outside;
        if ((sum & 0xFF) == 0) {
            run.ok += kind.isData ? 1 : 0;
            run.packets.push_back({kind.marker, stream.mid(bodyBegin, kind.bodyLength)});
            next = outside;
        } else {
            run.bad += kind.isData && outside == next + 1 ? 1 : 0;
            ++next;
        }
    }
    return run;
}

// Reads the input as a list of good packets with garbage between them: per
// packet one byte chooses the kind (bits 0-1) and whether garbage comes first
// (bit 2) and how long it is (1 to 16 bytes, bits 3-6); then come the garbage
// bytes and the body without its checksum byte. Where the input runs out,
// zero bytes stand in.
struct Sequence
{
    QByteArray stream;
    Run expected;
};

Sequence sequenceFrom(const QByteArray &input)
{
    Sequence sequence;
    int at = 0;
    const auto take = [&]() -> quint8 { return at < input.size() ? quint8(input[at++]) : 0; };
    while (at < input.size()) {
        const quint8 choice = take();
        if (choice & 0x04) {
            for (int length = 1 + ((choice >> 3) & 0x0F); length > 0; --length) {
                sequence.stream.append(static_cast<char>(take()));
                // No marker ends in a byte with the top bit flipped.
                if (markerAt(sequence.stream, sequence.stream.size() - 2))
                    sequence.stream.back() = static_cast<char>(sequence.stream.back() ^ 0x80);
            }
        }
        const PacketKind &kind = packetKinds[choice & 0x03];
        QByteArray body;
        for (int i = 1; i < kind.bodyLength; ++i)
            body.append(static_cast<char>(take()));
        const QByteArray packet = encodePacket(kind, body);
        sequence.stream += packet;
        sequence.expected.packets.push_back({kind.marker, packet.mid(2)});
        sequence.expected.ok += kind.isData ? 1 : 0;
    }
    return sequence;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte chooses the chunk sizes of the cut stream; the rest is the stream.
    const quint8 cutSeed = data[0];
    const QByteArray stream(reinterpret_cast<const char *>(data + 1), static_cast<int>(size - 1));

    const Run wholeRun = whole(stream);
    const Run byteByByte = runWith([&](FrameSync &s) {
        for (const char c : stream)
            s.feed(&c, 1);
    });
    check(byteByByte == wholeRun);
    check(chunked(stream, cutSeed) == wholeRun);
    check(reference(stream) == wholeRun);

    // The stream as garbage before a good packet of a kind and body the input
    // chooses, marker pairs and all.
    const PacketKind &kind = packetKinds[cutSeed % packetKinds.size()];
    QByteArray body = stream.left(kind.bodyLength - 1);
    body.append(QByteArray(kind.bodyLength - 1 - body.size(), '\0'));
    const QByteArray packet = encodePacket(kind, body);
    const Seen sent{kind.marker, packet.mid(2)};
    // After a quiet gap every reading begun in the garbage has been decided.
    const Run afterGap = whole(stream + QByteArray(quietGap, '\0') + packet);
    check(!afterGap.packets.empty() && afterGap.packets.back() == sent);
    // Right after the garbage, as long as no reading begun there holds the
    // packet's marker.
    bool reachesOver = false;
    for (int at = 0; at + 1 < stream.size() && !reachesOver; ++at) {
        if (const PacketKind *stray = markerAt(stream, at))
            reachesOver = at + 2 + stray->bodyLength > stream.size() + 1;
    }
    if (!reachesOver) {
        const Run found = whole(stream + packet);
        check(!found.packets.empty() && found.packets.back() == sent);
    }

    const Sequence sequence = sequenceFrom(stream);
    check(whole(sequence.stream) == sequence.expected);
    check(chunked(sequence.stream, cutSeed) == sequence.expected);
    return 0;
}
