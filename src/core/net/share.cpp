#include "net/share.h"

#include "net/socketreset.h"

#include <QTcpServer>
#include <QTcpSocket>

#ifdef Q_OS_LINUX
#include <sys/socket.h>
#endif

namespace {

// Bytes the system may hold for a client beyond what is counted here. At the
// bus's rate this is more than a minute of bytes, so a client that reads is
// never near it, and one that stops is found out close to the bound.
constexpr int clientSendBuffer = 64 * 1024;

// Hands the bytes to the system at once when nothing of Qt's is waiting for
// this client, else behind what waits. The bus arrives in some hundred small
// reads a second; through Qt's buffer alone each would cost every client a
// write notifier switched on and off and a turn of the event loop, which
// for four clients more than doubles what the service costs.
void writeNow(QTcpSocket *socket, const QByteArray &bytes)
{
    qint64 written = 0;
#ifdef Q_OS_LINUX
    if (socket->bytesToWrite() == 0) {
        const ssize_t n = ::send(static_cast<int>(socket->socketDescriptor()), bytes.constData(),
                                 size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        // A full or broken connection: Qt takes the rest and finds out.
        written = n > 0 ? qint64(n) : 0;
    }
#endif
    if (written < bytes.size())
        socket->write(bytes.constData() + written, bytes.size() - written);
}

QString peerOf(const QTcpSocket *socket)
{
    return endpointText(socket->peerAddress(), socket->peerPort());
}

} // namespace

QString endpointText(const QHostAddress &address, quint16 port)
{
    QHostAddress plain = address;
    // An IPv4 client of a dual-stack listener shows as ::ffff:a.b.c.d.
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        plain = QHostAddress(v4);
    const QString text = plain.toString();
    const bool v6 = plain.protocol() == QAbstractSocket::IPv6Protocol;
    return (v6 ? QLatin1Char('[') + text + QLatin1Char(']') : text) + QLatin1Char(':') +
           QString::number(port);
}

Share::Share(QObject *parent)
    : QObject(parent)
    , tcpServer(new QTcpServer(this))
{
    connect(tcpServer, &QTcpServer::newConnection, this, &Share::takeConnections);
}

Share::~Share()
{
    close();
}

bool Share::listen(const QHostAddress &address, quint16 port)
{
    close();
    return !address.isNull() && tcpServer->listen(address, port);
}

void Share::close()
{
    tcpServer->close();
    closeClients();
}

void Share::closeClients()
{
    const auto all = clients;
    for (const Client &client : all)
        drop(client.socket);
}

bool Share::isListening() const
{
    return tcpServer->isListening();
}

quint16 Share::serverPort() const
{
    return tcpServer->serverPort();
}

QAbstractSocket::SocketError Share::listenError() const
{
    return tcpServer->serverError();
}

void Share::send(const QByteArray &bytes)
{
    // A copy: cutting a client changes the list.
    const auto all = clients;
    for (const Client &client : all) {
        writeNow(client.socket, bytes);
        const qint64 behind = client.socket->bytesToWrite();
        if (behind > maxBehind) {
            drop(client.socket);
            emit clientCut(client.peer, behind);
        }
    }
}

void Share::takeConnections()
{
    while (QTcpSocket *next = tcpServer->nextPendingConnection()) {
        if (next->state() != QAbstractSocket::ConnectedState) {
            next->deleteLater();
            continue;
        }
        const QString peer = peerOf(next);
        if (clients.size() >= maxClients) {
            // Closed gently: a reset that reaches a client still busy
            // connecting makes some (Qt's among them) connect again at once,
            // over and over.
            next->abort();
            next->deleteLater();
            emit clientRefused(peer, maxClients);
            continue;
        }
        next->setReadBufferSize(inputChunk);
        next->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, clientSendBuffer);
        // The bus's bytes go out as they come, a few at a time: no waiting
        // to fill a segment.
        next->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(next, &QTcpSocket::readyRead, this, [this, next] { discardInput(next); });
        connect(next, &QTcpSocket::disconnected, this, [this, next] { clientGone(next); });
        clients.append({next, peer});
        emit clientConnected(peer, int(clients.size()));
    }
}

void Share::discardInput(QTcpSocket *client)
{
    char sink[inputChunk];
    while (client->bytesAvailable() > 0 && client->read(sink, sizeof sink) > 0) {
    }
}

int Share::indexOf(const QTcpSocket *socket) const
{
    for (int i = 0; i < clients.size(); ++i) {
        if (clients.at(i).socket == socket)
            return i;
    }
    return -1;
}

void Share::clientGone(QTcpSocket *client)
{
    const int index = indexOf(client);
    if (index < 0)
        return;
    const QString peer = clients.takeAt(index).peer;
    client->disconnect(this);
    client->deleteLater();
    emit clientDisconnected(peer, int(clients.size()));
}

void Share::drop(QTcpSocket *client)
{
    if (const int index = indexOf(client); index >= 0)
        clients.remove(index);
    client->disconnect(this);
    resetOnClose(client);
    client->abort();
    client->deleteLater();
}
