#pragma once

#include "app/mainwindow.h"
#include "link/portlist.h"
#include "support/pty.h"

#include <QString>
#include <memory>

class QAbstractButton;

// The program keeps its INI, recordings and debug file beside its executable,
// and Qt names the INI after the executable.
QString programDir();
QString inProgramDir(const QString &name);
QString iniPath();
QString debugPath();

// Everything the window writes beside the executable: recordings (a refused
// base name like "." would have made a hidden one), the debug file, the INI.
void removeProgramFiles();

// The window opens the stored port at start-up if the port list offers it.
void storePort(const QString &path);
PortLister listing(const QString &path);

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
    PtyWindow();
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
