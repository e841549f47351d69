#pragma once

#include <QByteArray>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

// An INI file as the program reads and writes it. QSettings would read `a,b`
// as a list and cut `ab;cd` at the semicolon, which a password must survive,
// and Qt 5's writer drops characters beyond the Basic Multilingual Plane; so
// both front ends read and write the file themselves, in the syntax that
// QSettings writes, and this reader alone says what a file holds:
//
// - A UTF-8 byte order mark is skipped; lines end in LF, CRLF or CR.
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
    // "Group/Key" to the text it means; keys before any group (or in
    // [General], which QSettings takes for none) have no "Group/".
    QMap<QString, QString> values;
    // The same keys' values as written: what follows the `=` without the
    // spaces around it, quotes and backslashes kept, for a value that has a
    // quoting of its own (a command line).
    QMap<QString, QString> rawValues;
    // The keys in the order the file first gives them.
    QStringList keys;
};

IniFile parseIni(const QByteArray &content);
// An absent or unreadable file reads as empty.
IniFile readIniFile(const QString &path);

// The text a value stands for, given what follows the `=`.
QString iniValueText(const QByteArray &value);
// What to write after the `=` so that iniValueText gives `text` back.
QByteArray iniValueBytes(const QString &text);

// One key to set, "Group/Key", and its text.
using IniValues = QVector<QPair<QString, QString>>;

// `content` with the keys set: a key the file has gets its last line
// replaced, a new one goes to the end of its group, a new group to the end of
// the file. Every other line (comments, unknown keys, blank lines) stays, and
// so do the byte order mark and the line ends the file uses.
QByteArray iniWithValues(const QByteArray &content, const IniValues &values);

// Sets the keys in the file at `path` (created when absent), replacing it as
// a whole, so that a crash leaves the old file or the new one. False, with
// the reason, when it cannot be written.
bool writeIniValues(const QString &path, const IniValues &values, QString *error = nullptr);

// Why writeIniValues would fail on `path` now, found without changing
// anything: the file there may not be written (read-only, or on a read-only
// disk), or its folder, where the new file is made, may not. Empty when it
// can be written.
QString iniWriteProblem(const QString &path);

// Makes the file readable and writable by its owner only, creating it empty
// with that mode if it is not there, so that what is written into it next
// never lies open for a moment. False, with the reason, when that fails.
bool makeOwnerOnly(const QString &path, QString *error = nullptr);
