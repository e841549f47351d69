#pragma once

#include <QMetaType>
#include <QString>

// Something that went wrong, or a change worth telling, as the core reports
// it: what happened and the numbers and names that belong to it, but no
// words. The front ends word it at their edge, each in its one language: the
// service's log in English (service/problemtext.h), the window's status bar
// in German (gui/app/problemtext.h). A text that the system or a library
// gave (strerror, Qt's errorString, mosquitto_strerror) travels in `detail`
// and is shown as it came.
struct Problem
{
    enum class Kind {
        // The MQTT connection: none made, or lost. `endpoint` is host:port,
        // `cause` says why; `name` is the client id, which a refusal names.
        MqttNoConnection,
        MqttConnectionLost,
        // The broker closes every connection right after it is made:
        // probably another client with the same id (`name`).
        MqttTakenAway,
        // Settings that cannot connect; `code` the port, `name` the topic,
        // prefix or client id, `endpoint` the CA file.
        MqttNoHost,
        MqttBadPort,
        MqttBadBaseTopic,
        MqttBadDiscoveryPrefix,
        MqttCaFileUnreadable,
        MqttTlsUnavailable,
        MqttClientIdUnusable,

        // The bus as MQTT reports it; `code` is StaleAfter in seconds.
        BusBackOnline,
        BusOfflineSourceClosed,
        BusOfflineStale,

        // A server of ours that cannot listen (the forwarding server, the
        // share); `code` is the socket error for ListenFailed.
        ListenPortOutOfRange,
        ListenNotAnAddress,
        ListenPortInUse,
        ListenAddressNotHere,
        ListenNoPermission,
        ListenFailed,

        // A bus source that cannot open or stopped delivering. `code` is a
        // time in seconds for the waits, `detail` the system's text.
        SourceError,      // detail: the port's or socket's own text
        SourceBadAddress, // detail: what is wrong with tcp://HOST:PORT
        SourceHostNotFound,
        SourceNameServerSilent,
        SourceNoAnswer,
        SourceClosedByPeer,
        SourceDeviceGone,
        SourceDeviceHungUp,
        SourceSilent, // detail: the seconds as a number text

        // A password file (`endpoint`) for `name` (MQTT, Web) that cannot
        // serve; `code` is the file's mode for PasswordReadableByOthers.
        PasswordUnreadable, // detail: the system's text, if any
        PasswordNotRegular,
        PasswordReadableByOthers,
        PasswordTooLarge,
        PasswordEmpty, // last: the check of a language's words counts up to it
    };

    // Why an MQTT connection failed or was lost.
    enum class Cause {
        None,
        SystemError, // causeCode: errno; detail: the system's text for others
        HostNotFound,
        Tls,
        ClosedByPeer,
        PeerSilent,
        ProtocolError,
        LibraryError, // causeCode: the library's code; detail: its text
        Refused,      // causeCode: the CONNACK code
        NoAnswer,
    };

    Problem() = default;
    explicit Problem(Kind kind)
        : kind(kind)
    {
    }

    Kind kind = Kind::SourceError;
    int code = 0;
    QString endpoint;
    QString name;
    QString detail;
    Cause cause = Cause::None;
    int causeCode = 0;
    // Seconds until the next attempt; negative: none is told.
    int retrySeconds = -1;
};

Q_DECLARE_METATYPE(Problem)
