#pragma once

#include <QString>

class QSettings;

// The forwarding server as the user typed it: port and interval stay texts and
// become numbers only where they are used.
struct ServerSettings
{
    bool active = false;
    QString address = QStringLiteral("127.0.0.1");
    QString port = QStringLiteral("5001");
    QString interval = QStringLiteral("10");
};

struct ViewSettings
{
    bool plot = true;
    bool log = true;
};

struct WindowGeometry
{
    int posX = 0;
    int posY = 0;
    int width = 700;
    int height = 400;
};

// Continuous recording of the service: one file a day in `directory`; none
// while the directory is empty.
struct RecordingSettings
{
    QString directory;
    QString baseName = QStringLiteral("velsor");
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
    // Seconds without a good data packet after which the bus counts as
    // silent for MQTT's availability.
    int staleAfter = 60;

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

// Everything the INI file holds. A missing key keeps its default.
struct Settings
{
    // A serial port name or device path, or tcp://HOST:PORT for a network
    // bridge.
    QString comPort = QStringLiteral("COM1");
    // A source that delivers no byte for this long is closed and opened
    // anew; 0 never.
    int silenceSeconds = 60;
    WindowGeometry window;
    ViewSettings view;
    ServerSettings server;
    RecordingSettings recording;
    MqttSettings mqtt;
    ShareSettings share;
};

Settings readSettings(QSettings &ini);

// What the window stores at exit: its eleven keys in their order, then the
// MQTT group. The service never writes its configuration.
void writeWindowSettings(QSettings &ini, const Settings &settings);
