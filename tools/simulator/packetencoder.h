#pragma once

#include "bus/packetkinds.h"

#include <QByteArray>
#include <QVector>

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

// Changes one body byte of a whole packet (marker included in the array) by
// adding delta (mod 256). Any delta but 0 makes a good packet bad.
QByteArray corruptBodyByte(QByteArray packet, int bodyOffset, quint8 delta);

// Offsets of the first byte of every two consecutive bytes that form one of the
// four markers, in stream order. Overlaps are impossible: no marker's second
// byte is the first byte of another.
QVector<int> markerOffsets(const QByteArray &stream);

// The offset of the first marker that does not start at one of packetStarts,
// or -1. A receiver sees a marker wherever its two bytes meet, so a stream with
// a stray marker is not read the way it was put together.
int firstStrayMarker(const QByteArray &stream, const QVector<int> &packetStarts);

inline bool hasStrayMarker(const QByteArray &stream, const QVector<int> &packetStarts)
{
    return firstStrayMarker(stream, packetStarts) >= 0;
}

// True if b is the first byte of one of the four markers.
bool isMarkerFirstByte(quint8 b);

// The fields to send instead of f so that the encoded data packet holds no
// marker but its own. Values that would put a marker into the body are moved by
// the smallest step that helps: one tenth of a degree or of a l/min, one kWh,
// one minute or one PWM step. The clock's hour and date and the error code are
// never changed. nudges, if given, receives the number of changes made.
DataFields markerSafeFields(const DataFields &f, int *nudges = nullptr);
