/*
 * Sets up the real main window for a test, clicks in it, and reads back what it shows and writes.
 * PtyWindow stores the path of a pseudo-terminal in the INI and offers the same path in the port
 * list, so that the window opens it while being constructed. The free functions write, read and
 * filter the INI and parse recordings and the debug file. These files lie at fixed paths beside
 * the executable, so tests of one executable share them and have to remove what they leave.
 */
#include "support/windowfixture.h"

#include "base/inifile.h"
#include "base/qtcompat.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QLineEdit>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextStream>
#include <QTimer>

// Needs an application object: without one Qt returns an empty string, and inProgramDir() would
// then name a file in the root directory.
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
    // The name filter ignores case, since QDir::CaseSensitive is not given, so "a.csv" is found as
    // well.
    const QStringList recordings =
        dir.entryList({QStringLiteral("*.CSV")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : recordings)
        dir.remove(name);
    QFile::remove(debugPath());
    QFile::remove(iniPath());
}

bool writeIni(const Ini &values)
{
    // Collects the keys by section first, so that each section gets a single header. "A/x" = 1 and
    // "A/y" = 2 become "[A]", "x=1", "y=2" and an empty line. A key must contain a slash, or
    // parts.at(1) is out of range.
    QMap<QString, QStringList> sections;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const QStringList parts = it.key().split(QLatin1Char('/'));
        sections[parts.at(0)].append(parts.at(1) + QLatin1Char('=') + it.value());
    }
    QByteArray text;
    for (auto it = sections.cbegin(); it != sections.cend(); ++it)
        text +=
            '[' + it.key().toUtf8() + "]\n" + it.value().join(QLatin1Char('\n')).toUtf8() + "\n\n";
    QFile file(iniPath());
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

Ini readIni()
{
    const IniFile stored = readIniFile(iniPath());
    Ini values;
    for (auto it = stored.values.cbegin(); it != stored.values.cend(); ++it)
        values.insert(it.key(), it.value());
    return values;
}

Ini withoutGroup(Ini values, const QString &group)
{
    // The slash belongs to the prefix: the group "Server" must not match "Server2/Port". The map
    // is a copy, so the caller's stays as it was.
    const QString prefix = group + QLatin1Char('/');
    for (auto it = values.begin(); it != values.end();)
        it = it.key().startsWith(prefix) ? values.erase(it) : std::next(it);
    return values;
}

Ini onlyGroup(Ini values, const QString &group)
{
    const QString prefix = group + QLatin1Char('/');
    // Keeps exactly what withoutGroup() drops. erase() returns the next entry, and the old
    // iterator must not be used after it.
    for (auto it = values.begin(); it != values.end();)
        it = it.key().startsWith(prefix) ? std::next(it) : values.erase(it);
    return values;
}

PortLister fixedPorts(const QStringList &names)
{
    // Captures a copy, so this list stays fixed; ChangingPorts shares its list instead.
    return [names] { return names; };
}

QTimer *retryTimer(MainWindow &w)
{
    // Searches by type alone, so a second QTimer below the link could be returned in its place.
    auto *timer = w.monitor().link().findChild<QTimer *>();
    if (!timer)
        qFatal("no retry timer");
    return timer;
}

QByteArray fileBytes(const QString &path)
{
    // Opened without QIODevice::Text, so CR bytes survive; readDebugReports() needs them to
    // recognise a complete line.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QStringList fileLines(const QString &path, const char *codec)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QTextStream in(&file);
    // Has to come before the first read, which already decodes a block of the file.
    setStreamEncoding(in, codec);
    QStringList lines;
    while (!in.atEnd())
        lines.append(in.readLine());
    return lines;
}

QList<QStringList> csvRows(const QString &path)
{
    QList<QStringList> rows;
    // "a;b;" with CR LF splits into "a;b;" plus CR, and an empty rest. The first gives the fields
    // "a", "b" and "", the second no row.
    const QStringList lines = QString::fromLatin1(fileBytes(path)).split(QLatin1Char('\n'));
    for (QString line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (!line.isEmpty())
            rows.append(line.split(QLatin1Char(';')));
    }
    return rows;
}

