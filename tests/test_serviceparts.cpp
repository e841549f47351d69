// The service's parts that need no serial port: its command line and
// configuration with the messages for a bad one, the log lines and their
// levels, signals as events, the readiness messages to systemd, and the
// summary on a clock the test steps.

#include "base/version.h"
#include "mqtt/passwordfile.h"
#include "service/configuration.h"
#include "service/logger.h"
#include "service/signalwatcher.h"
#include "service/summary.h"
#include "service/systemdnotify.h"
#include "service/watchdog.h"
#include "support/certificate.h"
#include "support/manualclock.h"
#include "web/tlsfiles.h"
#include "web/webserver.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A clock that moves when a test assigns to steady, so intervals of hours pass at once and a due
// time can be hit to the millisecond.
class SteppedClock : public Clock
{
public:
    qint64 steadyMs() const override { return steady; }
    // The wall clock stands still while steady advances, so nothing that a test expects to happen
    // after an interval can be triggered by calendar time.
    QDateTime now() const override { return QDateTime(QDate(2025, 6, 21), QTime(9, 0)); }

    // Milliseconds, written directly by the test. Nothing here stops it going backwards, so a test
    // has to keep it rising as a real steady clock would.
    qint64 steady = 0;
};

// Sets an environment variable for the life of the object.
class ScopedEnv
{
public:
    // The old state is read in the initialiser list, before the body changes the variable. Moving
    // those reads behind qputenv would save the new value and lose the old one.
    ScopedEnv(const char *name, const QByteArray &value)
        : name(name)
        , had(qEnvironmentVariableIsSet(name))
        , old(qgetenv(name))
    {
        // Null and empty mean different things here: a null array removes the variable, while an
        // empty one that is not null sets it to an empty string.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    // Puts the earlier state back even when a failed check returns early from the test, so one
    // test's environment does not leak into the next. Two objects for different variables can live
    // side by side.
    ~ScopedEnv()
    {
        if (had)
            qputenv(name, old);
        else
            qunsetenv(name);
    }

private:
    // The pointer is kept without copying the text, so the name must outlive the object. The
    // callers pass string literals.
    const char *name;
    // Kept beside the old value because a variable that was set but empty must come back as set,
    // which the value alone does not make plain.
    bool had;
    QByteArray old;
};

// Flattens the settings under test into one line, so that a data row can state its whole
// expectation as a single string and a mismatch shows both lines. MQTT and web settings are not
// part of it. The multi-argument arg() fills all places in one pass, so a value containing "%1" is
// not substituted again.
QString describe(const Settings &s)
{
    return QStringLiteral("port=%1 active=%2 address=%3 server-port=%4 interval=%5 dir=%6 "
                          "base=%7")
        .arg(s.comPort, s.server.active ? QStringLiteral("true") : QStringLiteral("false"),
             s.server.address, s.server.port, s.server.interval, s.recording.directory,
             s.recording.baseName);
}

// Each [Server] and [Recording] value differs from the default shown in the "defaults" row, for
// example port 5002 against 5001 and interval 0 against 10. A key that was not read would
// therefore show up as its default.
const QByteArray fullFile = "[System]\nCOMPort=ttyUSB0\n"
                            "[Server]\nActiv=true\nIP=0.0.0.0\nPort=5002\nInterval=0\n"
                            "[Recording]\nDirectory=/var/lib/velsor-busd\nBaseName=haus\n";

} // namespace

// Qt Test runs the private slots in the order of their declaration, initTestCase() first. A slot
// ending in _data fills the table for the slot of the same name, which then runs once per row. The
// check macros return from the function on failure, so cleanup that must happen is left to
// destructors or done before the checks.
class TestServiceParts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void commandLine_data();
    void commandLine();
    void configuration_data();
    void configuration();
    void logLineFormat_data();
    void logLineFormat();
    void journalStreamDecidesTheStyle_data();
    void journalStreamDecidesTheStyle();
    void qtWarningsGoToTheLog();
    void signalsArriveAsEvents();
    void readinessReachesTheNotifySocket();
    void watchdogPingsOnTheSteadyClock_data();
    void watchdogPingsOnTheSteadyClock();
    void watchdogTimeoutIsSystemds_data();
    void watchdogTimeoutIsSystemds();
    void mqttPasswordFromTheCredential_data();
    void mqttPasswordFromTheCredential();
    void webSettingsCheckedAtStart_data();
    void webSettingsCheckedAtStart();
    void summaryOncePerIntervalOnTheSteadyClock();

private:
    QTemporaryDir pems; // two certificates with their keys, made once
};

