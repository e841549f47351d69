#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QVector>

class QTcpServer;
class QTcpSocket;

// The bus as it is read, passed on byte for byte to every client connected to
// it: so that other readers (a window on the desk, a second service) can
// hear a bus whose port this program holds. Clients only read; what they
// send is read and thrown away.
class Share : public QObject
{
    Q_OBJECT

public:
    // A client this far behind is cut off rather than let its backlog grow.
    static constexpr qint64 maxBehind = 1024 * 1024;
    // What a client's input may occupy here at a time.
    static constexpr qint64 inputChunk = 4096;
    static constexpr int defaultMaxClients = 4;

    explicit Share(QObject *parent = nullptr);
    ~Share() override;

    // Listens on an IP address (a null address is refused rather than taken
    // as "any").
    bool listen(const QHostAddress &address, quint16 port);
    // Stops listening and lets every client go.
    void close();
    // Lets every client go and goes on listening: when the source is lost or
    // opened anew, so that no reader completes a packet cut off there with
    // bytes from after the cut; each one starts afresh on a new connection,
    // as this program's own reading does.
    void closeClients();
    void setMaxClients(int count) { maxClients = count; }

    bool isListening() const;
    quint16 serverPort() const;
    QAbstractSocket::SocketError listenError() const;
    int clientCount() const { return int(clients.size()); }

    // Hands the bytes to every client's connection and returns at once.
    void send(const QByteArray &bytes);

signals:
    void clientConnected(const QString &peer, int clients);
    void clientDisconnected(const QString &peer, int clients);
    void clientRefused(const QString &peer, int maxClients);
    void clientCut(const QString &peer, qint64 behind);

private:
    void takeConnections();
    void discardInput(QTcpSocket *client);
    void clientGone(QTcpSocket *client);
    void drop(QTcpSocket *client);

    struct Client
    {
        QTcpSocket *socket;
        QString peer; // kept: a closed socket no longer knows it
    };
    int indexOf(const QTcpSocket *socket) const;

    QTcpServer *tcpServer;
    QVector<Client> clients;
    int maxClients = defaultMaxClients;
};

// "ADDRESS:PORT" as a peer or endpoint is written, an IPv6 address in
// brackets.
QString endpointText(const QHostAddress &address, quint16 port);
