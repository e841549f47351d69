// The settings file as both front ends read it: texts as written, every key
// checked against the one table, what the service refuses and what the
// window uses in its place, writes back and says in its status bar, and the
// file holding a password closed to others before its first byte.

#include "app/mainwindow.h"
#include "app/resources.h"
#include "base/inifile.h"
#include "base/settings.h"
#include "service/configuration.h"
#include "support/tinydisk.h"
#include "support/windowfixture.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The text holds a character of every sort an INI file may treat specially: leading space, comma,
// semicolon, quote, backslash and equals sign. Without the C++ escapes it is a space followed by
// a,b;c"d\e=f. It is written once by QSettings, once by hand in quotes and once by the window, and
// has to read the same each time.
const QString password = QStringLiteral(" a,b;c\"d\\e=f");

// What the window shows of a key: the text of a line edit, or "true" and
// "false" for a check box or a checkable menu entry.
QString shown(const MainWindow &w, const QString &name)
{
    // findChild searches the whole tree below the window by type and object name, so widgets in a
    // child dialog are found as well. A name borne by a widget of another type is passed over, and
    // the search goes on with the next type.
    if (auto *edit = w.findChild<QLineEdit *>(name))
        return edit->text();
    if (auto *box = w.findChild<QCheckBox *>(name))
        return box->isChecked() ? QStringLiteral("true") : QStringLiteral("false");
    if (auto *action = w.findChild<QAction *>(name))
        return action->isChecked() ? QStringLiteral("true") : QStringLiteral("false");
    // A misspelt name aborts the run. Returning an empty text instead could pass for a line edit
    // that is really empty.
    qFatal("no widget %s", qPrintable(name));
}

// The service's value of a key, as text.
QString serviceValue(const Settings &s, const QString &key)
{
    // The values come from the parsed structs, not from the file's text, so a number appears in
    // its plain form: a port written as 007 comes out as 7 if the service took it as a number.
    // QVariant turns a bool into "true" or "false", the same words shown() uses.
    const QMap<QString, QString> values{
        {QStringLiteral("System/SilenceSeconds"), QString::number(s.silenceSeconds)},
        {QStringLiteral("Server/Port"), s.server.port},
        {QStringLiteral("Recording/Directory"), s.recording.directory},
        {QStringLiteral("Recording/BaseName"), s.recording.baseName},
        {QStringLiteral("Recording/CompressAfterDays"),
         QString::number(s.recording.compressAfterDays)},
        {QStringLiteral("Recording/KeepDays"), QString::number(s.recording.keepDays)},
        {QStringLiteral("Watch/Disk"), QVariant(s.watch.disk).toString()},
        {QStringLiteral("Watch/DiskFreeMegabytes"), QString::number(s.watch.diskFreeMegabytes)},
        {QStringLiteral("MQTT/Activ"), QVariant(s.mqtt.active).toString()},
        {QStringLiteral("MQTT/Port"), QString::number(s.mqtt.port)},
        {QStringLiteral("MQTT/Password"), s.mqtt.password},
        {QStringLiteral("MQTT/TLS"), QVariant(s.mqtt.tls).toString()},
        {QStringLiteral("MQTT/Discovery"), QVariant(s.mqtt.discovery).toString()},
        {QStringLiteral("MQTT/StaleAfter"), QString::number(s.staleAfter)},
        {QStringLiteral("Share/Activ"), QVariant(s.share.active).toString()},
        {QStringLiteral("Share/MaxClients"), QString::number(s.share.maxClients)},
    };
    // QMap::value() gives an empty text for a missing key, which would look like a setting that is
    // empty. A new row in bothFrontEnds_data() that expects a value from the service therefore
    // needs its key in the map above; rows with "exit: ", "warning" or "-" do not get here.
    if (!values.contains(key))
        qFatal("the test reads no %s", qPrintable(key));
    return values.value(key);
}

// Takes the way through the command line, program name first, so that the file is chosen by
// --config and not by a default path. The result carries either the settings with their warnings
// or the errors that made the service refuse.
ConfigResult loadService(const QString &path)
{
    return loadConfiguration(
        parseCommandLine({QStringLiteral("velsor-busd"), QStringLiteral("--config"), path}),
        QString());
}

// Opened without QIODevice::Text, so the bytes reach the disk as given; the tests of line ends and
// byte order marks depend on that. A partial write counts as failure. The file is closed when the
// function returns, before a front end opens it.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

} // namespace