// Runs once before the tests and makes the two certificate pairs that the web rows copy from. If a
// check fails here, Qt Test does not run the test functions.
void TestServiceParts::initTestCase()
{
    // The summary test spies on a signal that carries a LogLevel. QSignalSpy stores arguments as
    // QVariant, so the type is made known to the meta-object system first.
    qRegisterMetaType<LogLevel>();
    QVERIFY(pems.isValid());
    // Two independent pairs are needed so that a row can combine the certificate of one with the
    // key of the other.
    for (const QString &name : {QStringLiteral("web"), QStringLiteral("other")}) {
        const support::Certificate made = support::makeCertificate(pems.path(), name);
        QVERIFY(!made.cert.isEmpty());
        // Mode 0600. The web rows expect a key file readable by others to be refused, and
        // QFile::copy carries the permissions over, so the copies made for each row start out
        // private too.
        QVERIFY(QFile::setPermissions(made.key, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
}

// Each row gives the arguments after the program name, the expected exit status and pieces of text
// the output must contain. Status 0 goes with text the user asked for, 2 with a complaint about
// the command line.
void TestServiceParts::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status"); // -1: runs
    QTest::addColumn<QStringList>("output");

    QTest::newRow("help") << QStringList{"--help"} << 0
                          << QStringList{"--config",   "--port",         "--record", "--server",
                                         "--interval", "--debug-output", "--version"};
    QTest::newRow("version") << QStringList{"--version"} << 0
                             << QStringList{"velsor-busd " + versionText()};
    // Parsing alone is tested, so the device and the configuration file need not exist. The row
    // also fixes two limits: port 0 and interval 0 are both accepted.
    QTest::newRow("all options")
        << QStringList{"--config",       "/etc/velsor-bus/velsor-busd.ini",
                       "--port",         "/dev/serial/by-id/usb-FTDI-if00-port0",
                       "--record",       "rec",
                       "--server",       "[::1]:0",
                       "--interval",     "0",
                       "--debug-output", "debug.txt"}
        << -1 << QStringList{};
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << QStringList{"bogus"};
    QTest::newRow("value missing") << QStringList{"--port"} << 2 << QStringList{"port"};
    QTest::newRow("argument") << QStringList{"ttyUSB0"} << 2 << QStringList{"\"ttyUSB0\""};
    // A device is given either as a bare name such as ttyACM0 or as an absolute path. A path with
    // a slash that does not start at the root is refused, as its meaning would depend on the
    // working directory.
    QTest::newRow("relative device path")
        << QStringList{"--port", "serial/ttyUSB0"} << 2
        << QStringList{"--port", "\"serial/ttyUSB0\"", "absolute"};
    // An option given with an empty value is a mistake to report, not the same as leaving the
    // option out.
    QTest::newRow("empty port") << QStringList{"--port", ""} << 2
                                << QStringList{"--port", "\"\"", "empty"};
    QTest::newRow("interval not a number")
        << QStringList{"--interval", "ten"} << 2 << QStringList{"--interval", "\"ten\"", "seconds"};
    QTest::newRow("negative interval")
        << QStringList{"--interval", "-1"} << 2 << QStringList{"--interval", "\"-1\""};
    QTest::newRow("server without port") << QStringList{"--server", "127.0.0.1"} << 2
                                         << QStringList{"--server", "\"127.0.0.1\"", "PORT"};
    // The host part has to be a literal address. Even localhost is refused, so starting does not
    // depend on name resolution.
    QTest::newRow("server by name") << QStringList{"--server", "localhost:5001"} << 2
                                    << QStringList{"--server", "\"localhost:5001\"", "address"};
    // 70000 lies above 65535, the largest TCP port, and must be refused rather than cut down to 16
    // bits, which would give 4464.
    QTest::newRow("server port too big") << QStringList{"--server", "127.0.0.1:70000"} << 2
                                         << QStringList{"--server", "\"127.0.0.1:70000\"", "port"};
    // Without brackets the text is ambiguous: "::1:5001" is itself a valid IPv6 address, so the
    // last colon cannot be taken as the start of the port.
    QTest::newRow("IPv6 without brackets") << QStringList{"--server", "::1:5001"} << 2
                                           << QStringList{"--server", "\"::1:5001\"", "brackets"};
    QTest::newRow("empty record directory")
        << QStringList{"--record", ""} << 2 << QStringList{"--record", "empty"};
    // A link-local address exists once per interface, so it says where to listen only together
    // with a scope such as %eth0. The message has to show the user that form.
    QTest::newRow("web on a link-local address without its interface")
        << QStringList{"--web", "[fe80::1]:8080"} << 2
        << QStringList{"--web", "\"[fe80::1]:8080\"", "fe80::1%eth0"};
    QTest::newRow("web on a multicast address")
        << QStringList{"--web", "239.1.2.3:8080"} << 2 << QStringList{"--web", "multicast"};
    QTest::newRow("web on a link-local address with its interface")
        << QStringList{"--web", "[fe80::1%eth0]:8080"} << -1 << QStringList{};
}

void TestServiceParts::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QStringList, output);

    // The parser expects the full argument list, with the program name in front as main() gets it.
    // Without that first entry it would be the row's first argument that stands in its place.
    const CommandLine line = parseCommandLine(QStringList{"velsor-busd"} + arguments);
    // The rows that run must also leave the output empty, since there is nothing to print before
    // the service starts.
    if (status < 0) {
        QCOMPARE(line.action, CommandLine::Action::Run);
        QVERIFY(line.output.isEmpty());
        return;
    }
    QCOMPARE(line.action, CommandLine::Action::Exit);
    QCOMPARE(line.exitStatus, status);
    // Fragments are looked for instead of the whole text, so the wording may change as long as the
    // option, the quoted value and the hint stay in it. On failure the complete output is shown.
    for (const QString &part : output)
        QVERIFY2(line.output.contains(part), qPrintable(line.output));
}

