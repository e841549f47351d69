#pragma once

#include "bus/packetkinds.h"

#include <QByteArray>

// Raw field values of a data packet, as the controller puts them on the wire.
struct DataFields
{
    qint16 tsa = 0; // tenths of °C
    qint16 tw = 0;
    qint16 tsv = 0;
    qint16 tam = 0;
    qint16 tse = 0;
    qint16 flow = 0; // tenths of l/min
    quint8 pwm = 0;
    quint8 errorCode = 0;
    quint8 hour = 0;
    quint8 minute = 0;
    quint8 day = 1;
    quint8 month = 1;
    quint8 year = 25; // within the century
    qint16 energyDay = 0;
    qint32 energyTotal = 0;
};

// The last body byte of every kind is free for the checksum: the controller
// pads the data packet, and the short kinds carry it as their last byte.
// Given the first N-1 body bytes, returns marker, those bytes and the byte that
// makes the whole packet sum to 0 mod 256.
QByteArray encodePacket(const PacketKind &kind, const QByteArray &bodyWithoutCheck);

// The 63-byte body of a data packet (checksum byte included).
QByteArray encodeDataBody(const DataFields &fields);

// A whole data packet on the wire.
QByteArray encodeDataPacket(const DataFields &fields);

// Flips the checksum so that the packet is bad; the marker stays intact.
QByteArray corruptPacket(QByteArray packet);
