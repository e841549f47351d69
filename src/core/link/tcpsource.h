#pragma once

#include "base/sourcename.h"
#include "link/bussource.h"

#include <QTcpSocket>
#include <QTimer>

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
