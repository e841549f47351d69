/*
 * Builds packets as two marker bytes, high byte first, then a body whose last byte is a check
 * byte. The data body is filled from DataFields at fixed offsets, with multi-byte values low byte
 * first. Other functions damage finished packets on purpose or search a stream for marker pairs.
 * The last part combines both sides: it encodes a set of fields, looks for a marker pair after the
 * packet's start, and shifts field values slightly until none is left or nothing more can move.
 */
#include "simulator/packetencoder.h"

#include <algorithm>
#include <limits>

namespace {

void put16(QByteArray &body, int offset, qint16 value)
{
    // The unsigned copy keeps the two's complement bits: -2 becomes 0xFFFE and is stored as FE,
    // FF.
    const auto raw = static_cast<quint16>(value);
    body[offset] = static_cast<char>(raw & 0xFF);
    body[offset + 1] = static_cast<char>(raw >> 8);
}

void put32(QByteArray &body, int offset, qint32 value)
{
    const auto raw = static_cast<quint32>(value);
    for (int i = 0; i < 4; ++i)
        body[offset + i] = static_cast<char>((raw >> (8 * i)) & 0xFF);
}

quint8 checkByte(const PacketKind &kind, const QByteArray &bodyWithoutCheck)
{
    // The check byte brings start value, body and itself to a multiple of 256: a sum of 300 gives
    // 212, and 300 + 212 = 512. Bytes are added as unsigned, since a plain char may be negative.
    int sum = kind.checksumStart();
    for (const char c : bodyWithoutCheck)
        sum += static_cast<quint8>(c);
    return static_cast<quint8>(-sum & 0xFF);
}

} // namespace

QByteArray encodePacket(const PacketKind &kind, const QByteArray &bodyWithoutCheck)
{
    // bodyLength includes the check byte, hence one less here; the two marker bytes come on top of
    // it.
    Q_ASSERT(bodyWithoutCheck.size() == kind.bodyLength - 1);
    QByteArray packet;
    packet.reserve(kind.bodyLength + 2);
    packet.append(static_cast<char>(kind.marker >> 8));
    packet.append(static_cast<char>(kind.marker & 0xFF));
    packet.append(bodyWithoutCheck);
    packet.append(static_cast<char>(checkByte(kind, bodyWithoutCheck)));
    return packet;
}

QByteArray encodeDataBody(const DataFields &f)
{
    // Offsets that are not set below, such as 10 and 11, go out as zero.
    QByteArray body(dataBodyLength - 1, '\0');
    put16(body, 2, f.tsa);
    put16(body, 4, f.tw);
    put16(body, 6, f.tsv);
    put16(body, 8, f.tam);
    put16(body, 12, f.tse);
    put16(body, 14, f.flow);
    body[16] = static_cast<char>(f.pwm);
    body[20] = static_cast<char>(f.errorCode);
    body[24] = static_cast<char>(f.hour);
    body[25] = static_cast<char>(f.minute);
    body[26] = static_cast<char>(f.day);
    body[27] = static_cast<char>(f.month);
    body[28] = static_cast<char>(f.year);
    put16(body, 31, f.energyDay);
    put32(body, 35, f.energyTotal);
    // Has to come after the last field, because the sum covers all bytes before it.
    body.append(static_cast<char>(checkByte(dataPacketKind(), body)));
    return body;
}

QByteArray encodeDataPacket(const DataFields &fields)
{
    // encodePacket() appends a check byte itself, so the one already in the body is cut off first.
    return encodePacket(dataPacketKind(), encodeDataBody(fields).chopped(1));
}

QByteArray corruptPacket(QByteArray packet)
{
    // XOR with a non-zero value always changes the check byte, and a second call restores it. The
    // packet must not be empty.
    packet[packet.size() - 1] = static_cast<char>(packet.at(packet.size() - 1) ^ 0x5A);
    return packet;
}

QByteArray corruptBodyByte(QByteArray packet, int bodyOffset, quint8 delta)
{
    const int at = 2 + bodyOffset;
    Q_ASSERT(at < packet.size());
    // Wraps modulo 256, so 250 plus 10 gives 4. The check byte is not recomputed, so any delta but
    // 0 leaves a packet whose sum is wrong.
    packet[at] = static_cast<char>(static_cast<quint8>(packet.at(at)) + delta);
    return packet;
}

bool isMarkerFirstByte(quint8 b)
{
    for (const PacketKind &kind : packetKinds) {
        if ((kind.marker >> 8) == b)
            return true;
    }
    return false;
}

QVector<int> markerOffsets(const QByteArray &stream)
{
    QVector<int> offsets;
    // Moves on by one byte, so pairs at odd and even offsets are both found; fewer than two bytes
    // give an empty list.
    for (int i = 0; i + 1 < stream.size(); ++i) {
        const auto window = static_cast<quint16>((static_cast<quint8>(stream.at(i)) << 8) |
                                                 static_cast<quint8>(stream.at(i + 1)));
        if (packetKindForMarker(window))
            offsets.append(i);
    }
    return offsets;
}

