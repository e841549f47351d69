/*
 * Builds sd_notify() messages, one assignment per line, and returns whether each was sent.
 */
#include "service/systemdnotify.h"

#include <systemd/sd-daemon.h>

namespace {

bool send(const QString &message)
{
    return sd_notify(0, message.toUtf8().constData()) > 0;
}

QString statusLine(const QString &status)
{
    QString flat = status;
    // A newline separates assignments in the protocol, so the rest of the status would be read as
    // another one.
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QStringLiteral("STATUS=") + flat;
}

} // namespace

namespace SystemdNotify {

bool ready(const QString &status)
{
    return send(QStringLiteral("READY=1\n") + statusLine(status));
}

bool status(const QString &status)
{
    return send(statusLine(status));
}

bool stopping()
{
    return send(QStringLiteral("STOPPING=1\nSTATUS=Stopping"));
}

bool watchdog()
{
    return send(QStringLiteral("WATCHDOG=1"));
}

} // namespace SystemdNotify
