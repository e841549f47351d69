// The whole program window: its settings file, its shell, the port list, the
// serial link on a real pseudo-terminal and the reception road up to the text
// display.

#include "app/mainwindow.h"
#include "app/resources.h"
#include "link/serialsource.h"
#include "simulator/packetencoder.h"
#include "support/manualclock.h"
#include "support/windowfixture.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMovie>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <qcustomplot.h>

namespace {

// The retry interval the tests hand in, so that no test waits seconds for it.
constexpr int shortRetryMs = 100;
// A bound, not a delay: on a busy machine the window may get its turn late.
constexpr int busTimeoutMs = 20000;

// Tests compare these texts with the whole content of the display, so they also check that nothing
// else stands in it.
const QString portOpened = QStringLiteral("Port opened");
const QString portNotAvailable = QStringLiteral("Port not available");

QTextEdit *display(const MainWindow &w)
{
    return widget<QTextEdit>(&w, "te_Data");
}

QDialog *settingsDialog(const MainWindow &w)
{
    return widget<QDialog>(&w, "Setting");
}

QComboBox *portBox(const MainWindow &w)
{
    return widget<QComboBox>(&w, "cb_Comport");
}

// Keeps the order of the box and any repeated entries, so comparing the result with a port list
// checks order and number as well as names.
QStringList items(const QComboBox *box)
{
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
        texts.append(box->itemText(i));
    return texts;
}

// Temperatures and flow are given in tenths: 235 is shown as 23.5, -5 as -0.5, and 600 as 60
// without a decimal. PWM and the energy values are shown as they are. The negative and zero values
// make the text cover signs and a bare 0.
DataFields packetA()
{
    DataFields f;
    f.tsa = 235;
    f.tw = -5;
    f.tsv = 600;
    f.tam = -45;
    f.tse = 0;
    f.flow = 123;
    f.pwm = 200;
    f.errorCode = 2;
    f.hour = 9;
    f.minute = 5;
    f.day = 3;
    f.month = 6;
    f.year = 25;
    f.energyDay = -3;
    f.energyTotal = 100000;
    return f;
}

// What the display must show for packetA, to be changed together with it. The minute is padded to
// two digits but hour, day and month are not, and year 25 becomes 2025. The packet counts are not
// part of it; statistics() supplies them.
const QString valueLinesA = QStringLiteral("TSA: 23.5 °C\n"
                                           "TW:  -0.5 °C\n"
                                           "TSV: 60 °C\n"
                                           "TAM: -4.5 °C\n"
                                           "TSE: 0 °C\n"
                                           "Fluss: 12.3 l/min\n"
                                           "PWM: 200\n"
                                           "Tag: -3 kWh\n"
                                           "Gesamt: 100000 kWh\n"
                                           "Zeit: 9:05  3.6.2025\n"
                                           "Status: Luft in der Anlage\n"
                                           "ErrorCode: 2");

// Hotter than A, so that the value axis, which follows every good packet,
// tells when it has been decoded.
DataFields packetB()
{
    // Starts from A and changes two fields only. A's highest temperature is TSV with 60.0, so the
    // 61.2 from 612 tenths lies above all of A's temperatures.
    DataFields f = packetA();
    f.tsa = 612;
    f.errorCode = 0;
    return f;
}
// TSA of packetB in degrees, 612 / 10, for comparison with the plot's value axis. It has to follow
// any change of packetB.
constexpr double tsaB = 61.2;

// Every field differs from packetA, so a line left over from A in the display shows up as a
// mismatch. The date and time sit at the upper end of their ranges, and 51 is an error code for
// which the window has no text.
DataFields packetC()
{
    DataFields f;
    f.tsa = 300;
    f.tw = 451;
    f.tsv = 312;
    f.tam = 87;
    f.tse = 205;
    f.flow = 40;
    f.pwm = 55;
    f.errorCode = 51;
    f.hour = 23;
    f.minute = 59;
    f.day = 31;
    f.month = 12;
    f.year = 99;
    f.energyDay = 12;
    f.energyTotal = -1;
    return f;
}

// What the display must show for packetC: a flow of 40 tenths loses its decimal and reads 4, year
// 99 becomes 2099, and the unknown code is repeated in brackets in the status line.
const QString valueLinesC = QStringLiteral("TSA: 30 °C\n"
                                           "TW:  45.1 °C\n"
                                           "TSV: 31.2 °C\n"
                                           "TAM: 8.7 °C\n"
                                           "TSE: 20.5 °C\n"
                                           "Fluss: 4 l/min\n"
                                           "PWM: 55\n"
                                           "Tag: 12 kWh\n"
                                           "Gesamt: -1 kWh\n"
                                           "Zeit: 23:59  31.12.2099\n"
                                           "Status: Fehler unbekannt (51)\n"
                                           "ErrorCode: 51");

// The tail of the display text, set off from the value lines by an empty line. A full expected
// text is the value lines plus this; statistics(3, 1) ends it with "Pakete: 3 Ok / 1 Fehler".
QString statistics(int ok, int bad)
{
    return QStringLiteral("\n\nPakete: %1 Ok / %2 Fehler").arg(ok).arg(bad);
}

// Records the item texts the moment the combo box's list pops up.
class PopupWatcher : public QObject
{
public:
    QStringList shown;
    bool opened = false;
    // Has to be set before the filter is installed, because the first Show event already reads the
    // box through it.
    QComboBox *box = nullptr;

    bool eventFilter(QObject *, QEvent *event) override
    {
        // The texts are taken at this moment and not later: only so can a test tell a list that
        // was refilled before it opened from one refilled under the user's eyes.
        if (event->type() == QEvent::Show) {
            opened = true;
            shown = items(box);
        }
        // False passes the event on, so the popup opens as it would without the watcher.
        return false;
    }
};

// Shows the settings dialog the way the menu does.
bool openSettings(const MainWindow &w)
{
    // The signal is emitted by hand, so the dialog comes up without the menu itself opening, and
    // no popup has to be closed afterwards. The result is false if the dialog does not get onto
    // the screen in time.
    emit widget<QMenu>(&w, "menuEinstellungen")->aboutToShow();
    return QTest::qWaitForWindowExposed(settingsDialog(w));
}

// What the user does to pick a port: a press on the box, which refills the
// list and opens it, then the entry by keyboard and Return.
bool chooseFromList(const MainWindow &w, const QString &name)
{
    // The settings dialog must already be showing, since the box lies in it; openSettings() sees
    // to that. False means that the name was not listed, that the list did not open, or that
    // Return did not close it.
    QComboBox *box = portBox(w);
    QTest::mousePress(box, Qt::LeftButton);
    // Looked up only after the press, because the press refills the list and an index found
    // earlier could point at another entry.
    const int index = box->findText(name);
    if (index < 0 || !box->view()->isVisible())
        return false;
    // The entry is marked in the popup's view and confirmed by key, not set on the box itself: a
    // combo box reports an entry as activated only when the user picks it, and a set index would
    // not count as a choice.
    box->view()->setCurrentIndex(box->model()->index(index, 0));
    QTest::keyClick(box->view(), Qt::Key_Return);
    return !box->view()->isVisible();
}

// Reads the file, not the window. The window writes its settings on destruction, so this tells the
// final choice only after the window's block has been left.
QString storedPort()
{
    return readIni().value(QStringLiteral("System/COMPort"));
}

// Table entries name the test's pseudo-terminal by this word.
const QString ptyWord = QStringLiteral("pty");

// Data tables are built before a test has its pseudo-terminal, so they can't hold its path, and
// this puts it in later. The pattern is anchored at both ends: only an entry that is exactly "pty"
// is replaced, while "ttyS0" stays as it is. The list is taken by value, so the caller's own stays
// unchanged.
QStringList withPty(QStringList names, const QString &path)
{
    names.replaceInStrings(QRegularExpression(QStringLiteral("^pty$")), path);
    return names;
}

} // namespace

