#pragma once

#include "state/reading.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

// `text` as a JSON string in UTF-8, quotes included.
QByteArray jsonString(const QString &text);

// The host time with milliseconds and its UTC offset, "+00:00" included:
// 2025-06-21T09:00:00.000+02:00.
QString isoTimeWithOffset(const QDateTime &time);

// Seconds since the epoch as local time with its offset, also beyond
// January 2038 where time_t has 32 bits (armhf).
QDateTime localTime(double secondsSinceEpoch);

// A Reading as every output that speaks JSON gives it, MQTT's state and the
// web's live values alike: the forwarding line's eleven values under its
// names (numbers as JSON numbers with the line's digits, the status as a
// string, the unknown ones as null), the controller's clock as its text and
// the host time. The members only, without braces, so that an output may add
// its own; nothing (no reading yet): the same keys, every one null.
void writeReadingMembers(QByteArray &json, const Reading *reading, const QDateTime &hostTime);
// The same as a JSON object in UTF-8.
QByteArray readingJson(const Reading &reading, const QDateTime &hostTime);