void TestServiceParts::configuration_data()
{
    // The file's text (none: no file at the default place), the options, and
    // then either the complaint's parts or the settings that result, with the
    // warnings. $CWD is the working directory.
    QTest::addColumn<QByteArray>("file");
    // These arguments go through the real command line parser, so the rows test how options and
    // file values combine and not just how the file is read.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("error");
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QStringList>("warnings");

    QTest::newRow("file") << fullFile << QStringList{} << QStringList{}
                          << "port=ttyUSB0 active=true address=0.0.0.0 server-port=5002 "
                             "interval=0 dir=/var/lib/velsor-busd base=haus"
                          << QStringList{};
    // Each of the four options beats its key in the file. --record replaces the directory alone,
    // so the base name "haus" still comes from the file.
    QTest::newRow("options over the file")
        << fullFile << QStringList{"--port",     "/dev/serial/by-id/usb-FTDI-if00",
                                   "--server",   "[::1]:0",
                                   "--interval", "5",
                                   "--record",   "/srv/rec"}
        << QStringList{}
        << "port=/dev/serial/by-id/usb-FTDI-if00 active=true address=::1 server-port=0 "
           "interval=5 dir=/srv/rec base=haus"
        << QStringList{};
    // The port has no default and is the one key given. All the other values in the expected line
    // are the defaults.
    QTest::newRow("defaults") << QByteArray("[System]\nCOMPort=ttyS0\n") << QStringList{}
                              << QStringList{}
                              << "port=ttyS0 active=false address=127.0.0.1 server-port=5001 "
                                 "interval=10 dir= base=velsor"
                              << QStringList{};
    // The null array means that no file is written. A missing file at the default place is no
    // error as long as the options supply the port.
    QTest::newRow("no file, options")
        << QByteArray() << QStringList{"--port", "ttyACM0"} << QStringList{}
        << "port=ttyACM0 active=false address=127.0.0.1 "
           "server-port=5001 interval=10 dir= base=velsor"
        << QStringList{};
    // Naming an address on the command line is enough to ask for the server, so it outweighs even
    // an explicit Activ=false.
    QTest::newRow("--server turns the server on")
        << QByteArray("[System]\nCOMPort=ttyS0\n[Server]\nActiv=false\n")
        << QStringList{"--server", "127.0.0.1:0"} << QStringList{}
        << "port=ttyS0 active=true address=127.0.0.1 server-port=0 interval=10 dir= base=velsor"
        << QStringList{};
    // The result is absolute and cleaned: "rec/../data" becomes "data" below the working
    // directory. Later code then does not depend on the working directory staying the same.
    QTest::newRow("relative directory")
        << QByteArray("[System]\nCOMPort=ttyS0\n[Recording]\nDirectory=rec/../data\n")
        << QStringList{} << QStringList{}
        << "port=ttyS0 active=false address=127.0.0.1 server-port=5001 interval=10 "
           "dir=$CWD/data base=velsor"
        << QStringList{};
    // The sections [View], [Window] and [MQTT] must pass without a warning, so that one file can
    // be used by both programs. The empty warning list is what this row is about.
    QTest::newRow("the window's file")
        << QByteArray("[System]\nCOMPort=ttyUSB0\n[View]\nPlot=true\nLog=false\n"
                      "[Window]\nPosX=10\n[MQTT]\nActiv=false\n"
                      "[Server]\nActiv=true\nIP=127.0.0.1\nPort=5001\nInterval=10\n")
        << QStringList{} << QStringList{}
        << "port=ttyUSB0 active=true address=127.0.0.1 server-port=5001 interval=10 dir= "
           "base=velsor"
        << QStringList{};
    // QSettings reads an unquoted value with commas as a list of strings. The name has to come
    // back as the one string "haus,nord" all the same.
    QTest::newRow("commas in a value")
        << QByteArray("[System]\nCOMPort=ttyS0\n[Recording]\nBaseName=haus,nord\n") << QStringList{}
        << QStringList{}
        << "port=ttyS0 active=false address=127.0.0.1 server-port=5001 interval=10 dir= "
           "base=haus,nord"
        << QStringList{};
    // The key that counts is Activ. An unknown key is reported but does not stop the start, and
    // the expected line shows that it had no effect: the server stays off.
    QTest::newRow("misspelt key")
        << QByteArray("[System]\nCOMPort=ttyS0\n[Server]\nActive=true\n") << QStringList{}
        << QStringList{}
        << "port=ttyS0 active=false address=127.0.0.1 server-port=5001 interval=10 dir= "
           "base=velsor"
        << QStringList{"Server/Active"};

    // The complaint must name both places where the port can be given, the key and the option. The
    // settings column stays empty in the error rows, as the test returns before comparing it.
    QTest::newRow("no port") << QByteArray("[Server]\nActiv=true\n") << QStringList{}
                             << QStringList{"System/COMPort", "--port"} << QString()
                             << QStringList{};
    QTest::newRow("no file, no port")
        << QByteArray() << QStringList{} << QStringList{"System/COMPort", "--port"} << QString()
        << QStringList{};
    QTest::newRow("relative device path")
        << QByteArray("[System]\nCOMPort=dev/ttyUSB0\n") << QStringList{}
        << QStringList{"System/COMPort", "\"dev/ttyUSB0\""} << QString() << QStringList{};
    QTest::newRow("Activ not a truth value")
        << QByteArray("[System]\nCOMPort=ttyS0\n[Server]\nActiv=maybe\n") << QStringList{}
        << QStringList{"Server/Activ", "\"maybe\""} << QString() << QStringList{};
    QTest::newRow("address by name")
        << QByteArray("[System]\nCOMPort=ttyS0\n[Server]\nIP=localhost\n") << QStringList{}
        << QStringList{"Server/IP", "\"localhost\""} << QString() << QStringList{};
    QTest::newRow("port too big") << QByteArray("[System]\nCOMPort=ttyS0\n[Server]\nPort=70000\n")
                                  << QStringList{} << QStringList{"Server/Port", "\"70000\""}
                                  << QString() << QStringList{};
    // A key that is present without a value is refused. It does not fall back to the default port
    // 5001, which a missing key would do.
    QTest::newRow("port empty") << QByteArray("[System]\nCOMPort=ttyS0\n[Server]\nPort=\n")
                                << QStringList{} << QStringList{"Server/Port", "\"\""} << QString()
                                << QStringList{};
    QTest::newRow("negative interval")
        << QByteArray("[System]\nCOMPort=ttyS0\n[Server]\nInterval=-5\n") << QStringList{}
        << QStringList{"Server/Interval", "\"-5\""} << QString() << QStringList{};
    // The base name is meant to be a file name inside the recording directory. Accepting "../" in
    // it would put the files somewhere else.
    QTest::newRow("base name leaves the directory")
        << QByteArray("[System]\nCOMPort=ttyS0\n[Recording]\nBaseName=../etc/x\n") << QStringList{}
        << QStringList{"Recording/BaseName", "\"../etc/x\""} << QString() << QStringList{};
    // A file named explicitly must exist, unlike the one at the default place, whose absence the
    // row "no file, options" accepts.
    QTest::newRow("--config names no file")
        << QByteArray() << QStringList{"--config", "$DIR/missing.ini"}
        << QStringList{"--config", "missing.ini"} << QString() << QStringList{};
    // The directory exists, so a mere check for existence would let it through. It has to be
    // refused as something that is not a readable file.
    QTest::newRow("--config names a directory")
        << QByteArray() << QStringList{"--config", "$DIR"} << QStringList{"--config"} << QString()
        << QStringList{};
}

