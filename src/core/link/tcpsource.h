#pragma once

#include "base/sourcename.h"
#include "link/bussource.h"

#include <QTcpSocket>
#include <QTimer>
#include <memory>

class HostLookup;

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
    void pollLookup();
    void connectNext();
    void onConnected();
    void onError(QAbstractSocket::SocketError error);
    void onDisconnected();
    void giveUp(const Problem &reason);

    QTcpSocket *socket; // a child, so that tests can look at its options
    QTimer connectTimer;
    // The host name's lookup, polled: Qt's own would hold up the end of the
    // program for as long as a name server does not answer.
    std::unique_ptr<HostLookup> lookup;
    QTimer lookupPoll;
    QVector<QByteArray> addresses; // those still to try
    quint16 port = 0;
    quint64 attempts = 0; // raised by every close, so that nothing queued outlives it
    bool established = false;
};