QVector<DebugReport> readDebugReports(QStringList *malformed)
{
    static const QRegularExpression header(QStringLiteral("^Sync(\\d+) \\((\\d+) msec\\):$"));
    static const QRegularExpression byteLine(QStringLiteral("^([0-9a-f]{2} ){1,10}$"));

    QVector<DebugReport> reports;
    // split() gives at least one element even for an empty or missing file, so removeLast() has
    // something to remove.
    QByteArrayList lines = fileBytes(debugPath()).split('\n');
    lines.removeLast();    // empty, or a line still being written
    bool fullLine = false; // the report's last byte line held ten bytes
    for (const QByteArray &line : lines) {
        const bool ended = line.endsWith('\r');
        const QString text = QString::fromLatin1(line.chopped(ended ? 1 : 0));
        const auto match = header.match(text);
        if (ended && match.hasMatch()) {
            // A header also sets fullLine, as it allows a first byte line just as a full line
            // allows the next one.
            reports.append({match.captured(1).toInt(), match.captured(2).toLongLong(), {}});
            fullLine = true;
        } else if (ended && fullLine && !reports.isEmpty() && byteLine.match(text).hasMatch()) {
            reports.last().body += QByteArray::fromHex(text.toLatin1());
            // Ten bytes take 30 characters, each being two digits and a space. A body of 12 bytes
            // has lines of 30 and 6 characters; after the second, a further byte line counts as
            // malformed until a new header comes.
            fullLine = text.size() == 30;
        } else if (malformed) {
            malformed->append(QString::fromLatin1(line));
        }
    }
    return reports;
}

QStringList departuresFromDefaults(const MainWindow &w)
{
    QStringList departures;
    // Compares values as displayed text, so a window 640 wide and 400 high adds "size: 640x400".
    const auto expect = [&](const char *name, const QString &shown, const char *standard) {
        if (shown != QLatin1String(standard))
            departures.append(QStringLiteral("%1: %2").arg(QLatin1String(name), shown));
    };
    const auto ticked = [&](const char *name, bool checked, bool standard) {
        expect(name, QLatin1String(checked ? "ticked" : "unticked"),
               standard ? "ticked" : "unticked");
    };
    const auto text = [&](const char *name, const char *standard) {
        expect(name, widget<QLineEdit>(&w, name)->text(), standard);
    };
    expect("position", QStringLiteral("%1,%2").arg(w.x()).arg(w.y()), "0,0");
    expect("size", QStringLiteral("%1x%2").arg(w.width()).arg(w.height()), "700x400");
    ticked("actionZeige_Plotfenster", widget<QAction>(&w, "actionZeige_Plotfenster")->isChecked(),
           true);
    ticked("actionZeige_Log_Einstellungen",
           widget<QAction>(&w, "actionZeige_Log_Einstellungen")->isChecked(), true);
    ticked("cb_ServerAktiv", widget<QCheckBox>(&w, "cb_ServerAktiv")->isChecked(), false);
    text("te_ServerIp", "127.0.0.1");
    text("te_ServerPort", "5001");
    text("te_ServerInterval", "10");
    return departures;
}

void storePort(const QString &path)
{
    writeIniValues(iniPath(), {{QStringLiteral("System/COMPort"), path}});
}

PortLister listing(const QString &path)
{
    return [path] { return QStringList{path}; };
}

void click(QAbstractButton *button)
{
    // mouseClick() expects a position relative to the button, which is what rect() gives.
    QPoint at = button->rect().center();
    if (auto *box = qobject_cast<QCheckBox *>(button)) {
        QStyleOptionButton option;
        option.initFrom(box);
        option.text = box->text();
        // The style decides where the indicator lies, so it is asked with the option filled from
        // this very box.
        at = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).center();
    }
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, at);
}

PtyWindow::PtyWindow(const Clock &clock, int retryIntervalMs)
{
    // Whatever an earlier run left in the INI must not reach this window.
    QFile::remove(iniPath());
    // pty is declared before window and so already exists here. INI and port list must both hold
    // its path before the window is built, because the window looks for its port at start-up.
    storePort(pty.slavePath());
    // The offscreen platform has no desktop to take a font from: its default is
    // 12 pt with Qt 5 and 9 pt with Qt 6. Qt 5's, for both, lays the window out
    // the same whichever Qt runs it.
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 12));
    window = std::make_unique<MainWindow>(listing(pty.slavePath()), clock, retryIntervalMs);
}

PtyWindow::~PtyWindow()
{
    // Members are destroyed only after this body, so without the reset the window would write its
    // INI after the removal below. pty outlives the window this way too.
    window.reset();
    QFile::remove(iniPath());
}

bool PtyWindow::portOpen() const
{
    // This member widget() returns null for a missing name instead of ending the program, hence
    // the check.
    const auto *portOk = widget<QCheckBox>("cb_ComportOk");
    return pty.isOpen() && portOk && portOk->isChecked();
}

bool PtyWindow::shown()
{
    window->show();
    // Gives up after Qt's default of five seconds and returns false.
    return QTest::qWaitForWindowExposed(window.get());
}