// Writes the row's file into a fresh directory, parses the row's options, loads both together and
// compares either the complaint or the resulting settings.
void TestServiceParts::configuration()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, error);
    QFETCH(QString, settings);
    QFETCH(QStringList, warnings);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("velsor-busd.ini"));
    // isNull() and not isEmpty(), since a null array stands for no file at all while an empty one
    // would create an empty file.
    if (!file.isNull()) {
        // The block closes the file, and so flushes it, before loadConfiguration() reads it.
        QFile ini(path);
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(file);
    }
    // QFETCH made a local copy of the list, so it can be changed in place without touching the
    // table. The directory's name is known only at run time.
    for (QString &argument : arguments)
        argument.replace(QLatin1String("$DIR"), dir.path());

    const CommandLine line = parseCommandLine(QStringList{"velsor-busd"} + arguments);
    // The parser must accept the options of each row here. This makes sure that an expected error
    // comes from loading the configuration and not from parsing.
    QCOMPARE(line.action, CommandLine::Action::Run);
    // The second argument is the default place of the file, used when the options do not name
    // another with --config.
    const ConfigResult result = loadConfiguration(line, path);
    if (!error.isEmpty()) {
        QVERIFY(!result.ok);
        for (const QString &part : error)
            QVERIFY2(result.error.contains(part), qPrintable(result.error));
        return;
    }
    QVERIFY2(result.ok, qPrintable(result.error));
    settings.replace(QLatin1String("$CWD"), QDir::currentPath());
    QCOMPARE(describe(result.config.settings), settings);
    // The path is reported only if a file was there to read, and stays empty otherwise.
    QCOMPARE(result.config.configFile, file.isNull() ? QString() : path);
    // Comparing the sizes first catches surplus warnings and keeps the index in the loop below
    // within both lists.
    QCOMPARE(result.config.warnings.size(), warnings.size());
    for (int i = 0; i < warnings.size(); ++i)
        QVERIFY2(result.config.warnings.at(i).contains(warnings.at(i)),
                 qPrintable(result.config.warnings.at(i)));
}

// In the journal style a line starts with its syslog priority in angle brackets, which journald
// strips and stores: 3 for an error, 4 for a warning, 5 for a notice and 6 for information.
void TestServiceParts::logLineFormat_data()
{
    QTest::addColumn<Logger::Style>("style");
    QTest::addColumn<LogLevel>("level");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("journal info") << Logger::Style::Journal << LogLevel::Info
                                  << "port ttyUSB0 opened"
                                  << QByteArray("<6>port ttyUSB0 opened\n");
    QTest::newRow("journal error") << Logger::Style::Journal << LogLevel::Error << "cannot listen"
                                   << QByteArray("<3>cannot listen\n");
    QTest::newRow("journal warning")
        << Logger::Style::Journal << LogLevel::Warning << "lost" << QByteArray("<4>lost\n");
    // The console style writes the time and the level as words, because on a terminal nobody adds
    // them. The journal keeps its own time stamp, so that style leaves it out.
    QTest::newRow("console notice") << Logger::Style::Console << LogLevel::Notice << "stopping"
                                    << QByteArray("2025-06-21 09:00:07 notice: stopping\n");
    // A line break inside the text would split it into two entries, the second without its
    // priority. Each break becomes a space, so the final "\r" leaves the blank before the closing
    // newline.
    QTest::newRow("line breaks inside")
        << Logger::Style::Journal << LogLevel::Warning << "cannot open\nthe file\r"
        << QByteArray("<4>cannot open the file \n");
    // The expected bytes are split into two literals because a hex escape takes as many hex digits
    // as follow. Joined together, "\xBC" would swallow the "be" of the next letters.
    QTest::newRow("umlaut as UTF-8")
        << Logger::Style::Journal << LogLevel::Info << QStringLiteral("Status: Speicher überhitzt")
        << QByteArray("<6>Status: Speicher \xC3\xBC"
                      "berhitzt\n");
}

void TestServiceParts::logLineFormat()
{
    QFETCH(Logger::Style, style);
    QFETCH(LogLevel, level);
    QFETCH(QString, text);
    QFETCH(QByteArray, line);
    // The time is passed in, which makes the console lines exact to the second without a clock.
    QCOMPARE(Logger::format(style, level, text, QDateTime(QDate(2025, 6, 21), QTime(9, 0, 7))),
             line);
}

// systemd sets JOURNAL_STREAM to the device and inode of the stream it connected to the journal.
// The variable is inherited by child processes, so its presence alone proves nothing: the numbers
// have to match the descriptor being written to.
void TestServiceParts::journalStreamDecidesTheStyle_data()
{
    QTest::addColumn<QString>("stream"); // $ID is the log file's device:inode
    QTest::addColumn<bool>("journal");
    QTest::newRow("this file") << "$ID" << true;
    // The device is right and the inode is not, so a comparison that stopped at the device would
    // fail here.
    QTest::newRow("another file") << "$DEV:1" << false;
    QTest::newRow("not set") << QString() << false;
    QTest::newRow("garbage") << "journal" << false;
}

void TestServiceParts::journalStreamDecidesTheStyle()
{
    QFETCH(QString, stream);
    QFETCH(bool, journal);

    QTemporaryFile log;
    QVERIFY(log.open());
    struct stat info = {};
    // The numbers are taken from the open descriptor itself, the same one that is handed to the
    // logger below.
    QCOMPARE(::fstat(log.handle(), &info), 0);
    stream.replace(
        QLatin1String("$ID"),
        QStringLiteral("%1:%2").arg(qulonglong(info.st_dev)).arg(qulonglong(info.st_ino)));
    stream.replace(QLatin1String("$DEV"), QString::number(qulonglong(info.st_dev)));
    // Set before the logger is constructed, which gets no explicit style here and has to choose
    // one from the environment. A null stream removes the variable, even if the test program
    // itself runs under systemd.
    const ScopedEnv env("JOURNAL_STREAM", stream.isNull() ? QByteArray() : stream.toUtf8());

    const Logger logger(log.handle());
    QCOMPARE(logger.style() == Logger::Style::Journal, journal);
    logger.log(LogLevel::Notice, QStringLiteral("started"));
    // A second QFile has its own read position at the start of the file, whereas the descriptor
    // used for logging stands behind the line just written.
    QFile written(log.fileName());
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray content = written.readAll();
    // The journal line can be compared in full. The console line begins with the current time, so
    // its end is checked and that it carries no priority prefix.
    if (journal)
        QCOMPARE(content, QByteArray("<5>started\n"));
    else
        QVERIFY2(content.endsWith(" notice: started\n") && !content.startsWith('<'),
                 content.constData());
}

