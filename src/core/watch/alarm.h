#pragma once

#include <QMetaType>
#include <QString>
#include <QVector>

// A fault rule's alarm that stands.
struct Alarm
{
    QString rule;       // its key, such as "heat-loss"
    qint64 sinceMs = 0; // host time when it was raised, ms since the epoch
    QString text;       // German, for the owner
};

Q_DECLARE_METATYPE(Alarm)
