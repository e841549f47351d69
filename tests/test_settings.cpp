// The settings file as both front ends read it: texts as written, every key
// checked against the one table, what the service refuses and what the
// window uses in its place, writes back and says in its status bar, and the
// file holding a password closed to others before its first byte.

#include "app/mainwindow.h"
#include "app/resources.h"
#include "base/inifile.h"
#include "base/settings.h"
#include "service/configuration.h"
#include "support/windowfixture.h"

#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QSettings>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString password = QStringLiteral(" a,b;c\"d\\e=f");

// What the window shows of a key: the text of a line edit, or "true" and
// "false" for a check box or a checkable menu entry.
QString shown(const MainWindow &w, const QString &name)
{
    if (auto *edit = w.findChild<QLineEdit *>(name))
        return edit->text();
    if (auto *box = w.findChild<QCheckBox *>(name))
        return box->isChecked() ? QStringLiteral("true") : QStringLiteral("false");
    if (auto *action = w.findChild<QAction *>(name))
        return action->isChecked() ? QStringLiteral("true") : QStringLiteral("false");
    qFatal("no widget %s", qPrintable(name));
}

// The service's value of a key, as text.
QString serviceValue(const Settings &s, const QString &key)
{
    const QMap<QString, QString> values{
        {QStringLiteral("System/SilenceSeconds"), QString::number(s.silenceSeconds)},
        {QStringLiteral("Server/Port"), s.server.port},
        {QStringLiteral("Recording/Directory"), s.recording.directory},
        {QStringLiteral("Recording/BaseName"), s.recording.baseName},
        {QStringLiteral("MQTT/Activ"), QVariant(s.mqtt.active).toString()},
        {QStringLiteral("MQTT/Port"), QString::number(s.mqtt.port)},
        {QStringLiteral("MQTT/Password"), s.mqtt.password},
        {QStringLiteral("MQTT/TLS"), QVariant(s.mqtt.tls).toString()},
        {QStringLiteral("MQTT/Discovery"), QVariant(s.mqtt.discovery).toString()},
        {QStringLiteral("MQTT/StaleAfter"), QString::number(s.mqtt.staleAfter)},
        {QStringLiteral("Share/Activ"), QVariant(s.share.active).toString()},
        {QStringLiteral("Share/MaxClients"), QString::number(s.share.maxClients)},
    };
    if (!values.contains(key))
        qFatal("the test reads no %s", qPrintable(key));
    return values.value(key);
}

ConfigResult loadService(const QString &path)
{
    return loadConfiguration(
        parseCommandLine({QStringLiteral("velsor-busd"), QStringLiteral("--config"), path}),
        QString());
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

} // namespace

class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { initResources(); }
    void init() { QFile::remove(iniPath()); }
    void cleanup() { QFile::remove(iniPath()); }

    void textsReadBackAsQSettingsWroteThem_data();
    void textsReadBackAsQSettingsWroteThem();
    void textsReadAsWrittenByHand_data();
    void textsReadAsWrittenByHand();
    void tableHoldsEveryKeyOnceWithAGoodDefault();
    void documentationListsEveryKeyWithItsDefault();

    void bothFrontEnds_data();
    void bothFrontEnds();
    void changedSettingReplacesTheBadText();
    void passwordFromTheWindowReadsTheSameInTheService();
    void iniWithPasswordIsPrivateBeforeItsFirstByte_data();
    void iniWithPasswordIsPrivateBeforeItsFirstByte();
};

void TestSettings::textsReadBackAsQSettingsWroteThem_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("password with , ; \" \\ = and a leading space") << password;
    QTest::newRow("comma only") << QStringLiteral("a,b");
    QTest::newRow("semicolon only") << QStringLiteral("ab;cd");
    QTest::newRow("trailing space") << QStringLiteral("secret ");
    QTest::newRow("quotes around") << QStringLiteral("\"quoted\"");
    QTest::newRow("backslash, then hex digits") << QStringLiteral("C:\\x41\\temp");
    QTest::newRow("umlauts and euro") << QStringLiteral("Grüße €5");
    QTest::newRow("at sign first") << QStringLiteral("@home");
    QTest::newRow("tab and newline") << QStringLiteral("a\tb\nc");
    QTest::newRow("empty") << QString();
}

