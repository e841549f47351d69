#pragma once

#include "base/clock.h"
#include "base/pace.h"
#include "base/settings.h"
#include "bus/framesync.h"
#include "bus/measurement.h"
#include "link/buslink.h"
#include "link/portlist.h"
#include "mqtt/mqttpublisher.h"
#include "net/server.h"
#include "net/share.h"
#include "record/csvwriter.h"
#include "state/busstate.h"
#include "state/reading.h"
#include "watch/alarmcommand.h"
#include "watch/watch.h"

#include <QFile>
#include <QObject>
#include <QTimer>

// A running monitor: the serial link, the frame synchronisation, the paced
// step, recording, debug output and forwarding meet here. The window and the
// service are front ends on it: they hand it settings when these change and
// show or log what it reports.
//
// It makes the Reading of each good data packet once and keeps the one
// BusState, with one timer for everything that hangs on time passing: the
// outputs (MQTT, the fault rules, the web's live feed through the service)
// are handed both and decide nothing of their own about them. The display,
// the files and the forwarding line keep what the bus said.
class Monitor : public QObject
{
    Q_OBJECT

public:
    explicit Monitor(PortLister listPorts = systemPortNames, const Clock &clock = systemClock(),
                     QObject *parent = nullptr);
    ~Monitor() override;

    // Stops in order: the port closed, the recording and debug files closed,
    // the server no longer listening, and the forwarding client given up to
    // `clientTimeoutMs` to take what is queued for it before its connection
    // ends. stopped() follows, at once or when the client is done.
    void stop(int clientTimeoutMs);
    // What is queued for the forwarding client and not yet handed to the
    // system.
    qint64 clientPendingBytes() const { return server.pendingOutput(); }

    BusLink &link() { return busLink; }
    const Clock &clock() const { return clockSource; }

    // Where recordings and the debug file go.
    void setDataDirectory(const QString &dir) { dataDir = dir; }
    QString dataDirectory() const { return dataDir; }

    // The forwarding server's address, port and interval. The interval holds
    // from the next due packet on; address and port from the next start.
    void setServerSettings(const ServerSettings &server);
    const ServerSettings &serverSettings() const { return serverConfig; }
    // Starts (with the current settings) or stops the forwarding server.
    // Returns false when it should listen and cannot; serverFailed says why.
    bool serverStart(bool startStop);
    bool serverListening() const;
    quint16 serverPort() const { return server.serverPort(); }
    bool clientServed() const { return server.isConnected(); }

    // The share of the bus: every byte read goes to each share client as it
    // is. Starts (with `settings`) or stops it; returns false when it should
    // listen and cannot, and shareFailed says why.
    bool shareStart(const ShareSettings &settings);
    void shareStop();
    Share &share() { return busShare; }
    const Share &share() const { return busShare; }

    // Numbered recording of the window: <dir>/<baseName>_<n>.CSV for the
    // first n from fileNumber() on that is free. Returns false (and emits
    // recordingFailed) when no file could be opened. A recording whose rows
    // cannot be written goes on: recordingFailed once, rows skipped and
    // counted, recordingResumed when a row gets through again.
    bool startRecording(const QString &baseName);
    void stopRecording();
    bool recording() const { return csv.isActive(); }
    bool recordingFailing() const { return csv.isFailing(); }
    // Rows of the window's recordings that could not be written, since start.
    quint64 recordingRowsSkipped() const { return csv.rowsSkipped(); }
    int fileNumber() const { return nextFileNumber; }
    // The number the last start tried (the one shown after the base name).
    int lastFileNumber() const { return lastNumber; }

    // Debug dump of every good packet to <dataDirectory>/Debug.txt, or to
    // `path` when given. Returns false when the file cannot be opened.
    bool setDebugOutput(bool on, const QString &path = QString());
    bool debugOutput() const { return debugFile.isOpen(); }

    // Closes and opens again the recording and debug files, for tools that
    // move them away (the service's SIGHUP).
    void reopenFiles();

    // Publishing to an MQTT broker; the settings take effect on the next
    // connect.
    void setMqttSettings(const MqttSettings &settings) { mqtt.setSettings(settings); }
    MqttPublisher &mqttPublisher() { return mqtt; }

    // Seconds without a good data packet after which the bus is offline;
    // 0: only a closed source takes it offline.
    void setStaleAfter(int seconds) { bus.setStaleAfter(seconds); }
    const BusState &busState() const { return bus; }
    // How often time passing is looked at: the bus's silence, the bus rule,
    // checked(). Default 1000 ms.
    void setCheckInterval(int ms) { checkTimer.setInterval(ms); }

