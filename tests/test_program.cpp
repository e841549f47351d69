// The window program as its own process: a signal that asks it to stop ends
// it as closing the window does, so the settings of the run are stored. A
// copy runs in a scratch directory, where it keeps its INI file beside itself.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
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
    QTRY_VERIFY_WITH_TIMEOUT(catchesSignal(process.processId(), signal) ||
                                 process.state() == QProcess::NotRunning,
                             30000);
    QCOMPARE(process.state(), QProcess::Running);
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("VelsorBus.ini"))));
    QCOMPARE(::kill(pid_t(process.processId()), signal), 0);

    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(10000);
        QFAIL("the program did not end after the signal");
    }
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    const QString iniFile = dir.filePath(QStringLiteral("VelsorBus.ini"));
    QVERIFY(QFile::exists(iniFile));
    QCOMPARE(QSettings(iniFile, QSettings::IniFormat).value(QStringLiteral("Server/Port")),
             QVariant(QStringLiteral("5001")));
}

QTEST_GUILESS_MAIN(TestProgram)
#include "test_program.moc"
