#pragma once

#include <QString>
#include <optional>

// A network source as the user names it: tcp://HOST:PORT, HOST a name or a
// numeric address, an IPv6 address in brackets (tcp://[fd00::5]:2000).
struct NetworkAddress
{
    QString host;
    quint16 port = 0;
};

// Whether `name` names a network source at all (then it is checked by
// parseNetworkAddress), rather than a serial port.
bool isNetworkSource(const QString &name);
// The host and port of a network source; nothing, and in `error` why, when
// the name is not of the form tcp://HOST:PORT.
std::optional<NetworkAddress> parseNetworkAddress(const QString &name, QString *error = nullptr);