// Makes the mouse button usable as a column type of a data table, which needs a registered
// metatype.
Q_DECLARE_METATYPE(Qt::MouseButton)

class TestApp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Settings file
    void firstRunUsesDefaultsAndStoresThem();
    // Qt Test pairs a slot with the one of the same name ending in _data, and runs the test once
    // for each row that one adds. Both names have to be changed together.
    void storedValuesAreRestoredAndStoredBackUnchanged_data();
    void storedValuesAreRestoredAndStoredBackUnchanged();
    void nonNumericIntegerReadsAsZero();
    void unreadableIniStartsWithDefaults_data();
    void unreadableIniStartsWithDefaults();

    // Shell
    void shellAfterStart();
    void viewActionsTogglePanes_data();
    void viewActionsTogglePanes();
    void settingsMenuOpensModalDialog();
    void aboutDialogShowsVersionAndRunningLogo();

    // Port list
    void mousePressRefillsPortList_data();
    void mousePressRefillsPortList();
    void chosenPortIsStoredAtExit_data();
    void chosenPortIsStoredAtExit();

    // Serial link
    void storedPortIsOpened();
    void failedOpenArmsRetryThatReopensStoredPort();
    void workingPortIsNotReopened();
    void heldPortNamesItsHolder();
    void onlyRealErrorsArmRetry_data();
    void onlyRealErrorsArmRetry();
    void vanishedDeviceArmsRetry();
    void retryWaitsForAdapterToComeBack();
    void absentStoredPortIsOpenedWhenItAppears_data();
    void absentStoredPortIsOpenedWhenItAppears();
    void retryOpensThePortChosenInThisRun_data();
    void retryOpensThePortChosenInThisRun();
    void comportOkUntickedWhenVanishedPortIsClosed_data();
    void comportOkUntickedWhenVanishedPortIsClosed();

    // Reception
    void goodPacketShowsValueLines();
    void secondPacketWithinSecondChangesNothing();
    void badPacketCountsAtNextPacedStep();
    void splitPacketStillDecodes_data();
    void splitPacketStillDecodes();

private:
    // A window whose stored port is the pseudo-terminal, opened at start.
    std::unique_ptr<MainWindow> openOn(const PseudoTerminal &pty, QStringList ports = {},
                                       const Clock &clock = systemClock());
};

void TestApp::initTestCase()
{
    // Runs once, before any window is built.
    initResources();
}

void TestApp::init()
{
    // Runs before every data row as well, so no row sees the settings of the one before. It also
    // clears a file left by a run that ended before its cleanup.
    QFile::remove(iniPath());
}

void TestApp::cleanup()
{
    // Every window writes its settings when it goes.
    QFile::remove(iniPath());
}

// Stores the pseudo-terminal as the configured port and builds a window with the short retry
// interval. The window is never shown. The caller declares its terminal and clock before the
// window, so that both are still there while the window is destroyed.
std::unique_ptr<MainWindow> TestApp::openOn(const PseudoTerminal &pty, QStringList ports,
                                            const Clock &clock)
{
    // An empty list stands for "just this terminal". A test that wants nothing listed therefore
    // can't come through here and builds its window directly.
    if (ports.isEmpty())
        ports = QStringList{pty.slavePath()};
    // QVERIFY leaves a function with a plain return and so can't be used where a value is
    // returned. Without the settings file every later check would be pointless, so the program
    // stops instead.
    if (!writeIni({{QStringLiteral("System/COMPort"), pty.slavePath()}}))
        qFatal("cannot write %s", qPrintable(iniPath()));
    return std::make_unique<MainWindow>(fixedPorts(ports), clock, shortRetryMs);
}

// Settings file -------------------------------------------------------------