    // The fault rules and the command run on each raise and clear.
    void setWatchSettings(const WatchSettings &settings);
    const WatchSettings &watchSettings() const { return watch.settings(); }
    // The disk rule's look at the recording folder, at each check.
    void setFreeSpaceProbe(Watch::FreeSpaceProbe probe)
    {
        watch.setFreeSpaceProbe(std::move(probe));
    }
    std::optional<qint64> diskFreeBytes() const { return watch.diskFreeBytes(); }
    AlarmCommand &alarmCommand() { return command; }
    // The alarms that stand, in the rules' fixed order.
    QVector<Alarm> alarms() const { return watch.alarms(); }
    // Alarms that stood at the last stop stand again (Watch::restore): MQTT
    // and alarmsChanged follow, the command is not run. Before
    // setWatchSettings, so that a rule switched off meanwhile is cleared and
    // told so.
    void restoreAlarms(const QVector<Alarm> &alarms);

    quint64 dataPacketsOk() const { return frameSync.dataPacketsOk(); }
    quint64 dataPacketsBad() const { return frameSync.dataPacketsBad(); }

    // Bytes as the serial port delivers them; the link feeds these itself.
    void feed(const QByteArray &bytes);

signals:
    // Every good data packet, after recording and forwarding have seen it.
    // `paced` is true for the packet of the one-second step: the one to show
    // and to plot.
    void measurementTaken(const Measurement &m, bool paced);
    // The same packet as the monitor vouches for it, after MQTT has seen
    // it and before the rules judge it.
    void readingTaken(const Reading &reading, bool paced);
    // The bus went online or offline; busState() tells how it is now.
    void busChanged(BusState::Change change);
    // Time passed: the bus's silence and the rules were looked at.
    void checked();
    // Every good packet of any kind, as it left the frame synchronisation.
    void packetReceived(const PacketKind &kind, const QByteArray &body);
    void clientConnected(bool connected);
    void serverStarted(const QString &address, quint16 port);
    void serverFailed(const QString &address, const QString &port, const Problem &why);
    void shareStarted(const QString &address, quint16 port);
    void shareFailed(const QString &address, const QString &port, const Problem &why);
    void recordingStarted(const QString &path);
    void recordingFailed(const QString &path, const QString &reason);
    // A row reached the file again; `lost` rows were skipped meanwhile.
    void recordingResumed(const QString &path, quint64 lost);
    void recordingStopped();
    void debugOutputFailed(const QString &path, const QString &reason);
    void mqttConnectedChanged(bool connected);
    void mqttProblem(const Problem &problem);
    // The standing alarms changed: one raised, cleared or with a new text.
    void alarmsChanged();
    void alarmRaised(const Alarm &alarm);
    void alarmCleared(const Alarm &alarm);
    // The command of an alarm could not run, ended with an error or was
    // killed; `what` is the rule and the change.
    void alarmCommandFailed(const QString &program, const QString &what, const QString &reason);
    // The stop is done; `droppedBytes` were still queued for a client that
    // did not take them in time.
    void stopped(qint64 droppedBytes);

private:
    void handlePacket(const PacketKind &kind, const QByteArray &body);
    void processMeasurement(Measurement m);
    void recordRow(const Measurement &m);
    void forward(const Measurement &m);
    void writeSyncReport(const PacketKind &kind, const QByteArray &body);
    QString debugPath() const;
    void finishStop(qint64 droppedBytes);
    void applyAlarmEvents(const QVector<AlarmEvent> &events);
    void announceBus(BusState::Change change);
    void check();

    const Clock &clockSource;
    BusLink busLink;
    FrameSync frameSync;
    Server server;
    Share busShare;
    ServerSettings serverConfig;
    QString dataDir;

    CsvWriter csv;
    int nextFileNumber = 1;
    int lastNumber = 1;
    QFile debugFile;
    QString debugFilePath;
    qint64 lastReportMs = 0; // steady time of the last debug report

    Pace nextDisplayTime;
    Pace nextSendTime;
    QTimer clientDrainLimit;
    bool stopping = false;

    // Before what reads them.
    BusState bus;
    ReadingMaker readingMaker;
    QTimer checkTimer;

    Watch watch;
    AlarmCommand command;

    // Last, so that it goes first: its "offline" leaves while the rest of
    // the monitor is still whole.
    MqttPublisher mqtt;
};
