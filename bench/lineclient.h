/*
 * The counts move only while the caller's event loop runs, since the socket's readyRead signal
 * drives take(), which cuts the byte stream into lines.
 */
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>

// A forwarding client for the soak runs: takes every line the monitor sends,
// counts them and the ones that are not whole forwarding lines.
class LineClient
{
public:
    explicit LineClient(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { take(); });
        // Returns before the connection is made, so callers have to wait for connected().
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    bool connected() const { return socket.state() == QAbstractSocket::ConnectedState; }
    quint64 lines() const { return lineCount; }
    quint64 malformed() const { return badLines; }
    quint64 bytes() const { return byteCount; }

private:
    void take()
    {
        const QByteArray got = socket.readAll();
        byteCount += quint64(got.size());
        pending += got;
        for (;;) {
            // A read may stop mid-line: after "ErrorCode:0" without its ';', end is -1 and the
            // text stays in pending for the next read.
            const int field = pending.indexOf("ErrorCode:");
            const int end = field < 0 ? -1 : pending.indexOf(';', field);
            if (end < 0)
                break;
            const QByteArray line = pending.left(end + 1);
            pending.remove(0, end + 1);
            ++lineCount;
            // The 11 includes the closing ';'. A stray byte between two lines, even a line break,
            // would lead the second and make it malformed.
            if (!line.startsWith("TSA:") || line.count(';') != 11)
                ++badLines;
        }
    }

    QTcpSocket socket;
    QByteArray pending;
    quint64 lineCount = 0;
    quint64 badLines = 0;
    quint64 byteCount = 0;
};