void TestApp::firstRunUsesDefaultsAndStoresThem()
{
    {
        // The inner block ends the window's life before the file is read, because the settings are
        // written when the window goes.
        MainWindow w(fixedPorts({}));
        QCOMPARE(departuresFromDefaults(w), QStringList());
        // isHidden() instead of isVisible(): the window is never shown, so none of its children is
        // visible, while isHidden() still tells whether the pane itself was switched off.
        QVERIFY(!widget<QWidget>(&w, "widget_Plot")->isHidden());
        QVERIFY(!widget<QWidget>(&w, "groupBox_Log")->isHidden());
        // Still no file while the window lives, so whatever is read below was written at its end
        // and not at its start.
        QVERIFY(!QFile::exists(iniPath()));
    }
    // The port is the one configured, whether or not it was there: a start
    // with the adapter unplugged must not forget it.
    const Ini expected{
        {QStringLiteral("System/COMPort"), QStringLiteral("COM1")},
        {QStringLiteral("View/Plot"), QStringLiteral("true")},
        {QStringLiteral("View/Log"), QStringLiteral("true")},
        {QStringLiteral("View/AxisAllCurves"), QStringLiteral("false")},
        {QStringLiteral("Server/Activ"), QStringLiteral("false")},
        {QStringLiteral("Server/IP"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("Server/Port"), QStringLiteral("5001")},
        {QStringLiteral("Server/Interval"), QStringLiteral("10")},
        {QStringLiteral("Window/PosX"), QStringLiteral("0")},
        {QStringLiteral("Window/PosY"), QStringLiteral("0")},
        {QStringLiteral("Window/Width"), QStringLiteral("700")},
        {QStringLiteral("Window/Height"), QStringLiteral("400")},
    };
    // Compared as a whole: a missing key fails, and so does an additional one. A new setting
    // outside the MQTT group has to be added to this table. For the MQTT group only the keys named
    // below are checked, and others may exist.
    QCOMPARE(withoutGroup(readIni(), QStringLiteral("MQTT")), expected);
    const Ini mqtt = onlyGroup(readIni(), QStringLiteral("MQTT"));
    QCOMPARE(mqtt.value(QStringLiteral("MQTT/Activ")), QStringLiteral("false"));
    QCOMPARE(mqtt.value(QStringLiteral("MQTT/Host")), QStringLiteral("127.0.0.1"));
    QCOMPARE(mqtt.value(QStringLiteral("MQTT/Port")), QStringLiteral("1883"));
    QCOMPARE(mqtt.value(QStringLiteral("MQTT/Interval")), QStringLiteral("10"));
    QCOMPARE(mqtt.value(QStringLiteral("MQTT/Discovery")), QStringLiteral("true"));
    QCOMPARE(mqtt.value(QStringLiteral("MQTT/DiscoveryPrefix")), QStringLiteral("homeassistant"));
}

void TestApp::storedValuesAreRestoredAndStoredBackUnchanged_data()
{
    QTest::addColumn<bool>("plot");
    QTest::addColumn<bool>("log");
    QTest::addColumn<QPoint>("position");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("serverPort");

    // Negative coordinates are ordinary with a second screen to the left or above, and must come
    // back as they were. The server port is text that is no number: it has to pass through the
    // field and back into the file unparsed.
    QTest::newRow("plot hidden, left of and above the primary screen")
        << false << true << QPoint(-1280, -40) << QSize(900, 520) << QStringLiteral("abc");
    QTest::newRow("log hidden") << true << false << QPoint(150, 60) << QSize(760, 450)
                                << QStringLiteral("6002");
    QTest::newRow("both hidden, empty port")
        << false << false << QPoint(0, -300) << QSize(1024, 700) << QString();
}

void TestApp::storedValuesAreRestoredAndStoredBackUnchanged()
{
    QFETCH(bool, plot);
    QFETCH(bool, log);
    QFETCH(QPoint, position);
    QFETCH(QSize, size);
    QFETCH(QString, serverPort);

    // Flags stand in the file as the words true and false, so the expected text is built the same
    // way.
    const auto text = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    // Has to name every setting outside the MQTT group, as the file is compared with it as a whole
    // after the window has gone. A key left out here would appear there with its default and fail
    // the comparison.
    const Ini stored{
        {QStringLiteral("System/COMPort"), QStringLiteral("ttyUSB1")},
        {QStringLiteral("View/Plot"), text(plot)},
        {QStringLiteral("View/Log"), text(log)},
        // Whether the axis follows every curve goes with the plot here.
        {QStringLiteral("View/AxisAllCurves"), text(plot)},
        {QStringLiteral("Server/Activ"), QStringLiteral("false")},
        {QStringLiteral("Server/IP"), QStringLiteral("192.168.7.20")},
        {QStringLiteral("Server/Port"), serverPort},
        {QStringLiteral("Server/Interval"), QStringLiteral("3")},
        {QStringLiteral("Window/PosX"), QString::number(position.x())},
        {QStringLiteral("Window/PosY"), QString::number(position.y())},
        {QStringLiteral("Window/Width"), QString::number(size.width())},
        {QStringLiteral("Window/Height"), QString::number(size.height())},
    };
    QVERIFY(writeIni(stored));
    {
        // The stored port is listed, but not first.
        MainWindow w(fixedPorts({QStringLiteral("ttyS0"), QStringLiteral("ttyUSB1")}));
        // Position and size can be compared exactly because the window is never shown, so no
        // window manager gets to move or resize it.
        QCOMPARE(w.pos(), position);
        QCOMPARE(w.size(), size);
        QCOMPARE(widget<QAction>(&w, "actionZeige_Plotfenster")->isChecked(), plot);
        QCOMPARE(widget<QAction>(&w, "actionZeige_Log_Einstellungen")->isChecked(), log);
        QCOMPARE(widget<QAction>(&w, "actionAchse_alle_Kurven")->isChecked(), plot);
        QCOMPARE(widget<QWidget>(&w, "widget_Plot")->isHidden(), !plot);
        QCOMPARE(widget<QWidget>(&w, "groupBox_Log")->isHidden(), !log);
        // The box must find the stored name at index 1 instead of stopping at its first entry.
        QCOMPARE(portBox(w)->currentText(), QStringLiteral("ttyUSB1"));
        QCOMPARE(widget<QLineEdit>(&w, "te_ServerIp")->text(), QStringLiteral("192.168.7.20"));
        QCOMPARE(widget<QLineEdit>(&w, "te_ServerPort")->text(), serverPort);
        QCOMPARE(widget<QLineEdit>(&w, "te_ServerInterval")->text(), QStringLiteral("3"));
    }
    // The window has gone and written its file by now. Equality with what was stored shows that
    // reading and writing are exact opposites for these keys, down to the text of the server port.
    QCOMPARE(withoutGroup(readIni(), QStringLiteral("MQTT")), stored);
}

void TestApp::nonNumericIntegerReadsAsZero()
{
    // A width of 0 is raised to the window's minimum, whatever that is; the
    // text "abc" must give that same width and not the default 700.
    const auto widthFor = [](const QString &stored) {
        // All three keys are written anew for each call, because the window of the previous call
        // stored its own position and size as it went.
        writeIni({{QStringLiteral("Window/Width"), stored},
                  {QStringLiteral("Window/PosX"), QStringLiteral("abc")},
                  {QStringLiteral("Window/PosY"), QStringLiteral("25")}});
        MainWindow w(fixedPorts({}));
        return qMakePair(w.width(), w.pos());
    };
    const auto zero = widthFor(QStringLiteral("0"));
    const auto text = widthFor(QStringLiteral("abc"));
    // A guard for the comparison below it: if the minimum were 700 or more, the default would give
    // the same width as 0, and equal widths would say nothing about how "abc" was read.
    QVERIFY(zero.first < 700);
    QCOMPARE(text.first, zero.first);
    // The 25 shows that the position really came from the file, since the default is 0 for both
    // coordinates.
    QCOMPARE(text.second, QPoint(0, 25));
}

void TestApp::unreadableIniStartsWithDefaults_data()
{
    QTest::addColumn<QByteArray>("content");

    QByteArray garbage;
    // Gives the same bytes on every run. The factor is odd, so each stretch of 256 bytes holds
    // every byte value once: it begins 13, 252, 235, and the 4096 bytes go round 16 times. Control
    // characters, line ends, brackets and zero bytes are thus all in it.
    for (int i = 0; i < 4096; ++i)
        garbage.append(static_cast<char>((i * 7919 + 13) % 256));
    QTest::newRow("binary garbage") << garbage;
    // Real section and key names in a damaged layout. They must not be half understood and leave
    // some settings changed and others not.
    QTest::newRow("broken sections") << QByteArray("[[[Window\nWidth==\n]]]\n[View\nPlot\n");
    QTest::newRow("nul bytes") << QByteArray(512, '\0');
    // Known key names, but with no section above them. A width of 1234 here is not Window/Width
    // and must not reach the window.
    QTest::newRow("keys outside their sections")
        << QByteArray("Width=1234\nPlot=false\nIP=10.0.0.1\n");
}

void TestApp::unreadableIniStartsWithDefaults()
{
    QFETCH(QByteArray, content);
    {
        // The block closes the file before the window is built; until then the bytes may still be
        // in the file object's buffer and the window would read an empty file.
        QFile file(iniPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), qint64(content.size()));
    }
    MainWindow w(fixedPorts({}));
    QCOMPARE(departuresFromDefaults(w), QStringList());
}

// Shell ---------------------------------------------------------------------

