/*
 * Turns a small secret on disk into a checked result, and a password file into its first line. The
 * raw reader opens the path once, then checks and reads through that one descriptor, so swapping
 * the path in between changes nothing. The password reader adds the size bound and maps each
 * failure to a Problem carrying path and owner. The credential lookup only yields a path, which
 * still has to go through a reader.
 */
#include "mqtt/passwordfile.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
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

SecretFile readSecretFile(const QString &path, qint64 largest, bool mustBePrivate)
{
    SecretFile result;
    using Problem = SecretFile::Problem;
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile, and O_NOCTTY stops a path
    // naming a terminal from making it the controlling one.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        result.problem = Problem::CannotOpen;
        result.error = errno;
        return result;
    }
    struct stat info;
    // A failing fstat also ends here, before the unfilled info is looked at.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        result.problem = Problem::NotRegular;
    } else if (mustBePrivate && (info.st_mode & (S_IRGRP | S_IROTH))) {
        // Mode 0640 is refused for its group read bit; 0600 passes.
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
        // Ends on a full buffer, end of file or an error. Short reads add up in total, and n keeps
        // the last result, so a negative n afterwards means failure. With a limit of 4096,
        // reaching 4097 bytes means too large.
        while (total < content.size() &&
               (n = ::read(fd, content.data() + total, size_t(content.size() - total))) != 0) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            total += n;
        }
        content.truncate(int(total));
        if (n < 0) {
            result.problem = Problem::CannotRead;
            result.error = errno;
        } else if (total > largest) {
            result.problem = Problem::TooLarge;
        }
    }
    ::close(fd);
    // Bytes read before a failure must not reach the caller.
    if (result.problem != Problem::None)
        result.content.clear();
    return result;
}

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
    const SecretFile file = readSecretFile(path, largestFile, mustBePrivate);
    switch (file.problem) {
    case SecretFile::Problem::None:
        break;
    case SecretFile::Problem::CannotOpen:
    case SecretFile::Problem::CannotRead:
        return fail(error,
                    problem(Problem::Kind::PasswordUnreadable, 0, qt_error_string(file.error)));
    case SecretFile::Problem::NotRegular:
        return fail(error, problem(Problem::Kind::PasswordNotRegular));
    case SecretFile::Problem::ReadableByOthers:
        // The mode travels in the code field: octal 0640 arrives as 416.
        return fail(error, problem(Problem::Kind::PasswordReadableByOthers, int(file.mode)));
    case SecretFile::Problem::TooLarge:
        return fail(error, problem(Problem::Kind::PasswordTooLarge));
    }
    const QByteArray &content = file.content;
    const int lineEnd = content.indexOf('\n');
    QByteArray line = lineEnd < 0 ? content : content.left(lineEnd);
    // "abc\r\nxyz" gives "abc"; just one carriage return goes, and spaces stay.
    if (line.endsWith('\r'))
        line.chop(1);
    // A leading blank line counts as empty, whatever follows it.
    if (line.isEmpty())
        return fail(error, problem(Problem::Kind::PasswordEmpty));
    if (password)
        *password = QString::fromUtf8(line);
    return true;
}

QString credentialPath(const QString &name)
{
    const QString directory = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
    // An empty name would otherwise yield the directory itself.
    if (directory.isEmpty() || name.isEmpty())
        return {};
    const QString path = directory + QLatin1Char('/') + name;
    // lstat, not an open: whether it is a file that can be read is for the
    // reader to say, with its reason.
    struct stat info;
    // A dangling link still yields its path, so the reader reports that it cannot be opened.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return path;
}