// QtTest runs the private slots in the order declared and calls a slot ending in _data first to
// fill the table for its namesake. Most tests share one pattern: write the file at iniPath(), load
// it as the service does, let a MainWindow live in a block of its own, then read the file again.
// The end of that block matters, because the window stores its settings while it is destroyed.
class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { initResources(); }
    // Runs before each row as well as before each plain test, so a file left by an earlier run
    // that broke off cannot decide what the next window or service reads.
    void init() { QFile::remove(iniPath()); }
    // Runs even when a QVERIFY left the test early. The windows are locals of the tests, so they
    // are gone by now and what they stored at their end is removed too.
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
    void editedFileSurvivesTheWindowsExit_data();
    void editedFileSurvivesTheWindowsExit();
    void keyOutsideAGroupIsSaidSo();
    void readOnlySettingsAreSaidInTheWindow();
    void longTextGivesAShortMessage_data();
    void longTextGivesAShortMessage();
    void everyProblemIsReadableWithThePath();
    void noProblemsNoButton();
    void dialogHintsAreWhole();
};

// These texts go through QSettings as the writer and readIniFile() as the reader, so the reader
// must undo the quoting and escapes QSettings uses, whatever form those take in the file.
void TestSettings::textsReadBackAsQSettingsWroteThem_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("password with , ; \" \\ = and a leading space") << password;
    // QSettings separates the entries of a list with commas, so it puts a single text with a comma
    // in quotes. The reader must give back one text, not two entries.
    QTest::newRow("comma only") << QStringLiteral("a,b");
    QTest::newRow("semicolon only") << QStringLiteral("ab;cd");
    QTest::newRow("trailing space") << QStringLiteral("secret ");
    QTest::newRow("quotes around") << QStringLiteral("\"quoted\"");
    // The text is C:\x41\temp. QSettings doubles the backslashes; a reader that undid the escapes
    // in the wrong order would take \x41 for the letter A and \t for a tab.
    QTest::newRow("backslash, then hex digits") << QStringLiteral("C:\\x41\\temp");
    QTest::newRow("umlauts and euro") << QStringLiteral("Grüße €5");
    // QSettings marks its special values with a leading @, as in @ByteArray(...), and so writes a
    // plain text that starts with one as @@home. The reader has to take one of the two away.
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
        // QSettings may hold a value back until it is synchronised. Its destructor at the end of
        // this block writes the file, so the read below must stay outside.
        QSettings ini(path, QSettings::IniFormat);
        ini.setValue(QStringLiteral("MQTT/Password"), text);
    }
    QCOMPARE(readIniFile(path).values.value(QStringLiteral("MQTT/Password")), text);
}

// Lines as a person would type them, without the quotes and escapes QSettings adds. Special
// characters in unquoted text must come through as they are, while a quoted text has its escapes
// undone.
void TestSettings::textsReadAsWrittenByHand_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("text");

    QTest::newRow("comma") << QByteArray("Password=a,b") << QStringLiteral("a,b");
    QTest::newRow("semicolon") << QByteArray("Password=ab;cd") << QStringLiteral("ab;cd");
    QTest::newRow("equals sign") << QByteArray("Password=a=b") << QStringLiteral("a=b");
    // Space around the key and the value goes, and so does the carriage return a CRLF file leaves
    // before the line feed. The space inside "pass word" belongs to the value and stays.
    QTest::newRow("spaces around")
        << QByteArray("Password =  pass word \r") << QStringLiteral("pass word");
    QTest::newRow("quoted, spaces kept")
        << QByteArray("Password=\" a,b;c\\\"d\\\\e=f\"") << password;
    QTest::newRow("quote inside") << QByteArray("Password=a\"b") << QStringLiteral("a\"b");
    QTest::newRow("lone backslash") << QByteArray("Password=ab\\cd") << QStringLiteral("ab\\cd");
    // The literal is split before the "e" because a hex escape in C++ takes as many hex digits as
    // follow: \x9F and e in one piece would be read as \x9Fe.
    QTest::newRow("UTF-8") << QByteArray("Password=Gr\xC3\xBC\xC3\x9F"
                                         "e")
                           << QStringLiteral("Grüße");
    // FC and DF are ü and ß in Latin-1 but do not form valid UTF-8 here, so the reader has to
    // notice that and fall back, where the row above takes the UTF-8 way to the same text.
    QTest::newRow("Latin-1") << QByteArray("Password=Gr\xFC\xDF"
                                           "e")
                             << QStringLiteral("Grüße");
}

void TestSettings::textsReadAsWrittenByHand()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, text);
    // The line stands between a comment and a second group that has a Password too. If the reader
    // ran past the end of the line or lost track of the group, the value or the list of keys below
    // would differ.
    const IniFile ini = parseIni("; the broker\n[MQTT]\n" + line + "\n[Other]\nPassword=x\n");
    QCOMPARE(ini.values.value(QStringLiteral("MQTT/Password")), text);
    // The keys must come in the order of the file, with their group in front, and the comment line
    // must not count as one.
    QCOMPARE(ini.keys,
             (QStringList{QStringLiteral("MQTT/Password"), QStringLiteral("Other/Password")}));
}

