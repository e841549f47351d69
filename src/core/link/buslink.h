#pragma once

#include "link/bussource.h"
#include "link/portlist.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class QTimer;

// The link to the bus: the chosen source, its retries and its watch.
//
// It keeps one chosen source: the one stored at the last exit, replaced when
// the user picks another. That source is opened, retried after an error and
// looked for while it is absent (an adapter unplugged, or not yet plugged in
// at start-up), every retry interval, until it is there again and opens.
//
// A source is a serial port, by a name the port list gives ("ttyUSB0") or,
// for the service, a device path ("/dev/serial/by-id/..."), which counts as
// present while it exists; or a network serial bridge, tcp://HOST:PORT,
// which always counts as present and is simply tried. Which kind it is
// matters here and nowhere after: the bytes go on as they came.
class BusLink : public QObject
{
    Q_OBJECT

public:
    static constexpr int defaultRetryIntervalMs = 3000;

    explicit BusLink(PortLister listPorts = systemPortNames, QObject *parent = nullptr);
    ~BusLink() override;

    // Takes `name` as the chosen source and opens it; an absent port is
    // waited for (start-up with the stored port).
    void start(const QString &name);
    // The user picked `name`: it becomes the chosen source and is opened at
    // once, present or not ("Port not available" when it fails).
    void choose(const QString &name);
    void close();

    QString chosenPort() const { return chosen; }
    bool isOpen() const;
    bool isListed(const QString &name) const;
    QStringList listPorts() const { return lister(); }

    void setRetryInterval(int ms);
    int retryInterval() const;
    // A network source that delivers no byte for this long is closed and
    // connected anew; 0 never. A serial port is left alone: it has no far end
    // that can vanish unnoticed.
    void setSilenceTimeout(int ms);
    int silenceTimeout() const { return silenceMs; }
    // Errors that armed a retry since the start.
    quint64 retries() const { return retryCount; }
    // The network source went silent and has not delivered a byte since,
    // through however many new connections.
    bool isSilent() const { return silent; }

signals:
    void bytesReceived(const QByteArray &bytes);
    // The source is open and its bytes start afresh: anything begun before
    // belongs to an earlier connection.
    void opened(const QString &name);
    void openFailed(const QString &name, const Problem &reason);
    // The source is open or not: the "Comport ok" box, and whether the bus
    // can be heard at all.
    void openChanged(bool open);
    // The open source stopped delivering; a retry follows. A silent network
    // source is connected anew at once, and is reported once until it
    // delivers again (receivingAgain).
    void lost(const QString &name, const Problem &reason);
    void receivingAgain(const QString &name);
    // The chosen port is not there; it is looked for every retry interval.
    void waiting(const QString &name);
    // The chosen port is back: the list is worth refilling before it opens.
    void reappeared(const QString &name);

private:
    void open(const QString &name);
    void useSourceFor(const QString &name);
    void armRetry();
    void sourceLost(const Problem &reason);
    void silenceElapsed();
    void retry();
    void setOpenState(bool open);

    PortLister lister;
    QTimer *retryTimer;
    QTimer *silenceTimer;
    BusSource *source = nullptr;
    bool networkSource = false;
    QString chosen;
    QString openName; // the name the source was last opened under
    int silenceMs = 60 * 1000;
    bool openState = false;
    bool waitingReported = false;
    bool silent = false;
    quint64 retryCount = 0;
};