// Messages from Qt itself are to reach the same log in the same format, with the Qt message type
// turned into a level: qWarning gives 4 and qInfo gives 6.
void TestServiceParts::qtWarningsGoToTheLog()
{
    QTemporaryFile log;
    QVERIFY(log.open());
    // The style is given explicitly, so the result does not depend on JOURNAL_STREAM in the
    // environment of the test run.
    const Logger logger(log.handle(), Logger::Style::Journal);
    Logger::routeQtMessages(&logger);
    qWarning("QSocketNotifier: cannot watch %d", 99);
    qInfo("one\ntwo");
    // The routing holds a pointer to the local logger, so it is undone before that object goes out
    // of scope. It also comes before the checks, which may return early and would otherwise leave
    // a dangling pointer behind.
    Logger::routeQtMessages(nullptr);

    QFile written(log.fileName());
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray("<4>QSocketNotifier: cannot watch 99\n<6>one two\n"));
}

void TestServiceParts::signalsArriveAsEvents()
{
    SignalWatcher watcher({SIGHUP, SIGUSR1});
    QVERIFY2(watcher.isValid(), qPrintable(watcher.errorString()));
    // The spy is connected before the signals are raised, so no event can slip by before it
    // listens.
    QSignalSpy received(&watcher, &SignalWatcher::received);
    // Sent to this thread, where they are blocked: without the watcher either
    // would end the test program.
    QCOMPARE(::raise(SIGUSR1), 0);
    QCOMPARE(::raise(SIGHUP), 0);
    // The signals are delivered through the event loop. This macro keeps it running until both
    // have arrived, for five seconds at most, while a plain comparison would still see none.
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, 5000);
    // A set, because the order in which two pending signals are read need not be the order in
    // which they were raised.
    QSet<int> numbers;
    for (const QList<QVariant> &args : received)
        numbers.insert(args.at(0).toInt());
    QCOMPARE(numbers, (QSet<int>{SIGHUP, SIGUSR1}));
}

// Plays the part of systemd: binds a datagram socket, points NOTIFY_SOCKET at it and compares the
// exact bytes of each message.
void TestServiceParts::readinessReachesTheNotifySocket()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("notify")));
    // With datagrams one recv() returns exactly one message, so the comparisons need no splitting
    // and would notice two messages sent in place of one.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // sun_path is a small fixed array and the temporary directory's path may be long. The strict
    // comparison leaves room for the closing zero, which the zeroed structure already holds.
    QVERIFY(size_t(path.size()) < sizeof address.sun_path);
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Does not wait: a datagram sent on a local socket is in the queue when the send returns. With
    // nothing there it gives an empty array, which is how the last check proves silence without
    // hanging.
    const auto receive = [fd] {
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        return n < 0 ? QByteArray() : QByteArray(buffer, int(n));
    };

    {
        const ScopedEnv env("NOTIFY_SOCKET", path);
        // In the protocol a newline separates one assignment from the next. The one in the status
        // text must become a space, or "listening" would be read as an assignment of its own.
        QVERIFY(SystemdNotify::ready(QStringLiteral("port ttyUSB0 open\nlistening")));
        QCOMPARE(receive(), QByteArray("READY=1\nSTATUS=port ttyUSB0 open listening"));
        QVERIFY(SystemdNotify::status(QStringLiteral("port ttyUSB0 lost")));
        QCOMPARE(receive(), QByteArray("STATUS=port ttyUSB0 lost"));
        QVERIFY(SystemdNotify::stopping());
        QCOMPARE(receive(), QByteArray("STOPPING=1\nSTATUS=Stopping"));
        QVERIFY(SystemdNotify::watchdog());
        QCOMPARE(receive(), QByteArray("WATCHDOG=1"));
    }
    {
        // Not started by systemd: nothing to tell, nothing sent.
        const ScopedEnv env("NOTIFY_SOCKET", QByteArray());
        QVERIFY(!SystemdNotify::ready(QStringLiteral("running")));
        QCOMPARE(receive(), QByteArray());
    }
    ::close(fd);
}

// Drives the summary by hand, polling one millisecond before and exactly at each due time. The
// comments in the body give the rule behind each step.
void TestServiceParts::summaryOncePerIntervalOnTheSteadyClock()
{
    SteppedClock clock;
    // A start other than zero shows that the first report is due one interval after construction,
    // at 3605000, and not at a multiple of the interval.
    clock.steady = 5000;
    SummaryCounts counts;
    counts.packetsOk = 10; // before the summary began: not in the first period
    // The summary asks for the running totals through this function, which reads counts by
    // reference. The test can therefore change the totals between polls and the summary works out
    // the differences itself.
    Summary summary(clock, 3600 * 1000, [&counts] { return counts; });
    QSignalSpy reports(&summary, &Summary::report);

    clock.steady += 3600 * 1000 - 1;
    summary.poll();
    QCOMPARE(reports.size(), 0);

    // The total becomes 3610. The period's share is 3600, as the 10 packets present at
    // construction are taken off, while the part "since the start" still shows 3610.
    counts.packetsOk += 3600;
    counts.packetsBad = 2;
    counts.rowsWritten = 3598;
    counts.rowsSkipped = 1;
    counts.portLosses = 1;
    counts.clients = 1;
    clock.steady += 1;
    summary.poll();
    summary.poll(); // the same moment again: no second line
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.at(0).at(0).value<LogLevel>(), LogLevel::Info);
    QCOMPARE(reports.at(0).at(1).toString(),
             QStringLiteral("summary of the last 60 min: packets_ok=3600 packets_bad=2 rows=3598 "
                            "rows_skipped=1 port_lost=1 clients=1; since the start: "
                            "packets_ok=3610 packets_bad=2 rows=3598 rows_skipped=1 port_lost=1 "
                            "clients=1"));

    // An hour without a good packet is worth a warning.
    clock.steady += 3600 * 1000 + 20000; // the timer came late
    // The clock stands at 7225000 and the report was due at 7205000. The period is 3620 seconds
    // long and still reads as 60 minutes.
    summary.poll();
    QCOMPARE(reports.size(), 2);
    QCOMPARE(reports.at(1).at(0).value<LogLevel>(), LogLevel::Warning);
    QVERIFY(reports.at(1).at(1).toString().startsWith(
        QStringLiteral("summary of the last 60 min: packets_ok=0 packets_bad=0 rows=0 ")));

    // The schedule keeps to whole hours from the start, not from a late poll.
    clock.steady = 5000 + 3 * 3600 * 1000 - 1;
    // The second report came 20 seconds late, yet the third is due at 10805000. Here the clock is
    // one millisecond short of it; counting from the late poll would put it at 10825000.
    summary.poll();
    QCOMPARE(reports.size(), 2);
    clock.steady += 1;
    summary.poll();
    QCOMPARE(reports.size(), 3);

    // Asleep for five hours: one line covers them, then an hour from waking.
    counts.packetsOk += 7;
    clock.steady += 5 * 3600 * 1000 + 1000;
    // The clock is now at 28806000, with several due times passed. One report covers the 18001
    // seconds as 300 minutes, and the second poll must not catch up on the others.
    summary.poll();
    summary.poll();
    QCOMPARE(reports.size(), 4);
    QVERIFY(reports.at(3).at(1).toString().startsWith(
        QStringLiteral("summary of the last 300 min: packets_ok=7 ")));
    // The clock reaches 32405999. On the old schedule a report would have been due at 32405000, so
    // the unchanged count shows that the hours now run from the poll at 28806000.
    clock.steady += 3600 * 1000 - 1;
    summary.poll();
    QCOMPARE(reports.size(), 4);
    clock.steady += 1;
    summary.poll();
    QCOMPARE(reports.size(), 5);
}

