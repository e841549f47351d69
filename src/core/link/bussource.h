#pragma once

#include "base/problem.h"

#include <QByteArray>
#include <QObject>
#include <QString>

// One kind of connection to the bus: a serial port or a TCP connection to a
// network serial bridge. The link above it keeps the chosen source, retries
// and watches for silence; the frame synchronisation below sees bytes only.
// A source only reads: nothing is ever written to the bus.
class BusSource : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Starts opening `name`. The outcome follows as connected() or failed():
    // at once for a serial port, once the connection is made or refused for a
    // network one.
    virtual void open(const QString &name) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Open, and nothing has gone wrong since.
    virtual bool isWorking() const = 0;

signals:
    void bytesReceived(const QByteArray &bytes);
    void connected();
    // The open did not succeed.
    void failed(const Problem &reason);
    // An open source stopped delivering (a device pulled out, a connection
    // dropped); it is closed, or about to be.
    void lost(const Problem &reason);
    // Every error that is worth another attempt; lost() and failed() come
    // with one.
    void errorReported();
};
