#include "base/sourcename.h"

#include <QHostAddress>

namespace {

const QString scheme = QStringLiteral("tcp://");

} // namespace

// Looks at the prefix alone; the rest may still be malformed.
bool isNetworkSource(const QString &name)
{
    return name.startsWith(scheme, Qt::CaseInsensitive);
}

std::optional<NetworkAddress> parseNetworkAddress(const QString &name, QString *error)
{
    // The caller may pass no error text.
    const auto fail = [error](const QString &why) -> std::optional<NetworkAddress> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (!isNetworkSource(name))
        return fail(QStringLiteral("does not start with tcp://"));
    const QString rest = name.mid(scheme.size());
    // The colons of an IPv6 address in brackets are not the port's.
    const int bracket = rest.startsWith(QLatin1Char('[')) ? rest.indexOf(QLatin1Char(']')) : -1;
    // For "[fd00::5]:2000" the bracket is at 8 and the colon at 9. Without the port the last colon
    // is at 6, inside the brackets, and the name is refused.
    const int colon = rest.lastIndexOf(QLatin1Char(':'));
    if (colon < 0 || colon < bracket)
        return fail(QStringLiteral("has no port; write tcp://HOST:PORT"));
    QString host = rest.left(colon);
    const QString portText = rest.mid(colon + 1);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
        host = host.mid(1, host.size() - 2);
        if (QHostAddress(host).protocol() != QAbstractSocket::IPv6Protocol)
            return fail(QStringLiteral("has no IPv6 address in its brackets"));
    } else if (host.contains(QLatin1Char(':'))) {
        return fail(QStringLiteral("has an IPv6 address without brackets; write "
                                   "tcp://[fd00::5]:2000"));
    } else if (host.isEmpty() || host.contains(QLatin1Char('/')) ||
               host.contains(QLatin1Char(' '))) {
        return fail(QStringLiteral("has no host name or address"));
    }
    bool ok = false;
    const uint port = portText.toUInt(&ok, 10);
    // toUInt skips leading spaces, so the first character is tested as well. An empty text has
    // already failed by then, so at(0) has a character to read.
    if (!ok || port < 1 || port > 65535 || !portText.at(0).isDigit())
        return fail(QStringLiteral("has no port number from 1 to 65535"));
    return NetworkAddress{host, quint16(port)};
}
