#pragma once

#include "link/portlist.h"

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <QString>

class QTimer;

// The serial line to the controller: 9600 baud 8N1, only read.
//
// It keeps one chosen port: the one stored at the last exit, replaced when the
// user picks another. That port is opened, retried after an error and looked
// for while it is absent (an adapter unplugged, or not yet plugged in at
// start-up), every retry interval, until it is listed again and opens.
//
// A port is a name the port list gives ("ttyUSB0") or, for the service, a
// device path ("/dev/serial/by-id/..."), which counts as present while it
// exists.
class SerialLink : public QObject
{
    Q_OBJECT

public:
    static constexpr int defaultRetryIntervalMs = 3000;

    explicit SerialLink(PortLister listPorts = systemPortNames, QObject *parent = nullptr);
    ~SerialLink() override;

    // Takes `name` as the chosen port and opens it; an absent port is waited
    // for (start-up with the stored port).
    void start(const QString &name);
    // The user picked `name`: it becomes the chosen port and is opened at once,
    // present or not ("Port not available" when it fails).
    void choose(const QString &name);
    void close();

    QString chosenPort() const { return chosen; }
    bool isOpen() const;
    bool isListed(const QString &name) const;
    QStringList listPorts() const { return lister(); }

    void setRetryInterval(int ms);
    int retryInterval() const;
    // Serial errors that armed a retry since the start.
    quint64 retries() const { return retryCount; }

signals:
    void bytesReceived(const QByteArray &bytes);
    void opened(const QString &name);
    void openFailed(const QString &name, const QString &reason);
    // The port is open or not: the "Comport ok" box.
    void openChanged(bool open);
    // An error on the open port; a retry follows.
    void lost(const QString &name, const QString &reason);
    // The chosen port is not there; it is looked for every retry interval.
    void waiting(const QString &name);
    // The chosen port is back: the list is worth refilling before it opens.
    void reappeared(const QString &name);

private slots:
    void portError(QSerialPort::SerialPortError error);
    void retry();

private:
    void open(const QString &name);
    void readAvailable();
    void setOpenState(bool open);
    bool linkWorking() const;

    PortLister lister;
    QSerialPort serialPort;
    QTimer *retryTimer;
    QString chosen;
    bool openState = false;
    bool waitingReported = false;
    quint64 retryCount = 0;
};
