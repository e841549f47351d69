#pragma once

#include <QString>

// Tells systemd how the service is doing when it runs as a Type=notify unit
// (systemd then sets NOTIFY_SOCKET); elsewhere these do nothing. Each returns
// whether a message went out.
namespace SystemdNotify {

// Started: configuration read, serial port looked for, server set up.
bool ready(const QString &status);
// A line for "systemctl status".
bool status(const QString &status);
// Stopping in order; systemd waits for the exit.
bool stopping();
// The event loop is alive (WatchdogSec= in the unit).
bool watchdog();

} // namespace SystemdNotify
