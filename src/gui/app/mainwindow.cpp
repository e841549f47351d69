#include "app/mainwindow.h"

#include "version.h"
#include "bus/numberformat.h"
#include "forms/aboutdialog.h"
#include "net/forwardingline.h"
#include "plot/temperatureplot.h"
#include "record/csvrecording.h"
#include "record/debugreport.h"
#include "record/displaylines.h"
#include "ui_mainwindow.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QMessageBox>
#include <QMouseEvent>
#include <QSettings>
#include <QTimer>
#include <qcustomplot.h>
#include <utility>

namespace {

constexpr int retryIntervalMs = 3000;
constexpr qint64 serialReadBufferSize = 10000;

const QString errorOpeningFile = QStringLiteral("Error opening file");

QString programDir()
{
    return QCoreApplication::applicationDirPath();
}

} // namespace

MainWindow::MainWindow(PortLister lister)
    : QMainWindow(nullptr)
    , ui(new Ui::MainWindow)
    , listPorts(std::move(lister))
{
    ui->setupUi(this);

    settingsDialog = new QDialog(this);
    settingsDialog->setModal(true);
    settingsUi.setupUi(settingsDialog);

    setWindowTitle(QStringLiteral("Velsor-Bus  (%1)").arg(versionText()));
    setupCustomPlot(ui->customPlot);

    fileNumber = 1;
    ui->labelFilename->setText(csvSuffix(fileNumber));

    iniPath = programDir() + QLatin1Char('/') + QCoreApplication::applicationName() +
              QStringLiteral(".ini");
    settingsUi.cb_Comport->installEventFilter(this);

    retryTimer = new QTimer(this);
    retryTimer->setInterval(retryIntervalMs);

    connect(retryTimer, &QTimer::timeout, this, &MainWindow::portTimeoutHandler);
    connect(settingsUi.cb_Comport, &QComboBox::textActivated, this, &MainWindow::openPort);
    connect(ui->pb_Start, &QPushButton::clicked, this, &MainWindow::start);
    connect(ui->pb_Stop, &QPushButton::clicked, this, &MainWindow::stop);
    connect(ui->cbDebug, &QCheckBox::clicked, this, &MainWindow::debugOutputChecked);
    connect(ui->pb_XFit, &QPushButton::clicked, this, &MainWindow::xFit);
    connect(ui->pb_YFit, &QPushButton::clicked, this, &MainWindow::yFit);
    connect(&serialPort, &QSerialPort::readyRead, this, &MainWindow::readPort);
    connect(&serialPort, &QSerialPort::errorOccurred, this, &MainWindow::portError);
    connect(ui->actionZeige_Plotfenster, &QAction::triggered, ui->widget_Plot,
            &QWidget::setVisible);
    connect(ui->actionZeige_Log_Einstellungen, &QAction::triggered, ui->groupBox_Log,
            &QWidget::setVisible);
    connect(ui->menuEinstellungen, &QMenu::aboutToShow, settingsDialog, &QDialog::show);

    auto *aboutDialog = new AboutDialog(this, versionText());

    connect(ui->actionAbout, &QAction::triggered, aboutDialog, &QDialog::show);
    connect(ui->action_ber_Qt, &QAction::triggered, this,
            [this] { QMessageBox::aboutQt(this, tr("Über Qt")); });
    connect(settingsUi.cb_ServerAktiv, &QCheckBox::clicked, this, &MainWindow::serverStart);
    connect(&server, &Server::clientConnected, ui->cb_ClientConnected, &QCheckBox::setChecked);

    frameSync.setPacketHandler(
        [this](const PacketKind &kind, const QByteArray &body) { handlePacket(kind, body); });

    settings = new QSettings(iniPath, QSettings::IniFormat);
    enumeratePorts();
    applySettings();
    serverStart(settingsUi.cb_ServerAktiv->isChecked());
    ui->widget_Plot->setVisible(ui->actionZeige_Plotfenster->isChecked());
    ui->groupBox_Log->setVisible(ui->actionZeige_Log_Einstellungen->isChecked());

    syncStopwatch.start();
    ui->pb_Stop->setEnabled(false);

    plotRanges.startAt(
        static_cast<double>(static_cast<quint32>(QDateTime::currentSecsSinceEpoch())));
    xFit();
    plotRanges.valueMax = -100.0;
    plotRanges.valueMin = 200.0;

    ui->te_Data->setToolTip(QStringLiteral("TSA\t: Kollektortemperatur\n"
                                           "TW\t:  Speicher\n"
                                           "TSV\t: Solarvorlauf\n"
                                           "TAM\t: Außentemperatur\n"
                                           "TSE\t: Solarrücklauf\n"));
}

