#include "app/problemtext.h"

#include <cerrno>

namespace {

QString causeText(const Problem &p)
{
    switch (p.cause) {
    case Problem::Cause::SystemError:
        switch (p.causeCode) {
        case ECONNREFUSED:
            return QStringLiteral("Verbindung abgelehnt");
        case ETIMEDOUT:
            return QStringLiteral("Zeitüberschreitung");
        case EHOSTUNREACH:
        case ENETUNREACH:
            return QStringLiteral("Host oder Netz nicht erreichbar");
        case ECONNRESET:
        case EPIPE:
            return QStringLiteral("Verbindung vom Broker getrennt");
        default:
            return p.detail;
        }
    case Problem::Cause::HostNotFound:
        return QStringLiteral("Host nicht gefunden");
    case Problem::Cause::Tls:
        return QStringLiteral("TLS-Fehler: Zertifikat des Brokers nicht bestätigt oder kein TLS an "
                              "diesem Port (CA-Datei, Host und Port prüfen)");
    case Problem::Cause::ClosedByPeer:
        return QStringLiteral("Verbindung vom Broker getrennt");
    case Problem::Cause::PeerSilent:
        return QStringLiteral("Broker antwortet nicht mehr");
    case Problem::Cause::ProtocolError:
        return QStringLiteral("Protokollfehler");
    case Problem::Cause::LibraryError:
        return p.detail;
    case Problem::Cause::Refused:
        // MQTT 3.1.1 CONNACK return codes.
        switch (p.causeCode) {
        case 1:
            return QStringLiteral("Protokollversion vom Broker abgelehnt");
        case 2:
            return QStringLiteral("Client-ID \u201E%1\u201C vom Broker abgelehnt").arg(p.name);
        case 3:
            return QStringLiteral("Broker nicht verfügbar");
        case 4:
            return QStringLiteral("Benutzer oder Passwort falsch");
        case 5:
            // Mosquitto answers a client id it does not let in with this code
            // too.
            return QStringLiteral("nicht autorisiert: Benutzer, Passwort oder Client-ID "
                                  "\u201E%1\u201C abgelehnt")
                .arg(p.name);
        default:
            return QStringLiteral("vom Broker abgelehnt (Code %1)").arg(p.causeCode);
        }
    case Problem::Cause::NoAnswer:
        return QStringLiteral("keine Antwort");
    case Problem::Cause::None:
        break;
    }
    return {};
}

QString passwordFile(const Problem &p)
{
    return QStringLiteral("%1: Passwortdatei %2").arg(p.name, p.endpoint);
}

QString text(const Problem &p)
{
    using K = Problem::Kind;
    switch (p.kind) {
    case K::MqttNoConnection:
        return QStringLiteral("MQTT: keine Verbindung zu %1: %2").arg(p.endpoint, causeText(p));
    case K::MqttConnectionLost:
        return QStringLiteral("MQTT: Verbindung zu %1 verloren: %2").arg(p.endpoint, causeText(p));
    case K::MqttTakenAway:
        return QStringLiteral("MQTT: Der Broker trennt die Verbindung zu %1 immer wieder gleich "
                              "nach dem Aufbau. Wahrscheinlich verwendet ein anderer Client "
                              "dieselbe Client-ID \u201E%2\u201C; jedem Programm eine eigene "
                              "geben.")
            .arg(p.endpoint, p.name);
    case K::MqttNoHost:
        return QStringLiteral("MQTT: kein Host angegeben");
    case K::MqttBadPort:
        return QStringLiteral("MQTT: ungültiger Port %1").arg(p.code);
    case K::MqttBadBaseTopic:
        return QStringLiteral("MQTT: ungültiges Basis-Topic \u201E%1\u201C").arg(p.name);
    case K::MqttBadDiscoveryPrefix:
        return QStringLiteral("MQTT: ungültiger Discovery-Präfix \u201E%1\u201C").arg(p.name);
    case K::MqttCaFileUnreadable:
        return QStringLiteral("MQTT: CA-Datei %1 nicht lesbar").arg(p.endpoint);
    case K::MqttTlsUnavailable:
        return QStringLiteral("MQTT: TLS nicht verfügbar");
    case K::MqttClientIdUnusable:
        return QStringLiteral("MQTT: Client-ID \u201E%1\u201C nicht verwendbar").arg(p.name);
    case K::BusBackOnline:
        return QStringLiteral("MQTT: Bus wieder online");
    case K::BusOfflineSourceClosed:
        return QStringLiteral("MQTT: Bus als offline gemeldet: Quelle geschlossen");
    case K::BusOfflineStale:
        return QStringLiteral("MQTT: Bus als offline gemeldet: seit %1 s kein gültiges Datenpaket")
            .arg(p.code);
    case K::ListenPortOutOfRange:
        return QStringLiteral("Port außerhalb von 0 bis 65535");
    case K::ListenNotAnAddress:
        return QStringLiteral("keine IP-Adresse");
    case K::ListenPortInUse:
        return QStringLiteral("Port ist belegt");
    case K::ListenAddressNotHere:
        return QStringLiteral("Adresse gehört nicht zu diesem Rechner");
    case K::ListenNoPermission:
        return QStringLiteral("keine Berechtigung für diesen Port");
    case K::ListenFailed:
        return QStringLiteral("Fehler %1").arg(p.code);
    case K::SourceError:
    case K::SourceBadAddress:
        return p.detail;
    case K::SourceHostNotFound:
        return QStringLiteral("Host nicht gefunden");
    case K::SourceNameServerSilent:
        return QStringLiteral("keine Antwort des Namensservers binnen %1 s").arg(p.code);
    case K::SourceNoAnswer:
        return QStringLiteral("keine Antwort binnen %1 s").arg(p.code);
    case K::SourceClosedByPeer:
        return QStringLiteral("Gegenstelle hat die Verbindung geschlossen");
    case K::SourceDeviceGone:
        return QStringLiteral("Gerät ist nicht mehr da");
    case K::SourceDeviceHungUp:
        return QStringLiteral("Gerät hat aufgelegt (abgezogen oder am anderen Ende geschlossen)");
    case K::SourceSilent:
        return QStringLiteral("seit %1 s kein Byte").arg(p.detail);
    case K::PasswordUnreadable:
        return p.detail.isEmpty()
                   ? QStringLiteral("%1 nicht lesbar").arg(passwordFile(p))
                   : QStringLiteral("%1 nicht lesbar: %2").arg(passwordFile(p), p.detail);
    case K::PasswordNotRegular:
        return QStringLiteral("%1 ist keine gewöhnliche Datei").arg(passwordFile(p));
    case K::PasswordReadableByOthers:
        return QStringLiteral("%1 ist für andere lesbar (Rechte %2); bitte mit chmod 600 nur dem "
                              "Eigentümer erlauben")
            .arg(passwordFile(p))
            .arg(p.code, 3, 8, QLatin1Char('0'));
    case K::PasswordTooLarge:
        return QStringLiteral("%1 ist zu groß für ein Passwort").arg(passwordFile(p));
    case K::PasswordEmpty:
        return QStringLiteral("%1 ist leer").arg(passwordFile(p));
    }
    return {};
}

} // namespace

QString germanText(const Problem &problem)
{
    const QString said = text(problem);
    if (problem.retrySeconds < 0)
        return said;
    return QStringLiteral("%1. Neuer Versuch in %2 s.").arg(said).arg(problem.retrySeconds);
}