// Guards the table both front ends check against: a key may stand in it once, and its default must
// pass the key's own check. It also ties the table to the defaults in the Settings structs, so
// that a default changed in one of the two places shows up here.
void TestSettings::tableHoldsEveryKeyOnceWithAGoodDefault()
{
    QStringList seen;
    for (const SettingKey &key : settingKeys()) {
        QVERIFY2(!seen.contains(key.key()), qPrintable(key.key()));
        seen.append(key.key());
        const SettingCheckResult checked = checkSetting(key, QLatin1String(key.defaultText));
        // Keys checked as file names are exempt: their default may draw a complaint. For the other
        // checks a default that does would make the program object to its own fallback.
        QVERIFY2(checked.complaint.isEmpty() || key.check == SettingCheck::FileName,
                 qPrintable(key.key()));
    }
    // The structs' own defaults are those of the table.
    const Settings fromTable = readSettings(SettingValues());
    const Settings standard;
    // These keys have an entry in the map of serviceValue() and are compared as text. The fields
    // after the loop have none there, so they are compared directly.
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

// Compares the table in the manual page with the one in the program, so a new key, a changed
// default or a change of the front end using it has to be entered in the page as well.
void TestSettings::documentationListsEveryKeyWithItsDefault()
{
    // The path is a macro set by the build. It must expand to a string literal, since
    // QStringLiteral accepts nothing else.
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
            // The test for "| `" comes before at(1): a line without a bar splits into one cell,
            // and at(1) would then be out of range. The backticks in the name keep one key from
            // matching another that merely starts the same. The first matching row counts.
            if (row.isEmpty() && line.startsWith(QLatin1String("| `")) &&
                cells.at(1).contains(name))
                row = cells;
        }
        // A row of five columns has six bars and splits into seven cells, the first and last
        // empty. So cell 1 is the key, 3 the default and 5 the user. A key without a row leaves
        // the size at 0, and a stray bar in a cell makes it 8; both fail here.
        QVERIFY2(row.size() == 7, qPrintable(key.key()));
        // A default of 10 must stand in the page as `10`, backticks included; an empty one is
        // written as the plain word empty.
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

    // The window accepts "no" and on exit stores its own spelling, false. Compare "maybe" below,
    // which it cannot read and so leaves in the file as it was.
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
    // The front ends part here: the service refuses to start, while the window goes on with the
    // default, says so, and keeps the user's text in the file so that it can still be corrected.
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
    // One above the largest port, as the row before is one below the smallest; the two mark both
    // ends of the range 1 to 65535.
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
    // The window has no widget for this key yet checks it and reports it, because an empty widget
    // column says only that there is nothing to look up. Zero is outside the range here, unlike
    // for System/SilenceSeconds, where it means never.
    QTest::newRow("stale after 0") << "MQTT/StaleAfter" << QByteArray("0")
                                   << "exit: is not a whole number of seconds (1 to 86400)"
                                   << ""
                                   << ""
                                   << "MQTT/StaleAfter = \"0\""
                                   << "0";
    QTest::newRow("compress after a week")
        << "Recording/CompressAfterDays" << QByteArray("7") << "7"
        << ""
        << ""
        << ""
        << "7";
    // The status column is empty although the value is bad: the window does not judge this key,
    // and the text stays as written.
    QTest::newRow("compress after -1 days")
        << "Recording/CompressAfterDays" << QByteArray("-1")
        << "exit: is not a whole number of days (0 to 100000; 0 never)"
        << ""
        << ""
        << ""
        << "-1";
    QTest::newRow("keep a year") << "Recording/KeepDays" << QByteArray("365") << "365"
                                 << ""
                                 << ""
                                 << ""
                                 << "365";
    // "off" is a valid false for the service, but it stays "off" in the file. Only keys the window
    // keeps a value for, such as MQTT/Activ, are put into its own spelling.
    QTest::newRow("disk rule off") << "Watch/Disk" << QByteArray("off") << "false"
                                   << ""
                                   << ""
                                   << ""
                                   << "off";
    QTest::newRow("no free space wanted")
        << "Watch/DiskFreeMegabytes" << QByteArray("0")
        << "exit: is not a whole number of megabytes (1 to 100000000)"
        << ""
        << ""
        << "Watch/DiskFreeMegabytes = \"0\""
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
    // The service reads a number and reports 7. The window treats the field as text, so 007 is
    // shown and stored with its zeros.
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
    // The base name has to be a plain file name. With a path such as ../x the recordings would
    // land outside their directory.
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

    QTest::newRow("axis follows all curves") << "View/AxisAllCurves" << QByteArray("yes") << "-"
                                             << "actionAchse_alle_Kurven"
                                             << "true"
                                             << ""
                                             << "true";
    // A key the table does not know is no reason to stop. The service runs with one warning, the
    // window names the key in its status bar, and the line stays in the file.
    QTest::newRow("misspelt key") << "Server/Active" << QByteArray("true") << "warning"
                                  << ""
                                  << ""
                                  << "Unbekannte Einstellung Server/Active übergangen"
                                  << "true";
}