void TestSettings::textsReadBackAsQSettingsWroteThem()
{
    QFETCH(QString, text);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("t.ini"));
    {
        QSettings ini(path, QSettings::IniFormat);
        ini.setValue(QStringLiteral("MQTT/Password"), text);
    }
    QCOMPARE(readIniFile(path).values.value(QStringLiteral("MQTT/Password")), text);
}

void TestSettings::textsReadAsWrittenByHand_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("text");

    QTest::newRow("comma") << QByteArray("Password=a,b") << QStringLiteral("a,b");
    QTest::newRow("semicolon") << QByteArray("Password=ab;cd") << QStringLiteral("ab;cd");
    QTest::newRow("equals sign") << QByteArray("Password=a=b") << QStringLiteral("a=b");
    QTest::newRow("spaces around")
        << QByteArray("Password =  pass word \r") << QStringLiteral("pass word");
    QTest::newRow("quoted, spaces kept")
        << QByteArray("Password=\" a,b;c\\\"d\\\\e=f\"") << password;
    QTest::newRow("quote inside") << QByteArray("Password=a\"b") << QStringLiteral("a\"b");
    QTest::newRow("lone backslash") << QByteArray("Password=ab\\cd") << QStringLiteral("ab\\cd");
    QTest::newRow("UTF-8") << QByteArray("Password=Gr\xC3\xBC\xC3\x9F"
                                         "e")
                           << QStringLiteral("Grüße");
    QTest::newRow("Latin-1") << QByteArray("Password=Gr\xFC\xDF"
                                           "e")
                             << QStringLiteral("Grüße");
}

void TestSettings::textsReadAsWrittenByHand()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, text);
    const IniFile ini = parseIni("; the broker\n[MQTT]\n" + line + "\n[Other]\nPassword=x\n");
    QCOMPARE(ini.values.value(QStringLiteral("MQTT/Password")), text);
    QCOMPARE(ini.keys,
             (QStringList{QStringLiteral("MQTT/Password"), QStringLiteral("Other/Password")}));
}

void TestSettings::tableHoldsEveryKeyOnceWithAGoodDefault()
{
    QStringList seen;
    for (const SettingKey &key : settingKeys()) {
        QVERIFY2(!seen.contains(key.key()), qPrintable(key.key()));
        seen.append(key.key());
        const SettingCheckResult checked = checkSetting(key, QLatin1String(key.defaultText));
        QVERIFY2(checked.complaint.isEmpty() || key.check == SettingCheck::FileName,
                 qPrintable(key.key()));
    }
    // The structs' own defaults are those of the table.
    const Settings fromTable = readSettings(SettingValues());
    const Settings standard;
    for (const char *key : {"System/SilenceSeconds", "MQTT/Port", "MQTT/StaleAfter",
                            "Share/MaxClients", "Recording/BaseName", "MQTT/Discovery"})
        QCOMPARE(serviceValue(fromTable, QLatin1String(key)),
                 serviceValue(standard, QLatin1String(key)));
    QCOMPARE(fromTable.comPort, standard.comPort);
    QCOMPARE(fromTable.server.address, standard.server.address);
    QCOMPARE(fromTable.server.interval, standard.server.interval);
    QCOMPARE(fromTable.mqtt.host, standard.mqtt.host);
    QCOMPARE(fromTable.mqtt.interval, standard.mqtt.interval);
    QCOMPARE(fromTable.mqtt.discoveryPrefix, standard.mqtt.discoveryPrefix);
    QCOMPARE(fromTable.share.address, standard.share.address);
    QCOMPARE(fromTable.share.port, standard.share.port);
}

