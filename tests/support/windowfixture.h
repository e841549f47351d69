#pragma once

#include "app/mainwindow.h"
#include "link/portlist.h"
#include "support/pty.h"

#include <QMap>
#include <QString>
#include <QVector>
#include <memory>

class QAbstractButton;
class QTimer;

// The program keeps its INI, recordings and debug file beside its executable,
// and Qt names the INI after the executable.
QString programDir();
QString inProgramDir(const QString &name);
QString iniPath();
QString debugPath();

// Everything the window writes beside the executable: recordings (a refused
// base name like "." would have made a hidden one), the debug file, the INI.
void removeProgramFiles();

// "Section/Key" to value, as the INI holds them.
using Ini = QMap<QString, QString>;

// Writes the pairs as the INI file, by hand, so that values land in the file
// exactly as written ("abc" where a number belongs, say). False when it could
// not be written.
bool writeIni(const Ini &values);
// Every key of the INI file with its value as text.
Ini readIni();
Ini withoutGroup(Ini values, const QString &group);
Ini onlyGroup(Ini values, const QString &group);

// The window opens the stored port at start-up if the port list offers it.
void storePort(const QString &path);
PortLister listing(const QString &path);
PortLister fixedPorts(const QStringList &names);

// A port list that the test changes while the window runs, as the system's
// does when an adapter is plugged in or out.
struct ChangingPorts
{
    std::shared_ptr<QStringList> names = std::make_shared<QStringList>();
    PortLister lister() const
    {
        return [list = names] { return *list; };
    }
};

// The timer that retries the serial port after an error and looks for an
// absent one.
QTimer *retryTimer(MainWindow &w);

// The whole content of a file; empty when it cannot be read.
QByteArray fileBytes(const QString &path);
// The lines of a text file; empty when it cannot be read.
QStringList fileLines(const QString &path, const char *codec = "ISO-8859-1");

// A recording as a spreadsheet reads it: a list of fields for each line, split
// at ";" and read as Latin-1. The ";" that closes a row gives an empty last
// field; empty lines give no row.
QList<QStringList> csvRows(const QString &path);

// One report of the debug file: its header "Sync<type> (<msec> msec):" and
// the packet body from its byte lines.
struct DebugReport
{
    int type = 0;
    qint64 msec = -1;
    QByteArray body;
};

// The debug file's reports, as far as whole lines have arrived. Every line
// ends in CR LF; a byte line holds ten bytes, only a report's last one fewer.
// A line of another form is passed over and, when `malformed` is given,
// added there.
QVector<DebugReport> readDebugReports(QStringList *malformed = nullptr);

// What the window shows of its settings where that differs from the defaults
// of a start without settings file, as "name: shown value"; empty when all
// are the defaults.
QStringList departuresFromDefaults(const MainWindow &w);

// A real click, so that the button emits clicked(). On a check box the click
// goes to the indicator: the middle of a wide box may lie beyond its text.
void click(QAbstractButton *button);

// A widget of the window by its object name; a missing one is a broken test
// set-up, not a finding, so it stops the test program.
template<typename T>
T *widget(const QObject *root, const char *name)
{
    T *found = root->findChild<T *>(QLatin1String(name));
    if (!found)
        qFatal("no %s named %s", T::staticMetaObject.className(), name);
    return found;
}

// The real main window reading a pseudo-terminal as its serial port. The
// window writes its INI when it is destroyed; the fixture removes it again.
class PtyWindow
{
public:
    explicit PtyWindow(const Clock &clock = systemClock(),
                       int retryIntervalMs = BusLink::defaultRetryIntervalMs);
    ~PtyWindow();

    // The pseudo-terminal is there and the window has opened it.
    bool portOpen() const;
    // Shows the window and waits until it can be drawn and clicked.
    bool shown();

    template<typename T>
    T *widget(const char *name) const
    {
        return window->findChild<T *>(QLatin1String(name));
    }

    PseudoTerminal pty;
    std::unique_ptr<MainWindow> window;
};