// Runs one line of the INI through both front ends and then looks at what is left in the file. The
// service has to come first, because the window rewrites the file when it closes: "no" would
// already be "false" and the service would never see the user's text.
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
    // COMPort is a neighbour that must come through untouched, which the last line of the test
    // checks. For a key in System the file holds [System] twice, so the reader must also join the
    // two parts of a group.
    const QByteArray file = "[System]\nCOMPort=ttyS0\n[" + group + "]\n" + name + '=' + text + '\n';
    QVERIFY(writeFile(iniPath(), file));

    // Only the owner may read a password; the service warns otherwise.
    QVERIFY(QFile::setPermissions(iniPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const ConfigResult result = loadService(iniPath());
    if (service.startsWith(QLatin1String("exit: "))) {
        QVERIFY(!result.ok);
        QVERIFY2(result.error.startsWith(iniPath() + QStringLiteral(": ")),
                 qPrintable(result.error));
        // For the key MQTT/Port and the text abc the message must hold MQTT/Port = "abc" and a
        // space after it. Both values go into one arg() call, so a percent sign in the text would
        // not be taken for a placeholder.
        const QString expected = QStringLiteral("%1 = \"%2\" ").arg(key, QString::fromUtf8(text));
        QVERIFY2(result.error.contains(expected), qPrintable(result.error));
        // mid(6) drops the six characters of "exit: " and leaves the part of the message the row
        // asks for.
        QVERIFY2(result.error.contains(service.mid(6)), qPrintable(result.error));
    } else {
        QVERIFY2(result.ok, qPrintable(result.error));
        if (service == QLatin1String("warning")) {
            QCOMPARE(result.config.warnings.size(), 1);
            QVERIFY(result.config.warnings.first().contains(key));
        } else {
            // An accepted value must cause no warning at all, nor may a key the service passes
            // over ("-"), for which there is no value to compare.
            QCOMPARE(result.config.warnings, QStringList());
            if (service != QLatin1String("-"))
                QCOMPARE(serviceValue(result.config.settings, key), service);
        }
    }

    {
        MainWindow w(fixedPorts({}));
        // The :: is needed: the fetched column named shown hides the function of that name in this
        // scope.
        if (!widget.isEmpty())
            QCOMPARE(::shown(w, widget), shown);
        // An empty column asks for an empty status bar, not merely for the absence of a certain
        // text, so a message about another key fails the row too.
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

// Two bad values, of which only one is changed in the window. The window must store the key that
// was changed and leave the other bad text alone, although it shows the default for both.
void TestSettings::changedSettingReplacesTheBadText()
{
    QVERIFY(writeFile(iniPath(), "[MQTT]\nPort=abc\nInterval=-3\n"));
    {
        MainWindow w(fixedPorts({}));
        QCOMPARE(::shown(w, QStringLiteral("te_MqttPort")), QStringLiteral("1883"));
        QCOMPARE(::shown(w, QStringLiteral("te_MqttInterval")), QStringLiteral("10"));
        // setText() sends textChanged but neither textEdited nor editingFinished, so the window
        // has to store the new port without relying on signals that only typing gives.
        widget<QLineEdit>(&w, "te_MqttPort")->setText(QStringLiteral("1884"));
    }
    const IniFile after = readIniFile(iniPath());
    QCOMPARE(after.values.value(QStringLiteral("MQTT/Port")), QStringLiteral("1884"));
    QCOMPARE(after.values.value(QStringLiteral("MQTT/Interval")), QStringLiteral("-3"));
}

// Starts without a file, so the window creates it. The service and then a second window must read
// back the same special characters, which shows that the writing and the reading side agree on
// quoting.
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
    // An empty status bar shows that the window has no complaint about the file it wrote itself.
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
    // With a mask of 022 a file created with the usual 0666 gets 0666 & ~022 = 0644, readable by
    // others. A stricter mask in the tester's shell would hide a missing chmod. The mask holds for
    // the whole process, so it is put back after the window has gone.
    const mode_t oldMask = ::umask(022);
    if (existing) {
        QVERIFY(writeFile(iniPath(), "[System]\nCOMPort=COM1\n"));
        // Set outright so that the starting mode is 0644 whatever the file was created with; the
        // window then has to narrow it.
        QVERIFY(::chmod(QFile::encodeName(iniPath()).constData(), 0644) == 0);
    }

    // Every change of mode in the directory must come before the first
    // write: a mode set afterwards leaves the password open meanwhile.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // IN_NONBLOCK lets the reading loop below end with an error once the queue is empty, where a
    // blocking read would wait for an event that never comes.
    QVERIFY(watch >= 0);
    // The directory is watched, not the file, which may not exist yet or may be replaced by a
    // rename; this also gives the names of temporary files. The watch must start after the
    // preparations above, or their own write and chmod would be counted as the window's.
    QVERIFY(::inotify_add_watch(watch, QFile::encodeName(programDir()).constData(),
                                IN_MODIFY | IN_ATTRIB | IN_MOVED_TO) >= 0);
    {
        MainWindow w(fixedPorts({}));
        widget<QLineEdit>(&w, "te_MqttPassword")->setText(QStringLiteral("geheim"));
    }
    ::umask(oldMask);

    QStringList events;
    // The bytes are read as inotify_event structs, so the buffer needs their alignment. It must
    // hold at least one event with the longest file name, or read() fails; 16384 bytes hold many.
    alignas(inotify_event) char buffer[16384];
    ssize_t n;
    // read() hands out whole events only, so the inner loop never meets one cut in two at the end
    // of the buffer.
    while ((n = ::read(watch, buffer, sizeof buffer)) > 0) {
        for (char *p = buffer; p < buffer + n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(p);
            const QString file = event->len ? QFile::decodeName(event->name) : QString();
            // Events vary in length: len counts the name with its terminating and padding zero
            // bytes, and is 0 when the event concerns the directory itself. With a header of 16
            // bytes and a len of 16 the next event starts 32 bytes on.
            p += sizeof(inotify_event) + event->len;
            if (event->mask & IN_MODIFY)
                events.append(QStringLiteral("write ") + file);
            if (event->mask & IN_ATTRIB)
                events.append(QStringLiteral("mode ") + file);
            if (event->mask & IN_MOVED_TO)
                events.append(QStringLiteral("moved ") + file);
        }
    }
    ::close(watch);

    // indexOf() with a regular expression wants the whole entry to match, hence the .* for the
    // file name.
    const int firstWrite = events.indexOf(QRegularExpression(QStringLiteral("write .*")));
    // If no write was seen, the order of events would prove nothing. The list of events goes into
    // the message so that a failure shows the order found.
    QVERIFY2(firstWrite >= 0, qPrintable(events.join(QStringLiteral(", "))));
    // "mode t, write t, moved t" passes, "write t, mode t" fails. The file's name is not looked
    // at: a temporary file holds the password just as the final one does.
    for (int i = firstWrite; i < events.size(); ++i)
        QVERIFY2(!events.at(i).startsWith(QLatin1String("mode ")),
                 qPrintable(events.join(QStringLiteral(", "))));
    struct stat status = {};
    QVERIFY(::stat(QFile::encodeName(iniPath()).constData(), &status) == 0);
    // st_mode also carries the file type; the mask 0777 leaves the permission bits. 0600 must
    // result for a new file and for the one that was 0644.
    QCOMPARE(status.st_mode & 0777, mode_t(0600));
    QCOMPARE(readIniFile(iniPath()).values.value(QStringLiteral("MQTT/Password")),
             QStringLiteral("geheim"));
}

// start holds the bytes before the first group and end the line end used throughout the file. EF
// BB BF is the byte order mark in UTF-8.
void TestSettings::editedFileSurvivesTheWindowsExit_data()
{
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<QByteArray>("end");

    QTest::newRow("byte order mark, LF") << QByteArray("\xEF\xBB\xBF") << QByteArray("\n");
    QTest::newRow("byte order mark, CRLF") << QByteArray("\xEF\xBB\xBF") << QByteArray("\r\n");
    QTest::newRow("CR only") << QByteArray() << QByteArray("\r");
    QTest::newRow("CRLF") << QByteArray() << QByteArray("\r\n");
}

// A file as an editor on another system leaves it: both front ends read the
// network source and a name beyond the Basic Multilingual Plane, and the
// window writes back what it read.
// A settings file the window cannot write loses what changed at exit. The
// window says so in its status bar from the start, where nothing can hold an
// unattended exit up, and closes as ever; once the file may be written the
// notice is gone.
void TestSettings::readOnlySettingsAreSaidInTheWindow()
{
    const QByteArray content = "[System]\nCOMPort=ttyS0\n[Window]\nPlot=true\n";
    QVERIFY(writeFile(iniPath(), content));
    {
        // Holds the file read-only until the end of the block. It is declared before the window
        // and so destroyed after it, which means the window still meets the read-only file when it
        // tries to store its settings. Where the protection cannot be set up, the test is skipped
        // with the reason.
        const ReadOnlyFile readOnly(iniPath());
        if (!readOnly.isSet())
            QSKIP(qPrintable(readOnly.errorString()));
        // Proves that opening for writing really fails here. Append matters should it succeed:
        // WriteOnly alone would empty the file.
        QVERIFY(!QFile(iniPath()).open(QIODevice::WriteOnly | QIODevice::Append));

        MainWindow w(fixedPorts({}));
        w.show();
        auto *notice = w.findChild<QLabel *>(QStringLiteral("label_SettingsNotStored"));
        QVERIFY(notice);
        QVERIFY(notice->isVisible());
        QCOMPARE(notice->text(), QStringLiteral("Einstellungen werden nicht gespeichert"));
        QVERIFY2(notice->toolTip().contains(QDir::toNativeSeparators(iniPath())),
                 qPrintable(notice->toolTip()));
        QVERIFY2(w.statusBar()->currentMessage().startsWith(
                     QStringLiteral("Einstellungen werden beim Beenden nicht gespeichert: ") +
                     QDir::toNativeSeparators(iniPath())),
                 qPrintable(w.statusBar()->currentMessage()));
        // Toggles the plot pane, so at exit there is a changed setting that cannot be stored.
        w.findChild<QAction *>(QStringLiteral("actionZeige_Plotfenster"))->trigger();
        // Must be announced before the warning comes, and that happens in the window's destructor
        // at the end of this block. QtTest fails the test if the warning stays away.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Cannot store the settings in ")));
    }
    // Compared byte for byte: the failed attempt must leave neither an empty nor a partly written
    // file.
    QCOMPARE(fileBytes(iniPath()), content);

    MainWindow w(fixedPorts({}));
    w.show();
    QVERIFY(!w.findChild<QLabel *>(QStringLiteral("label_SettingsNotStored"))->isVisible());
    QVERIFY2(!w.statusBar()->currentMessage().contains(QLatin1String("nicht gespeichert")),
             qPrintable(w.statusBar()->currentMessage()));
}

void TestSettings::editedFileSurvivesTheWindowsExit()
{
    QFETCH(QByteArray, start);
    QFETCH(QByteArray, end);
    const QString source = QStringLiteral("tcp://127.0.0.1:1");
    // The emoji lies beyond the Basic Multilingual Plane: four bytes in UTF-8 and two QChars in a
    // QString. Reading and writing must keep both halves together.
    const QString user = QStringLiteral("Jörg😀");
    // With a byte order mark the group name does not start at the first byte. A reader that did
    // not skip the mark would miss [System] and take COMPort for a key outside any group.
    QVERIFY(writeFile(iniPath(), start + "[System]" + end + "COMPort=" + source.toUtf8() + end +
                                     "[MQTT]" + end + "User=" + user.toUtf8() + end));
    QVERIFY(QFile::setPermissions(iniPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    const ConfigResult service = loadService(iniPath());
    QVERIFY2(service.ok, qPrintable(service.error));
    QCOMPARE(service.config.warnings, QStringList());
    QCOMPARE(service.config.settings.comPort, source);
    QCOMPARE(service.config.settings.mqtt.user, user);

    {
        MainWindow w(fixedPorts({}));
        QCOMPARE(::shown(w, QStringLiteral("te_MqttUser")), user);
        QCOMPARE(::shown(w, QStringLiteral("te_NetworkSource")), source);
        // Only messages about settings are ruled out; the status bar may hold something else, such
        // as news of the network source.
        QVERIFY2(!w.statusBar()->currentMessage().contains(QLatin1String("Einstellung")),
                 qPrintable(w.statusBar()->currentMessage()));
    }
    const IniFile after = readIniFile(iniPath());
    QCOMPARE(after.values.value(QStringLiteral("System/COMPort")), source);
    QCOMPARE(after.values.value(QStringLiteral("MQTT/User")), user);
    QFile file(iniPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray written = file.readAll();
    // The mark and the first line must come back unchanged, so the window may neither drop the
    // mark nor put a group of its own in front.
    QVERIFY(written.startsWith(start + "[System]" + end));
    // Every line ends as the user's lines did.
    if (end == "\r")
        QVERIFY(!written.contains('\n'));
    else if (end == "\n")
        QVERIFY(!written.contains('\r'));
    else
        QCOMPARE(written.count("\r\n"), written.count('\n'));
    QCOMPARE(written.count(end), written.count(end.right(1)));
}

// A line before the first group header has a key without a slash, here plain COMPort. Since the
// table knows that name in System, both front ends must point to [System] and must not call the
// key unknown.
void TestSettings::keyOutsideAGroupIsSaidSo()
{
    QVERIFY(writeFile(iniPath(), "COMPort=tcp://127.0.0.1:1\n[System]\nCOMPort=ttyS0\n"));
    const ConfigResult service = loadService(iniPath());
    QVERIFY2(service.ok, qPrintable(service.error));
    QCOMPARE(service.config.warnings.size(), 1);
    const QString warning = service.config.warnings.first();
    QVERIFY2(warning.contains(QLatin1String("COMPort stands outside any group")) &&
                 warning.contains(QLatin1String("[System]")) &&
                 !warning.contains(QLatin1String("unknown")),
             qPrintable(warning));
    {
        MainWindow w(fixedPorts({}));
        const QString message = w.statusBar()->currentMessage();
        QVERIFY2(message.contains(QStringLiteral("COMPort steht außerhalb jeder Gruppe")) &&
                     message.contains(QLatin1String("[System]")) &&
                     !message.contains(QLatin1String("Unbekannt")),
                 qPrintable(message));
    }
    // Left as the user wrote it.
    const IniFile after = readIniFile(iniPath());
    QCOMPARE(after.values.value(QStringLiteral("COMPort")), QStringLiteral("tcp://127.0.0.1:1"));
    QCOMPARE(after.values.value(QStringLiteral("System/COMPort")), QStringLiteral("ttyS0"));
}

// Covers both ways a long text can get into a message, as a value and as the name of a key, and a
// cut that would fall inside a character.
void TestSettings::longTextGivesAShortMessage_data()
{
    QTest::addColumn<QByteArray>("line"); // in [MQTT]
    QTest::addColumn<QString>("start");   // of the text as the messages show it

    const QByteArray huge(10 * 1024 * 1024, '7');
    QTest::newRow("bad value") << "Port=" + huge << QStringLiteral("MQTT/Port = \"777");
    QTest::newRow("unknown key") << huge + "=1" << QStringLiteral("MQTT/777");
    // The 78 sevens take one UTF-16 unit each and each emoji two, so the pairs lie at units 78 to
    // 79 and 80 to 81, counted from 0. A plain cut after 79 or 81 units would leave half a
    // character.
    QTest::newRow("beyond the Basic Multilingual Plane, cut between its halves")
        << "Port=" + QByteArray(78, '7') + QStringLiteral("😀😀").toUtf8()
        << QStringLiteral("MQTT/Port = \"777");
}

// A value of megabytes once made a log line of megabytes, and the window's
// status bar took half a gigabyte to lay it out.
void TestSettings::longTextGivesAShortMessage()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, start);
    QVERIFY(writeFile(iniPath(), "[System]\nCOMPort=ttyS0\n[MQTT]\n" + line + '\n'));

    const ConfigResult service = loadService(iniPath());
    // A bad port makes the service refuse and the message stands in errors; an unknown key only
    // gives a warning. Either way there must be exactly one.
    const QStringList messages = service.ok ? service.config.warnings : service.errors;
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages.first().contains(start), qPrintable(messages.first()));
    // The path counts extra because its length depends on where the tests run; 200 characters are
    // left for the rest of the message.
    QVERIFY2(messages.first().size() < iniPath().size() + 200, qPrintable(messages.first()));
    // Whole characters only: no half of a pair is left at the cut.
    for (int i = 0; i < messages.first().size(); ++i) {
        const QChar c = messages.first().at(i);
        if (c.isHighSurrogate())
            QVERIFY(i + 1 < messages.first().size() && messages.first().at(i + 1).isLowSurrogate());
        if (c.isLowSurrogate())
            QVERIFY(i > 0 && messages.first().at(i - 1).isHighSurrogate());
    }

    MainWindow w(fixedPorts({}));
    const QString shown = w.statusBar()->currentMessage();
    // Only the part before the first space is looked for: MQTT/Port for the bad values, MQTT/777
    // for the unknown key.
    QVERIFY2(shown.contains(start.section(QLatin1Char(' '), 0, 0)), qPrintable(shown));
    QVERIFY2(shown.size() < 300, qPrintable(shown));
}

// Two bad values, a key the program does not know and one outside any group:
// the status bar's line is cut at the window's width, so a button there holds
// them all, with the file they are in, in its tooltip and behind a click.
void TestSettings::everyProblemIsReadableWithThePath()
{
    // The four problems are Width before any group, the port abc, the switch maybe and the
    // misspelt Hots. COMPort is good and must not be counted.
    QVERIFY(writeFile(iniPath(), "Width=900\n[System]\nCOMPort=ttyS0\n[MQTT]\nPort=abc\n"
                                 "Activ=maybe\nHots=broker\n"));
    MainWindow w(fixedPorts({}));
    w.resize(700, 400);
    w.show();
    // Geometry and visibility mean something only once the window is laid out and on the screen.
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto *button = w.findChild<QToolButton *>(QStringLiteral("pb_SettingsProblems"));
    QVERIFY(button);
    QVERIFY(button->isVisible());
    QCOMPARE(button->text(), QStringLiteral("4 Einstellungsprobleme"));
    // All of it within the window, beside the MQTT box.
    QVERIFY(button->geometry().right() < w.statusBar()->width());

    const QStringList parts{
        QStringLiteral("MQTT/Port = \"abc\""), QStringLiteral("MQTT/Activ = \"maybe\""),
        QStringLiteral("Unbekannte Einstellung MQTT/Hots"),
        QStringLiteral("Width steht außerhalb jeder Gruppe"), QStringLiteral("[Window]")};
    const QString tip = button->toolTip();
    QVERIFY2(tip.contains(QDir::toNativeSeparators(iniPath())), qPrintable(tip));
    for (const QString &part : parts)
        QVERIFY2(tip.contains(part), qPrintable(tip));

    // Another message takes the status bar; the button stays.
    w.statusBar()->showMessage(QStringLiteral("Server kann nicht lauschen"));
    QVERIFY(button->isVisible());
    // The click must return before the box is looked for. A handler that ran the box in an event
    // loop of its own would hold the test up here.
    QTest::mouseClick(button, Qt::LeftButton);
    QMessageBox *box = nullptr;
    // QTRY_VERIFY keeps handling events until the box turns up or its time runs out, so the box
    // may open later than the click. The extra parentheses mark the assignment as meant.
    QTRY_VERIFY((box = w.findChild<QMessageBox *>(QStringLiteral("settingsProblemsBox"))));
    QTRY_VERIFY(box->isVisible());
    // Joined because the test does not care which of the box's two texts holds a part.
    const QString details = box->text() + box->informativeText();
    QVERIFY2(details.contains(QDir::toNativeSeparators(iniPath())), qPrintable(details));
    for (const QString &part : parts)
        QVERIFY2(details.contains(part), qPrintable(details));
    box->close();
}

void TestSettings::noProblemsNoButton()
{
    QVERIFY(writeFile(iniPath(), "[System]\nCOMPort=ttyS0\n"));
    MainWindow w(fixedPorts({}));
    w.show();
    // A child of a window not yet shown is invisible in any case, so the check below needs the
    // window on the screen. The button must exist even without problems; it is only hidden.
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(!w.findChild<QToolButton *>(QStringLiteral("pb_SettingsProblems"))->isVisible());
}

// The hints of the empty boxes are the ids made from the host name; cut, they
// would tell nothing.
void TestSettings::dialogHintsAreWhole()
{
    MainWindow w(fixedPorts({}));
    // window() leads from the line edit to the dialog holding it. The dialog has to be shown,
    // because the widths measured below come from its layout.
    QWidget *dialog = widget<QLineEdit>(&w, "te_MqttClientId")->window();
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    for (const char *name : {"te_MqttClientId", "te_MqttBaseTopic", "te_MqttCaFile"}) {
        QLineEdit *edit = widget<QLineEdit>(&w, name);
        const QString hint = edit->placeholderText();
        QVERIFY2(!hint.isEmpty(), name);
        // Rebuilds by hand what QLineEdit gives the style when it draws itself, since its own
        // initStyleOption() is protected. Without the line width the frame would not be taken off
        // and the room would come out too large.
        QStyleOptionFrame option;
        option.initFrom(edit);
        option.lineWidth = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
        const QRect text =
            edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
        // QLineEdit keeps two pixels clear on either side of its text.
        const int room = text.width() - 4;
        // The hint's width in the edit's own font must fit: with 204 pixels of contents there is
        // room for 200. The message gives the name, the room and the hint, so a failure shows what
        // was cut.
        QVERIFY2(edit->fontMetrics().horizontalAdvance(hint) <= room,
                 qPrintable(QStringLiteral("%1: %2 px for \"%3\"").arg(name).arg(room).arg(hint)));
        // The tooltip must repeat the hint, so that it can still be read once the box has text in
        // it and the placeholder is gone.
        QVERIFY2(edit->toolTip().contains(hint), name);
    }
    dialog->hide();
}

// Builds the QApplication the widgets need and runs the slots. The include after it brings in the
// moc code, which is needed here because the class with Q_OBJECT stands in a .cpp file.
QTEST_MAIN(TestSettings)
#include "test_settings.moc"
