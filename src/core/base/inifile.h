#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

// An INI file as the program reads it. QSettings would read `a,b` as a list
// and cut `ab;cd` at the semicolon, which a password must survive; so both
// front ends read the file themselves, in the syntax that QSettings writes:
//
// - `[Group]` starts a group, `Key=Value` sets "Group/Key"; a line starting
//   with `;` or `#` is a comment. Of a key given twice the last one holds.
// - The value is what follows the first `=`, without the spaces around it.
//   `,`, `;`, `=` and `"` inside it are part of it.
// - A value in double quotes is taken from between them, spaces kept.
// - A backslash escapes the next character: `\\` for `\`, `\"` for `"`,
//   `\t`, `\n`, `\xHHHH` and the like; before any other character it stands
//   for itself. A text starting with `@` is written with `@@`.
// - UTF-8, or Latin-1 where the bytes are no UTF-8.
struct IniFile
{
    // "Group/Key" to the text it means; keys before any group have no
    // "Group/".
    QMap<QString, QString> values;
    // The keys in the order the file first gives them.
    QStringList keys;
};

IniFile parseIni(const QByteArray &content);
// An absent or unreadable file reads as empty.
IniFile readIniFile(const QString &path);

// The text a value stands for, given what follows the `=`.
QString iniValueText(const QByteArray &value);

// Makes the file readable and writable by its owner only, creating it empty
// with that mode if it is not there, so that what is written into it next
// never lies open for a moment. False, with the reason, when that fails.
bool makeOwnerOnly(const QString &path, QString *error = nullptr);
