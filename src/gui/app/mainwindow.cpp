#include "app/mainwindow.h"

#include "app/problemtext.h"
#include "app/windowsettings.h"
#include "base/inifile.h"
#include "base/version.h"
#include "bus/numberformat.h"
#include "forms/aboutdialog.h"
#include "history/historywindow.h"
#include "link/serialsource.h"
#include "link/tcpsource.h"
#include "plot/temperatureplot.h"
#include "record/csvrecording.h"
#include "record/displaylines.h"
#include "storage/filelocations.h"
#include "ui_mainwindow.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QStyle>
#include <QToolButton>
#include <qcustomplot.h>
#include <utility>

namespace {

// Shown in place of the measured values when a recording or the debug dump cannot be opened.
const QString errorOpeningFile = QStringLiteral("Error opening file");

} // namespace

MainWindow::MainWindow(PortLister lister, const Clock &clock, int retryIntervalMs)
    : QMainWindow(nullptr)
    , ui(new Ui::MainWindow)
    , busMonitor(std::move(lister), clock)
{
    // The service on the same host keeps the plain default id.
    setClientIdDefaultSuffix(QStringLiteral("-window"));
    ui->setupUi(this);

    settingsDialog = new QDialog(this);
    settingsDialog->setModal(true);
    settingsUi.setupUi(settingsDialog);

    setWindowTitle(QStringLiteral("Velsor-Bus  (%1)").arg(versionText()));
    setupCustomPlot(ui->customPlot);

    ui->labelFilename->setText(csvSuffix(busMonitor.fileNumber()));

    // Beside the program where it may write there, as it always has; in the
    // user's configuration and documents folders once installed.
    locations =
        fileLocations(QCoreApplication::applicationDirPath(), QCoreApplication::applicationName());
    iniPath = locations.iniFile;
    busMonitor.setDataDirectory(locations.dataDirectory);
    // The window's recordings go there: the disk rule watches its space.
    busMonitor.setFreeSpaceProbe(freeSpaceOf(locations.dataDirectory));
    busMonitor.link().setRetryInterval(retryIntervalMs);
    settingsUi.cb_Comport->installEventFilter(this);

    settingsProblemsButton = new QToolButton(this);
    settingsProblemsButton->setObjectName(QStringLiteral("pb_SettingsProblems"));
    settingsProblemsButton->setAutoRaise(true);
    settingsProblemsButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    settingsProblemsButton->setIcon(style()->standardIcon(QStyle::SP_MessageBoxWarning));
    settingsProblemsButton->hide();
    connect(settingsProblemsButton, &QToolButton::clicked, this, &MainWindow::openSettingsProblems);

    connect(settingsUi.cb_Comport, &QComboBox::textActivated, this, &MainWindow::openPort);
    connect(settingsUi.te_NetworkSource, &QLineEdit::returnPressed, this,
            &MainWindow::openNetworkSource);
    connect(settingsUi.pb_NetworkConnect, &QPushButton::clicked, this,
            &MainWindow::openNetworkSource);
    connect(ui->pb_Start, &QPushButton::clicked, this, &MainWindow::start);
    connect(ui->pb_Stop, &QPushButton::clicked, this, &MainWindow::stop);
    connect(ui->cbDebug, &QCheckBox::clicked, this, &MainWindow::debugOutputChecked);
    connect(ui->pb_XFit, &QPushButton::clicked, this, &MainWindow::xFit);
    connect(ui->pb_YFit, &QPushButton::clicked, this, &MainWindow::yFit);
    connect(ui->actionZeige_Plotfenster, &QAction::triggered, ui->widget_Plot,
            &QWidget::setVisible);
    connect(ui->actionZeige_Log_Einstellungen, &QAction::triggered, ui->groupBox_Log,
            &QWidget::setVisible);
    connect(ui->actionAchse_alle_Kurven, &QAction::triggered, this, &MainWindow::yFit);
    connect(ui->menuEinstellungen, &QMenu::aboutToShow, settingsDialog, &QDialog::show);
    connect(ui->actionVerlauf_oeffnen, &QAction::triggered, this, &MainWindow::chooseHistory);
    connect(ui->pushButton_3, &QPushButton::clicked, this, &MainWindow::chooseHistory);
    connect(ui->actionVerlaufsordner_oeffnen, &QAction::triggered, this,
            &MainWindow::chooseHistoryFolder);

    auto *aboutDialog = new AboutDialog(this, versionText());

    connect(ui->actionAbout, &QAction::triggered, aboutDialog, &QDialog::show);
    connect(ui->action_ber_Qt, &QAction::triggered, this,
            [this] { QMessageBox::aboutQt(this, tr("Über Qt")); });
    connect(settingsUi.cb_ServerAktiv, &QCheckBox::clicked, this, &MainWindow::serverStart);
    // The monitor reads the server settings when they change, not when it
    // needs them: an edited interval holds from the next due packet on, an
    // address or port from the next start.
    for (QLineEdit *edit :
         {settingsUi.te_ServerIp, settingsUi.te_ServerPort, settingsUi.te_ServerInterval}) {
        connect(edit, &QLineEdit::textChanged, this,
                [this] { busMonitor.setServerSettings(serverSettingsOfDialog()); });
    }
    // MQTT settings take effect on the next connect: when the dialog closes,
    // or at once when publishing is switched on or off.
    connect(settingsDialog, &QDialog::finished, this, &MainWindow::applyMqttSettings);
    connect(settingsUi.cb_MqttAktiv, &QCheckBox::clicked, this, &MainWindow::applyMqttSettings);
    connectMonitor();

    enumeratePorts();
    applySettings();
    serverStart(settingsUi.cb_ServerAktiv->isChecked());
    showSettingsProblems();
    ui->widget_Plot->setVisible(ui->actionZeige_Plotfenster->isChecked());
    ui->groupBox_Log->setVisible(ui->actionZeige_Log_Einstellungen->isChecked());

    ui->pb_Stop->setEnabled(false);
    // Beside the other two boxes, the third would widen the window past the
    // 700 px of a first run; the status bar has room, and shows states anyway.
    statusBar()->addPermanentWidget(settingsProblemsButton);
    alarmLabel = new QLabel(this);
    alarmLabel->setObjectName(QStringLiteral("label_Alarms"));
    alarmLabel->setStyleSheet(QStringLiteral("QLabel { color: #b00000; font-weight: bold; }"));
    alarmLabel->hide();
    statusBar()->addPermanentWidget(alarmLabel);
    settingsNotStoredLabel = new QLabel(this);
    settingsNotStoredLabel->setObjectName(QStringLiteral("label_SettingsNotStored"));
    settingsNotStoredLabel->setStyleSheet(QStringLiteral("QLabel { color: #b00000; }"));
    settingsNotStoredLabel->hide();
    statusBar()->addPermanentWidget(settingsNotStoredLabel);
    statusBar()->addPermanentWidget(ui->cb_MqttConnected);
    checkSettingsCanBeStored();
    // The user has just changed something that is to be kept.
    connect(settingsDialog, &QDialog::finished, this, &MainWindow::checkSettingsCanBeStored);

    plotRanges.startAt(static_cast<double>(
        static_cast<quint32>(busMonitor.clock().now().toMSecsSinceEpoch() / 1000)));
    xFit();
    plotRanges.valueMax = -100.0;
    plotRanges.valueMin = 200.0;
    allCurvesRanges.valueMax = plotRanges.valueMax;
    allCurvesRanges.valueMin = plotRanges.valueMin;

    ui->te_Data->setToolTip(QStringLiteral("TSA\t: Kollektortemperatur\n"
                                           "TW\t:  Speicher\n"
                                           "TSV\t: Solarvorlauf\n"
                                           "TAM\t: Außentemperatur\n"
                                           "TSE\t: Solarrücklauf\n"));
    ui->labelFilename->setToolTip(QDir::toNativeSeparators(locations.dataDirectory));

    historyChooser = [this](bool folder) {
        if (folder) {
            const QString dir = QFileDialog::getExistingDirectory(this, tr("Verlaufsordner öffnen"),
                                                                  locations.dataDirectory);
            return dir.isEmpty() ? QStringList() : QStringList{dir};
        }
        return QFileDialog::getOpenFileNames(
            this, tr("Verlauf öffnen"), locations.dataDirectory,
            tr("Aufzeichnungen (*.CSV *.csv *.CSV.gz *.csv.gz);;Alle Dateien (*)"));
    };
}