void TestApp::shellAfterStart()
{
    MainWindow w(fixedPorts({}));
    QCOMPARE(w.windowTitle(), QStringLiteral("Velsor-Bus  (0.1.3.5)"));
    QCOMPARE(widget<QLabel>(&w, "labelFilename")->text(), QStringLiteral("_1.CSV"));
    QCOMPARE(display(w)->toolTip(), QStringLiteral("TSA\t: Kollektortemperatur\n"
                                                   "TW\t:  Speicher\n"
                                                   "TSV\t: Solarvorlauf\n"
                                                   "TAM\t: Außentemperatur\n"
                                                   "TSE\t: Solarrücklauf\n"));
    // Before a start only Start can be pressed.
    QVERIFY(!widget<QPushButton>(&w, "pb_Stop")->isEnabled());
    QVERIFY(widget<QPushButton>(&w, "pb_Start")->isEnabled());
    QVERIFY(!widget<QCheckBox>(&w, "cbDebug")->isChecked());
    // Both boxes are disabled because they show a state: the user can't tick them, only the
    // program can.
    QVERIFY(!widget<QCheckBox>(&w, "cb_ComportOk")->isEnabled());
    QVERIFY(!widget<QCheckBox>(&w, "cb_ClientConnected")->isEnabled());
    // Without ports nothing is opened and nothing is said about it; the
    // stored port is looked for until it comes.
    QVERIFY(display(w)->toPlainText().isEmpty());
    QVERIFY(retryTimer(w)->isActive());
    // No interval is handed in here, so this checks the window's own default of 3 seconds.
    QCOMPARE(retryTimer(w)->interval(), 3000);
}

void TestApp::viewActionsTogglePanes_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("pane");
    QTest::addColumn<QString>("otherPane");

    QTest::newRow("plot") << QStringLiteral("actionZeige_Plotfenster")
                          << QStringLiteral("widget_Plot") << QStringLiteral("groupBox_Log");
    QTest::newRow("log") << QStringLiteral("actionZeige_Log_Einstellungen")
                         << QStringLiteral("groupBox_Log") << QStringLiteral("widget_Plot");
}

void TestApp::viewActionsTogglePanes()
{
    QFETCH(QString, action);
    QFETCH(QString, pane);
    QFETCH(QString, otherPane);

    MainWindow w(fixedPorts({}));
    // The window has to be on screen for this test, as isVisible() is false for every child of a
    // window that is not shown.
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The byte array made from the name lives until the end of the statement, which is long enough
    // for the lookup.
    auto *toggle = widget<QAction>(&w, action.toLatin1().constData());
    auto *shown = widget<QWidget>(&w, pane.toLatin1().constData());
    auto *other = widget<QWidget>(&w, otherPane.toLatin1().constData());

    // With no settings file both panes start shown and both actions ticked, so the first trigger
    // hides and the second brings back. The other pane is checked each time, so that one action
    // wired to both would be noticed.
    toggle->trigger();
    QVERIFY(!toggle->isChecked());
    QVERIFY(!shown->isVisible());
    QVERIFY(other->isVisible());

    toggle->trigger();
    QVERIFY(toggle->isChecked());
    QVERIFY(shown->isVisible());
    QVERIFY(other->isVisible());
}

void TestApp::settingsMenuOpensModalDialog()
{
    MainWindow w(fixedPorts({}));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QDialog *dialog = settingsDialog(w);
    QVERIFY(!dialog->isVisible());

    auto *menu = widget<QMenu>(&w, "menuEinstellungen");
    QCOMPARE(menu->title(), QStringLiteral("Einstellungen..."));
    QMenuBar *bar = w.menuBar();
    // Menu titles are not widgets of their own. The click therefore goes to the menu bar, at the
    // centre of the area it gives to this menu.
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(menu->menuAction()).center());
    QTRY_VERIFY(dialog->isVisible());
    // The click also opened the menu as a popup, which would otherwise stay open over the checks
    // that follow.
    menu->hide();

    QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
    QCOMPARE(QApplication::activeModalWidget(), dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Einstellungen"));
    // The port box lies inside this dialog, which is why tests that press it open the settings
    // first.
    QVERIFY(dialog->isAncestorOf(portBox(w)));

    // Cancel only hides it; the fields keep what was typed.
    auto *ip = widget<QLineEdit>(&w, "te_ServerIp");
    ip->setText(QStringLiteral("10.9.8.7"));
    widget<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Cancel)->click();
    QVERIFY(!dialog->isVisible());
    QCOMPARE(ip->text(), QStringLiteral("10.9.8.7"));
}

void TestApp::aboutDialogShowsVersionAndRunningLogo()
{
    MainWindow w(fixedPorts({}));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Exactly one dialog exists before it was ever asked for. The comparison further down shows
    // that asking twice uses that one again and does not add another.
    const auto dialogs = w.findChildren<QDialog *>(QStringLiteral("AboutDialog"));
    QCOMPARE(dialogs.size(), 1);
    QDialog *about = dialogs.first();
    QVERIFY(!about->isVisible());

    auto *action = widget<QAction>(&w, "actionAbout");
    QCOMPARE(action->text(), QStringLiteral("Über"));
    // trigger() comes back only when the action has been handled. An about dialog run in an event
    // loop of its own would hold the test here until somebody closed it.
    action->trigger();
    QVERIFY(about->isVisible());
    QCOMPARE(about->windowTitle(), QStringLiteral("Über"));
    QCOMPARE(about->windowModality(), Qt::ApplicationModal);
    QCOMPARE(widget<QLabel>(about, "labelVersion")->text(), QStringLiteral("0.1.3.5"));
    QMovie *logo = widget<QLabel>(about, "label")->movie();
    QVERIFY(logo);
    QVERIFY(logo->isValid());
    QCOMPARE(logo->state(), QMovie::Running);

    QTest::mouseClick(widget<QPushButton>(about, "pb_OK"), Qt::LeftButton);
    QVERIFY(!about->isVisible());

    action->trigger();
    QVERIFY(about->isVisible());
    QCOMPARE(w.findChildren<QDialog *>(QStringLiteral("AboutDialog")), QList<QDialog *>{about});
    // The animation is still the one fetched before the dialog was closed, and it has to be
    // running after reopening too, not stopped by the closing.
    QCOMPARE(logo->state(), QMovie::Running);
}

// Port list -----------------------------------------------------------------

void TestApp::mousePressRefillsPortList_data()
{
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<bool>("listOpens");

    // Every button refills the list, but only the left one opens it, so the two effects are
    // checked apart.
    QTest::newRow("left") << Qt::LeftButton << true;
    QTest::newRow("right") << Qt::RightButton << false;
    QTest::newRow("middle") << Qt::MiddleButton << false;
}

