#include "link/serialsource.h"

#include "base/sourcename.h"

#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 serialReadBufferSize = 10000;

// Why an open port stopped. A device that hangs up (a USB adapter pulled out,
// the far end of a pseudo-terminal closed) reads end of file, which has no
// system error: Qt then says "Unknown error", or names whatever error an
// earlier call left behind.
Problem lossReason(const QSerialPort &port)
{
    pollfd device{static_cast<int>(port.handle()), POLLIN, 0};
    const bool hungUp =
        device.fd >= 0 && ::poll(&device, 1, 0) == 1 && (device.revents & (POLLHUP | POLLERR));
    const QString text = port.errorString();
    Problem why;
    if (!hungUp && !text.isEmpty() && text != QLatin1String("Unknown error")) {
        why.detail = text;
        return why;
    }
    struct stat info;
    const QString path = QSerialPortInfo(port).systemLocation();
    why.kind = !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &info) != 0
                   ? Problem::Kind::SourceDeviceGone
                   : Problem::Kind::SourceDeviceHungUp;
    return why;
}

} // namespace

SerialLockHolder serialLockHolder(const QString &name)
{
    SerialLockHolder holder;
    if (name.isEmpty() || isNetworkSource(name))
        return holder;
    // The port's short name as QSerialPort forms it (pts/3 for /dev/pts/3, a
    // path elsewhere in full), slashes made underscores. Qt takes the first
    // of these directories that may be read and has the file or may be
    // written; so is it looked for here, and no further: /tmp is anyone's.
    QSerialPort port;
    port.setPortName(name);
    const QString fileName =
        QStringLiteral("LCK..") + port.portName().replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const char *dir : {"/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp",
                            "/tmp", "/var/tmp", "/var/lock/lockdev", "/run/lock"}) {
        const QString directory = QString::fromLatin1(dir);
        const QFileInfo directoryInfo(directory);
        if (!directoryInfo.isReadable())
            continue;
        const QString path = directory + QLatin1Char('/') + fileName;
        // Without waiting and without following a link: only a plain file
        // is a lock file, and a FIFO in its place must not hold the caller.
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            if (errno == ENOENT && directoryInfo.isWritable())
                return holder; // Qt would take its lock here: nobody holds it
            continue;
        }
        struct stat info;
        char start[256];
        ssize_t n = -1;
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
            n = ::read(fd, start, sizeof start);
        ::close(fd);
        if (n <= 0)
            return holder;
        // A lock file is a line or three: its start is enough.
        const QList<QByteArray> words = QByteArray(start, int(n)).simplified().split(' ');
        bool ok = false;
        const qint64 pid = words.value(0).toLongLong(&ok);
        if (!ok || pid <= 0 || pid == ::getpid())
            return holder;
        holder.pid = pid;
        holder.lockFile = path;
        holder.running = ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        QByteArray program;
        if (holder.running && comm.open(QIODevice::ReadOnly))
            program = comm.readAll().trimmed();
        else if (words.size() > 1)
            program = words.at(1);
        // Whoever wrote the file chose the name: it goes into a log line, so
        // only the letters of a program's name pass.
        for (const char c : program.left(32))
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ||
                c == '+' || c == ':')
                holder.program += QLatin1Char(c);
        return holder;
    }
    return holder;
}

SerialSource::SerialSource(QObject *parent)
    : BusSource(parent)
{
    connect(&serialPort, &QSerialPort::readyRead, this, &SerialSource::readAvailable);
    connect(&serialPort, &QSerialPort::errorOccurred, this, &SerialSource::portError);
}

SerialSource::~SerialSource()
{
    // Closing here, while the object is whole, keeps the port's last error
    // report from reaching a half-destroyed receiver.
    serialPort.disconnect(this);
    if (serialPort.isOpen())
        serialPort.close();
}

void SerialSource::open(const QString &name)
{
    // Closing a port that is not open would report an error and arm a needless
    // retry, which would reopen a working port a retry interval later.
    if (serialPort.isOpen())
        serialPort.close();
    serialPort.clearError();
    serialPort.setPortName(name);

    if (!serialPort.open(QIODevice::ReadWrite)) {
        Problem why{Problem::Kind::SourceError};
        why.detail = serialPort.errorString();
        emit failed(why);
        return;
    }
    // The bus is only listened to; the line settings are those the controller
    // sends with. Pseudo-terminals and some adapters refuse break, RTS and DTR,
    // which portError passes over.
    serialPort.setBaudRate(QSerialPort::Baud9600);
    serialPort.setDataBits(QSerialPort::Data8);
    serialPort.setStopBits(QSerialPort::OneStop);
    serialPort.setParity(QSerialPort::NoParity);
    serialPort.setBreakEnabled(false);
    serialPort.setFlowControl(QSerialPort::NoFlowControl);
    serialPort.setReadBufferSize(serialReadBufferSize);
    serialPort.setRequestToSend(true);
    serialPort.setDataTerminalReady(true);
    serialPort.clear(QSerialPort::AllDirections);
    emit connected();
}

void SerialSource::close()
{
    if (serialPort.isOpen())
        serialPort.close();
}

bool SerialSource::isWorking() const
{
    const auto error = serialPort.error();
    return serialPort.isOpen() &&
           (error == QSerialPort::NoError || error == QSerialPort::UnsupportedOperationError);
}

void SerialSource::readAvailable()
{
    const QByteArray bytes = serialPort.readAll();
    if (!bytes.isEmpty())
        emit bytesReceived(bytes);
}

void SerialSource::portError(QSerialPort::SerialPortError error)
{
    // Adapters and pseudo-terminals without modem lines refuse break, RTS and
    // DTR; the link works all the same, so that is no reason to reopen it.
    if (error == QSerialPort::NoError || error == QSerialPort::UnsupportedOperationError)
        return;
    // A device that is gone (a USB adapter pulled out) is hung up: its port
    // reads end of file on every turn of the event loop, and each read error
    // would push the retry back again, for as long as the port stays open.
    // Closed once this report is handled, it goes quiet until the retry.
    if (serialPort.isOpen() &&
        (error == QSerialPort::ReadError || error == QSerialPort::ResourceError)) {
        emit lost(lossReason(serialPort));
        QMetaObject::invokeMethod(
            this,
            [this] {
                const auto current = serialPort.error();
                if (serialPort.isOpen() &&
                    (current == QSerialPort::ReadError || current == QSerialPort::ResourceError))
                    serialPort.close();
            },
            Qt::QueuedConnection);
    }
    emit errorReported();
}