// The link closes first, so that no packet arrives while the recording ends. The settings are read
// from the widgets and from the link's chosen port, so they are stored before `ui` goes, and
// closing must not forget the port.
MainWindow::~MainWindow()
{
    busMonitor.link().close();
    busMonitor.stopRecording();
    storeSettings();
    delete ui;
}

void MainWindow::connectMonitor()
{
    BusLink &link = busMonitor.link();
    connect(&link, &BusLink::opened, this, &MainWindow::showPortOpened);
    connect(&link, &BusLink::openFailed, this, &MainWindow::showPortNotAvailable);
    connect(&link, &BusLink::openChanged, ui->cb_ComportOk, &QCheckBox::setChecked);
    connect(&link, &BusLink::lost, this, [this](const QString &name, const Problem &reason) {
        showSourceMessage(
            tr("Verbindung zu %1 verloren: %2; neuer Versuch folgt").arg(name, germanText(reason)));
    });
    // The chosen port is back after a retry or a wait: offer the list as it
    // is now, with that port selected, before it opens.
    connect(&link, &BusLink::reappeared, this, &MainWindow::enumeratePorts);

    connect(&busMonitor, &Monitor::measurementTaken, this, &MainWindow::showMeasurement);
    connect(&busMonitor, &Monitor::clientConnected, ui->cb_ClientConnected, &QCheckBox::setChecked);
    connect(&busMonitor, &Monitor::serverFailed, this, &MainWindow::showServerFailure);
    connect(&busMonitor, &Monitor::serverStarted, this, [this] { statusBar()->clearMessage(); });
    connect(&busMonitor, &Monitor::mqttConnectedChanged, ui->cb_MqttConnected,
            &QCheckBox::setChecked);
    connect(&busMonitor, &Monitor::mqttProblem, this,
            [this](const Problem &problem) { statusBar()->showMessage(germanText(problem)); });
    connect(&busMonitor, &Monitor::alarmsChanged, this, &MainWindow::showAlarms);
    connect(&busMonitor, &Monitor::alarmCommandFailed, this,
            [this](const QString &program, const QString &what, const QString &reason) {
                statusBar()->showMessage(
                    tr("Alarmbefehl %1 (%2) fehlgeschlagen: %3").arg(program, what, reason));
            });
    connect(&busMonitor, &Monitor::recordingStarted, this, [this](const QString &path) {
        statusBar()->showMessage(tr("Aufzeichnung in %1").arg(QDir::toNativeSeparators(path)));
    });
    connect(&busMonitor, &Monitor::recordingFailed, this,
            [this](const QString &path, const QString &reason) {
                const QString file = QDir::toNativeSeparators(path);
                statusBar()->showMessage(
                    busMonitor.recording()
                        ? tr("Aufzeichnung in %1 gestört: %2; Zeilen werden verworfen")
                              .arg(file, reason)
                        : tr("Aufzeichnung in %1 nicht möglich: %2").arg(file, reason));
                showRecordingState();
            });
    connect(&busMonitor, &Monitor::recordingResumed, this,
            [this](const QString &path, quint64 lost) {
                statusBar()->showMessage(tr("Aufzeichnung in %1 geht weiter; %2 Zeilen verworfen")
                                             .arg(QDir::toNativeSeparators(path))
                                             .arg(lost));
                showRecordingState();
            });
}

