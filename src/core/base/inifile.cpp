#include "base/inifile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

QByteArray trimmed(const QByteArray &bytes)
{
    int begin = 0;
    int end = bytes.size();
    while (begin < end && isBlank(bytes.at(begin)))
        ++begin;
    while (end > begin && isBlank(bytes.at(end - 1)))
        --end;
    return bytes.mid(begin, end - begin);
}

// Bytes that are no UTF-8 do not survive the way there and back.
QString decoded(const QByteArray &bytes)
{
    const QString text = QString::fromUtf8(bytes);
    if (text.toUtf8() == bytes)
        return text;
    return QString::fromLatin1(bytes);
}

// A closing quote that a backslash escapes does not close.
bool isQuoted(const QString &text)
{
    if (text.size() < 2 || !text.startsWith(QLatin1Char('"')) || !text.endsWith(QLatin1Char('"')))
        return false;
    int backslashes = 0;
    for (int i = text.size() - 2; i > 0 && text.at(i) == QLatin1Char('\\'); --i)
        ++backslashes;
    return backslashes % 2 == 0;
}

int digitValue(QChar c, int base)
{
    const int value = c.isDigit() ? c.digitValue()
                      : (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f'))
                          ? c.toLower().unicode() - 'a' + 10
                          : -1;
    return value < base ? value : -1;
}

// QSettings writes "\x" and the character's hex code, and escapes a digit
// that follows as well, so the code runs to the first non-digit.
int readNumber(const QString &text, int &i, int base)
{
    uint code = 0;
    while (i < text.size() && digitValue(text.at(i), base) >= 0) {
        code = qMin<uint>(code * uint(base) + uint(digitValue(text.at(i), base)), 0xFFFF);
        ++i;
    }
    return int(code);
}

QString unescaped(const QString &text)
{
    static const char escapes[][2] = {{'a', '\a'}, {'b', '\b'},  {'f', '\f'}, {'n', '\n'},
                                      {'r', '\r'}, {'t', '\t'},  {'v', '\v'}, {'"', '"'},
                                      {'?', '?'},  {'\'', '\''}, {'\\', '\\'}};
    QString result;
    result.reserve(text.size());
    int i = 0;
    while (i < text.size()) {
        const QChar c = text.at(i++);
        if (c != QLatin1Char('\\') || i == text.size()) {
            result += c;
            continue;
        }
        const QChar next = text.at(i);
        bool done = false;
        for (const auto &escape : escapes) {
            if (next == QLatin1Char(escape[0])) {
                result += QLatin1Char(escape[1]);
                ++i;
                done = true;
                break;
            }
        }
        if (done)
            continue;
        if (next == QLatin1Char('x') && i + 1 < text.size() &&
            digitValue(text.at(i + 1), 16) >= 0) {
            ++i;
            result += QChar(readNumber(text, i, 16));
        } else if (digitValue(next, 8) >= 0) {
            result += QChar(readNumber(text, i, 8));
        } else {
            // A backslash in a hand-written path or password stays.
            result += c;
        }
    }
    return result;
}

const QByteArray byteOrderMark("\xEF\xBB\xBF");

// The lines of a file without their ends: LF, CRLF or CR, as editors on any
// system leave them.
QList<QByteArray> splitLines(const QByteArray &content)
{
    QList<QByteArray> lines;
    const int from = content.startsWith(byteOrderMark) ? byteOrderMark.size() : 0;
    int start = from;
    for (int i = from; i < content.size(); ++i) {
        const char c = content.at(i);
        if (c != '\n' && c != '\r')
            continue;
        lines.append(content.mid(start, i - start));
        if (c == '\r' && i + 1 < content.size() && content.at(i + 1) == '\n')
            ++i;
        start = i + 1;
    }
    if (start < content.size())
        lines.append(content.mid(start));
    return lines;
}

QByteArray lineEndOf(const QByteArray &content)
{
    const int i = content.indexOf('\r');
    const int n = content.indexOf('\n');
    if (i < 0 || (n >= 0 && n < i))
        return "\n";
    return i + 1 < content.size() && content.at(i + 1) == '\n' ? "\r\n" : "\r";
}

// What a line of the file is: a group's start, a key with its value, or
// nothing the reader takes (blank, comment, no `=`).
struct IniLine
{
    enum class Kind { Other, Group, Key };
    Kind kind = Kind::Other;
    QString group; // the group the line starts or stands in
    QString key;   // "Group/Key", or "Key" outside any group
    int equals = -1;
};

IniLine classify(const QByteArray &rawLine, const QString &currentGroup)
{
    IniLine result;
    result.group = currentGroup;
    const QByteArray line = trimmed(rawLine);
    if (line.isEmpty() || line.startsWith(';') || line.startsWith('#'))
        return result;
    if (line.startsWith('[')) {
        const int close = line.indexOf(']');
        result.kind = IniLine::Kind::Group;
        result.group = decoded(trimmed(line.mid(1, close < 0 ? -1 : close - 1)));
        if (result.group == QLatin1String("General"))
            result.group.clear();
        return result;
    }
    const int equals = line.indexOf('=');
    if (equals <= 0)
        return result;
    const QString name = decoded(trimmed(line.left(equals)));
    result.kind = IniLine::Kind::Key;
    result.key = currentGroup.isEmpty() ? name : currentGroup + QLatin1Char('/') + name;
    result.equals = rawLine.indexOf('=');
    return result;
}

QByteArray hexEscape(ushort code)
{
    return "\\x" + QByteArray::number(code, 16);
}

} // namespace