int firstStrayMarker(const QByteArray &stream, const QVector<int> &packetStarts)
{
    // binary_search needs sorted input, so a copy is sorted. markerOffsets() ascends, which makes
    // the first miss the lowest stray offset.
    QVector<int> starts = packetStarts;
    std::sort(starts.begin(), starts.end());
    for (const int offset : markerOffsets(stream)) {
        if (!std::binary_search(starts.cbegin(), starts.cend(), offset))
            return offset;
    }
    return -1;
}

namespace {

template<typename T>
bool addChecked(T &field, qint64 delta, qint64 low, qint64 high)
{
    // Added in 64 bits so that the range test sees the true sum and not an overflowed one. A
    // refused change leaves the field as it was.
    const qint64 moved = qint64(field) + delta;
    if (moved < low || moved > high)
        return false;
    field = static_cast<T>(moved);
    return true;
}

// Moves the field that holds body byte `offset` so that this byte changes by
// `step`: a step of the byte at position k within a little-endian field is a
// step of 256^k in the field's value. Returns false where nothing may move.
bool nudgeByte(DataFields &f, int offset, int step)
{
    // Multiplied, not shifted: steps are negative too, and shifting a negative
    // value left is undefined in C++17.
    const auto weight = [&](int first) {
        // For example, step 2 on byte 37 of the field starting at 35 gives 2 * 65536 = 131072.
        return qint64(step) * (qint64(1) << (8 * (offset - first)));
    };
    const auto int16Field = [&](qint16 &field, int first) {
        return addChecked(field, weight(first), -32768, 32767);
    };
    switch (offset) {
    case 2:
    case 3:
        return int16Field(f.tsa, 2);
    case 4:
    case 5:
        return int16Field(f.tw, 4);
    case 6:
    case 7:
        return int16Field(f.tsv, 6);
    case 8:
    case 9:
        return int16Field(f.tam, 8);
    case 12:
    case 13:
        return int16Field(f.tse, 12);
    case 14:
    case 15:
        return int16Field(f.flow, 14);
    case 16:
        return addChecked(f.pwm, step, 0, 255);
    case 25:
        return addChecked(f.minute, step, 0, 59);
    case 31:
    case 32:
        return int16Field(f.energyDay, 31);
    case 35:
    case 36:
    case 37:
    case 38:
        return addChecked(f.energyTotal, weight(35), std::numeric_limits<qint32>::min(),
                          std::numeric_limits<qint32>::max());
    // Covers the error code, hour, day, month, year, the zero bytes and the check byte, as well as
    // negative offsets.
    default:
        return false;
    }
}

int strayInDataPacket(const DataFields &f)
{
    // Only the packet's own marker at offset 0 is expected; the full encoding is searched, so the
    // check byte counts too.
    return firstStrayMarker(encodeDataPacket(f), {0});
}

// Position of the byte within its field, 0 being the lowest. A higher rank means a larger jump in
// the value for the same step.
int byteRank(int offset)
{
    if (offset >= 35 && offset <= 38)
        return offset - 35;
    switch (offset) {
    case 3:
    case 5:
    case 7:
    case 9:
    case 13:
    case 15:
    case 32:
        return 1;
    default:
        return 0;
    }
}

} // namespace

DataFields markerSafeFields(const DataFields &f, int *nudges)
{
    DataFields current = f;
    int count = 0;
    // Every accepted change leaves the bytes before it as they were and moves
    // the first stray marker further back, so the loop ends within one pass
    // over the packet.
    for (int stray = strayInDataPacket(current); stray >= 0;) {
        const int first = stray - 2; // body offsets of the two marker bytes
        int offsets[2] = {first, first + 1};
        // Tries the byte that disturbs its value less first. A stray at packet offset 9 covers
        // body bytes 7 and 8, so the low byte of tam goes before the high byte of tsv.
        if (byteRank(offsets[1]) < byteRank(offsets[0]))
            std::swap(offsets[0], offsets[1]);

        bool moved = false;
        for (const int offset : offsets) {
            for (int magnitude = 1; magnitude <= 3 && !moved; ++magnitude) {
                // Steps are tried as -1, 1, -2, 2, -3, 3, and the first that helps is kept, so the
                // shift stays small.
                for (const int step : {-magnitude, magnitude}) {
                    DataFields candidate = current;
                    if (!nudgeByte(candidate, offset, step))
                        continue;
                    const int next = strayInDataPacket(candidate);
                    // Accepts a candidate only if no stray is left or the first one lies further
                    // back; this also rejects a nudge that creates an earlier one.
                    if (next < 0 || next > stray) {
                        current = candidate;
                        stray = next;
                        moved = true;
                        break;
                    }
                }
            }
            if (moved)
                break;
        }
        if (!moved)
            break; // only bytes that must not change form the marker
        ++count;
    }
    // Counts accepted nudges, not changed fields, as one field may be moved more than once.
    // Callers may pass null.
    if (nudges)
        *nudges = count;
    return current;
}
