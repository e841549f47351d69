#pragma once

#include <QString>
#include <QVariant>
#include <QVector>

// What a key's text must be.
enum class SettingType {
    Text,    // any text, taken as written
    Boolean, // true or false (also 1/0, yes/no, on/off), in any case
    Integer, // a decimal whole number from `minimum` to `maximum`
    // A program and its arguments, read as written in the file: its double
    // quotes group arguments (QProcess::splitCommand) and are not the INI
    // file's, so `"/opt/my alarm/run"` names one program.
    CommandLine,
};

// A check beyond the type, on the text of a key.
enum class SettingCheck {
    None,
    NotEmpty,
    PortName, // a port name such as ttyUSB0, or an absolute device path
    Address,  // a numeric IPv4 or IPv6 address
    FileName, // a file name without directory
    HttpUrl,  // empty, or an http:// or https:// URL with a host and no login in it
    SiteName, // empty, or a name without control characters and backslashes
};

// Which front end uses a key. The other one knows it and passes it over
// unchecked: the window and the service may share one file.
enum class FrontEnd { Window = 1, Service = 2, Both = 3 };

// What the window makes of a bad value. The service never starts with one.
enum class OnBadValue {
    UseDefault,
    // The INI has always turned a text that is no number into 0 here.
    UseZero,
    // A live text of the settings dialog: shown and kept as typed, and
    // turned into a number only where it is used (not a number counts as 0).
    KeepText,
};

struct SettingKey
{
    const char *group;
    const char *name;
    SettingType type;
    const char *defaultText;
    qint64 minimum = 0;
    qint64 maximum = 0;
    // For integers: what the number is, and what a special value means, for
    // the complaint about a bad one ("a port number (0 to 65535; 0 lets the
    // system choose)").
    const char *unit = nullptr;
    const char *note = nullptr;
    SettingCheck check = SettingCheck::None;
    FrontEnd usedBy = FrontEnd::Both;
    OnBadValue onBadValue = OnBadValue::UseDefault;

    QString key() const;
    bool isUsedBy(FrontEnd frontEnd) const;
    // The default as the front ends hold it: bool, int or text.
    QVariant defaultValue() const;
};

// Every key that the window or the service reads, in the order of the INI's
// groups.
const QVector<SettingKey> &settingKeys();
const SettingKey *findSettingKey(const QString &key);
bool isSettingsGroup(const QString &group);

// Checks a key's text and turns it into its value (bool, int or text). The
// complaint, when there is one, completes "KEY = "TEXT" ...": in English for
// the service's log, in German for the window's status bar.
struct SettingCheckResult
{
    QVariant value;
    QString complaint;
    QString complaintGerman;
};
SettingCheckResult checkSetting(const SettingKey &key, const QString &text);

// Not "." or "..", and without a path separator.
bool isPlainFileName(const QString &name);