void TestApp::mousePressRefillsPortList()
{
    QFETCH(Qt::MouseButton, button);
    QFETCH(bool, listOpens);

    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    // The lister and the test share the list behind names: assigning to *names changes what the
    // window finds the next time it looks, just as plugging and unplugging would.
    ChangingPorts ports;
    *ports.names = QStringList{QStringLiteral("ttyS0"), pty.slavePath()};
    QVERIFY(writeIni({{QStringLiteral("System/COMPort"), pty.slavePath()}}));
    MainWindow w(ports.lister());
    QComboBox *box = portBox(w);
    QCOMPARE(display(w)->toPlainText(), portOpened);
    QCOMPARE(box->currentText(), pty.slavePath());

    QMenu *menu = widget<QMenu>(&w, "menuEinstellungen");
    emit menu->aboutToShow();
    QVERIFY(QTest::qWaitForWindowExposed(settingsDialog(w)));

    PopupWatcher watcher;
    watcher.box = box;
    // The popup is a window of its own around the view, and the Show event goes to that window,
    // not to the box or the view. The watcher is declared after the main window and so is
    // destroyed first, which also removes the filter.
    box->view()->window()->installEventFilter(&watcher);

    // The adapter with the open port has gone, two others have come.
    *ports.names = QStringList{QStringLiteral("ttyUSB0"), QStringLiteral("ttyACM3")};
    QTest::mousePress(box, button);
    QCOMPARE(items(box), *ports.names);
    // The port in use is no longer listed, so the box falls back to its first entry. From here on
    // the text in the box and the open port differ on purpose.
    QCOMPARE(box->currentIndex(), 0);
    QCOMPARE(box->currentText(), QStringLiteral("ttyUSB0"));
    QCOMPARE(watcher.opened, listOpens);
    if (listOpens)
        QCOMPARE(watcher.shown, *ports.names);
    box->hidePopup();

    // Refilling is no choice: the open port is neither closed nor replaced.
    QCOMPARE(display(w)->toPlainText(), portOpened);
    // Three signs that the old port is still in use: the box stays ticked, no retry is waiting,
    // and a packet sent through the terminal still gets as far as the display.
    QVERIFY(widget<QCheckBox>(&w, "cb_ComportOk")->isChecked());
    QVERIFY(!retryTimer(w)->isActive());
    QVERIFY(pty.write(encodeDataPacket(packetA())));
    QTRY_COMPARE(display(w)->toPlainText(), valueLinesA + statistics(1, 0));
}

// The port kept is the one chosen: the stored one, until the user activates
// another entry. Opening the list refills it, which shows the first entry
// where the chosen port is no longer listed, and is no choice; nor is a start
// while the chosen adapter is unplugged.
void TestApp::chosenPortIsStoredAtExit_data()
{
    QTest::addColumn<QString>("configured");
    QTest::addColumn<QStringList>("atStart");
    QTest::addColumn<bool>("listOpened");
    QTest::addColumn<QStringList>("onRefill");
    QTest::addColumn<QString>("shown"); // the box's text at exit

    const QString absent = QStringLiteral("ttyUSB7");
    // The chosen port stays listed but moves from index 1 to index 2, so the box has to find it
    // again by name and not by its old position.
    QTest::newRow("list opened, chosen port listed last")
        << ptyWord << QStringList{QStringLiteral("ttyS0"), ptyWord} << true
        << QStringList{QStringLiteral("ttyS0"), QStringLiteral("ttyUSB0"), ptyWord} << ptyWord;
    QTest::newRow("list opened, chosen port gone from it")
        << ptyWord << QStringList{QStringLiteral("ttyS0"), ptyWord} << true
        << QStringList{QStringLiteral("ttyUSB0"), QStringLiteral("ttyACM3")}
        << QStringLiteral("ttyUSB0");
    QTest::newRow("adapter absent at start, nothing listed")
        << absent << QStringList{} << false << QStringList{} << QString();
    // The box shows ttyS0 at exit although ttyUSB7 is configured, so storing the text of the box
    // would lose the user's port.
    QTest::newRow("adapter absent at start, others listed")
        << absent << QStringList{QStringLiteral("ttyS0"), QStringLiteral("ttyUSB0")} << false
        << QStringList{} << QStringLiteral("ttyS0");
    QTest::newRow("adapter absent at start, list opened")
        << absent << QStringList{QStringLiteral("ttyS0")} << true
        << QStringList{QStringLiteral("ttyACM0"), QStringLiteral("ttyS0")}
        << QStringLiteral("ttyACM0");
}

void TestApp::chosenPortIsStoredAtExit()
{
    QFETCH(QString, configured);
    QFETCH(QStringList, atStart);
    QFETCH(bool, listOpened);
    QFETCH(QStringList, onRefill);
    QFETCH(QString, shown);

    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    // The helper works on lists, so the single word goes in as a list of one and comes out as the
    // first entry.
    const QString chosen = withPty({configured}, pty.slavePath()).first();
    ChangingPorts ports;
    *ports.names = withPty(atStart, pty.slavePath());
    QVERIFY(writeIni({{QStringLiteral("System/COMPort"), chosen}}));
    {
        MainWindow w(ports.lister(), systemClock(), shortRetryMs);
        // Only rows that name the terminal have a device behind their configured port. They must
        // open it at once; in the others nothing is opened and the display stays empty.
        const bool present = configured == ptyWord;
        QCOMPARE(display(w)->toPlainText(), present ? portOpened : QString());
        if (listOpened) {
            QVERIFY(openSettings(w));
            *ports.names = withPty(onRefill, pty.slavePath());
            QTest::mousePress(portBox(w), Qt::LeftButton);
            QCOMPARE(items(portBox(w)), *ports.names);
            // Closes the list without picking an entry, so the refill is the only thing that has
            // happened.
            portBox(w)->hidePopup();
            settingsDialog(w)->hide();
        }
        QCOMPARE(portBox(w)->currentText(), withPty({shown}, pty.slavePath()).first());
        QCOMPARE(widget<QCheckBox>(&w, "cb_ComportOk")->isChecked(), present);
    }
    // Read after the block, when the window has stored its settings. In the row where the list
    // opens without the chosen port, the box says ttyUSB0, and yet the terminal's path must be in
    // the file.
    QCOMPARE(storedPort(), chosen);
}

// Serial link ---------------------------------------------------------------

void TestApp::storedPortIsOpened()
{
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    // Listed second: the stored name is looked up, not the first entry taken.
    const auto w = openOn(pty, {QStringLiteral("ttyS0"), pty.slavePath()});
    QCOMPARE(display(*w)->toPlainText(), portOpened);
    QVERIFY(widget<QCheckBox>(w.get(), "cb_ComportOk")->isChecked());
    QCOMPARE(portBox(*w)->currentText(), pty.slavePath());
}

void TestApp::failedOpenArmsRetryThatReopensStoredPort()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A path in an empty directory: the lister offers the name while there is nothing to open, so
    // the first attempt is certain to fail.
    const QString device = dir.filePath(QStringLiteral("ttyVELSOR"));
    QVERIFY(writeIni({{QStringLiteral("System/COMPort"), device}}));
    MainWindow w(fixedPorts({device}), systemClock(), shortRetryMs);
    QCOMPARE(display(w)->toPlainText(), portNotAvailable);
    QVERIFY(!widget<QCheckBox>(&w, "cb_ComportOk")->isChecked());
    QVERIFY(retryTimer(w)->isActive());

    // The device appears under the stored name before the retry comes.
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    // The link gives the new terminal the name the window already has stored. Nothing tells the
    // window about it; only its own retry can find it.
    QVERIFY(QFile::link(pty.slavePath(), device));
    QTRY_COMPARE_WITH_TIMEOUT(display(w)->toPlainText(), portOpened, 5000);
    QVERIFY(widget<QCheckBox>(&w, "cb_ComportOk")->isChecked());
    QVERIFY(!retryTimer(w)->isActive());
    // An actual packet shows that the reopened port delivers data, which the text and the tick
    // alone would not prove.
    QVERIFY(pty.write(encodeDataPacket(packetA())));
    QTRY_COMPARE(display(w)->toPlainText(), valueLinesA + statistics(1, 0));
}

