/*
 * Gives the simulator's bytes three ways out behind one interface: a pseudo-terminal, a serial
 * device or standard output. The functions that open a terminal put it into raw mode first and
 * then hand the descriptors to the returned object, which closes them when destroyed; on failure
 * they return null and fill *error. Writes share one helper, which stores its failure text in the
 * object. A separate class keeps a symbolic link to a device for as long as it lives.
 */
#include "simulator/output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Reads errno, so it must run before any clean-up call that could change it.
QString systemError(const QString &what)
{
    return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(strerror(errno)));
}

bool makeRaw9600(int fd)
{
    termios tio{};
    // Fails on a descriptor that is no terminal, so openSerialDevice() refuses a regular file
    // here.
    if (tcgetattr(fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    // CSIZE masks all the character-size bits; they must be cleared before CS8 is set.
    tio.c_cflag &= ~tcflag_t(CSTOPB | PARENB | CSIZE | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

// Writes to a descriptor; EAGAIN and EINTR count as "nothing taken now".
qint64 writeDescriptor(int fd, const char *data, qint64 size, QString &error)
{
    const ssize_t n = ::write(fd, data, size_t(size));
    // May be less than size: if 60 of 100 bytes are taken, the caller has to offer the other 40
    // again.
    if (n >= 0)
        return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    error = systemError(QStringLiteral("write"));
    return -1;
}

class PseudoTerminalOutput : public Output
{
public:
    PseudoTerminalOutput(int master, int slave, const QString &path)
        : master(master)
        , slave(slave)
        , path(path)
    {
    }
    ~PseudoTerminalOutput() override
    {
        ::close(master);
        ::close(slave);
    }

    qint64 writeSome(const char *data, qint64 size) override
    {
        return writeDescriptor(master, data, size, error);
    }

    int unconsumed() const override
    {
        int queued = 0;
        // What is written to the master becomes input of the slave, so the slave's unread input is
        // what the reader has yet to take.
        return ioctl(slave, FIONREAD, &queued) == 0 ? queued : 0;
    }

    QString announcement() const override { return path; }

private:
    int master;
    // Held open so that the terminal stays up while no reader has it open.
    int slave;
    QString path;
};

class DeviceOutput : public Output
{
public:
    explicit DeviceOutput(int fd)
        : fd(fd)
    {
    }
    ~DeviceOutput() override { ::close(fd); }

    qint64 writeSome(const char *data, qint64 size) override
    {
        return writeDescriptor(fd, data, size, error);
    }

    int unconsumed() const override
    {
        int queued = 0;
        return ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : 0;
    }

private:
    int fd;
};

// The descriptor belongs to the process and stays open; unconsumed() keeps the base's 0.
class StandardOutput : public Output
{
public:
    qint64 writeSome(const char *data, qint64 size) override
    {
        return writeDescriptor(STDOUT_FILENO, data, size, error);
    }
};

} // namespace

Output::~Output() = default;

// Only the master, the end written to, is made non-blocking: with a full buffer writeSome()
// returns 0 instead of hanging.
std::unique_ptr<Output> openPseudoTerminal(QString *error)
{
    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        *error = systemError(QStringLiteral("openpty"));
        return nullptr;
    }
    // Raw before the first byte: the line discipline would otherwise turn
    // carriage returns into newlines and echo bytes back.
    if (!makeRaw9600(slave) || fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0 ||
        fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || fcntl(slave, F_SETFD, FD_CLOEXEC) != 0) {
        *error = systemError(QStringLiteral("pseudo-terminal set-up"));
        ::close(master);
        ::close(slave);
        return nullptr;
    }
    return std::make_unique<PseudoTerminalOutput>(master, slave, QString::fromLocal8Bit(name));
}

DeviceLink::DeviceLink(const QString &link, const QString &device)
    : link(link)
    , device(device)
{
    const QByteArray path = link.toLocal8Bit();
    struct stat info;
    // lstat() looks at the link itself, so a dangling link from an earlier run still counts as a
    // link and is replaced.
    if (::lstat(path.constData(), &info) == 0 && !S_ISLNK(info.st_mode)) {
        // lstat() succeeded, so errno has to be set by hand for systemError().
        errno = EEXIST;
        error = systemError(link) + QStringLiteral(" (and is not a link)");
        return;
    }
    // Same directory, hence same file system, as rename() requires; the process id keeps
    // concurrent simulators apart.
    const QByteArray fresh = path + ".new-" + QByteArray::number(::getpid());
    ::unlink(fresh.constData());
    if (::symlink(device.toLocal8Bit().constData(), fresh.constData()) != 0) {
        error = systemError(QString::fromLocal8Bit(fresh));
        return;
    }
    if (::rename(fresh.constData(), path.constData()) != 0) {
        error = systemError(link);
        ::unlink(fresh.constData());
        return;
    }
    // Until this is set, the destructor leaves the path alone.
    made = true;
}

DeviceLink::~DeviceLink()
{
    if (!made)
        return;
    // A simulator started since has pointed the link at its own device.
    char target[4096];
    const QByteArray path = link.toLocal8Bit();
    // readlink() adds no terminating zero, so n delimits the target.
    const ssize_t n = ::readlink(path.constData(), target, sizeof target);
    if (n > 0 && QByteArray(target, int(n)) == device.toLocal8Bit())
        ::unlink(path.constData());
}

std::unique_ptr<Output> openSerialDevice(const QString &path, QString *error)
{
    // O_NONBLOCK also keeps open() from waiting for a carrier; O_NOCTTY stops the device from
    // becoming the controlling terminal.
    const int fd =
        ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = systemError(path);
        return nullptr;
    }
    if (!makeRaw9600(fd)) {
        *error = systemError(path);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<DeviceOutput>(fd);
}

std::unique_ptr<Output> openStandardOutput()
{
    return std::make_unique<StandardOutput>();
}
