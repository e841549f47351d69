#include "mqtt/passwordfile.h"

#include <QByteArray>
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A password is a line, not a document; a larger file is a wrong path.
constexpr qint64 largestFile = 4096;

bool fail(QString *error, const QString &message)
{
    if (error)
        *error = message;
    return false;
}

} // namespace

SecretFile readSecretFile(const QString &path, qint64 largest, bool mustBePrivate)
{
    SecretFile result;
    using Problem = SecretFile::Problem;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        result.problem = Problem::CannotOpen;
        result.error = errno;
        return result;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        result.problem = Problem::NotRegular;
    } else if (mustBePrivate && (info.st_mode & (S_IRGRP | S_IROTH))) {
        result.problem = Problem::ReadableByOthers;
        result.mode = info.st_mode & 0777;
    } else if (info.st_size > largest) {
        result.problem = Problem::TooLarge;
    } else {
        // One byte more than allowed tells a file that grew after fstat.
        QByteArray &content = result.content;
        content.resize(int(largest) + 1);
        qint64 total = 0;
        ssize_t n = 0;
        while (total < content.size() &&
               (n = ::read(fd, content.data() + total, size_t(content.size() - total))) != 0) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            total += n;
        }
        content.truncate(int(total));
        if (n < 0)
            result.problem = Problem::CannotRead;
        else if (total > largest)
            result.problem = Problem::TooLarge;
    }
    ::close(fd);
    if (result.problem != Problem::None)
        result.content.clear();
    return result;
}

bool readPasswordFile(const QString &path, QString *password, QString *error, bool mustBePrivate,
                      const QString &owner)
{
    const QString shown = QStringLiteral("%1: Passwortdatei %2").arg(owner, path);
    const SecretFile file = readSecretFile(path, largestFile, mustBePrivate);
    using Problem = SecretFile::Problem;
    switch (file.problem) {
    case Problem::None:
        break;
    case Problem::CannotOpen:
        return fail(error,
                    QStringLiteral("%1 nicht lesbar: %2").arg(shown, qt_error_string(file.error)));
    case Problem::NotRegular:
        return fail(error, QStringLiteral("%1 ist keine gewöhnliche Datei").arg(shown));
    case Problem::ReadableByOthers:
        return fail(error, QStringLiteral("%1 ist für andere lesbar (Rechte %2); "
                                          "bitte mit chmod 600 nur dem Eigentümer erlauben")
                               .arg(shown)
                               .arg(file.mode, 3, 8, QLatin1Char('0')));
    case Problem::TooLarge:
        return fail(error, QStringLiteral("%1 ist zu groß für ein Passwort").arg(shown));
    case Problem::CannotRead:
        return fail(error, QStringLiteral("%1 nicht lesbar").arg(shown));
    }
    const QByteArray &content = file.content;
    const int lineEnd = content.indexOf('\n');
    QByteArray line = lineEnd < 0 ? content : content.left(lineEnd);
    if (line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty())
        return fail(error, QStringLiteral("%1 ist leer").arg(shown));
    if (password)
        *password = QString::fromUtf8(line);
    return true;
}

QString credentialPath(const QString &name)
{
    const QString directory = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
    if (directory.isEmpty() || name.isEmpty())
        return {};
    const QString path = directory + QLatin1Char('/') + name;
    // lstat, not an open: whether it is a file that can be read is for the
    // reader to say, with its reason.
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return path;
}
