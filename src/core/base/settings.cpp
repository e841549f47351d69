/*
 * Carries the configuration from the INI file to the program's structs and, for the window, back.
 * SettingValues checks the file once against the key table, settling a value for every key and
 * recording bad, unknown and ungrouped ones; readSettings then copies the values into the structs.
 * On the way back writeWindowSettings hands fields to a SettingsWriter, which consults the same
 * SettingValues to spare the user's bad texts and writes only in finish. The default client id's
 * suffix is state shared by the whole process and has to be set before an id is first asked for.
 */
#include "base/settings.h"

#include <QHostInfo>

namespace {

// The one place the suffix is kept, empty until set. It is built on first use, so a call during
// static initialisation finds it ready.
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

// Worked out anew on each call, so a later change of the suffix changes the default id. Host
// "cellar" and suffix "-gui" give "velsor-bus-cellar-gui"; a configured id is used as it stands,
// without the suffix.
QString MqttSettings::effectiveClientId() const
{
    if (!clientId.isEmpty())
        return clientId;
    return QStringLiteral("velsor-bus-") + QHostInfo::localHostName() + clientIdDefaultSuffix();
}

// Without a base topic of its own this follows the client id, so changing the id moves the topics
// too: id "cellar" gives "velsor-bus/cellar".
QString MqttSettings::effectiveBaseTopic() const
{
    if (!baseTopic.isEmpty())
        return baseTopic;
    return QStringLiteral("velsor-bus/") + effectiveClientId();
}

QString PushSettings::effectiveSite() const
{
    return site.isEmpty() ? QHostInfo::localHostName() : site;
}

namespace {

// The field's type picks the conversion from QVariant. One that cannot be converted yields an
// empty or zero T, not the field's initialiser.
template<typename T>
void readInto(const SettingValues &ini, const char *key, T &value)
{
    value = ini.value(QLatin1String(key)).template value<T>();
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace

QString clippedForMessage(const QString &text)
{
    // Counted in UTF-16 units with the ellipsis included: a text of 80 stays whole, one of 81
    // keeps 79 and gets the ellipsis.
    constexpr int longest = 80;
    if (text.size() <= longest)
        return text;
    int cut = longest - 1;
    // Half of a character beyond the Basic Multilingual Plane is none.
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QChar(0x2026);
}

QString SettingProblem::message(const QString &file) const
{
    // All texts go into one arg() call, which replaces the markers in a single pass; with chained
    // calls a "%1" in the user's text would be taken for a marker. Clipping comes before quoting
    // so that the closing quote is not cut off.
    return QStringLiteral("%1: %2 = %3 %4")
        .arg(file, clippedForMessage(key), quoted(clippedForMessage(text)), complaint);
}

QString SettingProblem::messageGerman() const
{
    return QStringLiteral("Einstellung %1 = %2 %3; es gilt %4")
        .arg(clippedForMessage(key), quoted(clippedForMessage(text)), complaintGerman,
             clippedForMessage(used.toString()));
}

// Two passes: the first walks the table and gives every key exactly one value, which value()
// relies on; the second walks the file's keys to find those the table does not have.
SettingValues::SettingValues(const IniFile &ini, FrontEnd frontEnd)
    : file(ini)
{
    const bool window = frontEnd == FrontEnd::Window;
    for (const SettingKey &k : settingKeys()) {
        const QString key = k.key();
        const bool keepText = window && k.onBadValue == OnBadValue::KeepText;
        // Where the window keeps a text as typed, the default must be text as well, so that the
        // key has the same type whether or not the file holds it.
        QVariant defaultValue =
            keepText ? QVariant(QString::fromLatin1(k.defaultText)) : k.defaultValue();
        // A key this front end does not use gets its default without a check, so a bad text there
        // is no problem for it.
        if (!file.values.contains(key) || !k.isUsedBy(frontEnd)) {
            values.insert(key, defaultValue);
            continue;
        }
        const QString text =
            k.type == SettingType::CommandLine ? file.rawValues.value(key) : file.values.value(key);
        // Taken unchecked, so a bad text of this kind never shows up in problems().
        if (keepText) {
            values.insert(key, text);
            continue;
        }
        const SettingCheckResult checked = checkSetting(k, text);
        if (checked.complaint.isEmpty()) {
            values.insert(key, checked.value);
            continue;
        }
        // In the window a bad text counts as 0 where the table says UseZero; otherwise the default
        // steps in. The value is recorded with the problem, because SettingsWriter::set compares
        // against it later.
        const QVariant used =
            window && k.onBadValue == OnBadValue::UseZero ? QVariant(0) : defaultValue;
        values.insert(key, used);
        bad.append({key, text, checked.complaint, checked.complaintGerman, used});
    }
    // The lookup goes by key alone, not by front end, so a key that only the other front end uses
    // is not reported as unknown.
    for (const QString &key : file.keys) {
        if (!key.contains(QLatin1Char('/')))
            outside.append(key);
        else if (!findSettingKey(key))
            unknown.append(key);
    }
}

QVariant SettingValues::value(const QString &key) const
{
    // Checked in debug builds only; in a release build a key that is not in the table gives an
    // invalid QVariant.
    Q_ASSERT_X(values.contains(key), "SettingValues::value", qPrintable(key));
    return values.value(key);
}

// The result points into `bad`, so it must not be used after this object is gone. Null means the
// key had no recorded problem.
const SettingProblem *SettingValues::problem(const QString &key) const
{
    for (const SettingProblem &p : bad) {
        if (p.key == key)
            return &p;
    }
    return nullptr;
}

namespace {

// The groups of the table that have a key of this name, as "[System]".
QStringList groupsOfName(const QString &name)
{
    QStringList groups;
    for (const SettingKey &k : settingKeys()) {
        // A name may occur in several groups: "Port" stands under Server, MQTT, Share and Web, and
        // the message then offers each of them.
        if (name == QLatin1String(k.name))
            groups.append(QLatin1Char('[') + QLatin1String(k.group) + QLatin1Char(']'));
    }
    return groups;
}

} // namespace

// Unknown keys come first, then those outside any group, each in file order. The German version
// below builds its list the same way, so a new sort of message belongs in both.
QStringList SettingValues::ignoredKeyMessages(const QString &fileName) const
{
    QStringList messages;
    for (const QString &key : unknown)
        messages.append(
            QStringLiteral("%1: unknown key %2 ignored").arg(fileName, clippedForMessage(key)));
    for (const QString &key : outside) {
        QString message = QStringLiteral("%1: key %2 stands outside any group and is ignored")
                              .arg(fileName, clippedForMessage(key));
        if (const QStringList groups = groupsOfName(key); !groups.isEmpty())
            message += QStringLiteral("; it belongs under ") + groups.join(QStringLiteral(" or "));
        messages.append(message);
    }
    return messages;
}

QStringList SettingValues::ignoredKeyMessagesGerman() const
{
    QStringList messages;
    for (const QString &key : unknown)
        messages.append(
            QStringLiteral("Unbekannte Einstellung %1 übergangen").arg(clippedForMessage(key)));
    for (const QString &key : outside) {
        QString message = QStringLiteral("Einstellung %1 steht außerhalb jeder Gruppe und wird "
                                         "übergangen")
                              .arg(clippedForMessage(key));
        if (const QStringList groups = groupsOfName(key); !groups.isEmpty())
            message +=
                QStringLiteral("; sie gehört unter ") + groups.join(QStringLiteral(" oder "));
        messages.append(message);
    }
    return messages;
}

// Every assignment replaces the struct's initialiser, so for a key missing from the file the
// default that counts here is the table's. A new setting needs a row in the table as well as a
// line here.
Settings readSettings(const SettingValues &ini)
{
    Settings s;
    readInto(ini, "System/COMPort", s.comPort);
    readInto(ini, "System/SilenceSeconds", s.silenceSeconds);
    readInto(ini, "MQTT/StaleAfter", s.staleAfter);
    readInto(ini, "Server/Activ", s.server.active);
    readInto(ini, "Server/IP", s.server.address);
    // Port and interval of this server are text fields, so a number in the QVariant is turned into
    // its text.
    readInto(ini, "Server/Port", s.server.port);
    readInto(ini, "Server/Interval", s.server.interval);

    readInto(ini, "Recording/Directory", s.recording.directory);
    readInto(ini, "Recording/BaseName", s.recording.baseName);
    readInto(ini, "Recording/CompressAfterDays", s.recording.compressAfterDays);
    readInto(ini, "Recording/KeepDays", s.recording.keepDays);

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

    readInto(ini, "Share/Activ", s.share.active);
    readInto(ini, "Share/IP", s.share.address);
    readInto(ini, "Share/Port", s.share.port);
    readInto(ini, "Share/MaxClients", s.share.maxClients);

    readInto(ini, "Web/Activ", s.web.active);
    readInto(ini, "Web/IP", s.web.address);
    readInto(ini, "Web/Port", s.web.port);
    readInto(ini, "Web/MaxClients", s.web.maxClients);
    readInto(ini, "Web/User", s.web.user);
    readInto(ini, "Web/Password", s.web.password);
    readInto(ini, "Web/PasswordFile", s.web.passwordFile);
    readInto(ini, "Web/CertFile", s.web.certFile);
    readInto(ini, "Web/KeyFile", s.web.keyFile);
    readInto(ini, "Push/Activ", s.push.active);
    readInto(ini, "Push/URL", s.push.url);
    readInto(ini, "Push/Site", s.push.site);
    readInto(ini, "Push/User", s.push.user);
    readInto(ini, "Push/Password", s.push.password);
    readInto(ini, "Push/PasswordFile", s.push.passwordFile);
    readInto(ini, "Push/Token", s.push.token);
    readInto(ini, "Push/TokenFile", s.push.tokenFile);
    readInto(ini, "Push/CAFile", s.push.caFile);
    readInto(ini, "Push/IntervalSeconds", s.push.intervalSeconds);
    readInto(ini, "Push/MaxLinesPerSecond", s.push.maxLinesPerSecond);
    readInto(ini, "Watch/Command", s.watch.command);
    readInto(ini, "Watch/HeatLoss", s.watch.heatLoss);
    readInto(ini, "Watch/HeatLossKelvin", s.watch.heatLossKelvin);
    readInto(ini, "Watch/HeatLossSeconds", s.watch.heatLossSeconds);
    readInto(ini, "Watch/NoFlow", s.watch.noFlow);
    readInto(ini, "Watch/NoFlowSeconds", s.watch.noFlowSeconds);
    readInto(ini, "Watch/CollectorHot", s.watch.collectorHot);
    readInto(ini, "Watch/CollectorHotCelsius", s.watch.collectorHotCelsius);
    readInto(ini, "Watch/CollectorHotSeconds", s.watch.collectorHotSeconds);
    readInto(ini, "Watch/TankHot", s.watch.tankHot);
    readInto(ini, "Watch/TankHotCelsius", s.watch.tankHotCelsius);
    readInto(ini, "Watch/TankHotSeconds", s.watch.tankHotSeconds);
    readInto(ini, "Watch/Sensor", s.watch.sensor);
    readInto(ini, "Watch/SensorSeconds", s.watch.sensorSeconds);
    readInto(ini, "Watch/Bus", s.watch.bus);
    readInto(ini, "Watch/Controller", s.watch.controller);
    readInto(ini, "Watch/ControllerSeconds", s.watch.controllerSeconds);
    readInto(ini, "Watch/Clock", s.watch.clock);
    readInto(ini, "Watch/ClockMinutes", s.watch.clockMinutes);
    readInto(ini, "Watch/ClockSeconds", s.watch.clockSeconds);
    readInto(ini, "Watch/Disk", s.watch.disk);
    readInto(ini, "Watch/DiskFreeMegabytes", s.watch.diskFreeMegabytes);
    readInto(ini, "Watch/ClearSeconds", s.watch.clearSeconds);
    return s;
}

// Only a reference to `read` is kept, so the SettingValues must outlive the writer.
SettingsWriter::SettingsWriter(const QString &path, const SettingValues &read)
    : path(path)
    , read(read)
{
}

void SettingsWriter::set(const QString &key, const QVariant &value)
{
    Q_ASSERT_X(findSettingKey(key), "SettingsWriter::set", qPrintable(key));
    // If the file had "abc" and 0 was used for it, a value still at 0 is skipped and "abc" stays;
    // 5001 would be stored. Both sides are compared as text, since their types may differ.
    const SettingProblem *problem = read.problem(key);
    if (problem && value.toString() == problem->used.toString())
        return;
    values.append({key, value.toString()});
}

// The collected keys go out in a single write. Without this call nothing that was set reaches the
// file.
bool SettingsWriter::finish(QString *error)
{
    return writeIniValues(path, values, error);
}

// Only queues the values; the caller still has to call finish(). Keys of these groups that are not
// listed, such as MQTT/StaleAfter and MQTT/PasswordFile, keep their lines in the file, so a field
// the window starts to edit must be added here.
void writeWindowSettings(SettingsWriter &ini, const Settings &s)
{
    ini.set(QStringLiteral("System/COMPort"), s.comPort);
    ini.set(QStringLiteral("Server/Activ"), s.server.active);
    ini.set(QStringLiteral("Server/IP"), s.server.address);
    ini.set(QStringLiteral("Server/Port"), s.server.port);
    ini.set(QStringLiteral("Server/Interval"), s.server.interval);

    ini.set(QStringLiteral("MQTT/Activ"), s.mqtt.active);
    ini.set(QStringLiteral("MQTT/Host"), s.mqtt.host);
    ini.set(QStringLiteral("MQTT/Port"), s.mqtt.port);
    ini.set(QStringLiteral("MQTT/ClientId"), s.mqtt.clientId);
    ini.set(QStringLiteral("MQTT/User"), s.mqtt.user);
    ini.set(QStringLiteral("MQTT/Password"), s.mqtt.password);
    ini.set(QStringLiteral("MQTT/TLS"), s.mqtt.tls);
    ini.set(QStringLiteral("MQTT/CAFile"), s.mqtt.caFile);
    ini.set(QStringLiteral("MQTT/BaseTopic"), s.mqtt.baseTopic);
    ini.set(QStringLiteral("MQTT/Interval"), s.mqtt.interval);
    ini.set(QStringLiteral("MQTT/Discovery"), s.mqtt.discovery);
    ini.set(QStringLiteral("MQTT/DiscoveryPrefix"), s.mqtt.discoveryPrefix);
}
