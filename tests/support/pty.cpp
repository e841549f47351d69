/*
 * Opens a pseudo-terminal pair and moves bytes through its master end, using descriptors that are
 * -1 whenever there is nothing to use. The constructor publishes descriptors and path only after
 * the whole set-up has succeeded, so the other methods test nothing but the descriptor. The master
 * never blocks: write() meets a full buffer with poll() and a deadline, readAvailable() ends
 * there. SerialLockFile stands apart and ties a lock file to its own lifetime.
 */
#include "support/pty.h"

#include <QElapsedTimer>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Call it straight after the failing call, since other library calls may change errno.
QString systemError(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(strerror(errno)));
}

// F_SETFD and F_SETFL replace the whole set, so the flags already there are read first and kept.
bool addFlags(int fd, int getCmd, int setCmd, int flags)
{
    const int old = fcntl(fd, getCmd);
    return old >= 0 && fcntl(fd, setCmd, old | flags) == 0;
}

} // namespace

PseudoTerminal::PseudoTerminal()
{
    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        error = systemError("openpty");
        return;
    }

    termios tio{};
    if (tcgetattr(slave, &tio) != 0) {
        error = systemError("tcgetattr");
    } else {
        cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        cfsetispeed(&tio, B9600);
        cfsetospeed(&tio, B9600);
        if (tcsetattr(slave, TCSANOW, &tio) != 0)
            error = systemError("tcsetattr");
    }
    // Child processes of a test must not inherit the pair, or the device would
    // not vanish when the test closes it.
    if (error.isEmpty() && !(addFlags(master, F_GETFD, F_SETFD, FD_CLOEXEC) &&
                             addFlags(slave, F_GETFD, F_SETFD, FD_CLOEXEC) &&
                             addFlags(master, F_GETFL, F_SETFL, O_NONBLOCK)))
        error = systemError("fcntl");

    // The descriptors are still local here, so they are closed by hand; the members stay -1 and
    // isOpen() stays false.
    if (!error.isEmpty()) {
        ::close(master);
        ::close(slave);
        return;
    }
    masterFd = master;
    slaveFd = slave;
    path = QString::fromLocal8Bit(name);
}

PseudoTerminal::~PseudoTerminal()
{
    closeMaster();
    closeSlave();
}

bool PseudoTerminal::write(const QByteArray &bytes, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    qint64 done = 0;
    while (done < bytes.size()) {
        if (masterFd < 0)
            return false;
        const ssize_t n = ::write(masterFd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            error = systemError("write");
            return false;
        }
        // The deadline counts only when a write made no progress; data that fits at once succeeds
        // even with a timeout of 0.
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0) {
            error = QStringLiteral("write: timed out");
            return false;
        }
        pollfd p{masterFd, POLLOUT, 0};
        // A timeout or an interrupted poll() is no error here: the loop tries the write again and
        // then works out the time left.
        if (poll(&p, 1, int(left)) < 0 && errno != EINTR) {
            error = systemError("poll");
            return false;
        }
    }
    return true;
}

QByteArray PseudoTerminal::readAvailable()
{
    QByteArray result;
    if (masterFd < 0)
        return result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(masterFd, buffer, sizeof buffer);
        if (n > 0) {
            result.append(buffer, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN: nothing more now; EIO: no one holds the slave.
        return result;
    }
}

int PseudoTerminal::unreadBytes() const
{
    int count = -1;
    if (slaveFd < 0 || ioctl(slaveFd, FIONREAD, &count) != 0)
        return -1;
    return count;
}

void PseudoTerminal::closeMaster()
{
    if (masterFd >= 0) {
        ::close(masterFd);
        // Makes a second call, such as the destructor's, harmless; the old number may belong to
        // another file by then.
        masterFd = -1;
    }
}

void PseudoTerminal::closeSlave()
{
    if (slaveFd >= 0) {
        ::close(slaveFd);
        slaveFd = -1;
    }
}

SerialLockFile::SerialLockFile(const QString &devicePath, const QByteArray &content)
{
    // QSerialPort's name for a device under /dev, slashes made underscores.
    QString name = devicePath;
    if (name.startsWith(QLatin1String("/dev/")))
        name.remove(0, 5);
    // "/dev/pts/7" gives "/var/lock/LCK..pts_7".
    file = QStringLiteral("/var/lock/LCK..") + name.replace(QLatin1Char('/'), QLatin1Char('_'));
    QFile lock(file);
    // NewOnly fails on an existing file, so another program's lock is neither overwritten here nor
    // removed by the destructor.
    written = lock.open(QIODevice::WriteOnly | QIODevice::NewOnly) &&
              lock.write(content) == content.size();
}

SerialLockFile::~SerialLockFile()
{
    if (written)
        QFile::remove(file);
}