MainWindow::~MainWindow()
{
    retryTimer->stop();
    if (serialPort.isOpen())
        serialPort.close();
    if (csvFile.isOpen())
        csvFile.close();
    storeSettings();
    delete settings;
    delete ui;
}

// Settings ------------------------------------------------------------------

void MainWindow::applySettings()
{
    restorePort(storedPortName());
    const int y = settings->value(QStringLiteral("Window/PosY"), 0).toInt();
    const int x = settings->value(QStringLiteral("Window/PosX"), 0).toInt();
    move(x, y);
    const int height = settings->value(QStringLiteral("Window/Height"), 400).toInt();
    const int width = settings->value(QStringLiteral("Window/Width"), 700).toInt();
    resize(width, height);
    ui->actionZeige_Plotfenster->setChecked(
        settings->value(QStringLiteral("View/Plot"), true).toBool());
    ui->actionZeige_Log_Einstellungen->setChecked(
        settings->value(QStringLiteral("View/Log"), true).toBool());
    settingsUi.cb_ServerAktiv->setChecked(
        settings->value(QStringLiteral("Server/Activ"), false).toBool());
    settingsUi.te_ServerIp->setText(
        settings->value(QStringLiteral("Server/IP"), QStringLiteral("127.0.0.1")).toString());
    settingsUi.te_ServerPort->setText(
        settings->value(QStringLiteral("Server/Port"), QStringLiteral("5001")).toString());
    settingsUi.te_ServerInterval->setText(
        settings->value(QStringLiteral("Server/Interval"), QStringLiteral("10")).toString());
}

void MainWindow::storeSettings()
{
    settings->setValue(QStringLiteral("System/COMPort"), settingsUi.cb_Comport->currentText());
    settings->setValue(QStringLiteral("View/Plot"), ui->actionZeige_Plotfenster->isChecked());
    settings->setValue(QStringLiteral("View/Log"), ui->actionZeige_Log_Einstellungen->isChecked());
    settings->setValue(QStringLiteral("Server/Activ"), settingsUi.cb_ServerAktiv->isChecked());
    settings->setValue(QStringLiteral("Server/IP"), settingsUi.te_ServerIp->text());
    settings->setValue(QStringLiteral("Server/Port"), settingsUi.te_ServerPort->text());
    settings->setValue(QStringLiteral("Server/Interval"), settingsUi.te_ServerInterval->text());
    settings->setValue(QStringLiteral("Window/PosX"), pos().x());
    settings->setValue(QStringLiteral("Window/PosY"), pos().y());
    settings->setValue(QStringLiteral("Window/Width"), width());
    settings->setValue(QStringLiteral("Window/Height"), height());
    settings->sync();
}

QString MainWindow::storedPortName() const
{
    return settings->value(QStringLiteral("System/COMPort"), QStringLiteral("COM1")).toString();
}

// Port list and serial link -------------------------------------------------

void MainWindow::enumeratePorts()
{
    settingsUi.cb_Comport->clear();
    settingsUi.cb_Comport->addItems(listPorts());
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    // Rebuilt before the list opens, so that an adapter plugged in since is offered.
    if (watched == settingsUi.cb_Comport && event && event->type() == QEvent::MouseButtonPress)
        enumeratePorts();
    return false;
}

