#include "mqtt/passwordfile.h"

#include <QByteArray>
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A password is a line, not a document; a larger file is a wrong path.
constexpr qint64 largestFile = 4096;

bool fail(Problem *error, const Problem &problem)
{
    if (error)
        *error = problem;
    return false;
}

} // namespace

bool readPasswordFile(const QString &path, QString *password, Problem *error, bool mustBePrivate,
                      const QString &owner)
{
    const auto problem = [&](Problem::Kind kind, int code = 0, const QString &detail = {}) {
        Problem p{kind};
        p.endpoint = path;
        p.name = owner;
        p.code = code;
        p.detail = detail;
        return p;
    };
    // The checks are made on the opened file, so that the file read is the
    // file checked.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return fail(error, problem(Problem::Kind::PasswordUnreadable, 0, qt_error_string(errno)));
    struct stat info;
    QByteArray content;
    bool ok = false;
    std::optional<Problem> message;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        message = problem(Problem::Kind::PasswordNotRegular);
    } else if (mustBePrivate && (info.st_mode & (S_IRGRP | S_IROTH))) {
        message = problem(Problem::Kind::PasswordReadableByOthers, int(info.st_mode & 0777));
    } else if (info.st_size > largestFile) {
        message = problem(Problem::Kind::PasswordTooLarge);
    } else {
        // One byte more than allowed tells a file that grew after fstat.
        content.resize(int(largestFile) + 1);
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
        if (n < 0)
            message = problem(Problem::Kind::PasswordUnreadable, 0, qt_error_string(errno));
        else if (total > largestFile)
            message = problem(Problem::Kind::PasswordTooLarge);
        content.truncate(int(total));
        ok = !message;
    }
    ::close(fd);
    if (!ok)
        return fail(error, *message);

    const int lineEnd = content.indexOf('\n');
    QByteArray line = lineEnd < 0 ? content : content.left(lineEnd);
    if (line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty())
        return fail(error, problem(Problem::Kind::PasswordEmpty));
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