// Builds the label anew from the full list on each change, so that no alarm that has ended can
// stay behind.
void MainWindow::showAlarms()
{
    const QVector<Alarm> alarms = busMonitor.alarms();
    QStringList names;
    QStringList texts;
    for (const Alarm &alarm : alarms) {
        // An alarm carries the key of its rule, and the name to show is looked up here. A key
        // without a rule adds no name, but the alarm's text still goes into the tooltip.
        for (int rule = 0; rule < Watch::ruleCount; ++rule) {
            if (Watch::ruleKey(rule) == alarm.rule)
                names.append(Watch::ruleName(rule));
        }
        texts.append(alarm.text);
    }
    alarmLabel->setText(tr("Alarm: %1").arg(names.join(QStringLiteral(", "))));
    alarmLabel->setToolTip(texts.join(QLatin1Char('\n')));
    // With no alarm left, the label holds only its bare prefix and is hidden.
    alarmLabel->setVisible(!alarms.isEmpty());
}

// Settings ------------------------------------------------------------------

void MainWindow::applySettings()
{
    storedSettings = SettingValues(readIniFile(iniPath), FrontEnd::Window);
    const Settings stored = readSettings(storedSettings);
    const WindowSettings window = readWindowSettings(storedSettings);
    busMonitor.setStaleAfter(stored.staleAfter);
    busMonitor.setWatchSettings(stored.watch);
    busMonitor.link().setSilenceTimeout(stored.silenceSeconds * 1000);
    busMonitor.link().start(stored.comPort);
    selectChosenPort();
    move(window.window.posX, window.window.posY);
    resize(window.window.width, window.window.height);
    ui->actionZeige_Plotfenster->setChecked(window.view.plot);
    ui->actionZeige_Log_Einstellungen->setChecked(window.view.log);
    ui->actionAchse_alle_Kurven->setChecked(window.view.axisAllCurves);
    settingsUi.cb_ServerAktiv->setChecked(stored.server.active);
    settingsUi.te_ServerIp->setText(stored.server.address);
    settingsUi.te_ServerPort->setText(stored.server.port);
    settingsUi.te_ServerInterval->setText(stored.server.interval);
    showMqttSettings(stored.mqtt);
    applyMqttSettings();
}

