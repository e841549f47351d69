#include "service/problemtext.h"

#include <cerrno>

namespace {

QString causeText(const Problem &p)
{
    switch (p.cause) {
    case Problem::Cause::SystemError:
        switch (p.causeCode) {
        case ECONNREFUSED:
            return QStringLiteral("connection refused");
        case ETIMEDOUT:
            return QStringLiteral("timed out");
        case EHOSTUNREACH:
        case ENETUNREACH:
            return QStringLiteral("host or network unreachable");
        case ECONNRESET:
        case EPIPE:
            return QStringLiteral("connection closed by the broker");
        default:
            return p.detail;
        }
    case Problem::Cause::HostNotFound:
        return QStringLiteral("host name not found");
    case Problem::Cause::Tls:
        return QStringLiteral("TLS error: the broker's certificate is not confirmed, or there is "
                              "no TLS on this port (check CA file, host and port)");
    case Problem::Cause::ClosedByPeer:
        return QStringLiteral("connection closed by the broker");
    case Problem::Cause::PeerSilent:
        return QStringLiteral("the broker answers no more");
    case Problem::Cause::ProtocolError:
        return QStringLiteral("protocol error");
    case Problem::Cause::LibraryError:
        return p.detail;
    case Problem::Cause::Refused:
        // MQTT 3.1.1 CONNACK return codes.
        switch (p.causeCode) {
        case 1:
            return QStringLiteral("protocol version refused by the broker");
        case 2:
            return QStringLiteral("client id \"%1\" refused by the broker").arg(p.name);
        case 3:
            return QStringLiteral("broker unavailable");
        case 4:
            return QStringLiteral("wrong user or password");
        case 5:
            // Mosquitto answers a client id it does not let in with this code
            // too.
            return QStringLiteral("not authorised: user, password or client id \"%1\" refused")
                .arg(p.name);
        default:
            return QStringLiteral("refused by the broker (code %1)").arg(p.causeCode);
        }
    case Problem::Cause::NoAnswer:
        return QStringLiteral("no answer");
    case Problem::Cause::None:
        break;
    }
    return {};
}

QString passwordFile(const Problem &p)
{
    return QStringLiteral("%1: password file %2").arg(p.name, p.endpoint);
}

QString text(const Problem &p)
{
    using K = Problem::Kind;
    switch (p.kind) {
    case K::MqttNoConnection:
        return QStringLiteral("MQTT: no connection to %1: %2").arg(p.endpoint, causeText(p));
    case K::MqttConnectionLost:
        return QStringLiteral("MQTT: connection to %1 lost: %2").arg(p.endpoint, causeText(p));
    case K::MqttTakenAway:
        return QStringLiteral("MQTT: the broker at %1 closes the connection again and again right "
                              "after it is made. Probably another client uses the same client id "
                              "\"%2\"; give each program one of its own.")
            .arg(p.endpoint, p.name);
    case K::MqttNoHost:
        return QStringLiteral("MQTT: no host given");
    case K::MqttBadPort:
        return QStringLiteral("MQTT: invalid port %1").arg(p.code);
    case K::MqttBadBaseTopic:
        return QStringLiteral("MQTT: invalid base topic \"%1\"").arg(p.name);
    case K::MqttBadDiscoveryPrefix:
        return QStringLiteral("MQTT: invalid discovery prefix \"%1\"").arg(p.name);
    case K::MqttCaFileUnreadable:
        return QStringLiteral("MQTT: CA file %1 not readable").arg(p.endpoint);
    case K::MqttTlsUnavailable:
        return QStringLiteral("MQTT: TLS not available");
    case K::MqttClientIdUnusable:
        return QStringLiteral("MQTT: client id \"%1\" not usable").arg(p.name);
    case K::BusBackOnline:
        return QStringLiteral("MQTT: bus online again");
    case K::BusOfflineSourceClosed:
        return QStringLiteral("MQTT: bus reported offline: source closed");
    case K::BusOfflineStale:
        return QStringLiteral("MQTT: bus reported offline: no good data packet for %1 s")
            .arg(p.code);
    case K::ListenPortOutOfRange:
        return QStringLiteral("the port is not within 0 to 65535");
    case K::ListenNotAnAddress:
        return QStringLiteral("not an IP address");
    case K::ListenPortInUse:
        return QStringLiteral("the port is in use");
    case K::ListenAddressNotHere:
        return QStringLiteral("the address is not one of this host");
    case K::ListenNoPermission:
        return QStringLiteral("no permission for this port");
    case K::ListenFailed:
        return QStringLiteral("error %1").arg(p.code);
    case K::SourceError:
    case K::SourceBadAddress:
        return p.detail;
    case K::SourceHostNotFound:
        return QStringLiteral("host name not found");
    case K::SourceNameServerSilent:
        return QStringLiteral("no answer from the name server within %1 s").arg(p.code);
    case K::SourceNoAnswer:
        return QStringLiteral("no answer within %1 s").arg(p.code);
    case K::SourceClosedByPeer:
        return QStringLiteral("the remote host closed the connection");
    case K::SourceDeviceGone:
        return QStringLiteral("the device is gone");
    case K::SourceDeviceHungUp:
        return QStringLiteral("the device hung up (unplugged, or closed at its other end)");
    case K::SourceSilent:
        return QStringLiteral("no byte for %1 s").arg(p.detail);
    case K::PasswordUnreadable:
        return p.detail.isEmpty()
                   ? QStringLiteral("%1 not readable").arg(passwordFile(p))
                   : QStringLiteral("%1 not readable: %2").arg(passwordFile(p), p.detail);
    case K::PasswordNotRegular:
        return QStringLiteral("%1 is not a regular file").arg(passwordFile(p));
    case K::PasswordReadableByOthers:
        return QStringLiteral("%1 can be read by others (mode %2); let only its owner read it, "
                              "with chmod 600")
            .arg(passwordFile(p))
            .arg(p.code, 3, 8, QLatin1Char('0'));
    case K::PasswordTooLarge:
        return QStringLiteral("%1 is too large for a password").arg(passwordFile(p));
    case K::PasswordEmpty:
        return QStringLiteral("%1 is empty").arg(passwordFile(p));
    }
    return {};
}

} // namespace

QString englishText(const Problem &problem)
{
    const QString said = text(problem);
    if (problem.retrySeconds < 0)
        return said;
    return QStringLiteral("%1; trying again in %2 s.").arg(said).arg(problem.retrySeconds);
}
