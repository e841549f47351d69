/*
 * Puts a Problem into German by way of one constant table. The table holds sentences by kind,
 * phrases by cause, by errno value and by CONNACK code, then two single strings: one for a refusal
 * told by its bare code, one that adds the retry. germanText() passes the table and the problem to
 * wordProblem(), which does the wording; germanWords() hands out the same table, so both speak
 * with the same words. Nothing here keeps state between calls.
 */
#include "app/problemtext.h"

#include <cerrno>

namespace {

using K = Problem::Kind;
using C = Problem::Cause;

// The lists are positional: their order must follow the members of ProblemWords. Names in braces
// are placeholders, not text to translate, and each must be one that the problem fills: the silent
// seconds stand in {code} for BusOfflineStale but in {detail} for SourceSilent. Sentences with
// {cause} end in a phrase from the lists below them, so those phrases start without "MQTT:" and
// must read well after a colon. ECONNRESET and EPIPE repeat the words of ClosedByPeer, so a cut
// connection reads the same however it was noticed; change the three together.
const ProblemWords german{
    {
        {K::MqttNoConnection, "MQTT: keine Verbindung zu {endpoint}: {cause}"},
        {K::MqttConnectionLost, "MQTT: Verbindung zu {endpoint} verloren: {cause}"},
        {K::MqttTakenAway,
         "MQTT: Der Broker trennt die Verbindung zu {endpoint} immer wieder gleich nach dem "
         "Aufbau. Wahrscheinlich verwendet ein anderer Client dieselbe Client-ID \u201E{name}"
         "\u201C; jedem Programm eine eigene geben."},
        {K::MqttNoHost, "MQTT: kein Host angegeben"},
        {K::MqttBadPort, "MQTT: ungültiger Port {code}"},
        {K::MqttBadBaseTopic, "MQTT: ungültiges Basis-Topic \u201E{name}\u201C"},
        {K::MqttBadDiscoveryPrefix, "MQTT: ungültiger Discovery-Präfix \u201E{name}\u201C"},
        {K::MqttCaFileUnreadable, "MQTT: CA-Datei {endpoint} nicht lesbar"},
        {K::MqttTlsUnavailable, "MQTT: TLS nicht verfügbar"},
        {K::MqttClientIdUnusable, "MQTT: Client-ID \u201E{name}\u201C nicht verwendbar"},
        {K::BusBackOnline, "MQTT: Bus wieder online"},
        {K::BusOfflineSourceClosed, "MQTT: Bus als offline gemeldet: Quelle geschlossen"},
        {K::BusOfflineStale, "MQTT: Bus als offline gemeldet: seit {code} s kein gültiges "
                             "Datenpaket"},
        {K::ListenPortOutOfRange, "Port außerhalb von 0 bis 65535"},
        {K::ListenNotAnAddress, "keine IP-Adresse"},
        {K::ListenPortInUse, "Port ist belegt"},
        {K::ListenAddressNotHere, "Adresse gehört nicht zu diesem Rechner"},
        {K::ListenNoPermission, "keine Berechtigung für diesen Port"},
        {K::ListenFailed, "Fehler {code}"},
        {K::SourceError, "{detail}"},
        {K::SourceBadAddress, "{detail}"},
        {K::SourceHostNotFound, "Host nicht gefunden"},
        {K::SourceNameServerSilent, "keine Antwort des Namensservers binnen {code} s"},
        {K::SourceNoAnswer, "keine Antwort binnen {code} s"},
        {K::SourceClosedByPeer, "Gegenstelle hat die Verbindung geschlossen"},
        {K::SourceDeviceGone, "Gerät ist nicht mehr da"},
        {K::SourceDeviceHungUp, "Gerät hat aufgelegt (abgezogen oder am anderen Ende geschlossen)"},
        {K::SourceSilent, "seit {detail} s kein Byte"},
        {K::PasswordUnreadable, "{name}: Passwortdatei {endpoint} nicht lesbar: {detail}"},
        {K::PasswordNotRegular, "{name}: Passwortdatei {endpoint} ist keine gewöhnliche Datei"},
        {K::PasswordReadableByOthers,
         "{name}: Passwortdatei {endpoint} ist für andere lesbar (Rechte {mode}); bitte mit "
         "chmod 600 nur dem Eigentümer erlauben"},
        {K::PasswordTooLarge, "{name}: Passwortdatei {endpoint} ist zu groß für ein Passwort"},
        {K::PasswordEmpty, "{name}: Passwortdatei {endpoint} ist leer"},
    },
    {
        {C::HostNotFound, "Host nicht gefunden"},
        {C::Tls, "TLS-Fehler: Zertifikat des Brokers nicht bestätigt oder kein TLS an diesem "
                 "Port (CA-Datei, Host und Port prüfen)"},
        {C::ClosedByPeer, "Verbindung vom Broker getrennt"},
        {C::PeerSilent, "Broker antwortet nicht mehr"},
        {C::ProtocolError, "Protokollfehler"},
        {C::LibraryError, "{detail}"},
        {C::NoAnswer, "keine Antwort"},
    },
    {
        {ECONNREFUSED, "Verbindung abgelehnt"},
        {ETIMEDOUT, "Zeitüberschreitung"},
        {EHOSTUNREACH, "Host oder Netz nicht erreichbar"},
        {ENETUNREACH, "Host oder Netz nicht erreichbar"},
        {ECONNRESET, "Verbindung vom Broker getrennt"},
        {EPIPE, "Verbindung vom Broker getrennt"},
    },
    // MQTT 3.1.1 CONNACK return codes. Mosquitto answers a client id it does
    // not let in with 5 too.
    {
        {1, "Protokollversion vom Broker abgelehnt"},
        {2, "Client-ID \u201E{name}\u201C vom Broker abgelehnt"},
        {3, "Broker nicht verfügbar"},
        {4, "Benutzer oder Passwort falsch"},
        {5, "nicht autorisiert: Benutzer, Passwort oder Client-ID \u201E{name}\u201C abgelehnt"},
    },
    "vom Broker abgelehnt (Code {code})",
    "{text}. Neuer Versuch in {seconds} s.",
};

} // namespace

// Holds no wording of its own: a new kind or cause needs an entry in the table, not a branch here.
QString germanText(const Problem &problem)
{
    return wordProblem(problem, german);
}

// Returns a reference to the table itself, not a copy. It has static storage, so callers may keep
// the reference while the program runs, but cannot change the words through it.
const ProblemWords &germanWords()
{
    return german;
}