// The window starts whatever the INI holds; what it could not use is said
// once in the status bar, and stays behind a button there: all of it, with
// the file it is in.
void MainWindow::showSettingsProblems()
{
    // Starts from an empty list, so that another call does not show the same problems twice.
    settingsProblems.clear();
    for (const SettingProblem &problem : storedSettings.problems())
        settingsProblems.append(problem.messageGerman());
    // Keys that were ignored are listed after the values that could not be used, and count towards
    // the number on the button.
    settingsProblems += storedSettings.ignoredKeyMessagesGerman();
    settingsProblemsButton->setVisible(!settingsProblems.isEmpty());
    if (settingsProblems.isEmpty())
        return;
    // The status bar can be overwritten by the next message; the button and its tooltip keep the
    // full list.
    statusBar()->showMessage(settingsProblems.join(QStringLiteral("; ")));
    settingsProblemsButton->setText(
        settingsProblems.size() == 1 ? tr("1 Einstellungsproblem")
                                     : tr("%1 Einstellungsprobleme").arg(settingsProblems.size()));
    settingsProblemsButton->setToolTip(tr("In %1:").arg(QDir::toNativeSeparators(iniPath)) +
                                       QLatin1Char('\n') +
                                       settingsProblems.join(QLatin1Char('\n')));
}

void MainWindow::openSettingsProblems()
{
    // open() returns at once, so the box has to live on the heap; it deletes itself when closed,
    // or goes with the window.
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Einstellungsprobleme"),
                                tr("Die Einstellungsdatei %1 enthält, was das Programm nicht "
                                   "verwenden kann:")
                                    .arg(QDir::toNativeSeparators(iniPath)),
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("settingsProblemsBox"));
    // The first bullet is set by hand, the others come with the separator: "a" and "b" give two
    // lines that each begin with a bullet.
    box->setInformativeText(QStringLiteral("• ") + settingsProblems.join(QStringLiteral("\n• ")));
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// The settings are written at exit, when nobody may be there to read a
// dialog and nothing may hold the exit up: a file that cannot take them is
// said at the start, and after the settings dialog, in the status bar, for as
// long as it stays so.
void MainWindow::checkSettingsCanBeStored()
{
    const QString problem = iniWriteProblem(iniPath);
    settingsNotStoredLabel->setVisible(!problem.isEmpty());
    if (problem.isEmpty())
        return;
    const QString file = QDir::toNativeSeparators(iniPath);
    settingsNotStoredLabel->setText(tr("Einstellungen werden nicht gespeichert"));
    settingsNotStoredLabel->setToolTip(
        tr("%1 kann nicht geschrieben werden (%2): Änderungen gehen beim Beenden verloren.")
            .arg(file, problem));
    statusBar()->showMessage(
        tr("Einstellungen werden beim Beenden nicht gespeichert: %1 kann nicht geschrieben werden "
           "(%2)")
            .arg(file, problem));
}

