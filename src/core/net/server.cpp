#include "net/server.h"

#include "net/socketreset.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace {
const QByteArray exitCommand = QByteArrayLiteral("!exit\n");
// Bounds what a client's input can occupy here: Qt's own buffer is unlimited
// unless told otherwise.
constexpr qint64 clientReadChunk = 16 * 1024;
} // namespace

Server::Server(QObject *parent)
    : QObject(parent)
    , tcpServer(new QTcpServer(this))
{
    connect(tcpServer, &QTcpServer::newConnection, this, &Server::on_newConnection);
}

bool Server::listen(const QHostAddress &address, quint16 port)
{
    const bool ok = !address.isNull() && tcpServer->listen(address, port);
    connected = false;
    return ok;
}

void Server::close()
{
    connected = false;
    tcpServer->close();
}

quint16 Server::serverPort() const
{
    return tcpServer->serverPort();
}

bool Server::isListening() const
{
    return tcpServer->isListening();
}

QAbstractSocket::SocketError Server::listenError() const
{
    return tcpServer->serverError();
}

bool Server::send(const QString &text)
{
    if (!connected)
        return false;
    if (!clientSocket)
        return true;
    clientSocket->write(text.toLatin1());
    if (clientSocket->bytesToWrite() > maxPendingOutput) {
        // The client has stopped reading: treat it as gone rather than let
        // its backlog grow without end.
        abortClient();
    }
    return true;
}

qint64 Server::pendingOutput() const
{
    return clientSocket ? clientSocket->bytesToWrite() : 0;
}

bool Server::closeClient()
{
    if (!clientSocket)
        return false;
    // With nothing queued, Qt reports the end at once, from inside this call.
    clientSocket->disconnectFromHost();
    return clientSocket != nullptr;
}

void Server::abortClient()
{
    if (!clientSocket)
        return;
    dropClient();
    connected = false;
    emit clientConnected(false);
}

void Server::on_newConnection()
{
    // Take every pending connection; only the newest is served.
    while (QTcpSocket *next = tcpServer->nextPendingConnection()) {
        if (next->state() != QAbstractSocket::ConnectedState) {
            next->deleteLater();
            continue;
        }
        if (clientSocket)
            dropClient();
        clientSocket = next;
        clientSocket->setReadBufferSize(clientReadChunk);
        connect(clientSocket, &QTcpSocket::disconnected, this, &Server::on_disconnected);
        connect(clientSocket, &QTcpSocket::readyRead, this, &Server::on_readyRead);
        connected = true;
        emit clientConnected(true);
    }
}

void Server::on_readyRead()
{
    while (clientSocket && clientSocket->bytesAvailable() > 0) {
        const QByteArray chunk = clientSocket->read(clientReadChunk);
        for (const char c : chunk) {
            if (skippingLongLine) {
                skippingLongLine = c != '\n';
                continue;
            }
            lineBuffer.append(c);
            if (c == '\n') {
                const bool exit = lineBuffer == exitCommand;
                lineBuffer.clear();
                if (exit) {
                    // Orderly close: what is still queued for the client goes
                    // out first; what it sent after the command is ignored.
                    clientSocket->disconnectFromHost();
                    return;
                }
            } else if (lineBuffer.size() >= maxLineLength) {
                lineBuffer.clear();
                skippingLongLine = true;
            }
        }
    }
}

void Server::on_disconnected()
{
    if (clientSocket) {
        detachClient();
        clientSocket->deleteLater();
        clientSocket = nullptr;
    }
    connected = false;
    emit clientConnected(false);
}

void Server::detachClient()
{
    disconnect(clientSocket, nullptr, this, nullptr);
    lineBuffer.clear();
    skippingLongLine = false;
}

void Server::dropClient()
{
    // Detached first, so that its end does not report the newest client gone.
    detachClient();
    resetOnClose(clientSocket);
    clientSocket->abort();
    clientSocket->deleteLater();
    clientSocket = nullptr;
}