// A port that another program holds: the status bar names that program, and
// the window keeps trying.
void TestApp::heldPortNamesItsHolder()
{
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    QProcess holder;
    // A real process is needed, because the window is expected to find the name of the program
    // from its number. Sleep does nothing and lasts longer than the test.
    holder.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    QVERIFY(holder.waitForStarted());
    // Ends the process on every way out, including the early returns of a failed check or a skip,
    // and waits until it has really gone.
    const auto stopHolder = qScopeGuard([&holder] {
        holder.kill();
        holder.waitForFinished();
    });
    // The process number is padded on the left to ten columns, so 4242 gets six spaces before it,
    // then program and user follow. The program named here is deliberately not the one running:
    // the message below must say sleep, which shows that the name comes from the process and not
    // from this line.
    const SerialLockFile lock(pty.slavePath(),
                              QByteArray::number(holder.processId()).rightJustified(10) +
                                  " minicom root\n");
    // Whether a lock can be written depends on the rights of the account running the tests. That
    // says nothing about the window, so the test is skipped and not failed.
    if (!lock.isWritten())
        QSKIP(qPrintable(QStringLiteral("cannot write %1").arg(lock.path())));

    const auto w = openOn(pty);
    QCOMPARE(display(*w)->toPlainText(), portNotAvailable);
    // The interval is given in whole seconds, and the 100 ms used here read as 1 s.
    QCOMPARE(w->statusBar()->currentMessage(),
             QStringLiteral("%1 nicht verfügbar: belegt von Prozess %2 (sleep); neuer Versuch "
                            "alle 1 s")
                 .arg(pty.slavePath())
                 .arg(holder.processId()));
    QVERIFY(retryTimer(*w)->isActive());
}

void TestApp::workingPortIsNotReopened()
{
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    const auto w = openOn(pty);
    QTimer *retry = retryTimer(*w);
    QVERIFY(!retry->isActive());

    // A reopen would clear the display; give the retry time to show itself.
    QSignalSpy displayChanges(display(*w), &QTextEdit::textChanged);
    QSignalSpy retries(retry, &QTimer::timeout);
    // wait() gives false when the time runs out without a signal. The result wanted is thus 500
    // ms, five retry intervals, in which the text does not change even once.
    QVERIFY(!displayChanges.wait(5 * shortRetryMs));
    QCOMPARE(retries.count(), 0);
    QCOMPARE(display(*w)->toPlainText(), portOpened);
    QVERIFY(widget<QCheckBox>(w.get(), "cb_ComportOk")->isChecked());
}

void TestApp::onlyRealErrorsArmRetry_data()
{
    // The rows cover both sides: two codes that must leave the timer alone, and the failures, each
    // of which must start it.
    QTest::addColumn<QSerialPort::SerialPortError>("error");
    QTest::addColumn<bool>("armed");

    QTest::newRow("no error") << QSerialPort::NoError << false;
    // Break, RTS and DTR refused by a device without modem lines.
    QTest::newRow("unsupported operation") << QSerialPort::UnsupportedOperationError << false;
    QTest::newRow("device not found") << QSerialPort::DeviceNotFoundError << true;
    QTest::newRow("permission") << QSerialPort::PermissionError << true;
    QTest::newRow("open") << QSerialPort::OpenError << true;
    QTest::newRow("write") << QSerialPort::WriteError << true;
    QTest::newRow("read") << QSerialPort::ReadError << true;
    QTest::newRow("resource") << QSerialPort::ResourceError << true;
    QTest::newRow("unknown") << QSerialPort::UnknownError << true;
    QTest::newRow("timeout") << QSerialPort::TimeoutError << true;
    QTest::newRow("not open") << QSerialPort::NotOpenError << true;
}

void TestApp::onlyRealErrorsArmRetry()
{
    QFETCH(QSerialPort::SerialPortError, error);
    QFETCH(bool, armed);

    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    const auto w = openOn(pty);
    QVERIFY(!retryTimer(*w)->isActive());
    // The error is handed to the slot by name, as most of these can't be produced on demand with a
    // terminal. The type in Q_ARG has to match the slot's signature, or the call fails and returns
    // false. Within one thread the slot has run by the time the call returns, so the timer can be
    // checked directly after it.
    QVERIFY(QMetaObject::invokeMethod(w->monitor().link().findChild<SerialSource *>(), "portError",
                                      Q_ARG(QSerialPort::SerialPortError, error)));
    QCOMPARE(retryTimer(*w)->isActive(), armed);
}

void TestApp::vanishedDeviceArmsRetry()
{
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    const auto w = openOn(pty);
    QVERIFY(!retryTimer(*w)->isActive());

    // Closing the controlling end hangs up the other one, which is what the window sees when an
    // adapter is pulled out. The error reaches it through the event loop, so the next check has to
    // wait.
    pty.closeMaster();
    QTRY_VERIFY(retryTimer(*w)->isActive());
    // The port is closed at once, and "Comport ok" says so; the display
    // waits for the next attempt.
    QTRY_VERIFY(!widget<QCheckBox>(w.get(), "cb_ComportOk")->isChecked());
    QCOMPARE(display(*w)->toPlainText(), portOpened);

    // The name is still listed, so the retry comes and finds no device.
    QTRY_COMPARE_WITH_TIMEOUT(display(*w)->toPlainText(), portNotAvailable, 5000);
    QVERIFY(!widget<QCheckBox>(w.get(), "cb_ComportOk")->isChecked());
}

void TestApp::retryWaitsForAdapterToComeBack()
{
    // A symbolic link stands for the stable name an adapter gets from the
    // system, whichever device node it lands on when plugged in again.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString device = dir.filePath(QStringLiteral("ttyVELSOR"));
    PseudoTerminal first;
    QVERIFY2(first.isOpen(), qPrintable(first.errorString()));
    QVERIFY(QFile::link(first.slavePath(), device));

    ChangingPorts ports;
    *ports.names = QStringList{device};
    QVERIFY(writeIni({{QStringLiteral("System/COMPort"), device}}));
    MainWindow w(ports.lister(), systemClock(), shortRetryMs);
    QCOMPARE(display(w)->toPlainText(), portOpened);
    QTimer *retry = retryTimer(w);

    // Unplugged: the device goes, and with it its name from the list.
    first.closeMaster();
    QVERIFY(QFile::remove(device));
    *ports.names = QStringList{QStringLiteral("ttyS0")};
    // No event was handled since the terminal was closed, so the window meets all three changes
    // together: device gone, name gone, list changed.
    QTRY_VERIFY(retry->isActive());

    QSignalSpy retries(retry, &QTimer::timeout);
    // Each round waits for one expiry of the timer. It must be running again afterwards, as a
    // single retry that gives up would never notice the adapter's return.
    for (int round = 1; round <= 2; ++round) {
        QVERIFY(retries.wait(5000));
        QCOMPARE(retries.count(), round);
        QVERIFY(retry->isActive());
        // No attempt, and the list the user may be choosing from stays.
        QCOMPARE(items(portBox(w)), QStringList{device});
        QCOMPARE(display(w)->toPlainText(), portOpened);
    }

    // Plugged in again.
    PseudoTerminal second;
    QVERIFY2(second.isOpen(), qPrintable(second.errorString()));
    QVERIFY(QFile::link(second.slavePath(), device));
    // The display still says "Port opened" from the first opening. Without another text in
    // between, the wait below would be satisfied at once, before anything had been reopened.
    display(w)->setPlainText(QStringLiteral("before the adapter came back"));
    *ports.names = QStringList{QStringLiteral("ttyS0"), device};

    QTRY_COMPARE_WITH_TIMEOUT(display(w)->toPlainText(), portOpened, 5000);
    // Now the list is refilled too: it held only the device while the name was missing, and takes
    // over ttyS0 together with the reopened port.
    QCOMPARE(items(portBox(w)), *ports.names);
    QCOMPARE(portBox(w)->currentText(), device);
    QVERIFY(widget<QCheckBox>(&w, "cb_ComportOk")->isChecked());
    QVERIFY(!retry->isActive());
    QVERIFY(second.write(encodeDataPacket(packetA())));
    QTRY_COMPARE(display(w)->toPlainText(), valueLinesA + statistics(1, 0));
}

