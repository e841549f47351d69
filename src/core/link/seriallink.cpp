#include "link/seriallink.h"

#include <QFile>
#include <QTimer>
#include <sys/stat.h>
#include <utility>

namespace {

constexpr qint64 serialReadBufferSize = 10000;

bool isDevicePath(const QString &name)
{
    return name.startsWith(QLatin1Char('/'));
}

// stat, not access(): under a unit's device policy access() fails on a device
// that is there, which must then be opened and refused, not waited for.
bool deviceExists(const QString &path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0;
}

} // namespace

SerialLink::SerialLink(PortLister listPorts, QObject *parent)
    : QObject(parent)
    , lister(std::move(listPorts))
    , retryTimer(new QTimer(this))
{
    retryTimer->setInterval(defaultRetryIntervalMs);
    connect(retryTimer, &QTimer::timeout, this, &SerialLink::retry);
    connect(&serialPort, &QSerialPort::readyRead, this, &SerialLink::readAvailable);
    connect(&serialPort, &QSerialPort::errorOccurred, this, &SerialLink::portError);
}

SerialLink::~SerialLink()
{
    retryTimer->stop();
    // Closing here, while the object is whole, keeps the port's last error
    // report from reaching a half-destroyed receiver.
    serialPort.disconnect(this);
    if (serialPort.isOpen())
        serialPort.close();
}

void SerialLink::setRetryInterval(int ms)
{
    retryTimer->setInterval(ms);
}

int SerialLink::retryInterval() const
{
    return retryTimer->interval();
}

bool SerialLink::isOpen() const
{
    return serialPort.isOpen();
}

bool SerialLink::isListed(const QString &name) const
{
    if (name.isEmpty())
        return false;
    return lister().contains(name) || (isDevicePath(name) && deviceExists(name));
}

void SerialLink::start(const QString &name)
{
    chosen = name;
    if (isListed(name)) {
        open(name);
        return;
    }
    // Not there yet (an adapter plugged in after the start): look for it
    // every retry interval instead of forgetting it.
    waitingReported = true;
    emit waiting(name);
    retryTimer->start();
}

void SerialLink::choose(const QString &name)
{
    chosen = name;
    open(name);
}

void SerialLink::close()
{
    retryTimer->stop();
    if (serialPort.isOpen())
        serialPort.close();
    setOpenState(false);
}

void SerialLink::open(const QString &name)
{
    setOpenState(false);
    // Closing a port that is not open would report an error and arm a needless
    // retry, which would reopen a working port a retry interval later.
    if (serialPort.isOpen())
        serialPort.close();
    serialPort.clearError();
    serialPort.setPortName(name);

    if (!serialPort.open(QIODevice::ReadWrite)) {
        emit openFailed(name, serialPort.errorString());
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
    waitingReported = false;
    emit opened(name);
    setOpenState(true);
}

void SerialLink::readAvailable()
{
    const QByteArray bytes = serialPort.readAll();
    if (!bytes.isEmpty())
        emit bytesReceived(bytes);
}

void SerialLink::portError(QSerialPort::SerialPortError error)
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
        if (!retryTimer->isActive())
            emit lost(serialPort.portName(), serialPort.errorString());
        QMetaObject::invokeMethod(
            this,
            [this] {
                const auto current = serialPort.error();
                if (serialPort.isOpen() &&
                    (current == QSerialPort::ReadError || current == QSerialPort::ResourceError)) {
                    serialPort.close();
                    setOpenState(false);
                }
            },
            Qt::QueuedConnection);
    }
    if (!retryTimer->isActive())
        ++retryCount;
    retryTimer->start();
}

void SerialLink::retry()
{
    retryTimer->stop();
    if (!isListed(chosen)) {
        // The adapter may come back (a USB plug that dropped out, or one not
        // plugged in yet): keep looking until it does, unless a port is open
        // and working in its place.
        if (!linkWorking()) {
            if (!waitingReported) {
                waitingReported = true;
                emit waiting(chosen);
            }
            retryTimer->start();
        }
        return;
    }
    emit reappeared(chosen);
    open(chosen);
}

bool SerialLink::linkWorking() const
{
    const auto error = serialPort.error();
    return serialPort.isOpen() &&
           (error == QSerialPort::NoError || error == QSerialPort::UnsupportedOperationError);
}

void SerialLink::setOpenState(bool open)
{
    if (openState == open)
        return;
    openState = open;
    emit openChanged(open);
}
