#pragma once

#include <QObject>
#include <QVector>

class QSocketNotifier;

// Turns POSIX signals into a Qt signal on the event loop, through a signalfd:
// the handler runs in the loop like any other event, not at some point in the
// middle of writing a row.
//
// The signals must be blocked in every thread, so block() has to run in main()
// before anything starts a thread; the constructor blocks them in its own
// thread as well.
class SignalWatcher : public QObject
{
    Q_OBJECT

public:
    explicit SignalWatcher(const QVector<int> &signalNumbers, QObject *parent = nullptr);
    ~SignalWatcher() override;

    bool isValid() const { return fd >= 0; }
    QString errorString() const { return error; }

    // Blocks the signals in the calling thread (and in the threads it starts
    // later). Returns false on failure.
    static bool block(const QVector<int> &signalNumbers);

signals:
    void received(int signalNumber);

private:
    void readSignals();

    int fd = -1;
    QSocketNotifier *notifier = nullptr;
    QString error;
};