// Gives the program a QCoreApplication without a GUI, which the event loop in the signal test
// needs. The test functions defined further down still run, since the macro needs only the class
// declaration.
QTEST_GUILESS_MAIN(TestServiceParts)
void TestServiceParts::watchdogPingsOnTheSteadyClock_data()
{
    // The timeout, then the steps: how far the clock moves before a poll, and
    // the pings counted after it (the first comes with the start).
    QTest::addColumn<qint64>("timeoutMs");
    // One entry for each poll, matched by position with the list of pings, so both lists of a row
    // need the same length.
    QTest::addColumn<QList<qint64>>("stepsMs");
    QTest::addColumn<QList<quint64>>("pings");

    // The interval is 15000, half of 30000. Polls at 0 and 14999 leave the count at the one ping
    // from the start, 15000 makes it 2, 29999 changes nothing and 30000 makes it 3.
    QTest::newRow("half the timeout apart")
        << qint64(30000) << QList<qint64>{0, 14999, 1, 14999, 1} << QList<quint64>{1, 1, 2, 2, 3};
    // A loop that was stuck for longer than the timeout pings once when it
    // runs again; by then systemd has acted, and a burst would tell it nothing.
    QTest::newRow("after a stall, once")
        << qint64(30000) << QList<qint64>{90000, 0, 14999, 1} << QList<quint64>{2, 2, 2, 3};
    // A timeout of 0 switches the watchdog off, so even the ping that normally comes with the
    // start is missing.
    QTest::newRow("systemd wants none")
        << qint64(0) << QList<qint64>{0, 60000} << QList<quint64>{0, 0};
}

// The callback counts instead of talking to systemd, and the clock moves by exactly the steps of
// the row, so no real time passes.
void TestServiceParts::watchdogPingsOnTheSteadyClock()
{
    QFETCH(qint64, timeoutMs);
    QFETCH(QList<qint64>, stepsMs);
    QFETCH(QList<quint64>, pings);

    ManualClock clock;
    quint64 calls = 0;
    Watchdog watchdog(timeoutMs, clock, [&calls] {
        ++calls;
        return true;
    });
    QCOMPARE(watchdog.isEnabled(), timeoutMs > 0);
    // Sends the first ping at once. It has to come before the loop, as the expected counts include
    // it.
    watchdog.start();
    for (int i = 0; i < stepsMs.size(); ++i) {
        // In the row with the stall the first step of 90000 covers six intervals but raises the
        // count only from 1 to 2. The next ping follows 15000 later, after the steps 0, 14999 and
        // 1.
        clock.advance(stepsMs.at(i));
        watchdog.poll();
        QCOMPARE(calls, pings.at(i));
        // The watchdog's own count has to agree with the calls that really arrived.
        QCOMPARE(watchdog.pings(), pings.at(i));
    }
}

// systemd gives the timeout in microseconds and the service works in milliseconds, so 20500000
// becomes 20500. A result of 0 means that no pings are wanted.
void TestServiceParts::watchdogTimeoutIsSystemds_data()
{
    QTest::addColumn<QByteArray>("usec");
    QTest::addColumn<QByteArray>("pid"); // $SELF: this process
    QTest::addColumn<qint64>("timeoutMs");

    QTest::newRow("for this process")
        << QByteArray("30000000") << QByteArray("$SELF") << qint64(30000);
    QTest::newRow("no pid named") << QByteArray("20500000") << QByteArray() << qint64(20500);
    // The variables can be inherited from a parent. With the pid of another process in them the
    // request is not meant for this one and must be ignored.
    QTest::newRow("for another process") << QByteArray("30000000") << QByteArray("1") << qint64(0);
    QTest::newRow("none asked for") << QByteArray() << QByteArray() << qint64(0);
    // An unreadable value counts as no request and yields 0, so it does not stop the service.
    QTest::newRow("not a number") << QByteArray("soon") << QByteArray() << qint64(0);
}

void TestServiceParts::watchdogTimeoutIsSystemds()
{
    QFETCH(QByteArray, usec);
    QFETCH(QByteArray, pid);
    QFETCH(qint64, timeoutMs);

    if (pid == "$SELF")
        pid = QByteArray::number(qint64(::getpid()));
    // A null value removes the variable. That also hides a watchdog setting of the environment in
    // which the tests themselves run.
    const ScopedEnv usecEnv("WATCHDOG_USEC", usec);
    const ScopedEnv pidEnv("WATCHDOG_PID", pid);
    QCOMPARE(Watchdog::systemdTimeoutMs(), timeoutMs);
}

