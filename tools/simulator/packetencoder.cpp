#include "simulator/packetencoder.h"

namespace {

void put16(QByteArray &body, int offset, qint16 value)
{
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
    int sum = kind.checksumStart();
    for (const char c : bodyWithoutCheck)
        sum += static_cast<quint8>(c);
    return static_cast<quint8>(-sum & 0xFF);
}

} // namespace

QByteArray encodePacket(const PacketKind &kind, const QByteArray &bodyWithoutCheck)
{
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
    body.append(static_cast<char>(checkByte(dataPacketKind(), body)));
    return body;
}

QByteArray encodeDataPacket(const DataFields &fields)
{
    return encodePacket(dataPacketKind(), encodeDataBody(fields).chopped(1));
}

QByteArray corruptPacket(QByteArray packet)
{
    packet[packet.size() - 1] = static_cast<char>(packet.at(packet.size() - 1) ^ 0x5A);
    return packet;
}
