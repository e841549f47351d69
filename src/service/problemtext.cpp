/*
 * Holds the English wording of the problems that the service reports and hands it out in two ways:
 * as a finished text for one problem, or as the whole table for code that does the wording itself.
 * The choice of the entry and the filling of the placeholders happen in wordProblem, so this file
 * is data with two thin functions over it. The table is constant and shared by both.
 */
#include "service/problemtext.h"

#include "base/problemwords.h"

#include <cerrno>

namespace {

using K = Problem::Kind;
using C = Problem::Cause;

// The parts are matched by position, so their order must follow the members of ProblemWords:
// kinds, causes, system error numbers, broker return codes, then two single texts. Names in braces
// are places to fill and must be kept exactly; a text of "{detail}" alone passes on what the
// problem brought along. The listen and source texts have no prefix, so whoever logs them has to
// say what they are about. System errors stand by their macros because the numbers differ between
// platforms, and two errors may share one wording, as ECONNRESET and EPIPE do.
const ProblemWords english{
    {
        {K::MqttNoConnection, "MQTT: no connection to {endpoint}: {cause}"},
        {K::MqttConnectionLost, "MQTT: connection to {endpoint} lost: {cause}"},
        {K::MqttTakenAway,
         "MQTT: the broker at {endpoint} closes the connection again and again right after it "
         "is made. Probably another client uses the same client id \"{name}\"; give each program "
         "one of its own."},
        {K::MqttNoHost, "MQTT: no host given"},
        {K::MqttBadPort, "MQTT: invalid port {code}"},
        {K::MqttBadBaseTopic, "MQTT: invalid base topic \"{name}\""},
        {K::MqttBadDiscoveryPrefix, "MQTT: invalid discovery prefix \"{name}\""},
        {K::MqttCaFileUnreadable, "MQTT: CA file {endpoint} not readable"},
        {K::MqttTlsUnavailable, "MQTT: TLS not available"},
        {K::MqttClientIdUnusable, "MQTT: client id \"{name}\" not usable"},
        {K::BusBackOnline, "MQTT: bus online again"},
        {K::BusOfflineSourceClosed, "MQTT: bus reported offline: source closed"},
        {K::BusOfflineStale, "MQTT: bus reported offline: no good data packet for {code} s"},
        {K::ListenPortOutOfRange, "the port is not within 0 to 65535"},
        {K::ListenNotAnAddress, "not an IP address"},
        {K::ListenPortInUse, "the port is in use"},
        {K::ListenAddressNotHere, "the address is not one of this host"},
        {K::ListenNoPermission, "no permission for this port"},
        {K::ListenFailed, "error {code}"},
        {K::SourceError, "{detail}"},
        {K::SourceBadAddress, "{detail}"},
        {K::SourceHostNotFound, "host name not found"},
        {K::SourceNameServerSilent, "no answer from the name server within {code} s"},
        {K::SourceNoAnswer, "no answer within {code} s"},
        {K::SourceClosedByPeer, "the remote host closed the connection"},
        {K::SourceDeviceGone, "the device is gone"},
        {K::SourceDeviceHungUp, "the device hung up (unplugged, or closed at its other end)"},
        {K::SourceSilent, "no byte for {detail} s"},
        {K::PasswordUnreadable, "{name}: password file {endpoint} not readable: {detail}"},
        {K::PasswordNotRegular, "{name}: password file {endpoint} is not a regular file"},
        {K::PasswordReadableByOthers,
         "{name}: password file {endpoint} can be read by others (mode {mode}); let only its "
         "owner read it, with chmod 600"},
        {K::PasswordTooLarge, "{name}: password file {endpoint} is too large for a password"},
        {K::PasswordEmpty, "{name}: password file {endpoint} is empty"},
    },
    {
        {C::HostNotFound, "host name not found"},
        {C::Tls, "TLS error: the broker's certificate is not confirmed, or there is no TLS on "
                 "this port (check CA file, host and port)"},
        {C::ClosedByPeer, "connection closed by the broker"},
        {C::PeerSilent, "the broker answers no more"},
        {C::ProtocolError, "protocol error"},
        {C::LibraryError, "{detail}"},
        {C::NoAnswer, "no answer"},
    },
    {
        {ECONNREFUSED, "connection refused"},
        {ETIMEDOUT, "timed out"},
        {EHOSTUNREACH, "host or network unreachable"},
        {ENETUNREACH, "host or network unreachable"},
        {ECONNRESET, "connection closed by the broker"},
        {EPIPE, "connection closed by the broker"},
    },
    // MQTT 3.1.1 CONNACK return codes. Mosquitto answers a client id it does
    // not let in with 5 too.
    {
        {1, "protocol version refused by the broker"},
        {2, "client id \"{name}\" refused by the broker"},
        {3, "broker unavailable"},
        {4, "wrong user or password"},
        {5, "not authorised: user, password or client id \"{name}\" refused"},
    },
    "refused by the broker (code {code})",
    "{text}; trying again in {seconds} s.",
};

} // namespace

// Gives the sentence without a line end or level. The configuration code puts it behind the name
// of the credential or key, so the wording has to read well after a colon or a quoted value.
QString englishText(const Problem &problem)
{
    return wordProblem(problem, english);
}

// Returns a reference to the table itself, not a copy; it stays valid until the program ends.
const ProblemWords &englishWords()
{
    return english;
}
