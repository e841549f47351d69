/*
 * Holds the table of INI settings and turns the text of a setting into a typed value, or into a
 * complaint worded in English and German. A caller finds a row with findSettingKey() and hands it
 * with the text to checkSetting(), which picks the rule by the row's type and, for plain text, by
 * its check through checkText(). Defaults are kept as text and take the same way through
 * checkSetting(), so a default and a text from the file are read by one set of rules. The table is
 * constant, and the lookups hand out pointers and references into it.
 */
#include "base/settingskeys.h"

#include "base/sourcename.h"

#include <QDir>
#include <QHostAddress>
#include <QStringList>
#include <QUrl>

namespace {

// 86400, the upper limit of the settings counted in seconds.
constexpr qint64 day = 24 * 60 * 60;
// Bounds the window's place and size. Positions may go as far below zero, since a screen can lie
// left of or above the main one; sizes start at 0.
constexpr qint64 farScreen = 100000;
// The units complete the sentence "is not ... (MIN to MAX)" in checkSetting(), so each needs its
// article.
const char *const seconds = "a whole number of seconds";
const char *const portNumber = "a port number";
const char *const pixels = "a whole number of pixels";
// A note, not a unit: it follows the range inside the parentheses.
const char *const systemChooses = "0 lets the system choose";

using T = SettingType;
using C = SettingCheck;
using F = FrontEnd;
using B = OnBadValue;

// group, key, type, default, minimum, maximum, unit, note, check, used by,
// what the window does with a bad value
const QVector<SettingKey> keys{
    {"System", "COMPort", T::Text, "COM1", 0, 0, nullptr, nullptr, C::PortName, F::Both,
     B::KeepText},
    {"System", "SilenceSeconds", T::Integer, "60", 0, day, seconds, "0 never"},

    {"Window", "PosX", T::Integer, "0", -farScreen, farScreen, pixels, nullptr, C::None, F::Window,
     B::UseZero},
    {"Window", "PosY", T::Integer, "0", -farScreen, farScreen, pixels, nullptr, C::None, F::Window,
     B::UseZero},
    {"Window", "Width", T::Integer, "700", 0, farScreen, pixels, nullptr, C::None, F::Window,
     B::UseZero},
    {"Window", "Height", T::Integer, "400", 0, farScreen, pixels, nullptr, C::None, F::Window,
     B::UseZero},

    {"View", "Plot", T::Boolean, "true", 0, 0, nullptr, nullptr, C::None, F::Window},
    {"View", "Log", T::Boolean, "true", 0, 0, nullptr, nullptr, C::None, F::Window},
    {"View", "AxisAllCurves", T::Boolean, "false", 0, 0, nullptr, nullptr, C::None, F::Window},

    {"Server", "Activ", T::Boolean, "false"},
    {"Server", "IP", T::Text, "127.0.0.1", 0, 0, nullptr, nullptr, C::Address, F::Both,
     B::KeepText},
    {"Server", "Port", T::Integer, "5001", 0, 65535, portNumber, systemChooses, C::None, F::Both,
     B::KeepText},
    {"Server", "Interval", T::Integer, "10", 0, day, seconds, "0 sends every data packet", C::None,
     F::Both, B::KeepText},

    {"Recording", "Directory", T::Text, "", 0, 0, nullptr, nullptr, C::None, F::Service},
    {"Recording", "BaseName", T::Text, "velsor", 0, 0, nullptr, nullptr, C::FileName, F::Service},
    {"Recording", "CompressAfterDays", T::Integer, "30", 0, 100000, "a whole number of days",
     "0 never", C::None, F::Service},
    {"Recording", "KeepDays", T::Integer, "0", 0, 100000, "a whole number of days", "0 forever",
     C::None, F::Service},

    {"MQTT", "Activ", T::Boolean, "false"},
    {"MQTT", "Host", T::Text, "127.0.0.1", 0, 0, nullptr, nullptr, C::NotEmpty},
    {"MQTT", "Port", T::Integer, "1883", 1, 65535, portNumber},
    {"MQTT", "ClientId", T::Text, ""},
    {"MQTT", "User", T::Text, ""},
    {"MQTT", "Password", T::Text, ""},
    {"MQTT", "PasswordFile", T::Text, "", 0, 0, nullptr, nullptr, C::None, F::Service},
    {"MQTT", "TLS", T::Boolean, "false"},
    {"MQTT", "CAFile", T::Text, ""},
    {"MQTT", "BaseTopic", T::Text, ""},
    {"MQTT", "Interval", T::Integer, "10", 0, day, seconds, "0 publishes every data packet"},
    {"MQTT", "Discovery", T::Boolean, "true"},
    {"MQTT", "DiscoveryPrefix", T::Text, "homeassistant", 0, 0, nullptr, nullptr, C::NotEmpty},
    // The bus's one time for every output (MQTT, the web, the bus rule), with
    // MQTT on or off; the key keeps the group where it stood first.
    {"MQTT", "StaleAfter", T::Integer, "60", 1, day, seconds},

    {"Share", "Activ", T::Boolean, "false", 0, 0, nullptr, nullptr, C::None, F::Service},
    {"Share", "IP", T::Text, "127.0.0.1", 0, 0, nullptr, nullptr, C::Address, F::Service},
    {"Share", "Port", T::Integer, "5002", 0, 65535, portNumber, systemChooses, C::None, F::Service},
    {"Share", "MaxClients", T::Integer, "4", 1, 64, "a number of clients", nullptr, C::None,
     F::Service},

    {"Web", "Activ", T::Boolean, "false", 0, 0, nullptr, nullptr, C::None, F::Service},
    {"Web", "IP", T::Text, "127.0.0.1", 0, 0, nullptr, nullptr, C::Address, F::Service},
    {"Web", "Port", T::Integer, "8080", 0, 65535, portNumber, systemChooses, C::None, F::Service},
    {"Web", "MaxClients", T::Integer, "16", 1, 1000, "a number of clients", nullptr, C::None,
     F::Service},
    {"Web", "User", T::Text, "", 0, 0, nullptr, nullptr, C::None, F::Service},
    {"Web", "Password", T::Text, "", 0, 0, nullptr, nullptr, C::None, F::Service},
    {"Web", "PasswordFile", T::Text, "", 0, 0, nullptr, nullptr, C::None, F::Service},
    {"Web", "CertFile", T::Text, "", 0, 0, nullptr, nullptr, C::None, F::Service},
    {"Web", "KeyFile", T::Text, "", 0, 0, nullptr, nullptr, C::None, F::Service},

    {"Push", "Activ", T::Boolean, "false", 0, 0, nullptr, nullptr, C::None, F::Service},
    {"Push", "URL", T::Text, "", 0, 0, nullptr, nullptr, C::HttpUrl, F::Service},
    {"Push", "Site", T::Text, "", 0, 0, nullptr, nullptr, C::SiteName, F::Service},
    {"Push", "User", T::Text, "", 0, 0, nullptr, nullptr, C::None, F::Service},
    {"Push", "Password", T::Text, "", 0, 0, nullptr, nullptr, C::None, F::Service},
    {"Push", "PasswordFile", T::Text, "", 0, 0, nullptr, nullptr, C::None, F::Service},
    {"Push", "Token", T::Text, "", 0, 0, nullptr, nullptr, C::None, F::Service},
    {"Push", "TokenFile", T::Text, "", 0, 0, nullptr, nullptr, C::None, F::Service},
    {"Push", "CAFile", T::Text, "", 0, 0, nullptr, nullptr, C::None, F::Service},
    {"Push", "IntervalSeconds", T::Integer, "60", 1, day, seconds, nullptr, C::None, F::Service},
    {"Push", "MaxLinesPerSecond", T::Integer, "100", 1, 100000, "a number of lines a second",
     nullptr, C::None, F::Service},

    {"Watch", "Command", T::CommandLine, ""},
    {"Watch", "HeatLoss", T::Boolean, "true"},
    {"Watch", "HeatLossKelvin", T::Integer, "3", 1, 100, "a whole number of kelvin"},
    {"Watch", "HeatLossSeconds", T::Integer, "600", 0, day, seconds},
    {"Watch", "NoFlow", T::Boolean, "true"},
    {"Watch", "NoFlowSeconds", T::Integer, "300", 0, day, seconds},
    {"Watch", "CollectorHot", T::Boolean, "true"},
    {"Watch", "CollectorHotCelsius", T::Integer, "120", -50, 300,
     "a whole number of degrees Celsius"},
    {"Watch", "CollectorHotSeconds", T::Integer, "60", 0, day, seconds},
    {"Watch", "TankHot", T::Boolean, "true"},
    {"Watch", "TankHotCelsius", T::Integer, "90", -50, 300, "a whole number of degrees Celsius"},
    {"Watch", "TankHotSeconds", T::Integer, "60", 0, day, seconds},
    {"Watch", "Sensor", T::Boolean, "true"},
    {"Watch", "SensorSeconds", T::Integer, "60", 0, day, seconds},
    {"Watch", "Bus", T::Boolean, "true"},
    {"Watch", "Controller", T::Boolean, "true"},
    {"Watch", "ControllerSeconds", T::Integer, "0", 0, day, seconds},
    {"Watch", "Clock", T::Boolean, "true"},
    {"Watch", "ClockMinutes", T::Integer, "15", 1, 24 * 60, "a whole number of minutes"},
    {"Watch", "ClockSeconds", T::Integer, "3600", 0, day, seconds},
    {"Watch", "Disk", T::Boolean, "true"},
    {"Watch", "DiskFreeMegabytes", T::Integer, "500", 1, 100000000, "a whole number of megabytes"},
    {"Watch", "ClearSeconds", T::Integer, "60", 0, day, seconds},
};

// Compared with text already trimmed and lower-cased, so entries here must be lower case: " ON "
// becomes "on" and matches.
const QStringList trueTexts{QStringLiteral("true"), QStringLiteral("1"), QStringLiteral("yes"),
                            QStringLiteral("on")};
const QStringList falseTexts{QStringLiteral("false"), QStringLiteral("0"), QStringLiteral("no"),
                             QStringLiteral("off")};

// Why a text was refused, as the end of a sentence that starts with the key and its text. Both
// strings empty means that the text passed.
struct Complaint
{
    QString english;
    QString german;
};

// Applies the check of a text key and returns the first objection found. Every case that finds
// nothing breaks out to the empty Complaint at the end. There is no default case, so a compiler
// that warns about unhandled enumerators points here when SettingCheck grows.
Complaint checkText(SettingCheck check, const QString &text)
{
    switch (check) {
    case SettingCheck::None:
        break;
    // The text is not trimmed, so a single space counts as not empty.
    case SettingCheck::NotEmpty:
        if (text.isEmpty())
            return {QStringLiteral("is empty"), QStringLiteral("ist leer")};
        break;
    case SettingCheck::PortName:
        if (text.isEmpty())
            return {QStringLiteral("is empty; give a port name such as ttyUSB0 or a device path"),
                    QStringLiteral("ist leer")};
        if (isNetworkSource(text)) {
            QString why;
            if (!parseNetworkAddress(text, &why))
                return {why, QStringLiteral("ist keine Netzwerkquelle der Form tcp://HOST:PORT")};
            // Leaves the switch, so a well-formed network source skips the path test below.
            break;
        }
        // Without a slash the text counts as a port name and passes, as ttyUSB0 does. With one it
        // must be absolute: /dev/ttyUSB0 passes, dev/ttyUSB0 does not.
        if (text.contains(QLatin1Char('/')) && !QDir::isAbsolutePath(text))
            return {QStringLiteral("is neither a port name such as ttyUSB0 nor an absolute device "
                                   "path"),
                    QStringLiteral("ist weder ein Portname noch ein absoluter Gerätepfad")};
        break;
    case SettingCheck::Address:
        // QHostAddress parses numeric addresses and looks up no names, so "localhost" is refused,
        // and so is an empty text.
        if (QHostAddress(text).isNull())
            return {QStringLiteral("is not an IPv4 or IPv6 address"),
                    QStringLiteral("ist keine IPv4- oder IPv6-Adresse")};
        break;
    case SettingCheck::HttpUrl: {
        // Empty stands for no URL and must pass, as it is the default of Push/URL.
        if (text.isEmpty())
            break;
        // Strict mode refuses a malformed text, where QUrl's default tolerant mode would try to
        // repair it.
        const QUrl url(text, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
            return {QStringLiteral("is not an http:// or https:// URL"),
                    QStringLiteral("ist keine http://- oder https://-Adresse")};
        // A URL can be valid and still name no host, as http:/write does.
        if (url.host().isEmpty())
            return {QStringLiteral("has no host"), QStringLiteral("nennt keinen Host")};
        // A login in the URL would stand in every log line that names it.
        if (!url.userInfo().isEmpty())
            return {QStringLiteral("holds a login; put it in User and a password file instead"),
                    QStringLiteral("enthält eine Anmeldung")};
        break;
    }
    case SettingCheck::SiteName:
        // The line protocol can escape spaces, commas and equals signs in a
        // tag, but not a line end, and its readers disagree on backslashes.
        for (const QChar c : text) {
            // Other_Control takes in line feed, carriage return and tab. An empty name passes,
            // since the loop has nothing to look at.
            if (c.category() == QChar::Other_Control || c == QLatin1Char('\\'))
                return {QStringLiteral("holds a control character or a backslash"),
                        QStringLiteral("enthält ein Steuerzeichen oder einen Backslash")};
        }
        break;
    case SettingCheck::FileName:
        // isPlainFileName() accepts an empty name, so that case needs its own test here.
        if (text.isEmpty() || !isPlainFileName(text))
            return {QStringLiteral("is not a file name (empty, \".\", \"..\" or with a path "
                                   "separator)"),
                    QStringLiteral("ist kein Dateiname")};
        break;
    }
    return {};
}

} // namespace

// Builds the GROUP/NAME form that QSettings uses, such as "MQTT/Port"; findSettingKey() compares
// against it.
QString SettingKey::key() const
{
    return QLatin1String(group) + QLatin1Char('/') + QLatin1String(name);
}

// The FrontEnd values are bits: Both (3) & Service (2) gives 2, so the key is used; Window (1) &
// Service (2) gives 0, so it is not.
bool SettingKey::isUsedBy(FrontEnd frontEnd) const
{
    return (int(usedBy) & int(frontEnd)) != 0;
}

// The complaint is dropped here. A boolean or integer row whose default breaks its own rule would
// therefore yield an invalid QVariant without any message, so a new row's default must pass its
// own check.
QVariant SettingKey::defaultValue() const
{
    return checkSetting(*this, QLatin1String(defaultText)).value;
}

const QVector<SettingKey> &settingKeys()
{
    return keys;
}

// Compares the whole key, case included, row by row. The result points into the table, so the
// caller must not delete it; an unknown key gives nullptr.
const SettingKey *findSettingKey(const QString &key)
{
    for (const SettingKey &k : keys) {
        if (k.key() == key)
            return &k;
    }
    return nullptr;
}

// Expects the bare group name: "MQTT" is found, "MQTT/Port" and "mqtt" are not.
bool isSettingsGroup(const QString &group)
{
    for (const SettingKey &k : keys) {
        if (group == QLatin1String(k.group))
            return true;
    }
    return false;
}

// An empty complaint marks success, and callers must go by that rather than by the value: a
// refused text still comes back as the value, while a refused boolean or integer leaves the value
// invalid.
SettingCheckResult checkSetting(const SettingKey &key, const QString &text)
{
    SettingCheckResult result;
    switch (key.type) {
    // Passed on whole, quotes included, and the row's check is not consulted.
    case SettingType::CommandLine:
        result.value = text;
        break;
    case SettingType::Text: {
        const Complaint bad = checkText(key.check, text);
        result.complaint = bad.english;
        result.complaintGerman = bad.german;
        // Set even after a complaint, so that a caller can keep the text as typed.
        result.value = text;
        break;
    }
    case SettingType::Boolean: {
        const QString lower = text.trimmed().toLower();
        if (trueTexts.contains(lower)) {
            result.value = true;
        } else if (falseTexts.contains(lower)) {
            result.value = false;
        } else {
            result.complaint = QStringLiteral("is not true or false");
            result.complaintGerman = QStringLiteral("ist weder true noch false");
        }
        break;
    }
    case SettingType::Integer: {
        bool ok = false;
        // Base 10 is fixed, so "010" reads as 10 and "0x10" is refused. Empty text and numbers
        // beyond 64 bits clear ok.
        const qint64 n = text.trimmed().toLongLong(&ok, 10);
        if (ok && n >= key.minimum && n <= key.maximum) {
            // The cast loses nothing as long as a row's limits fit an int; the largest in the
            // table is 100000000.
            result.value = int(n);
            break;
        }
        // For MQTT/Interval with "-1" this gives "0 to 86400; 0 publishes every data packet", and
        // the complaint reads "is not a whole number of seconds (0 to 86400; 0 publishes every
        // data packet)".
        QString range = QStringLiteral("%1 to %2").arg(key.minimum).arg(key.maximum);
        if (key.note)
            range += QStringLiteral("; ") + QLatin1String(key.note);
        // One arg() call fills both places, so the text put in for %1 is not itself searched for
        // %2.
        result.complaint = QStringLiteral("is not %1 (%2)")
                               .arg(QLatin1String(key.unit ? key.unit : "a whole number"), range);
        // The German wording carries the range alone, without unit or note.
        result.complaintGerman =
            QStringLiteral("ist keine ganze Zahl von %1 bis %2").arg(key.minimum).arg(key.maximum);
        break;
    }
    }
    return result;
}

// Both separators are refused on every platform. Just the whole names "." and ".." are special, so
// "..x" passes, and so does an empty name.
bool isPlainFileName(const QString &name)
{
    return !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
           name != QLatin1String(".") && name != QLatin1String("..");
}
