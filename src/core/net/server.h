#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>

class QTcpServer;
class QTcpSocket;

// Serves one TCP client with the lines it is given to send. The client may
// send "!exit\n" to be disconnected; everything else it sends is dropped.
class Server : public QObject
{
    Q_OBJECT

public:
    // A client that stops reading is cut off once this much is waiting for it.
    static constexpr qint64 maxPendingOutput = 1024 * 1024;
    // Longer lines from a client are dropped unread; no command is that long.
    static constexpr int maxLineLength = 4096;

    explicit Server(QObject *parent = nullptr);

    // Listens on an IP address (a null address is refused rather than taken
    // as "any": that is how a typo would expose the data to every network).
    bool listen(const QHostAddress &address, quint16 port);
    void close();
    bool isConnected() const { return connected; }
    // Hands the text, in Latin-1, to the client's connection and returns at
    // once; the event loop writes it out.
    bool send(const QString &text);
    // What is queued for the client and not yet handed to the system.
    qint64 pendingOutput() const;
    // Ends the client's connection the orderly way: what is queued for it goes
    // out first. False when there is no client to wait for; otherwise
    // clientConnected(false) follows once it is gone.
    bool closeClient();
    // Cuts the client off at once, whatever is still queued for it.
    void abortClient();

    // For callers that need to know where a port-0 listen ended up.
    quint16 serverPort() const;
    bool isListening() const;
    // Why the last listen failed.
    QAbstractSocket::SocketError listenError() const;

signals:
    void clientConnected(bool connect);

public slots:
    void on_newConnection();
    void on_readyRead();
    void on_disconnected();

private:
    void detachClient();
    void dropClient();

    QTcpServer *tcpServer;
    QTcpSocket *clientSocket = nullptr;
    bool connected = false;
    QByteArray lineBuffer;
    bool skippingLongLine = false;
};