// A stored port that is not there at start-up is looked for every retry
// interval and opened once it is, without the user doing anything.
void TestApp::absentStoredPortIsOpenedWhenItAppears_data()
{
    QTest::addColumn<QStringList>("atStart"); // "device": the stored name
    QTest::addColumn<QString>("firstSaid");

    const QString device = QStringLiteral("device");
    // In the first two rows the name is not listed, so no attempt is made and the display stays
    // empty. In the third the name is listed, the attempt is made and its failure is reported.
    QTest::newRow("not listed") << QStringList{} << QString();
    QTest::newRow("others listed") << QStringList{QStringLiteral("ttyS0")} << QString();
    QTest::newRow("listed, device not there yet") << QStringList{device} << portNotAvailable;
}

void TestApp::absentStoredPortIsOpenedWhenItAppears()
{
    QFETCH(QStringList, atStart);
    QFETCH(QString, firstSaid);

    // A symbolic link stands for the stable name the system gives an adapter.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString device = dir.filePath(QStringLiteral("ttyVELSOR"));
    ChangingPorts ports;
    *ports.names = atStart.replaceInStrings(QRegularExpression(QStringLiteral("^device$")), device);
    QVERIFY(writeIni({{QStringLiteral("System/COMPort"), device}}));
    // This clock stands still unless a test moves it. The retry timer runs in real time all the
    // same, which is why the expiries below come without any advance.
    ManualClock clock;
    MainWindow w(ports.lister(), clock, shortRetryMs);
    QCOMPARE(display(w)->toPlainText(), firstSaid);
    QVERIFY(!widget<QCheckBox>(&w, "cb_ComportOk")->isChecked());
    QTimer *retry = retryTimer(w);
    QVERIFY(retry->isActive());
    QCOMPARE(retry->interval(), shortRetryMs);

    // Looked for, and not found, twice.
    QSignalSpy polls(retry, &QTimer::timeout);
    // Two expiries show that the search goes on after a look that found nothing.
    QTRY_VERIFY(polls.count() >= 2);
    QVERIFY(retry->isActive());
    QVERIFY(!widget<QCheckBox>(&w, "cb_ComportOk")->isChecked());

    // Plugged in.
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    QVERIFY(QFile::link(pty.slavePath(), device));
    // In the row where the name was listed from the start it must not be added again, or the list
    // would hold it twice.
    if (!ports.names->contains(device))
        ports.names->append(device);

    QTRY_COMPARE(display(w)->toPlainText(), portOpened);
    QVERIFY(widget<QCheckBox>(&w, "cb_ComportOk")->isChecked());
    QCOMPARE(portBox(w)->currentText(), device);
    QVERIFY(!retry->isActive());
    QVERIFY(pty.write(encodeDataPacket(packetA())));
    QTRY_COMPARE(display(w)->toPlainText(), valueLinesA + statistics(1, 0));
}

// The user switches to another adapter, which then drops out and comes back:
// the retry looks for that one, not for the port stored at the last exit,
// which works all the while and is never opened again.
void TestApp::retryOpensThePortChosenInThisRun_data()
{
    QTest::addColumn<bool>("listedWhileGone");

    QTest::newRow("name stays listed") << true;
    QTest::newRow("name leaves the list") << false;
}

void TestApp::retryOpensThePortChosenInThisRun()
{
    QFETCH(bool, listedWhileGone);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString stored = dir.filePath(QStringLiteral("ttyA"));
    const QString picked = dir.filePath(QStringLiteral("ttyB"));
    PseudoTerminal a;
    // Held by pointer because this terminal is destroyed in the middle of the test, while the
    // other one has to last to the end.
    auto b = std::make_unique<PseudoTerminal>();
    QVERIFY2(a.isOpen() && b->isOpen(), qPrintable(a.errorString() + b->errorString()));
    QVERIFY(QFile::link(a.slavePath(), stored));
    QVERIFY(QFile::link(b->slavePath(), picked));

    ChangingPorts ports;
    *ports.names = QStringList{stored, picked};
    QVERIFY(writeIni({{QStringLiteral("System/COMPort"), stored}}));
    ManualClock clock;
    {
        MainWindow w(ports.lister(), clock, shortRetryMs);
        QCOMPARE(display(w)->toPlainText(), portOpened);
        QCOMPARE(portBox(w)->currentText(), stored);

        QVERIFY(openSettings(w));
        // The start has already written "Port opened". Emptying the display first makes sure that
        // the text below comes from opening the picked port.
        display(w)->clear();
        QVERIFY(chooseFromList(w, picked));
        // Checked without waiting: the port is opened while the choice is being handled.
        QCOMPARE(display(w)->toPlainText(), portOpened);
        QCOMPARE(portBox(w)->currentText(), picked);
        QVERIFY(b->write(encodeDataPacket(packetA())));
        QTRY_COMPARE(display(w)->toPlainText(), valueLinesA + statistics(1, 0));

        // A packet on the stored port, which is closed now: whoever opens
        // that port takes or discards it.
        const QByteArray unread = encodeDataPacket(packetB());
        QVERIFY(a.write(unread));
        // The kernel passes the bytes on in its own time, so the count is awaited before it serves
        // as the reference. From here on a different count means that somebody has opened the
        // stored port.
        QTRY_COMPARE(a.unreadBytes(), unread.size());

        // The picked adapter drops out.
        QTimer *retry = retryTimer(w);
        QSignalSpy attempts(retry, &QTimer::timeout);
        b->closeMaster();
        b.reset();
        QVERIFY(QFile::remove(picked));
        if (!listedWhileGone)
            *ports.names = QStringList{stored};
        // Ends after two retries, or at once if the stored port was touched. The next line then
        // decides which of the two it was.
        QTRY_VERIFY(attempts.count() >= 2 || a.unreadBytes() != unread.size());
        QCOMPARE(a.unreadBytes(), unread.size());
        QVERIFY(!widget<QCheckBox>(&w, "cb_ComportOk")->isChecked());
        // Still looking for the picked port, although the stored one is present and could be
        // opened at any time.
        QVERIFY(retry->isActive());

        // It comes back under its name.
        PseudoTerminal again;
        QVERIFY2(again.isOpen(), qPrintable(again.errorString()));
        QVERIFY(QFile::link(again.slavePath(), picked));
        *ports.names = QStringList{stored, picked};
        display(w)->setPlainText(QStringLiteral("before the adapter came back"));
        QTRY_COMPARE(display(w)->toPlainText(), portOpened);
        QVERIFY(widget<QCheckBox>(&w, "cb_ComportOk")->isChecked());
        QCOMPARE(portBox(w)->currentText(), picked);
        QVERIFY(!retry->isActive());

        // The display takes a new packet only once a second has passed on this clock, which has
        // not moved since packet A was shown. Without the step, C would be decoded but not
        // displayed.
        clock.advance(1000);
        QVERIFY(again.write(encodeDataPacket(packetC())));
        // The counts go on across the change of port and the reopening: A and C make 2. B does not
        // count, as it was never read from the stored port.
        QTRY_COMPARE(display(w)->toPlainText(), valueLinesC + statistics(2, 0));
        QCOMPARE(a.unreadBytes(), unread.size());
    }
    // The port picked in the list replaces the one from the settings file, even though it dropped
    // out in between.
    QCOMPARE(storedPort(), picked);
}