void MainWindow::storeSettings()
{
    // Starts from what was read, so that settings without a widget here, such as the alarm rules
    // and the silence timeout, are written back unchanged.
    Settings current = readSettings(storedSettings);
    current.comPort = busMonitor.link().chosenPort();
    current.server = serverSettingsOfDialog();
    current.server.active = settingsUi.cb_ServerAktiv->isChecked();
    current.mqtt = mqttSettingsOfDialog();
    WindowSettings window;
    window.view.plot = ui->actionZeige_Plotfenster->isChecked();
    window.view.log = ui->actionZeige_Log_Einstellungen->isChecked();
    window.view.axisAllCurves = axisFollowsAllCurves();
    // pos() includes the window frame, while width() and height() leave it out. move() and
    // resize() in applySettings() count the same way, so the window does not creep from one start
    // to the next.
    window.window = {pos().x(), pos().y(), width(), height()};

    // The broker password stands in this file: only its owner may read it,
    // from before its first byte on, also where its folder is new.
    QDir().mkpath(QFileInfo(iniPath).absolutePath());
    // Applies also when the password has just been removed, as the old file still holds it until
    // it is rewritten.
    if (!current.mqtt.password.isEmpty() ||
        !storedSettings.fileText(QStringLiteral("MQTT/Password")).isEmpty())
        makeOwnerOnly(iniPath);
    SettingsWriter writer(iniPath, storedSettings);
    // Both calls fill the same writer, first with the settings of the monitor, then with those of
    // the window; finish() closes it after both.
    writeWindowSettings(writer, current);
    writeWindowSettings(writer, window);
    // The window is being destroyed and can show no message any more, so a failure goes to the
    // log.
    QString error;
    if (!writer.finish(&error))
        qWarning("Cannot store the settings in %s: %s", qPrintable(iniPath), qPrintable(error));
}

// The counterpart of showMqttSettings(). A new setting has to be added to both, or it is lost when
// the settings are stored.
MqttSettings MainWindow::mqttSettingsOfDialog() const
{
    MqttSettings mqtt;
    mqtt.active = settingsUi.cb_MqttAktiv->isChecked();
    mqtt.host = settingsUi.te_MqttHost->text();
    mqtt.port = userInteger(settingsUi.te_MqttPort->text());
    mqtt.clientId = settingsUi.te_MqttClientId->text();
    mqtt.user = settingsUi.te_MqttUser->text();
    mqtt.password = settingsUi.te_MqttPassword->text();
    mqtt.tls = settingsUi.cb_MqttTls->isChecked();
    mqtt.caFile = settingsUi.te_MqttCaFile->text();
    mqtt.baseTopic = settingsUi.te_MqttBaseTopic->text();
    mqtt.interval = userInteger(settingsUi.te_MqttInterval->text());
    mqtt.discovery = settingsUi.cb_MqttDiscovery->isChecked();
    mqtt.discoveryPrefix = settingsUi.te_MqttDiscoveryPrefix->text();
    return mqtt;
}

// Fills the boxes without passing anything on to the monitor; that is left to applyMqttSettings().
void MainWindow::showMqttSettings(const MqttSettings &mqtt)
{
    settingsUi.cb_MqttAktiv->setChecked(mqtt.active);
    settingsUi.te_MqttHost->setText(mqtt.host);
    settingsUi.te_MqttPort->setText(QString::number(mqtt.port));
    settingsUi.te_MqttClientId->setText(mqtt.clientId);
    settingsUi.te_MqttUser->setText(mqtt.user);
    settingsUi.te_MqttPassword->setText(mqtt.password);
    settingsUi.cb_MqttTls->setChecked(mqtt.tls);
    settingsUi.te_MqttCaFile->setText(mqtt.caFile);
    settingsUi.te_MqttBaseTopic->setText(mqtt.baseTopic);
    settingsUi.te_MqttInterval->setText(QString::number(mqtt.interval));
    settingsUi.cb_MqttDiscovery->setChecked(mqtt.discovery);
    settingsUi.te_MqttDiscoveryPrefix->setText(mqtt.discoveryPrefix);
    // An empty client id or base topic stands for the one made from the host
    // name; the box shows which that is.
    settingsUi.te_MqttClientId->setPlaceholderText(mqtt.effectiveClientId());
    // The placeholders have to be set before the call below, which measures them.
    settingsUi.te_MqttBaseTopic->setPlaceholderText(mqtt.effectiveBaseTopic());
    fitHintsOfDialog();
}