void TestSettings::documentationListsEveryKeyWithItsDefault()
{
    QFile page(QStringLiteral(VELSOR_SETTINGS_DOC));
    QVERIFY(page.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromUtf8(page.readAll()).split(QLatin1Char('\n'));
    for (const SettingKey &key : settingKeys()) {
        const QString name = QLatin1Char('`') + key.key() + QLatin1Char('`');
        QStringList row;
        for (const QString &line : lines) {
            QStringList cells = line.split(QLatin1Char('|'));
            for (QString &cell : cells)
                cell = cell.trimmed();
            if (row.isEmpty() && line.startsWith(QLatin1String("| `")) &&
                cells.at(1).contains(name))
                row = cells;
        }
        QVERIFY2(row.size() == 7, qPrintable(key.key()));
        const QString standard =
            *key.defaultText ? QLatin1Char('`') + QLatin1String(key.defaultText) + QLatin1Char('`')
                             : QStringLiteral("empty");
        QVERIFY2(row.at(3) == standard, qPrintable(key.key() + QStringLiteral(": ") + row.at(3)));
        const QString usedBy = key.usedBy == FrontEnd::Both     ? QStringLiteral("both")
                               : key.usedBy == FrontEnd::Window ? QStringLiteral("window")
                                                                : QStringLiteral("service");
        QVERIFY2(row.at(5) == usedBy, qPrintable(key.key() + QStringLiteral(": ") + row.at(5)));
    }
}

void TestSettings::bothFrontEnds_data()
{
    // One line of the INI, and what each front end makes of it.
    // service: the value it runs with, or "exit: " and what its message
    //   holds besides the key and the quoted text; "-" where it passes the
    //   key over.
    // widget, shown: what the window shows (no widget: not in the window).
    // status: what its status bar holds; empty for nothing.
    // stored: the key's text in the file after the window has gone.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("stored");

    QTest::newRow("Activ=no") << "MQTT/Activ" << QByteArray("no") << "false"
                              << "cb_MqttAktiv"
                              << "false"
                              << ""
                              << "false";
    QTest::newRow("Activ=off") << "MQTT/Activ" << QByteArray("off") << "false"
                               << "cb_MqttAktiv"
                               << "false"
                               << ""
                               << "false";
    QTest::newRow("Activ=ON") << "MQTT/Activ" << QByteArray("ON") << "true"
                              << "cb_MqttAktiv"
                              << "true"
                              << ""
                              << "true";
    QTest::newRow("TLS=off") << "MQTT/TLS" << QByteArray("off") << "false"
                             << "cb_MqttTls"
                             << "false"
                             << ""
                             << "false";
    QTest::newRow("Discovery=no") << "MQTT/Discovery" << QByteArray("no") << "false"
                                  << "cb_MqttDiscovery"
                                  << "false"
                                  << ""
                                  << "false";
    QTest::newRow("Activ=maybe")
        << "MQTT/Activ" << QByteArray("maybe") << "exit: is not true or false"
        << "cb_MqttAktiv"
        << "false"
        << "Einstellung MQTT/Activ = \"maybe\" ist weder true noch false; es gilt false"
        << "maybe";
    QTest::newRow("MQTT port not a number")
        << "MQTT/Port" << QByteArray("abc") << "exit: is not a port number (1 to 65535)"
        << "te_MqttPort"
        << "1883"
        << "MQTT/Port = \"abc\" ist keine ganze Zahl von 1 bis 65535"
        << "abc";
    QTest::newRow("MQTT port 0") << "MQTT/Port" << QByteArray("0") << "exit: 1 to 65535"
                                 << "te_MqttPort"
                                 << "1883"
                                 << "MQTT/Port = \"0\""
                                 << "0";
    QTest::newRow("MQTT port too big") << "MQTT/Port" << QByteArray("65536") << "exit: 1 to 65535"
                                       << "te_MqttPort"
                                       << "1883"
                                       << "MQTT/Port = \"65536\""
                                       << "65536";
    QTest::newRow("MQTT port") << "MQTT/Port" << QByteArray(" 8883 ") << "8883"
                               << "te_MqttPort"
                               << "8883"
                               << ""
                               << "8883";
    QTest::newRow("password with a comma") << "MQTT/Password" << QByteArray("a,b") << "a,b"
                                           << "te_MqttPassword"
                                           << "a,b"
                                           << ""
                                           << "a,b";
    QTest::newRow("password with a semicolon") << "MQTT/Password" << QByteArray("ab;cd") << "ab;cd"
                                               << "te_MqttPassword"
                                               << "ab;cd"
                                               << ""
                                               << "ab;cd";
    QTest::newRow("password quoted") << "MQTT/Password" << QByteArray("\" a,b;c\\\"d\\\\e=f\"")
                                     << password << "te_MqttPassword" << password << "" << password;
    QTest::newRow("stale after 0") << "MQTT/StaleAfter" << QByteArray("0")
                                   << "exit: is not a whole number of seconds (1 to 86400)"
                                   << ""
                                   << ""
                                   << "MQTT/StaleAfter = \"0\""
                                   << "0";
    QTest::newRow("silence never") << "System/SilenceSeconds" << QByteArray("0") << "0"
                                   << ""
                                   << ""
                                   << ""
                                   << "0";
    QTest::newRow("silence negative")
        << "System/SilenceSeconds" << QByteArray("-1") << "exit: (0 to 86400; 0 never)"
        << ""
        << ""
        << "System/SilenceSeconds = \"-1\""
        << "-1";

    // Keys of the dialog's live texts: the window keeps what was typed.
    QTest::newRow("server port not a number")
        << "Server/Port" << QByteArray("abc")
        << "exit: is not a port number (0 to 65535; 0 lets the system choose)"
        << "te_ServerPort"
        << "abc"
        << ""
        << "abc";
    QTest::newRow("server port") << "Server/Port" << QByteArray("007") << "7"
                                 << "te_ServerPort"
                                 << "007"
                                 << ""
                                 << "007";

    // Keys of one front end only: the other passes them over unchecked and
    // leaves them as written.
    QTest::newRow("share port too big")
        << "Share/Port" << QByteArray("70000") << "exit: is not a port number"
        << ""
        << ""
        << ""
        << "70000";
    QTest::newRow("no share clients") << "Share/MaxClients" << QByteArray("0") << "exit: 1 to 64"
                                      << ""
                                      << ""
                                      << ""
                                      << "0";
    QTest::newRow("share on") << "Share/Activ" << QByteArray("yes") << "true"
                              << ""
                              << ""
                              << ""
                              << "yes";
    QTest::newRow("directory with , and ;")
        << "Recording/Directory" << QByteArray("/srv/a,b;c") << "/srv/a,b;c"
        << ""
        << ""
        << ""
        << "/srv/a,b;c";
    QTest::newRow("base name leaves the directory")
        << "Recording/BaseName" << QByteArray("../x") << "exit: is not a file name"
        << ""
        << ""
        << ""
        << "../x";
    QTest::newRow("plot pane maybe")
        << "View/Plot" << QByteArray("maybe") << "-"
        << "actionZeige_Plotfenster"
        << "true"
        << "View/Plot = \"maybe\" ist weder true noch false; es gilt true"
        << "maybe";

    QTest::newRow("misspelt key") << "Server/Active" << QByteArray("true") << "warning"
                                  << ""
                                  << ""
                                  << "Unbekannte Einstellung Server/Active übergangen"
                                  << "true";
}

void TestSettings::bothFrontEnds()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, text);
    QFETCH(QString, service);
    QFETCH(QString, widget);
    QFETCH(QString, shown);
    QFETCH(QString, status);
    QFETCH(QString, stored);

    const QByteArray group = key.section(QLatin1Char('/'), 0, 0).toUtf8();
    const QByteArray name = key.section(QLatin1Char('/'), 1).toUtf8();
    const QByteArray file = "[System]\nCOMPort=ttyS0\n[" + group + "]\n" + name + '=' + text + '\n';
    QVERIFY(writeFile(iniPath(), file));

    // Only the owner may read a password; the service warns otherwise.
    QVERIFY(QFile::setPermissions(iniPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const ConfigResult result = loadService(iniPath());
    if (service.startsWith(QLatin1String("exit: "))) {
        QVERIFY(!result.ok);
        QVERIFY2(result.error.startsWith(iniPath() + QStringLiteral(": ")),
                 qPrintable(result.error));
        const QString expected = QStringLiteral("%1 = \"%2\" ").arg(key, QString::fromUtf8(text));
        QVERIFY2(result.error.contains(expected), qPrintable(result.error));
        QVERIFY2(result.error.contains(service.mid(6)), qPrintable(result.error));
    } else {
        QVERIFY2(result.ok, qPrintable(result.error));
        if (service == QLatin1String("warning")) {
            QCOMPARE(result.config.warnings.size(), 1);
            QVERIFY(result.config.warnings.first().contains(key));
        } else {
            QCOMPARE(result.config.warnings, QStringList());
            if (service != QLatin1String("-"))
                QCOMPARE(serviceValue(result.config.settings, key), service);
        }
    }

    {
        MainWindow w(fixedPorts({}));
        if (!widget.isEmpty())
            QCOMPARE(::shown(w, widget), shown);
        if (status.isEmpty())
            QCOMPARE(w.statusBar()->currentMessage(), QString());
        else
            QVERIFY2(w.statusBar()->currentMessage().contains(status),
                     qPrintable(w.statusBar()->currentMessage()));
    }
    const IniFile after = readIniFile(iniPath());
    QCOMPARE(after.values.value(key), stored);
    QCOMPARE(after.values.value(QStringLiteral("System/COMPort")), QStringLiteral("ttyS0"));
}

void TestSettings::changedSettingReplacesTheBadText()
{
    QVERIFY(writeFile(iniPath(), "[MQTT]\nPort=abc\nInterval=-3\n"));
    {
        MainWindow w(fixedPorts({}));
        QCOMPARE(::shown(w, QStringLiteral("te_MqttPort")), QStringLiteral("1883"));
        QCOMPARE(::shown(w, QStringLiteral("te_MqttInterval")), QStringLiteral("10"));
        widget<QLineEdit>(&w, "te_MqttPort")->setText(QStringLiteral("1884"));
    }
    const IniFile after = readIniFile(iniPath());
    QCOMPARE(after.values.value(QStringLiteral("MQTT/Port")), QStringLiteral("1884"));
    QCOMPARE(after.values.value(QStringLiteral("MQTT/Interval")), QStringLiteral("-3"));
}

void TestSettings::passwordFromTheWindowReadsTheSameInTheService()
{
    {
        MainWindow w(fixedPorts({}));
        widget<QLineEdit>(&w, "te_MqttPassword")->setText(password);
        widget<QLineEdit>(&w, "te_MqttUser")->setText(QStringLiteral("haus;nord"));
    }
    const ConfigResult result = loadService(iniPath());
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.config.settings.mqtt.password, password);
    QCOMPARE(result.config.settings.mqtt.user, QStringLiteral("haus;nord"));

    // And the window reads back what it wrote.
    MainWindow again(fixedPorts({}));
    QCOMPARE(::shown(again, QStringLiteral("te_MqttPassword")), password);
    QCOMPARE(again.statusBar()->currentMessage(), QString());
}