// "Comport ok" tells whether the port is open: it goes off as soon as the
// port of a vanished device is closed, before any retry has come.
void TestApp::comportOkUntickedWhenVanishedPortIsClosed_data()
{
    QTest::addColumn<bool>("listedWhileGone");

    QTest::newRow("name stays listed") << true;
    QTest::newRow("name leaves the list") << false;
}

void TestApp::comportOkUntickedWhenVanishedPortIsClosed()
{
    QFETCH(bool, listedWhileGone);

    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    ChangingPorts ports;
    *ports.names = QStringList{pty.slavePath()};
    QVERIFY(writeIni({{QStringLiteral("System/COMPort"), pty.slavePath()}}));
    // A retry interval no test run reaches: only the close can untick the box.
    MainWindow w(ports.lister(), systemClock(), 3600 * 1000);
    auto *portOk = widget<QCheckBox>(&w, "cb_ComportOk");
    QVERIFY(portOk->isChecked());
    QSignalSpy attempts(retryTimer(w), &QTimer::timeout);

    // Changed before the device goes, so the window finds the list already in its new state when
    // it handles the error.
    if (!listedWhileGone)
        ports.names->clear();
    pty.closeMaster();
    QTRY_VERIFY(!portOk->isChecked());
    // The timer is running but has not expired once, so the tick can only have gone because of the
    // closing itself.
    QVERIFY(retryTimer(w)->isActive());
    QCOMPARE(attempts.count(), 0);
    QCOMPARE(display(w)->toPlainText(), portOpened);
}

// Reception -----------------------------------------------------------------

void TestApp::goodPacketShowsValueLines()
{
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    const auto w = openOn(pty);
    // Bytes before the first marker, as when the program starts mid-packet.
    QVERIFY(pty.write(QByteArray::fromHex("00 3e fc 11 22") + encodeDataPacket(packetA())));
    // The stray bytes before the marker are skipped without being counted: the number of bad
    // packets stays 0.
    QTRY_COMPARE(display(*w)->toPlainText(), valueLinesA + statistics(1, 0));
}

void TestApp::secondPacketWithinSecondChangesNothing()
{
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    ManualClock clock;
    const auto w = openOn(pty, {}, clock);
    auto *plot = widget<QCustomPlot>(w.get(), "customPlot");

    QVERIFY(pty.write(encodeDataPacket(packetA())));
    // The first packet is shown at once; the pacing concerns only those after it.
    QTRY_COMPARE(display(*w)->toPlainText(), valueLinesA + statistics(1, 0));
    // One millisecond short of the second after which the display may change.
    clock.advance(999);
    QVERIFY(pty.write(encodeDataPacket(packetB())));
    // The display is expected to stay as it is, so it offers nothing to wait for. The axis does:
    // it reaches 61.2 only when B has been decoded, and only then does the unchanged text below
    // mean something.
    QTRY_VERIFY(plot->yAxis->range().upper >= tsaB);
    QCOMPARE(display(*w)->toPlainText(), valueLinesA + statistics(1, 0));
}

void TestApp::badPacketCountsAtNextPacedStep()
{
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    ManualClock clock;
    const auto w = openOn(pty, {}, clock);
    auto *plot = widget<QCustomPlot>(w.get(), "customPlot");

    QVERIFY(pty.write(encodeDataPacket(packetA())));
    QTRY_COMPARE(display(*w)->toPlainText(), valueLinesA + statistics(1, 0));
    clock.advance(500);
    // Both go out in one write, the damaged packet first. Bytes are handled in order, so once B
    // shows in the axis the damaged one has been dealt with too.
    QVERIFY(pty.write(corruptPacket(encodeDataPacket(packetC())) + encodeDataPacket(packetB())));
    QTRY_VERIFY(plot->yAxis->range().upper >= tsaB);
    // Half a second after A both packets are known inside, but neither the values nor the counts
    // are shown yet.
    QCOMPARE(display(*w)->toPlainText(), valueLinesA + statistics(1, 0));

    // The controller's next packet due for display shows the count.
    clock.advance(500);
    QVERIFY(pty.write(encodeDataPacket(packetC())));
    // 500 ms and 500 ms make the full second. The good packets are A, B and C, so B is counted
    // although its values were never displayed; the damaged one is the 1.
    QTRY_COMPARE(display(*w)->toPlainText(), valueLinesC + statistics(3, 1));
}

void TestApp::splitPacketStillDecodes_data()
{
    // The number of bytes in the first of the two writes. A split of 1 cuts the two-byte marker
    // itself in half, so even the search for the start has to go on across two reads.
    QTest::addColumn<int>("split");

    QTest::newRow("between the marker bytes") << 1;
    QTest::newRow("after the marker") << 2;
    QTest::newRow("inside a temperature") << 5;
    QTest::newRow("before the check byte") << 64;
}

void TestApp::splitPacketStillDecodes()
{
    QFETCH(int, split);

    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    const auto w = openOn(pty);
    QCOMPARE(display(*w)->toPlainText(), portOpened);
    const QByteArray packet = encodeDataPacket(packetA());
    QByteArray read;
    // Connected before anything is written, so the copy holds every byte the window receives and
    // can be compared with the packet from its first byte on.
    QObject::connect(&w->monitor().link(), &BusLink::bytesReceived,
                     [&read](const QByteArray &bytes) { read += bytes; });

    // Waited for as the window reads it: the terminal's count of unread bytes
    // is 0 too before the kernel has passed the bytes on, and the rest then
    // went out with them, unsplit.
    QVERIFY(pty.write(packet.left(split)));
    QTRY_COMPARE_WITH_TIMEOUT(read, packet.left(split), busTimeoutMs);
    // A part of a packet is neither shown nor counted as bad; the window just waits for the rest.
    QCOMPARE(display(*w)->toPlainText(), portOpened);
    QVERIFY(pty.write(packet.mid(split)));
    QTRY_COMPARE_WITH_TIMEOUT(display(*w)->toPlainText(), valueLinesA + statistics(1, 0),
                              busTimeoutMs);
    // Both parts arrived complete, in order and once each, so the text above was decoded from
    // exactly these bytes.
    QCOMPARE(read, packet);
}

// The test class is declared in this source file and not in a header, so the meta-object code
// generated for it has to be included here as well.
QTEST_MAIN(TestApp)
#include "test_app.moc"
