#include "base/inifile.h"

#include <QFile>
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

} // namespace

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
    for (const QByteArray &rawLine : content.split('\n')) {
        const QByteArray line = trimmed(rawLine);
        if (line.isEmpty() || line.startsWith(';') || line.startsWith('#'))
            continue;
        if (line.startsWith('[')) {
            const int close = line.indexOf(']');
            group = decoded(trimmed(line.mid(1, close < 0 ? -1 : close - 1)));
            if (group == QLatin1String("General"))
                group.clear();
            continue;
        }
        const int equals = line.indexOf('=');
        if (equals <= 0)
            continue;
        const QString name = decoded(trimmed(line.left(equals)));
        const QString key = group.isEmpty() ? name : group + QLatin1Char('/') + name;
        if (!ini.values.contains(key))
            ini.keys.append(key);
        ini.values.insert(key, iniValueText(line.mid(equals + 1)));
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
