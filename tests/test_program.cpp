// The window program as its own process: a signal that asks it to stop ends
// it as closing the window does, so the settings of the run are stored. A
// copy runs in a scratch directory, where it keeps its INI file beside itself.

#include "base/inifile.h"
#include "support/processsignal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

namespace {

// Whether the process has its own handler for the signal: the line SigCgt of
// /proc/<pid>/status is a mask of the caught signals.
bool catchesSignal(qint64 pid, int signal)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:")) {
            bool ok = false;
            const quint64 mask = line.mid(7).trimmed().toULongLong(&ok, 16);
            return ok && (mask & (quint64(1) << (signal - 1)));
        }
    }
    return false;
}

// Under qemu-user the emulator catches SIGTERM and SIGINT itself, so SigCgt
// tells nothing about the program's own handler.
bool emulated(qint64 pid)
{
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid))
        .symLinkTarget()
        .contains(QLatin1String("qemu-"));
}

// There the handler shows by its socket pair, made just before it, and by the
// main thread waiting in the event loop, which it enters only after the
// window is up.
bool waitsWithHandler(qint64 pid)
{
    bool socket = false;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QFileInfo &fd : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot))
        socket = socket || fd.symLinkTarget().contains(QLatin1String("socket:"));
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!socket || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2, 1) == "S";
}

bool handlerInPlace(qint64 pid, int signal)
{
    return catchesSignal(pid, signal) && (!emulated(pid) || waitsWithHandler(pid));
}

} // namespace

class TestProgram : public QObject
{
    Q_OBJECT

private slots:
    void stopsInOrderOnSignal_data();
    void stopsInOrderOnSignal();
};

void TestProgram::stopsInOrderOnSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM (kill, logging out)") << int(SIGTERM);
    QTest::newRow("SIGINT (Ctrl+C in a terminal)") << int(SIGINT);
}

void TestProgram::stopsInOrderOnSignal()
{
    QFETCH(int, signal);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString program = dir.filePath(QStringLiteral("VelsorBus"));
    QVERIFY(QFile::copy(QStringLiteral(VELSOR_PROGRAM), program));

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("home/.config")));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, QStringList());
    QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));

    // Before its handler is in place the signal would kill the program, which
    // is not what is tested here.
    QTRY_VERIFY_WITH_TIMEOUT(handlerInPlace(process.processId(), signal) ||
                                 process.state() == QProcess::NotRunning,
                             30000 * VELSOR_TIMEOUT_SCALE);
    QCOMPARE(process.state(), QProcess::Running);
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("VelsorBus.ini"))));
    QVERIFY(signalProcess(process, signal));

    if (!process.waitForFinished(30000 * VELSOR_TIMEOUT_SCALE)) {
        killProcess(process);
        process.waitForFinished(10000);
        QFAIL("the program did not end after the signal");
    }
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    const QString iniFile = dir.filePath(QStringLiteral("VelsorBus.ini"));
    QVERIFY(QFile::exists(iniFile));
    QCOMPARE(readIniFile(iniFile).values.value(QStringLiteral("Server/Port")),
             QStringLiteral("5001"));
}

QTEST_GUILESS_MAIN(TestProgram)
#include "test_program.moc"