// A hint cut short tells nothing: each box is as wide as its hint, and its
// tooltip says what an empty box stands for.
void MainWindow::fitHintsOfDialog()
{
    for (QLineEdit *edit :
         {settingsUi.te_MqttClientId, settingsUi.te_MqttBaseTopic, settingsUi.te_MqttCaFile}) {
        const QString hint = edit->placeholderText();
        // The line edit's own margins and frame, and a little air.
        const int frame =
            2 * edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, edit);
        // Text, frame on both sides and 12 pixels of room: a hint of 150 pixels with a frame of 2
        // gives 150 + 4 + 12 = 166. It is a minimum, so the layout may still make the box wider.
        edit->setMinimumWidth(edit->fontMetrics().horizontalAdvance(hint) + frame + 12);
        edit->setToolTip(tr("Leer: %1").arg(hint));
    }
}

// Hands over the whole set each time, also when the dialog is closed without a change.
void MainWindow::applyMqttSettings()
{
    busMonitor.setMqttSettings(mqttSettingsOfDialog());
}

// Address, port and interval go on as typed, with no check here; a half-edited number reaches the
// monitor as well.
ServerSettings MainWindow::serverSettingsOfDialog() const
{
    ServerSettings server;
    server.active = settingsUi.cb_ServerAktiv->isChecked();
    server.address = settingsUi.te_ServerIp->text();
    server.port = settingsUi.te_ServerPort->text();
    server.interval = settingsUi.te_ServerInterval->text();
    return server;
}

// Port list and serial link -------------------------------------------------

void MainWindow::enumeratePorts()
{
    // Clearing also loses the selection, so the chosen port is looked up anew once the list is
    // full.
    settingsUi.cb_Comport->clear();
    settingsUi.cb_Comport->addItems(busMonitor.link().listPorts());
    selectChosenPort();
}

void MainWindow::selectChosenPort()
{
    // The box shows the port the monitor keeps, while it is listed; a refill
    // must not make the first entry look chosen.
    const int index = settingsUi.cb_Comport->findText(busMonitor.link().chosenPort(),
                                                      Qt::MatchExactly | Qt::MatchCaseSensitive);
    // A port that is not listed, such as an unplugged adapter or a network source, selects nothing
    // here, and the link keeps its choice.
    if (index >= 0)
        settingsUi.cb_Comport->setCurrentIndex(index);
    const QString chosen = busMonitor.link().chosenPort();
    // A network source goes into its own box; a serial port empties it, so that only one of the
    // two looks in use.
    settingsUi.te_NetworkSource->setText(isNetworkSource(chosen) ? chosen : QString());
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    // Rebuilt before the list opens, so that an adapter plugged in since is offered.
    if (watched == settingsUi.cb_Comport && event && event->type() == QEvent::MouseButtonPress)
        enumeratePorts();
    // Lets the event go on to the combo box; returning true would swallow the click and the list
    // would not open.
    return false;
}

// Port list and network box both end here, so the link learns of a new source in one way only.
void MainWindow::openPort(const QString &name)
{
    busMonitor.link().choose(name);
}

