#pragma once

#include "base/inifile.h"
#include "base/settingskeys.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QVector>

// The forwarding server as the user typed it: port and interval stay texts and
// become numbers only where they are used.
struct ServerSettings
{
    bool active = false;
    QString address = QStringLiteral("127.0.0.1");
    QString port = QStringLiteral("5001");
    QString interval = QStringLiteral("10");
};

// Continuous recording of the service: one file a day in `directory`; none
// while the directory is empty.
struct RecordingSettings
{
    QString directory;
    QString baseName = QStringLiteral("velsor");
    // Day files older than this many days are kept gzipped; 0 never.
    int compressAfterDays = 30;
    // Day files older than this many days are removed; 0 keeps them for ever.
    int keepDays = 0;
};

struct MqttSettings
{
    bool active = false;
    QString host = QStringLiteral("127.0.0.1");
    int port = 1883;
    QString clientId; // empty: "velsor-bus-", the host name and the program's suffix
    QString user;
    QString password;
    QString passwordFile; // service only: the password is read from here
    bool tls = false;
    QString caFile;
    QString baseTopic; // empty: "velsor-bus/" and the client id
    int interval = 10; // seconds; 0 publishes every data packet
    bool discovery = true;
    QString discoveryPrefix = QStringLiteral("homeassistant");

    QString effectiveClientId() const;
    QString effectiveBaseTopic() const;
};

// The end of the default client id, for the program that runs: the
// service's is empty, so that its Home Assistant device keeps its id; the
// window's differs, so that the two never take over each other's connection.
void setClientIdDefaultSuffix(const QString &suffix);

// The service's share of its bus: every byte read from the source goes to
// each connected client as it is.
struct ShareSettings
{
    bool active = false;
    QString address = QStringLiteral("127.0.0.1");
    int port = 5002;
    int maxClients = 4;
};

// The service's web page, its JSON API and its metrics. HTTPS when both
// certFile and keyFile are set; a login when user is set.
struct WebSettings
{
    bool active = false;
    QString address = QStringLiteral("127.0.0.1");
    int port = 8080;
    int maxClients = 16;
    QString user;
    QString password;
    QString passwordFile; // the password is read from here
    QString certFile;
    QString keyFile;
};

// The service's push of its minutes to a central time-series store, in the
// InfluxDB line protocol. A login with `user` and a password, or a token.
struct PushSettings
{
    bool active = false;
    QString url;
    QString site; // empty: the host name
    QString user;
    QString password;
    QString passwordFile; // the password is read from here
    QString token;
    QString tokenFile; // the token is read from here
    QString caFile;    // empty: the system's certificate authorities
    int intervalSeconds = 60;
    int maxLinesPerSecond = 100;

    QString effectiveSite() const;
};

// The fault rules: each can be switched off, and its thresholds and the
// time its condition must hold before it is raised can be set. A standing
// alarm clears once its condition has been gone for clearSeconds.
struct WatchSettings
{
    // Run on every raise and clear: a program and its own arguments, then the
    // rule, "raised" or "cleared" and the text as arguments of their own.
    QString command;
    bool heatLoss = true;
    int heatLossKelvin = 3;
    int heatLossSeconds = 600;
    bool noFlow = true;
    int noFlowSeconds = 300;
    bool collectorHot = true;
    int collectorHotCelsius = 120;
    int collectorHotSeconds = 60;
    bool tankHot = true;
    int tankHotCelsius = 90;
    int tankHotSeconds = 60;
    bool sensor = true;
    int sensorSeconds = 60;
    // Raised when no good data packet came for Settings::staleAfter seconds
    // (0 never), as every output counts the bus's silence.
    bool bus = true;
    bool controller = true;
    int controllerSeconds = 0;
    bool clock = true;
    int clockMinutes = 15;
    int clockSeconds = 3600;
    // Raised while the recording folder's file system has less free than
    // this many megabytes (10^6 bytes).
    bool disk = true;
    int diskFreeMegabytes = 500;
    int clearSeconds = 60;
};

// Everything the INI file holds. A missing key keeps its default.
struct Settings
{
    // A serial port name or device path, or tcp://HOST:PORT for a network
    // bridge.
    QString comPort = QStringLiteral("COM1");
    // A source that delivers no byte for this long is closed and opened
    // anew; 0 never.
    int silenceSeconds = 60;
    // Seconds without a good data packet after which the bus is offline, for
    // every output (MQTT, the web, the bus rule); 0: only a closed source.
    // The key is MQTT/StaleAfter, where it stood first.
    int staleAfter = 60;
    ServerSettings server;
    RecordingSettings recording;
    MqttSettings mqtt;
    ShareSettings share;
    WebSettings web;
    PushSettings push;
    WatchSettings watch;
};

// A key whose text in the file is not what the key takes.
struct SettingProblem
{
    QString key;
    QString text;      // as the file has it
    QString complaint; // completes "KEY = "TEXT" ..." (English)
    QString complaintGerman;
    QVariant used; // what the window uses in its place

    // `file: KEY = "TEXT" complaint`, for the service's log.
    QString message(const QString &file) const;
    // For the window's status bar.
    QString messageGerman() const;
};

// A text of the file as a message shows it: a value may be megabytes long,
// and a line of the log or the status bar must not be.
QString clippedForMessage(const QString &text);

// The checked values of every key in the table, as one front end reads a
// file: what the file says where that is good, the default where the file
// has nothing, and for a bad value what the table says (the service ends on
// the first problem).
class SettingValues
{
public:
    explicit SettingValues(const IniFile &file = {}, FrontEnd frontEnd = FrontEnd::Service);

    // A key of the table: bool, int or text (a live text of the window's
    // dialog stays text in the window).
    QVariant value(const QString &key) const;
    bool inFile(const QString &key) const { return file.values.contains(key); }
    QString fileText(const QString &key) const { return file.values.value(key); }

    const IniFile &iniFile() const { return file; }
    const QVector<SettingProblem> &problems() const { return bad; }
    const SettingProblem *problem(const QString &key) const;
    // Keys of the file that are not in the table.
    const QStringList &unknownKeys() const { return unknown; }
    // Keys that stand before any group, where no key of the table does.
    const QStringList &keysOutsideGroups() const { return outside; }
    // Of both, one message for each: in English for the service's log, in
    // German for the window.
    QStringList ignoredKeyMessages(const QString &file) const;
    QStringList ignoredKeyMessagesGerman() const;

private:
    IniFile file;
    QHash<QString, QVariant> values;
    QVector<SettingProblem> bad;
    QStringList unknown;
    QStringList outside;
};

// Fills the structs from checked values. Each field comes from one key of
// the table.
Settings readSettings(const SettingValues &ini);

// Stores the window's settings at exit. A key the file held a bad value for
// keeps the user's text until the value is changed from the one used in its
// place; every line the window does not set stays as the file has it.
class SettingsWriter
{
public:
    SettingsWriter(const QString &path, const SettingValues &read);

    void set(const QString &key, const QVariant &value);
    // Writes the file; false, with the reason, when that fails.
    bool finish(QString *error = nullptr);

private:
    QString path;
    const SettingValues &read;
    IniValues values;
};

// What the window stores of these at exit: COM port and server, then the
// MQTT group. The service never writes its configuration.
void writeWindowSettings(SettingsWriter &ini, const Settings &settings);
