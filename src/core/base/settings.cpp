#include "base/settings.h"

#include <QHostInfo>
#include <QSettings>

namespace {

QString &clientIdDefaultSuffix()
{
    static QString suffix;
    return suffix;
}

} // namespace

void setClientIdDefaultSuffix(const QString &suffix)
{
    clientIdDefaultSuffix() = suffix;
}

QString MqttSettings::effectiveClientId() const
{
    if (!clientId.isEmpty())
        return clientId;
    return QStringLiteral("velsor-bus-") + QHostInfo::localHostName() + clientIdDefaultSuffix();
}

QString MqttSettings::effectiveBaseTopic() const
{
    if (!baseTopic.isEmpty())
        return baseTopic;
    return QStringLiteral("velsor-bus/") + effectiveClientId();
}

namespace {

template<typename T>
void readInto(QSettings &ini, const char *key, T &value)
{
    value = ini.value(QLatin1String(key), value).template value<T>();
}

} // namespace

Settings readSettings(QSettings &ini)
{
    Settings s;
    readInto(ini, "System/COMPort", s.comPort);
    readInto(ini, "System/SilenceSeconds", s.silenceSeconds);
    readInto(ini, "Window/PosY", s.window.posY);
    readInto(ini, "Window/PosX", s.window.posX);
    readInto(ini, "Window/Height", s.window.height);
    readInto(ini, "Window/Width", s.window.width);
    readInto(ini, "View/Plot", s.view.plot);
    readInto(ini, "View/Log", s.view.log);
    readInto(ini, "Server/Activ", s.server.active);
    readInto(ini, "Server/IP", s.server.address);
    readInto(ini, "Server/Port", s.server.port);
    readInto(ini, "Server/Interval", s.server.interval);

    readInto(ini, "Recording/Directory", s.recording.directory);
    readInto(ini, "Recording/BaseName", s.recording.baseName);

    readInto(ini, "MQTT/Activ", s.mqtt.active);
    readInto(ini, "MQTT/Host", s.mqtt.host);
    readInto(ini, "MQTT/Port", s.mqtt.port);
    readInto(ini, "MQTT/ClientId", s.mqtt.clientId);
    readInto(ini, "MQTT/User", s.mqtt.user);
    readInto(ini, "MQTT/Password", s.mqtt.password);
    readInto(ini, "MQTT/PasswordFile", s.mqtt.passwordFile);
    readInto(ini, "MQTT/TLS", s.mqtt.tls);
    readInto(ini, "MQTT/CAFile", s.mqtt.caFile);
    readInto(ini, "MQTT/BaseTopic", s.mqtt.baseTopic);
    readInto(ini, "MQTT/Interval", s.mqtt.interval);
    readInto(ini, "MQTT/Discovery", s.mqtt.discovery);
    readInto(ini, "MQTT/DiscoveryPrefix", s.mqtt.discoveryPrefix);
    readInto(ini, "MQTT/StaleAfter", s.mqtt.staleAfter);

    readInto(ini, "Share/Activ", s.share.active);
    readInto(ini, "Share/IP", s.share.address);
    readInto(ini, "Share/Port", s.share.port);
    readInto(ini, "Share/MaxClients", s.share.maxClients);
    return s;
}

void writeWindowSettings(QSettings &ini, const Settings &s)
{
    ini.setValue(QStringLiteral("System/COMPort"), s.comPort);
    ini.setValue(QStringLiteral("View/Plot"), s.view.plot);
    ini.setValue(QStringLiteral("View/Log"), s.view.log);
    ini.setValue(QStringLiteral("Server/Activ"), s.server.active);
    ini.setValue(QStringLiteral("Server/IP"), s.server.address);
    ini.setValue(QStringLiteral("Server/Port"), s.server.port);
    ini.setValue(QStringLiteral("Server/Interval"), s.server.interval);
    ini.setValue(QStringLiteral("Window/PosX"), s.window.posX);
    ini.setValue(QStringLiteral("Window/PosY"), s.window.posY);
    ini.setValue(QStringLiteral("Window/Width"), s.window.width);
    ini.setValue(QStringLiteral("Window/Height"), s.window.height);

    ini.setValue(QStringLiteral("MQTT/Activ"), s.mqtt.active);
    ini.setValue(QStringLiteral("MQTT/Host"), s.mqtt.host);
    ini.setValue(QStringLiteral("MQTT/Port"), s.mqtt.port);
    ini.setValue(QStringLiteral("MQTT/ClientId"), s.mqtt.clientId);
    ini.setValue(QStringLiteral("MQTT/User"), s.mqtt.user);
    ini.setValue(QStringLiteral("MQTT/Password"), s.mqtt.password);
    ini.setValue(QStringLiteral("MQTT/TLS"), s.mqtt.tls);
    ini.setValue(QStringLiteral("MQTT/CAFile"), s.mqtt.caFile);
    ini.setValue(QStringLiteral("MQTT/BaseTopic"), s.mqtt.baseTopic);
    ini.setValue(QStringLiteral("MQTT/Interval"), s.mqtt.interval);
    ini.setValue(QStringLiteral("MQTT/Discovery"), s.mqtt.discovery);
    ini.setValue(QStringLiteral("MQTT/DiscoveryPrefix"), s.mqtt.discoveryPrefix);
    ini.sync();
}