void MainWindow::openNetworkSource()
{
    // Blanks around a pasted address are dropped; an empty box changes nothing and leaves the
    // present source in use.
    QString name = settingsUi.te_NetworkSource->text().trimmed();
    if (name.isEmpty())
        return;
    // "192.168.1.20:2000" is plainly meant as a network address.
    if (!isNetworkSource(name))
        name.prepend(QStringLiteral("tcp://"));
    QString why;
    // Checked before the link is told, so a mistyped address leaves the running source alone and
    // only gives a message.
    if (!parseNetworkAddress(name, &why)) {
        showSourceMessage(tr("%1 ist keine Netzwerk-Adresse: %2").arg(name, why));
        return;
    }
    settingsUi.te_NetworkSource->setText(name);
    openPort(name);
}

void MainWindow::showPortOpened()
{
    ui->te_Data->clear();
    ui->te_Data->append(QStringLiteral("Port opened"));
    // Only our own word is taken back: a message about MQTT or the server
    // stays.
    if (!sourceMessage.isEmpty() && statusBar()->currentMessage() == sourceMessage)
        statusBar()->clearMessage();
    // Forgotten even if another message has replaced it since, so that a later opening does not
    // clear a stranger with the same text.
    sourceMessage.clear();
}

void MainWindow::showPortNotAvailable(const QString &name, const Problem &reason)
{
    ui->te_Data->clear();
    ui->te_Data->append(QStringLiteral("Port not available"));
    // Qt says no more than "Permission error while locking the device" when
    // another program holds the port; its lock file names that program.
    const SerialLockHolder holder = serialLockHolder(name);
    QString why = germanText(reason);
    if (holder.pid != 0) {
        const QString process = holder.program.isEmpty()
                                    ? tr("Prozess %1").arg(holder.pid)
                                    : tr("Prozess %1 (%2)").arg(holder.pid).arg(holder.program);
        why = holder.running ? tr("belegt von %1").arg(process)
                             : tr("gesperrt durch %1, die der beendete %2 hinterließ")
                                   .arg(QDir::toNativeSeparators(holder.lockFile), process);
    }
    showSourceMessage(tr("%1 nicht verfügbar: %2; neuer Versuch alle %3 s")
                          .arg(name, why)
                          .arg((busMonitor.link().retryInterval() + 999) / 1000));
}

// Remembers the text as well as showing it; showPortOpened() recognises its own message by that.
void MainWindow::showSourceMessage(const QString &text)
{
    sourceMessage = text;
    statusBar()->showMessage(text);
}

// Reception -----------------------------------------------------------------

// Display and plot of one good data packet. The value range and the time axis
// follow every packet; values and points only the paced one. A packet that
// adds no point and moves no range leaves the picture as it is: with days of
// points a redraw costs milliseconds, so it is spared.
void MainWindow::showMeasurement(const Measurement &m, bool paced)
{
    // Both ranges follow each packet whichever is shown, so that switching the axis gives the full
    // range at once. Each call needs its own line: in one condition the second might be skipped.
    const bool collectorWidened = plotRanges.followValue(m.tsa);
    const bool allWidened = allCurvesRanges.followValues({m.tsa, m.tw, m.tsv, m.tam, m.tse});
    if (axisFollowsAllCurves() ? allWidened : collectorWidened)
        yFit();

    bool pointsAdded = false;
    if (paced) {
        showValues(m);
        // While the plot is hidden no points are added, so that time stays a gap in the curves.
        if (plotShown()) {
            temperaturePlot->addPoints(m);
            pointsAdded = true;
        }
        // Appends to the text that showValues() has just replaced, so it has to come after it.
        showStatistics();
    }

    // xFit() redraws too, so points added by the same packet need no redraw of their own. While
    // the plot is hidden, only the range moves on.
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
    // The first line replaces the text of the packet before, the others are appended. The list
    // must not be empty.
    ui->te_Data->setText(lines.first());
    for (int i = 1; i < lines.size(); ++i)
        ui->te_Data->append(lines.at(i));
}

// Counts good and bad packets since the monitor began counting, as the monitor reports them;
// nothing is counted here.
void MainWindow::showStatistics()
{
    ui->te_Data->append(statisticsLine(busMonitor.dataPacketsOk(), busMonitor.dataPacketsBad()));
}

// Recording -----------------------------------------------------------------