void MainWindow::restorePort(const QString &name)
{
    const int index =
        settingsUi.cb_Comport->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0)
        return;
    settingsUi.cb_Comport->setCurrentIndex(index);
    openPort(name);
}

void MainWindow::openPort(const QString &name)
{
    ui->cb_ComportOk->setChecked(false);
    // Closing a port that is not open would report an error and arm a needless
    // retry, which would reopen a working port three seconds later.
    if (serialPort.isOpen())
        serialPort.close();
    serialPort.clearError();
    serialPort.setPortName(name);
    ui->te_Data->clear();

    if (!serialPort.open(QIODevice::ReadWrite)) {
        ui->te_Data->append(QStringLiteral("Port not available"));
        return;
    }
    serialPort.setBaudRate(QSerialPort::Baud9600);
    serialPort.setDataBits(QSerialPort::Data8);
    serialPort.setStopBits(QSerialPort::OneStop);
    serialPort.setParity(QSerialPort::NoParity);
    serialPort.setBreakEnabled(false);
    serialPort.setFlowControl(QSerialPort::NoFlowControl);
    serialPort.setReadBufferSize(serialReadBufferSize);
    serialPort.setRequestToSend(true);
    serialPort.setDataTerminalReady(true);
    serialPort.clear(QSerialPort::AllDirections);
    ui->te_Data->append(QStringLiteral("Port opened"));
    ui->cb_ComportOk->setChecked(true);
}

void MainWindow::portError(QSerialPort::SerialPortError error)
{
    // Adapters and pseudo-terminals without modem lines refuse break, RTS and
    // DTR; the link works all the same, so that is no reason to reopen it.
    if (error == QSerialPort::NoError || error == QSerialPort::UnsupportedOperationError)
        return;
    // A device that is gone (a USB adapter pulled out) is hung up: its port
    // reads end of file on every turn of the event loop, and each read error
    // would push the retry back again, for as long as the port stays open.
    // Closed once this report is handled, it goes quiet until the retry.
    if (error == QSerialPort::ReadError || error == QSerialPort::ResourceError) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                const auto current = serialPort.error();
                if (serialPort.isOpen() &&
                    (current == QSerialPort::ReadError || current == QSerialPort::ResourceError))
                    serialPort.close();
            },
            Qt::QueuedConnection);
    }
    retryTimer->start();
}

void MainWindow::portTimeoutHandler()
{
    retryTimer->stop();
    const QString name = storedPortName();
    if (!listPorts().contains(name)) {
        // The adapter may come back (a USB plug that dropped out): keep
        // looking, without disturbing the list the user may be choosing from,
        // until it does or another port has been opened in its place.
        if (!linkWorking())
            retryTimer->start();
        return;
    }
    enumeratePorts();
    restorePort(name);
}

bool MainWindow::linkWorking() const
{
    const auto error = serialPort.error();
    return serialPort.isOpen() &&
           (error == QSerialPort::NoError || error == QSerialPort::UnsupportedOperationError);
}

// Reception -----------------------------------------------------------------

void MainWindow::readPort()
{
    frameSync.feed(serialPort.readAll());
}

void MainWindow::handlePacket(const PacketKind &kind, const QByteArray &body)
{
    if (kind.isData) {
        if (const auto m = decodeMeasurement(body))
            processMeasurement(*m);
    }
    writeSyncReport(kind.reportType, body, kind.bodyLength);
}

// The road of one good data packet. Display, plot points and CSV row follow a
// one-second pace; counting, the value range, forwarding and the time axis see
// every packet.
void MainWindow::processMeasurement(Measurement m)
{
    if (plotRanges.followValue(m.tsa))
        yFit();

    m.receivedAt = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    bool pointsAdded = false;
    if (nextDisplayTime.isDue(m.receivedAt)) {
        nextDisplayTime.moveOn(m.receivedAt, 1.0);
        showValues(m);
        if (plotShown()) {
            temperaturePlot->addPoints(m);
            pointsAdded = true;
        }
        recordRow(m);
        showStatistics();
    }

    forward(m);

    // A packet that adds no point and moves no range leaves the picture as it
    // is. With days of points a redraw costs milliseconds, so it is spared.
    if (plotRanges.followTime(m.receivedAt)) {
        if (plotShown())
            xFit();
    } else if (pointsAdded) {
        redrawPlot();
    }
}

