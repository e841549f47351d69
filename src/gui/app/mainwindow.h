#pragma once

#include "base/clock.h"
#include "base/settings.h"
#include "link/buslink.h"
#include "link/portlist.h"
#include "monitor/monitor.h"
#include "plot/plotranges.h"
#include "storage/filelocations.h"
#include "ui_setting.h"

#include <QMainWindow>
#include <functional>

class QCustomPlot;
class QDialog;
class QToolButton;
class QLabel;
class TemperaturePlot;

namespace Ui {
class MainWindow;
}

// The one window of the program: a view on the running monitor and the
// controls that steer it.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // The port list normally comes from the system; the demo adds the
    // simulated controller's pseudo-terminal to it. Tests hand in a clock they
    // step and a short retry interval.
    explicit MainWindow(PortLister listPorts = systemPortNames, const Clock &clock = systemClock(),
                        int retryIntervalMs = BusLink::defaultRetryIntervalMs);
    ~MainWindow() override;

    Monitor &monitor() { return busMonitor; }

    // Opens the recordings in `paths` (files or folders) in a history window
    // of their own.
    void openHistory(const QStringList &paths);
    // Asks the user for recordings to open: files, or with `folder` one
    // folder. The file dialog, unless a test hands in another way.
    using HistoryChooser = std::function<QStringList(bool folder)>;
    void setHistoryChooser(HistoryChooser chooser) { historyChooser = std::move(chooser); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void enumeratePorts();
    void openPort(const QString &name);
    void openNetworkSource();
    void start();
    void stop();
    void setupCustomPlot(QCustomPlot *customPlot);
    void xFit();
    void yFit();
    void serverStart(bool startStop);
    void debugOutputChecked(bool checked);
    void chooseHistory();
    void chooseHistoryFolder();

private:
    void connectMonitor();
    void showMeasurement(const Measurement &m, bool paced);
    void showValues(const Measurement &m);
    void showStatistics();
    void showPortOpened();
    void showPortNotAvailable(const QString &name, const Problem &reason);
    void showSourceMessage(const QString &text);
    void showRecordingState();
    void showServerFailure(const QString &address, const QString &port, const Problem &why);
    void showAlarms();

    void applySettings();
    void showSettingsProblems();
    void openSettingsProblems();
    void fitHintsOfDialog();
    void storeSettings();
    void checkSettingsCanBeStored();
    ServerSettings serverSettingsOfDialog() const;
    MqttSettings mqttSettingsOfDialog() const;
    void showMqttSettings(const MqttSettings &mqtt);
    void applyMqttSettings();
    void selectChosenPort();
    bool plotShown() const;
    bool axisFollowsAllCurves() const;
    void redrawPlot();

    Ui::MainWindow *ui;
    QDialog *settingsDialog = nullptr;
    Ui::Setting settingsUi;
    // The INI as read at start: what was wrong in it is kept as the user
    // wrote it until the user changes that setting.
    SettingValues storedSettings;
    FileLocations locations;
    QString sourceMessage; // the status bar's last word on the source
    // Every problem of the INI at start, with its path: the status bar's
    // message is cut at the window's width and is soon replaced.
    QToolButton *settingsProblemsButton = nullptr;
    QStringList settingsProblems;
    QString iniPath;
    Monitor busMonitor;
    PlotRanges plotRanges; // timeMin, timeMax, valueMin, valueMax
    // The values of all five temperatures, for the axis when it follows
    // every curve; kept all along, so that switching shows them at once.
    PlotRanges allCurvesRanges;
    // A child of ui->customPlot, holding every point of the plot.
    TemperaturePlot *temperaturePlot = nullptr;
    HistoryChooser historyChooser;
    // The alarms that stand, at the left of the status bar's permanent part;
    // hidden while none stands.
    QLabel *alarmLabel = nullptr;
    QLabel *settingsNotStoredLabel = nullptr;
};
