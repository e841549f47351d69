#pragma once

#include "base/clock.h"
#include "link/portlist.h"
#include "monitor/monitor.h"
#include "push/pushoutput.h"
#include "record/dayfiles.h"
#include "record/dayrecorder.h"
#include "service/configuration.h"
#include "service/logger.h"
#include "service/summary.h"
#include "service/watchdog.h"
#include "state/reading.h"
#include "store/historystore.h"
#include "web/livestate.h"
#include "web/webserver.h"

#include <QObject>
#include <QTimer>
#include <memory>

// velsor-busd at work: a Monitor on the configured port, the forwarding
// server, the day files and the debug output, with a log line for each thing
// that happens to them and a summary every hour.
class Service : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 summaryIntervalMs = 3600 * 1000;
    static constexpr int listenRetryMs = 10000;
    // How long a stop waits for the client to take what is queued for it.
    static constexpr int clientCloseTimeoutMs = 1000;
    // How long after a change of the standing alarms their file is written.
    static constexpr int alarmStateWriteMs = 2000;

    Service(const ServiceConfig &config, const Logger &logger,
            PortLister listPorts = systemPortNames, const Clock &clock = systemClock(),
            qint64 summaryEveryMs = summaryIntervalMs, QObject *parent = nullptr);
    ~Service() override;

    // Opens or looks for the port, starts the server, the recording and the
    // debug output, and tells systemd it is ready.
    void start();
    // For tools that move the files away: the next row and packet go to fresh
    // files under the configured names.
    void reopenFiles();
    // Stops in order: the port closed, the files closed, the server let go
    // and the client's connection closed once it has what was queued for it,
    // or after clientCloseTimeoutMs. Then stopped() follows.
    void stop(const QString &why);

    Monitor &monitor() { return core; }
    DayRecorder &recorder() { return dayRecorder; }
    Summary &summary() { return hourly; }
    const Watchdog &watchdog() const { return alive; }
    WebServer &webServer() { return web; }
    LiveFeed &liveFeed() { return live; }
    // The store of the history; none without a recording folder, or where it
    // cannot be used.
    HistoryStore *historyStore() { return history.get(); }
    SummaryCounts counts() const;
    // The finished minutes that [Push] sends, in place of the store of the
    // history; the source must outlive the service. Set before start().
    void setMinuteSource(MinuteSource *source) { minutes = source; }
    PushOutput *pushOutput() { return push.get(); }

signals:
    void stopped();

private:
    void log(LogLevel level, const QString &text) const { logger.log(level, text); }
    void startServer();
    void startShare();
    void connectShare();
    void connectLink();
    void connectServer();
    void connectRecording();
    void connectWeb();
    void startWeb();
    void connectAlarms();
    void restoreAlarms();
    void keepAlarms();
    void openHistory();
    void logHistory(const StoreEvent &event);
    void startPush();
    void finishStop(qint64 droppedBytes);
    QString endpoint(quint16 port) const;
    QString sourceNoun(const QString &name) const;
    QString stateText() const;

    const ServiceConfig config;
    const Logger &logger;
    const Clock &clock;
    // Before the parts: the summary counts from its construction on.
    quint64 portLosses = 0;
    quint64 clients = 0;
    QString openFailure; // the reason the last open failed, logged once
    bool serverFailureLogged = false;
    bool shareFailureLogged = false;
    bool webFailureLogged = false;
    bool portOpen = false;
    bool portAbsent = false; // "not there" was logged, "there again" not yet
    bool stopping = false;
    MinuteSource *minutes = nullptr;

    Monitor core;
    DayRecorder dayRecorder;
    DayFileKeeper keeper;
    Summary hourly;
    Watchdog alive;
    QTimer listenRetry;
    QTimer shareRetry;
    QTimer webRetry;
    // The standing alarms' file, empty when none is kept; written a moment
    // after they change, so that a flapping alarm costs one write in a while,
    // and at the stop.
    QString alarmStateFile;
    QTimer alarmStateWrite;
    bool alarmStateFailing = false;
    // Before the web server, which reads it, so that it goes after it.
    std::unique_ptr<HistoryStore> history;
    // Before the feed, which hands it snapshots, so that it goes last.
    WebServer web;
    LiveFeed live;
    // After the feed, which it hands its status.
    std::unique_ptr<PushOutput> push;
};
