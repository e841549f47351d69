#include "support/windowfixture.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

QString programDir()
{
    return QCoreApplication::applicationDirPath();
}

QString inProgramDir(const QString &name)
{
    return programDir() + QLatin1Char('/') + name;
}

QString iniPath()
{
    return inProgramDir(QCoreApplication::applicationName() + QStringLiteral(".ini"));
}

QString debugPath()
{
    return inProgramDir(QStringLiteral("Debug.txt"));
}

void removeProgramFiles()
{
    QDir dir(programDir());
    const QStringList recordings =
        dir.entryList({QStringLiteral("*.CSV")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : recordings)
        dir.remove(name);
    QFile::remove(debugPath());
    QFile::remove(iniPath());
}

void storePort(const QString &path)
{
    QSettings settings(iniPath(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("System/COMPort"), path);
    settings.sync();
}

PortLister listing(const QString &path)
{
    return [path] { return QStringList{path}; };
}

void click(QAbstractButton *button)
{
    QPoint at = button->rect().center();
    if (auto *box = qobject_cast<QCheckBox *>(button)) {
        QStyleOptionButton option;
        option.initFrom(box);
        option.text = box->text();
        at = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).center();
    }
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, at);
}

PtyWindow::PtyWindow()
{
    // Whatever an earlier run left in the INI must not reach this window.
    QFile::remove(iniPath());
    storePort(pty.slavePath());
    window = std::make_unique<MainWindow>(listing(pty.slavePath()));
}

PtyWindow::~PtyWindow()
{
    window.reset();
    QFile::remove(iniPath());
}

bool PtyWindow::portOpen() const
{
    const auto *portOk = widget<QCheckBox>("cb_ComportOk");
    return pty.isOpen() && portOk && portOk->isChecked();
}

bool PtyWindow::shown()
{
    window->show();
    return QTest::qWaitForWindowExposed(window.get());
}