QByteArray iniValueBytes(const QString &text)
{
    static const char named[][2] = {{'\a', 'a'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'},
                                    {'\t', 't'}, {'\v', 'v'}, {'"', '"'},  {'\\', '\\'}};
    QString body;
    body.reserve(text.size() + 8);
    // The reader takes hex digits after "\x" as long as they come, so a digit
    // right after such an escape is escaped as well.
    bool afterHex = false;
    for (const QChar c : text) {
        bool done = false;
        for (const auto &escape : named) {
            if (c == QLatin1Char(escape[0])) {
                body += QLatin1Char('\\');
                body += QLatin1Char(escape[1]);
                done = true;
                break;
            }
        }
        if (!done &&
            (c.unicode() < 0x20 || c.unicode() == 0x7F || (afterHex && digitValue(c, 16) >= 0))) {
            body += QString::fromLatin1(hexEscape(c.unicode()));
            afterHex = true;
            continue;
        }
        afterHex = false;
        if (!done)
            body += c;
    }
    if (body.startsWith(QLatin1Char('@')))
        body.prepend(QLatin1Char('@'));
    // Spaces at either end would be trimmed away without the quotes; a comma
    // or a semicolon is quoted as QSettings does, so that the file reads the
    // same to it.
    if (body.startsWith(QLatin1Char(' ')) || body.endsWith(QLatin1Char(' ')) ||
        body.contains(QLatin1Char(',')) || body.contains(QLatin1Char(';')))
        body = QLatin1Char('"') + body + QLatin1Char('"');
    return body.toUtf8();
}

QString iniValueText(const QByteArray &value)
{
    QString text = decoded(trimmed(value));
    if (isQuoted(text))
        text = text.mid(1, text.size() - 2);
    text = unescaped(text);
    if (text.startsWith(QLatin1String("@@")))
        text.remove(0, 1);
    return text;
}

IniFile parseIni(const QByteArray &content)
{
    IniFile ini;
    QString group;
    for (const QByteArray &line : splitLines(content)) {
        const IniLine what = classify(line, group);
        group = what.group;
        if (what.kind != IniLine::Kind::Key)
            continue;
        if (!ini.values.contains(what.key))
            ini.keys.append(what.key);
        const QByteArray value = line.mid(what.equals + 1);
        ini.values.insert(what.key, iniValueText(value));
        ini.rawValues.insert(what.key, decoded(trimmed(value)));
    }
    return ini;
}

IniFile readIniFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return parseIni(file.readAll());
}

