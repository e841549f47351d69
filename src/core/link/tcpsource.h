#pragma once

#include "link/bussource.h"

#include <QTcpSocket>
#include <QTimer>
#include <optional>

// A network source as the user names it: tcp://HOST:PORT, HOST a name or a
// numeric address, an IPv6 address in brackets (tcp://[fd00::5]:2000).
struct NetworkAddress
{
    QString host;
    quint16 port = 0;
};

// Whether `name` names a network source at all (then it is checked by
// parseNetworkAddress), rather than a serial port.
bool isNetworkSource(const QString &name);
// The host and port of a network source; nothing, and in `error` why, when
// the name is not of the form tcp://HOST:PORT.
std::optional<NetworkAddress> parseNetworkAddress(const QString &name, QString *error = nullptr);

// The raw bus bytes from a network serial bridge (ser2net, a stream server on
// an ESP board, a serial device server), taken over TCP as a client. The
// connection is opened for reading only: not a byte goes back to the bridge.
class TcpSource : public BusSource
{
    Q_OBJECT

public:
    // A host that never answers would otherwise hold a connect for minutes.
    static constexpr int connectTimeoutMs = 10000;

    explicit TcpSource(QObject *parent = nullptr);
    ~TcpSource() override;

    void open(const QString &name) override;
    void close() override;
    bool isOpen() const override { return established; }
    bool isWorking() const override { return established; }

private:
    void onConnected();
    void onError(QAbstractSocket::SocketError error);
    void onDisconnected();
    void giveUp(const QString &reason);

    QTcpSocket *socket; // a child, so that tests can look at its options
    QTimer connectTimer;
    bool established = false;
};