void TestServiceParts::mqttPasswordFromTheCredential_data()
{
    // What systemd handed over (null: no credential directory at all; empty: a
    // directory without the password), the [MQTT] lines of the file,
    // and the password that results, or the parts of the complaint.
    QTest::addColumn<QByteArray>("credential");
    QTest::addColumn<QByteArray>("mqtt");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("error");

    const QByteArray active = "Activ=true\nUser=velsor\n";
    // The password is taken as raw bytes: the leading space, the comma, the semicolon, the quote
    // and the backslash all stay, as no INI rules apply. Just the newline at the end is dropped.
    QTest::newRow("credential") << QByteArray(" a,b;c\"d\\e=f\n") << active << " a,b;c\"d\\e=f"
                                << QStringList{};
    // The password file does not exist and the row still succeeds, so with a credential present
    // the other two keys are not consulted.
    QTest::newRow("credential over the password file")
        << QByteArray("geheim") << active + "PasswordFile=$DIR/missing\nPassword=alt\n"
        << "geheim" << QStringList{};
    // Without the credential the unit starts all the same: the other keys
    // serve, or there is no password.
    QTest::newRow("no credential, password in the file")
        << QByteArray("") << active + "Password=alt\n"
        << "alt" << QStringList{};
    QTest::newRow("no credential directory, no password")
        << QByteArray() << active << QString() << QStringList{};
    QTest::newRow("credential directory without it, no password")
        << QByteArray("") << active << QString() << QStringList{};
    // The credential holds a lone newline, which the next row treats as an error. With MQTT off
    // the same content must not hinder the start.
    QTest::newRow("MQTT off: credential not read")
        << QByteArray("\n") << QByteArray("Activ=false\n") << QString() << QStringList{};
    // Once its newline is dropped nothing is left. A credential that was handed over but is empty
    // is a mistake to report, unlike one that is absent.
    QTest::newRow("empty credential")
        << QByteArray("\n") << active << QString()
        << QStringList{"credential", mqttPasswordCredential, "is empty"};
}

void TestServiceParts::mqttPasswordFromTheCredential()
{
    QFETCH(QByteArray, credential);
    QFETCH(QByteArray, mqtt);
    QFETCH(QString, password);
    QFETCH(QStringList, error);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString credentials = dir.filePath(QStringLiteral("credentials"));
    QVERIFY(QDir().mkpath(credentials));
    // Null and empty both write no credential file. The difference between them is made further
    // down, where null also leaves out the environment variable.
    if (!credential.isEmpty()) {
        QFile file(credentials + QLatin1Char('/') + mqttPasswordCredential);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(credential);
        file.close();
        // As systemd leaves it: readable by the service's user alone.
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner));
    }
    const QString path = dir.filePath(QStringLiteral("velsor-busd.ini"));
    QFile ini(path);
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[System]\nCOMPort=ttyS0\n[MQTT]\n" +
              mqtt.replace("$DIR", QFile::encodeName(dir.path())));
    ini.close();
    // The file may contain a password, so it is given mode 0600 before it is loaded, as a real one
    // would have.
    QVERIFY(ini.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    // For an empty credential the variable points to a directory without the password in it, for a
    // null one it is not set at all.
    const ScopedEnv env("CREDENTIALS_DIRECTORY",
                        credential.isNull() ? QByteArray() : QFile::encodeName(credentials));
    const ConfigResult result =
        loadConfiguration(parseCommandLine({QStringLiteral("velsor-busd")}), path);
    if (!error.isEmpty()) {
        QVERIFY(!result.ok);
        for (const QString &part : error)
            QVERIFY2(result.error.contains(part), qPrintable(result.error));
        return;
    }
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.config.settings.mqtt.password, password);
}