void MainWindow::start()
{
    ui->pb_Start->setEnabled(false);
    ui->pb_Stop->setEnabled(true);
    // Made only when something is to be written, so a window that only displays leaves no empty
    // folder.
    ensureDataDirectory(locations);
    const bool opened = busMonitor.startRecording(ui->FilenameLineEdit->text());
    // After the start, because the file number shown is the one the recording has just taken.
    showRecordingState();
    if (!opened)
        ui->te_Data->setText(errorOpeningFile);
}

void MainWindow::stop()
{
    ui->pb_Start->setEnabled(true);
    ui->pb_Stop->setEnabled(false);
    busMonitor.stopRecording();
    // After the stop, so that a write error shown for the ended recording goes away.
    showRecordingState();
}

// The suffix of the file being written, and whether its rows are being lost.
void MainWindow::showRecordingState()
{
    const QString suffix = csvSuffix(busMonitor.lastFileNumber());
    // Only a running recording can show the error.
    const bool failing = busMonitor.recording() && busMonitor.recordingFailing();
    ui->labelFilename->setText(failing ? tr("%1 – Schreibfehler").arg(suffix) : suffix);
}

void MainWindow::debugOutputChecked(bool checked)
{
    // Switching off writes nothing new and needs no folder.
    if (checked)
        ensureDataDirectory(locations);
    // Asks the monitor for both directions; the lines below run only when it refuses.
    if (busMonitor.setDebugOutput(checked))
        return;
    ui->te_Data->setText(errorOpeningFile);
    // Left ticked, the box would claim a dump that is not being written.
    ui->cbDebug->setChecked(false);
}

// Plot ----------------------------------------------------------------------

void MainWindow::setupCustomPlot(QCustomPlot *customPlot)
{
    temperaturePlot = new TemperaturePlot(customPlot);
}

bool MainWindow::plotShown() const
{
    // Asks the menu entry and not the widget, because a widget counts as invisible until its
    // window is shown, which is not yet so in the constructor.
    return ui->actionZeige_Plotfenster->isChecked();
}

void MainWindow::redrawPlot()
{
    // Queued: the several redraws one packet may ask for are drawn once.
    ui->customPlot->replot(QCustomPlot::rpQueuedReplot);
}

// Takes the time range as it stands. The range itself is moved by followTime() in
// showMeasurement().
void MainWindow::xFit()
{
    ui->customPlot->xAxis->setRange(plotRanges.timeMin, plotRanges.timeMax);
    redrawPlot();
}

// The menu entry is the only place that holds this choice; storeSettings() reads it here as well.
bool MainWindow::axisFollowsAllCurves() const
{
    return ui->actionAchse_alle_Kurven->isChecked();
}

void MainWindow::yFit()
{
    // The single place that picks the range, used by the button, the menu entry and the packets
    // alike.
    const PlotRanges &values = axisFollowsAllCurves() ? allCurvesRanges : plotRanges;
    ui->customPlot->yAxis->setRange(values.valueMin, values.valueMax);
    redrawPlot();
}

// History -------------------------------------------------------------------

void MainWindow::chooseHistory()
{
    // A cancelled dialog gives an empty list, which openHistory() ignores.
    openHistory(historyChooser(false));
}

void MainWindow::chooseHistoryFolder()
{
    openHistory(historyChooser(true));
}

void MainWindow::openHistory(const QStringList &paths)
{
    // Also the case of a program start without file arguments.
    if (paths.isEmpty())
        return;
    // A window of its own beside this one, gone with it at the latest.
    auto *history = new HistoryWindow(this);
    // Each call opens another window; deleting it on close keeps closed ones from piling up until
    // the main window ends.
    history->setAttribute(Qt::WA_DeleteOnClose);
    history->show();
    history->open(paths);
}

// Forwarding server ---------------------------------------------------------

void MainWindow::serverStart(bool startStop)
{
    // Passed on before the switch, so that a start uses the address and port the dialog shows now.
    // The same call serves for stopping.
    busMonitor.setServerSettings(serverSettingsOfDialog());
    busMonitor.serverStart(startStop);
}

void MainWindow::showServerFailure(const QString &address, const QString &port, const Problem &why)
{
    statusBar()->showMessage(
        tr("Server kann auf %1 Port %2 nicht lauschen: %3").arg(address, port, germanText(why)));
}
