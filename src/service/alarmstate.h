#pragma once

#include "watch/alarm.h"

#include <QByteArray>
#include <QString>
#include <QVector>

// The alarms that stand, kept across a stop of the service in one small file
// of its state directory, so that an alarm raised before the stop is cleared
// (and its command told so) after the start.
//
// A JSON object: {"kind":"velsor-busd standing alarms","version":1,
// "alarms":[{"rule":"heat-loss","since":"2027-01-04T16:00:00.000Z",
// "text":"…"}]}. The file is replaced as a whole, so a crash leaves the old
// one or the new one. A file that is damaged, of another program or of
// another version is refused as a whole, with the reason: the service then
// starts with no alarm rather than with a wrong one.
namespace AlarmState {

inline constexpr char fileName[] = "velsor-busd-alarms.json";
// A few hundred bytes an alarm; more is no file of ours.
inline constexpr qint64 largestFile = 64 * 1024;

// The folder the file goes to: systemd's state directory of the unit
// (`$STATE_DIRECTORY`, the first when it names several), else the recording
// directory; empty when there is neither, and nothing is kept.
QString directory(const QString &recordingDirectory);

QByteArray text(const QVector<Alarm> &alarms);

struct Read
{
    QVector<Alarm> alarms;
    QString problem; // why the file was refused; empty when it was taken
};
Read parse(const QByteArray &content);

// A file that is not there holds no alarm, and is no problem.
Read read(const QString &path);
// False, with the reason, when it cannot be written.
bool write(const QString &path, const QVector<Alarm> &alarms, QString *error);

} // namespace AlarmState
