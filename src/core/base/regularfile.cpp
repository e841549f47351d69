/*
 * Turns a path into a blocking read descriptor; a failure after the open closes the descriptor
 * again and still hands errno on.
 */
#include "base/regularfile.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int openRegularFile(const QString &path, bool *notRegular)
{
    if (notRegular)
        *notRegular = false;
    const QByteArray name = QFile::encodeName(path);
    const int fd =
        ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // With O_NOFOLLOW, a link in the last part fails with ELOOP.
        if (errno == ELOOP && notRegular)
            *notRegular = true;
        return -1;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = errno;
        ::close(fd);
        if (notRegular)
            *notRegular = true;
        errno = error;
        return -1;
    }
    // F_SETFL replaces the whole set of status flags, so they are read first and only O_NONBLOCK
    // is cleared.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}