QByteArray iniWithValues(const QByteArray &content, const IniValues &values)
{
    QList<QByteArray> lines = splitLines(content);
    QVector<IniLine> kinds;
    kinds.reserve(lines.size() + values.size() * 2);
    QString group;
    for (const QByteArray &line : lines) {
        kinds.append(classify(line, group));
        group = kinds.last().group;
    }
    for (const auto &[key, text] : values) {
        const int slash = key.indexOf(QLatin1Char('/'));
        const QString keyGroup = slash < 0 ? QString() : key.left(slash);
        const QString name = key.mid(slash + 1);
        const QByteArray bytes = iniValueBytes(text);

        int last = -1; // of the key, or else of its group
        bool found = false;
        for (int i = 0; i < kinds.size(); ++i) {
            if (kinds.at(i).kind == IniLine::Kind::Key && kinds.at(i).key == key) {
                last = i;
                found = true;
            } else if (!found && kinds.at(i).group == keyGroup &&
                       kinds.at(i).kind != IniLine::Kind::Other) {
                last = i;
            }
        }
        if (found) {
            lines[last] = lines.at(last).left(kinds.at(last).equals + 1) + bytes;
            continue;
        }
        IniLine added;
        added.kind = IniLine::Kind::Key;
        added.group = keyGroup;
        added.key = key;
        added.equals = name.toUtf8().size();
        const QByteArray line = name.toUtf8() + '=' + bytes;
        if (last < 0 && !keyGroup.isEmpty()) {
            if (!lines.isEmpty() && !trimmed(lines.last()).isEmpty()) {
                lines.append(QByteArray());
                kinds.append({IniLine::Kind::Other, kinds.last().group, {}, -1});
            }
            lines.append('[' + keyGroup.toUtf8() + ']');
            kinds.append({IniLine::Kind::Group, keyGroup, {}, -1});
            last = lines.size() - 1;
        }
        lines.insert(last + 1, line);
        kinds.insert(last + 1, added);
    }

    QByteArray result = content.startsWith(byteOrderMark) ? byteOrderMark : QByteArray();
    const QByteArray end = lineEndOf(content);
    for (const QByteArray &line : lines)
        result += line + end;
    return result;
}

bool writeIniValues(const QString &path, const IniValues &values, QString *error)
{
    // A link that leads nowhere (to itself, round in a circle, or to nothing)
    // holds no settings: a file of its own takes its place, so that they are
    // kept.
    const QFileInfo info(path);
    if (info.isSymLink() && !info.exists())
        ::unlink(QFile::encodeName(path).constData());
    QByteArray content;
    QFile existing(path);
    if (existing.exists()) {
        if (!existing.open(QIODevice::ReadOnly)) {
            if (error)
                *error = existing.errorString();
            return false;
        }
        content = existing.readAll();
        existing.close();
    }
    // On a first start the user's configuration folder may not be there yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    const QByteArray updated = iniWithValues(content, values);
    if (!file.open(QIODevice::WriteOnly) || file.write(updated) != updated.size() ||
        !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

QString iniWriteProblem(const QString &path)
{
    const auto systemError = [] { return QString::fromLocal8Bit(std::strerror(errno)); };
    const QFileInfo info(path);
    if (info.exists()) {
        // Opened for writing and closed again, nothing written; without
        // blocking, should the name be a FIFO.
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            return systemError();
        ::close(fd);
    }
    // The new file is made beside the old one, in a folder that may not be
    // there yet: the nearest one that is must take it.
    QString folder = info.absolutePath();
    while (!QFileInfo::exists(folder) && QFileInfo(folder).absolutePath() != folder)
        folder = QFileInfo(folder).absolutePath();
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0)
        return QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(folder), systemError());
    return QString();
}

bool makeOwnerOnly(const QString &path, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}