void MainWindow::showValues(const Measurement &m)
{
    const QStringList lines = valueLines(m);
    ui->te_Data->setText(lines.first());
    for (int i = 1; i < lines.size(); ++i)
        ui->te_Data->append(lines.at(i));
}

void MainWindow::showStatistics()
{
    ui->te_Data->append(statisticsLine(frameSync.dataPacketsOk(), frameSync.dataPacketsBad()));
}

void MainWindow::forward(const Measurement &m)
{
    if (!nextSendTime.isDue(m.receivedAt))
        return;
    nextSendTime.moveOn(m.receivedAt, userInteger(settingsUi.te_ServerInterval->text()));
    if (!server.isConnected())
        return;
    server.send(forwardingLine(m));
}

// Recording -----------------------------------------------------------------

void MainWindow::start()
{
    ui->pb_Start->setEnabled(false);
    ui->pb_Stop->setEnabled(true);
    if (csvFile.isOpen())
        csvFile.close();

    int number = fileNumber;
    const bool opened =
        openNewRecording(csvFile, programDir(), ui->FilenameLineEdit->text(), number);
    ui->labelFilename->setText(csvSuffix(number));
    if (!opened) {
        ui->te_Data->setText(errorOpeningFile);
        return;
    }
    csvFile.write(csvHeader().toLatin1());
    csvFile.flush();
    fileNumber = number + 1;
}

void MainWindow::stop()
{
    ui->pb_Start->setEnabled(true);
    ui->pb_Stop->setEnabled(false);
    if (csvFile.isOpen())
        csvFile.close();
}

void MainWindow::recordRow(const Measurement &m)
{
    if (!csvFile.isOpen())
        return;
    csvFile.write(csvRow(m, QDateTime::currentDateTime()).toLatin1());
    // A row a second at most: cheap enough to put each on disk at once, so a
    // crash or power cut loses nothing of a long recording.
    csvFile.flush();
}

void MainWindow::debugOutputChecked(bool checked)
{
    if (debugFile.isOpen())
        debugFile.close();
    if (!checked)
        return;
    debugFile.setFileName(programDir() + QStringLiteral("/Debug.txt"));
    if (!debugFile.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate))
        ui->te_Data->setText(errorOpeningFile);
}

void MainWindow::writeSyncReport(int type, const QByteArray &body, int length)
{
    if (!ui->cbDebug->isChecked() || !debugFile.isOpen())
        return;
    debugFile.write(syncReport(type, syncStopwatch.restart(), body, length));
    debugFile.flush();
}

// Plot ----------------------------------------------------------------------

void MainWindow::setupCustomPlot(QCustomPlot *customPlot)
{
    temperaturePlot = new TemperaturePlot(customPlot);
}

bool MainWindow::plotShown() const
{
    return ui->actionZeige_Plotfenster->isChecked();
}

void MainWindow::redrawPlot()
{
    // Queued: the several redraws one packet may ask for are drawn once.
    ui->customPlot->replot(QCustomPlot::rpQueuedReplot);
}

void MainWindow::xFit()
{
    ui->customPlot->xAxis->setRange(plotRanges.timeMin, plotRanges.timeMax);
    redrawPlot();
}

void MainWindow::yFit()
{
    ui->customPlot->yAxis->setRange(plotRanges.valueMin, plotRanges.valueMax);
    redrawPlot();
}

// Forwarding server ---------------------------------------------------------

void MainWindow::serverStart(bool startStop)
{
    if (!startStop) {
        server.close();
        return;
    }
    const auto port = static_cast<quint16>(userInteger(settingsUi.te_ServerPort->text()));
    server.listen(QHostAddress(settingsUi.te_ServerIp->text()), port);
}
