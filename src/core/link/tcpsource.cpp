#include "link/tcpsource.h"

#include "base/hostlookup.h"

#include <QHostAddress>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace {

constexpr int lookupPollMs = 20;

// A bridge whose WiFi dropped leaves the connection half open. Keep-alive
// probes after a minute of quiet find it out within another 30 s; the
// system's default waits two hours before the first probe.
void enableKeepAlive(QTcpSocket *socket)
{
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
#ifdef Q_OS_LINUX
    const int fd = static_cast<int>(socket->socketDescriptor());
    const int idle = 60;
    const int interval = 10;
    const int count = 3;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

} // namespace

TcpSource::TcpSource(QObject *parent)
    : BusSource(parent)
    , socket(new QTcpSocket(this))
{
    connectTimer.setSingleShot(true);
    connectTimer.setInterval(connectTimeoutMs);
    connect(&connectTimer, &QTimer::timeout, this, [this] {
        Problem why{lookup ? Problem::Kind::SourceNameServerSilent : Problem::Kind::SourceNoAnswer};
        why.code = connectTimeoutMs / 1000;
        giveUp(why);
    });
    lookupPoll.setInterval(lookupPollMs);
    connect(&lookupPoll, &QTimer::timeout, this, &TcpSource::pollLookup);
    connect(socket, &QTcpSocket::connected, this, &TcpSource::onConnected);
    connect(socket, &QTcpSocket::errorOccurred, this, &TcpSource::onError);
    connect(socket, &QTcpSocket::disconnected, this, &TcpSource::onDisconnected);
    connect(socket, &QTcpSocket::readyRead, this, [this] {
        const QByteArray bytes = socket->readAll();
        if (!bytes.isEmpty())
            emit bytesReceived(bytes);
    });
}

TcpSource::~TcpSource()
{
    socket->disconnect(this);
    socket->abort();
}

void TcpSource::open(const QString &name)
{
    close();
    QString error;
    const auto address = parseNetworkAddress(name, &error);
    if (!address) {
        Problem why{Problem::Kind::SourceBadAddress};
        why.detail = error;
        emit failed(why);
        emit errorReported();
        return;
    }
    connectTimer.start();
    port = address->port;
    lookup = std::make_unique<HostLookup>(address->host);
    pollLookup();
    if (lookup && lookup->state() == HostLookup::State::Running)
        lookupPoll.start();
}

void TcpSource::close()
{
    ++attempts;
    connectTimer.stop();
    lookupPoll.stop();
    lookup.reset();
    addresses.clear();
    established = false;
    socket->abort();
}

void TcpSource::pollLookup()
{
    if (!lookup)
        return;
    const HostLookup::State state = lookup->wait(0);
    if (state == HostLookup::State::Running)
        return;
    lookupPoll.stop();
    addresses = lookup->addresses();
    lookup.reset();
    if (state == HostLookup::State::NotFound) {
        giveUp(Problem{Problem::Kind::SourceHostNotFound});
        return;
    }
    connectNext();
}

// The addresses of a name are tried in turn, as Qt would: a host with an IPv6
// address that its network does not route may still be reached on IPv4.
void TcpSource::connectNext()
{
    const QHostAddress next(QString::fromLatin1(addresses.takeFirst()));
    socket->abort();
    // Read-only: the bridge passes whatever it gets on to the bus, and the
    // monitor never talks on the bus.
    socket->connectToHost(next, port, QIODevice::ReadOnly);
}

void TcpSource::onConnected()
{
    connectTimer.stop();
    enableKeepAlive(socket);
    established = true;
    emit connected();
}

void TcpSource::onError(QAbstractSocket::SocketError error)
{
    // A peer that closes reports this error and then disconnected(); the
    // latter tells.
    if (error == QAbstractSocket::RemoteHostClosedError && established)
        return;
    if (!established && !addresses.isEmpty() && connectTimer.isActive()) {
        // Not from within the socket's own signal.
        QMetaObject::invokeMethod(
            this,
            [this, attempt = attempts] {
                if (attempt == attempts && !established && !addresses.isEmpty())
                    connectNext();
            },
            Qt::QueuedConnection);
        return;
    }
    Problem why{Problem::Kind::SourceError};
    why.code = int(error);
    why.detail = socket->errorString();
    giveUp(why);
}

void TcpSource::onDisconnected()
{
    if (established)
        giveUp(Problem{Problem::Kind::SourceClosedByPeer});
}

void TcpSource::giveUp(const Problem &reason)
{
    const bool wasEstablished = established;
    ++attempts;
    connectTimer.stop();
    lookupPoll.stop();
    lookup.reset();
    addresses.clear();
    established = false;
    // Aborting from within the socket's own signal is safe; it only drops
    // what is left, and a closing connection has nothing for us.
    socket->abort();
    if (wasEstablished)
        emit lost(reason);
    else
        emit failed(reason);
    emit errorReported();
}