void TestServiceParts::webSettingsCheckedAtStart_data()
{
    // The [Web] lines ($PEM: the folder of two pairs, web-* and other-*),
    // the credentials handed over (name, file in $PEM), and whether HTTPS
    // results, or the parts of the complaint: what can never work stops the
    // start, naming the key or the credential.
    QTest::addColumn<QByteArray>("web");
    // A flat list of pairs: the credential's name, then the file whose content it gets.
    QTest::addColumn<QStringList>("credentials");
    QTest::addColumn<bool>("https");
    QTest::addColumn<QStringList>("error");

    const QByteArray on = "Activ=true\n";
    const QByteArray pair = "CertFile=$PEM/web-cert.pem\nKeyFile=$PEM/web-key.pem\n";
    QTest::newRow("plain") << on << QStringList{} << false << QStringList{};
    QTest::newRow("certificate and key") << on + pair << QStringList{} << true << QStringList{};
    QTest::newRow("login with a password") << on + "User=solar\nPassword=sonne\n"
                                           << QStringList{} << false << QStringList{};
    // A user name without a password cannot make a login. The complaint names the ways to supply
    // one, the credential and the password file.
    QTest::newRow("login without a password")
        << on + "User=solar\n"
        << QStringList{} << false
        << QStringList{"Web/User", "\"solar\"", "no password", webPasswordCredential,
                       "Web/PasswordFile"};
    // The same incomplete login is accepted when the web server is off, so leftover settings do
    // not block the service.
    QTest::newRow("login without a password, web off")
        << QByteArray("User=solar\n") << QStringList{} << false << QStringList{};
    QTest::newRow("link-local address without its interface")
        << on + "IP=fe80::1\n"
        << QStringList{} << false << QStringList{"Web/IP", "\"fe80::1\"", "fe80::1%eth0"};
    QTest::newRow("multicast address")
        << on + "IP=ff02::1\n"
        << QStringList{} << false << QStringList{"Web/IP", "\"ff02::1\"", "multicast"};
    // An IPv4 address in its mapped IPv6 form is valid and must not be caught by the checks for
    // link-local and multicast addresses.
    QTest::newRow("IPv4 written as IPv6") << on + "IP=::ffff:127.0.0.1\n"
                                          << QStringList{} << false << QStringList{};
    QTest::newRow("key that others may read")
        << on + "CertFile=$PEM/web-cert.pem\nKeyFile=$PEM/open-key.pem\n"
        << QStringList{} << false
        << QStringList{"Web/KeyFile", "open-key.pem", "may be read by others", "644"};
    // The file given as the key is a certificate with owner-only permissions. It gets past the
    // check of the mode, so the complaint has to come from its content.
    QTest::newRow("certificate given twice")
        << on + "CertFile=$PEM/web-cert.pem\nKeyFile=$PEM/private-cert.pem\n"
        << QStringList{} << false
        << QStringList{"Web/KeyFile", "private-cert.pem", "not a PEM private key"};
    QTest::newRow("key given as the certificate")
        << on + "CertFile=$PEM/web-key.pem\nKeyFile=$PEM/web-key.pem\n"
        << QStringList{} << false
        << QStringList{"Web/CertFile", "web-key.pem", "not a PEM certificate"};
    // Each file is valid by itself. The fault shows only when the key is compared with the
    // certificate, so the message names both files.
    QTest::newRow("key of another certificate")
        << on + "CertFile=$PEM/web-cert.pem\nKeyFile=$PEM/other-key.pem\n"
        << QStringList{} << false
        << QStringList{"web-cert.pem", "other-key.pem", "do not make a pair"};
    QTest::newRow("no key") << on + "CertFile=$PEM/web-cert.pem\n"
                            << QStringList{} << false
                            << QStringList{"HTTPS needs both", "Web/KeyFile", webKeyCredential};
    QTest::newRow("key file missing")
        << on + "CertFile=$PEM/web-cert.pem\nKeyFile=$PEM/none.pem\n"
        << QStringList{} << false << QStringList{"Web/KeyFile", "none.pem", "cannot read"};
    // Both keys name a file that does not exist. The start succeeds because the credentials take
    // their place and the files are not read.
    QTest::newRow("credentials over the files")
        << on + "CertFile=$PEM/none.pem\nKeyFile=$PEM/none.pem\n"
        << QStringList{webCertCredential, "web-cert.pem", webKeyCredential, "web-key.pem"} << true
        << QStringList{};
    // systemd made the copy for the service alone, whatever its mode shows.
    QTest::newRow("credentials alone, key readable")
        << on << QStringList{webCertCredential, "web-cert.pem", webKeyCredential, "open-key.pem"}
        << true << QStringList{};
    // The two halves are chosen independently, so a certificate from a file can go with a key from
    // a credential.
    QTest::newRow("credential key, certificate from the file")
        << on + "CertFile=$PEM/web-cert.pem\n"
        << QStringList{webKeyCredential, "web-key.pem"} << true << QStringList{};
    // The message must name the credential, not Web/KeyFile, since the latter was not set and
    // would send the user to the wrong place.
    QTest::newRow("credential that is no key")
        << on << QStringList{webCertCredential, "web-cert.pem", webKeyCredential, "web-cert.pem"}
        << false << QStringList{"credential " + webKeyCredential, "not a PEM private key"};
    // The credential contains a key where a certificate belongs. With the web server off this is
    // not looked at.
    QTest::newRow("credentials, web off")
        << QByteArray() << QStringList{webCertCredential, "web-key.pem"} << false << QStringList{};
}

void TestServiceParts::webSettingsCheckedAtStart()
{
    QFETCH(QByteArray, web);
    QFETCH(QStringList, credentials);
    QFETCH(bool, https);
    QFETCH(QStringList, error);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Beside the two pairs: the key as anyone may read it, and the
    // certificate as private as a key.
    const QString open = dir.filePath(QStringLiteral("open-key.pem"));
    const QString privateCert = dir.filePath(QStringLiteral("private-cert.pem"));
    // Each row works on its own copies, so changes of mode do not affect the shared pairs. The
    // copies keep the 0600 of the original keys.
    for (const QString &name : {QStringLiteral("web-cert.pem"), QStringLiteral("web-key.pem"),
                                QStringLiteral("other-key.pem")})
        QVERIFY(QFile::copy(pems.filePath(name), dir.filePath(name)));
    QVERIFY(QFile::copy(pems.filePath(QStringLiteral("web-key.pem")), open));
    // Mode 0644, the number that the complaint about the open key has to quote.
    QVERIFY(QFile::setPermissions(open, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ReadGroup | QFileDevice::ReadOther));
    QVERIFY(QFile::copy(pems.filePath(QStringLiteral("web-cert.pem")), privateCert));
    QVERIFY(QFile::setPermissions(privateCert, QFileDevice::ReadOwner));
    const QString handed = dir.filePath(QStringLiteral("credentials"));
    QVERIFY(QDir().mkpath(handed));
    // Walks the list two at a time, name first and file second. The condition i + 1 keeps the
    // second index in range.
    for (int i = 0; i + 1 < credentials.size(); i += 2)
        QVERIFY(QFile::copy(dir.filePath(credentials[i + 1]), handed + '/' + credentials[i]));

    const QString path = dir.filePath(QStringLiteral("velsor-busd.ini"));
    QFile ini(path);
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[System]\nCOMPort=ttyS0\n[Web]\n" +
              web.replace("$PEM", QFile::encodeName(dir.path())));
    ini.close();
    QVERIFY(ini.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    // The directory is set in all rows, also where it is empty, so files named in the
    // configuration must still be used when it holds no credential.
    const ScopedEnv env("CREDENTIALS_DIRECTORY", QFile::encodeName(handed));
    const ConfigResult result =
        loadConfiguration(parseCommandLine({QStringLiteral("velsor-busd")}), path);
    if (!error.isEmpty()) {
        QVERIFY(!result.ok);
        for (const QString &part : error)
            QVERIFY2(result.error.contains(part), qPrintable(result.error));
        return;
    }
    QVERIFY2(result.ok, qPrintable(result.error));
    // HTTPS needs both texts. One half alone does not count as HTTPS, which is why the two are
    // tested together.
    QCOMPARE(!result.config.webCertPem.isEmpty() && !result.config.webKeyPem.isEmpty(), https);
    if (https) {
        QVERIFY(result.config.webCertPem.startsWith("-----BEGIN CERTIFICATE-----"));
        // Matches the end of the header line, so it accepts "BEGIN PRIVATE KEY" as well as the
        // forms with the algorithm's name in front.
        QVERIFY(result.config.webKeyPem.contains("PRIVATE KEY-----"));
    }
}

#include "test_serviceparts.moc"