void TestSettings::iniWithPasswordIsPrivateBeforeItsFirstByte_data()
{
    QTest::addColumn<bool>("existing");
    QTest::newRow("first run") << false;
    QTest::newRow("file open to all, no password yet") << true;
}

void TestSettings::iniWithPasswordIsPrivateBeforeItsFirstByte()
{
    QFETCH(bool, existing);
    const mode_t oldMask = ::umask(022);
    if (existing) {
        QVERIFY(writeFile(iniPath(), "[System]\nCOMPort=COM1\n"));
        QVERIFY(::chmod(QFile::encodeName(iniPath()).constData(), 0644) == 0);
    }

    // Every change of mode in the directory must come before the first
    // write: a mode set afterwards leaves the password open meanwhile.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    QVERIFY(::inotify_add_watch(watch, QFile::encodeName(programDir()).constData(),
                                IN_MODIFY | IN_ATTRIB | IN_MOVED_TO) >= 0);
    {
        MainWindow w(fixedPorts({}));
        widget<QLineEdit>(&w, "te_MqttPassword")->setText(QStringLiteral("geheim"));
    }
    ::umask(oldMask);

    QStringList events;
    alignas(inotify_event) char buffer[16384];
    ssize_t n;
    while ((n = ::read(watch, buffer, sizeof buffer)) > 0) {
        for (char *p = buffer; p < buffer + n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(p);
            const QString file = event->len ? QFile::decodeName(event->name) : QString();
            p += sizeof(inotify_event) + event->len;
            // QSettings' lock file holds nothing.
            if (file.endsWith(QLatin1String(".lock")))
                continue;
            if (event->mask & IN_MODIFY)
                events.append(QStringLiteral("write ") + file);
            if (event->mask & IN_ATTRIB)
                events.append(QStringLiteral("mode ") + file);
            if (event->mask & IN_MOVED_TO)
                events.append(QStringLiteral("moved ") + file);
        }
    }
    ::close(watch);

    const int firstWrite = events.indexOf(QRegularExpression(QStringLiteral("write .*")));
    QVERIFY2(firstWrite >= 0, qPrintable(events.join(QStringLiteral(", "))));
    for (int i = firstWrite; i < events.size(); ++i)
        QVERIFY2(!events.at(i).startsWith(QLatin1String("mode ")),
                 qPrintable(events.join(QStringLiteral(", "))));
    struct stat status = {};
    QVERIFY(::stat(QFile::encodeName(iniPath()).constData(), &status) == 0);
    QCOMPARE(status.st_mode & 0777, mode_t(0600));
    QCOMPARE(readIniFile(iniPath()).values.value(QStringLiteral("MQTT/Password")),
             QStringLiteral("geheim"));
}

QTEST_MAIN(TestSettings)
#include "test_settings.moc"
