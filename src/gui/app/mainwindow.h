#pragma once

#include "monitor/pace.h"
#include "link/portlist.h"
#include "bus/framesync.h"
#include "bus/measurement.h"
#include "net/server.h"
#include "plot/plotranges.h"
#include "ui_setting.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMainWindow>
#include <QSerialPort>

class QCustomPlot;
class QDialog;
class QSettings;
class QTimer;
class TemperaturePlot;

namespace Ui {
class MainWindow;
}

// The one window of the program and the place where reception, display,
// recording, plotting and forwarding meet.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // The port list normally comes from the system; the demo adds the
    // simulated controller's pseudo-terminal to it.
    explicit MainWindow(PortLister listPorts = systemPortNames);
    ~MainWindow() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void enumeratePorts();
    void openPort(const QString &name);
    void readPort();
    void start();
    void stop();
    void setupCustomPlot(QCustomPlot *customPlot);
    void xFit();
    void yFit();
    void serverStart(bool startStop);
    void portError(QSerialPort::SerialPortError error);
    void portTimeoutHandler();
    void debugOutputChecked(bool checked);

private:
    void handlePacket(const PacketKind &kind, const QByteArray &body);
    void processMeasurement(Measurement m);
    void showValues(const Measurement &m);
    void recordRow(const Measurement &m);
    void showStatistics();
    void forward(const Measurement &m);
    void writeSyncReport(int type, const QByteArray &body, int length);

    void applySettings();
    void storeSettings();
    QString storedPortName() const;
    void restorePort(const QString &name);
    bool linkWorking() const;
    bool plotShown() const;
    void redrawPlot();

    Ui::MainWindow *ui;
    QDialog *settingsDialog = nullptr;
    Ui::Setting settingsUi;
    QSettings *settings = nullptr;
    QSerialPort serialPort;
    QFile csvFile;
    QFile debugFile;
    QString iniPath;
    QElapsedTimer syncStopwatch;
    qint32 fileNumber = 1;
    PlotRanges plotRanges; // timeMin, timeMax, valueMin, valueMax
    // A child of ui->customPlot, holding every point of the plot.
    TemperaturePlot *temperaturePlot = nullptr;
    Server server;
    QTimer *retryTimer = nullptr;

    FrameSync frameSync;
    Pace nextDisplayTime;
    Pace nextSendTime;
    PortLister listPorts;
};
