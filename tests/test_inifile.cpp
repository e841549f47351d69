// The INI file between the Qt 5 and the Qt 6 build: each reads what the other
// wrote, umlauts included, and both write the same bytes. The fixtures in
// fixtures/ were written by writeWindowSettings of each build; the escaped one
// by a Qt 5 build that still left the file's encoding to Qt. And the file as
// editors leave it (a byte order mark, any line end), and the writer, which
// sets keys and leaves every other line alone.

#include "base/inifile.h"
#include "base/settings.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// VELSOR_FIXTURE_DIR has to be defined as a string literal, because the compiler joins it to the
// slash inside QStringLiteral; a bare path would not compile.
QString fixture(const char *name)
{
    return QStringLiteral(VELSOR_FIXTURE_DIR "/") + QLatin1String(name);
}

// What the fixtures hold: an umlaut, an ß, a degree sign and a comma, which
// makes QSettings quote the value.
Settings umlautSettings()
{
    // Used from both sides: the reading test expects these values, the writing test hands them to
    // writeWindowSettings. A value changed here must change in the fixtures too.
    Settings s;
    s.comPort = QStringLiteral("/dev/serial/by-id/usb-Prolific_Gerät-if00");
    s.server.address = QStringLiteral("192.168.1.20");
    s.server.port = QStringLiteral("5003");
    s.mqtt.active = true;
    s.mqtt.host = QStringLiteral("heizung.local");
    s.mqtt.clientId = QStringLiteral("velsor-bus-küche");
    s.mqtt.user = QStringLiteral("Jörg");
    s.mqtt.password = QStringLiteral("Grüße, 90 °C");
    s.mqtt.caFile = QStringLiteral("/home/jörg/ca.pem");
    s.mqtt.baseTopic = QStringLiteral("heizung/wärme");
    return s;
}

// The key=value lines of a file, with their section in front.
QMap<QByteArray, QByteArray> iniLines(const QString &path)
{
    QFile file(path);
    // An unreadable file gives an empty map rather than an error, so the caller has to check for
    // that itself.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QMap<QByteArray, QByteArray> lines;
    QByteArray section;
    // The file is opened without text mode and split at LF alone, so the values stay raw bytes,
    // with quotes and escapes as written.
    for (const QByteArray &line : file.readAll().split('\n')) {
        // The section line is kept whole, brackets included: "[MQTT]" and then "User=x" are stored
        // under "[MQTT]User". Lines without an equals sign, or with nothing before it, are
        // skipped, and of a key given twice the last remains.
        if (line.startsWith('['))
            section = line;
        else if (const int eq = line.indexOf('='); eq > 0)
            lines.insert(section + line.left(eq), line.mid(eq + 1));
    }
    return lines;
}

} // namespace

// Qt Test runs the private slots and pairs them by name: a slot ending in _data fills the table,
// and the slot without that ending runs once per row. Renaming one of a pair means renaming the
// other. The last slot has no table and runs once.
class TestIniFile : public QObject
{
    Q_OBJECT

private slots:
    void readsWhatEitherBuildWrote_data();
    void readsWhatEitherBuildWrote();
    void writesWhatEitherBuildWrote_data();
    void writesWhatEitherBuildWrote();
    void readsAnyLineEndAndByteOrderMark_data();
    void readsAnyLineEndAndByteOrderMark();
    void writerChangesOnlyTheKeysItSets_data();
    void writerChangesOnlyTheKeysItSets();
    void textsSurviveTheWriter_data();
    void textsSurviveTheWriter();
    void unwritableFileIsSaid();
};

void TestIniFile::readsWhatEitherBuildWrote_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("Qt 5 build") << fixture("settings-qt5.ini");
    QTest::newRow("Qt 6 build") << fixture("settings-qt6.ini");
    // Only read, never compared with written output: the writer now puts out plain UTF-8, so its
    // lines would not match the escapes.
    QTest::newRow("earlier Qt 5 build, escapes") << fixture("settings-qt5-escaped.ini");
}

void TestIniFile::readsWhatEitherBuildWrote()
{
    QFETCH(QString, path);
    // A missing fixture stops the test here, before it could look like wrong values.
    QVERIFY(QFile::exists(path));
    // As both front ends read it: the window and the service alike.
    const SettingValues values(readIniFile(path), FrontEnd::Window);
    QVERIFY(values.problems().isEmpty());
    const Settings read = readSettings(values);
    const Settings written = umlautSettings();

    // Compared one by one, so that a failure names the setting, and settings that umlautSettings()
    // leaves alone play no part.
    QCOMPARE(read.comPort, written.comPort);
    QCOMPARE(read.server.address, written.server.address);
    QCOMPARE(read.server.port, written.server.port);
    QCOMPARE(read.mqtt.active, written.mqtt.active);
    QCOMPARE(read.mqtt.host, written.mqtt.host);
    QCOMPARE(read.mqtt.clientId, written.mqtt.clientId);
    QCOMPARE(read.mqtt.user, written.mqtt.user);
    QCOMPARE(read.mqtt.password, written.mqtt.password);
    QCOMPARE(read.mqtt.caFile, written.mqtt.caFile);
    QCOMPARE(read.mqtt.baseTopic, written.mqtt.baseTopic);
}

void TestIniFile::writesWhatEitherBuildWrote_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("Qt 5 build") << fixture("settings-qt5.ini");
    QTest::newRow("Qt 6 build") << fixture("settings-qt6.ini");
}

// Line by line rather than the whole file, so that a key added later does not
// make the fixtures stale.
void TestIniFile::writesWhatEitherBuildWrote()
{
    QFETCH(QString, path);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString written = dir.filePath(QStringLiteral("VelsorBus.ini"));
    {
        const SettingValues nothingRead;
        // The writer gets values that come from no file and a path in a fresh folder, so only
        // umlautSettings() decides what is compared below.
        SettingsWriter writer(written, nothingRead);
        writeWindowSettings(writer, umlautSettings());
        QString error;
        QVERIFY2(writer.finish(&error), qPrintable(error));
    }
    const auto expected = iniLines(path);
    const auto actual = iniLines(written);
    QVERIFY(!expected.isEmpty());
    // These are the keys whose values in umlautSettings() hold letters outside ASCII, where
    // encoding and escapes matter; the password also has the comma that forces quotes.
    for (const QByteArray key : {"[System]COMPort", "[MQTT]ClientId", "[MQTT]User",
                                 "[MQTT]Password", "[MQTT]CAFile", "[MQTT]BaseTopic"}) {
        // value() returns an empty array for an unknown key, so a key missing on both sides would
        // compare as equal without this check.
        QVERIFY2(expected.contains(key), key.constData());
        QCOMPARE(actual.value(key), expected.value(key));
    }
    // Plain UTF-8, as an editor shows it, not Qt 5's escapes.
    QCOMPARE(actual.value("[MQTT]User"), QStringLiteral("Jörg").toUtf8());
}

void TestIniFile::readsAnyLineEndAndByteOrderMark_data()
{
    QTest::addColumn<QByteArray>("content");

    const QByteArray bom("\xEF\xBB\xBF");
    // The ö is spelled as its two UTF-8 bytes. A hex escape in C++ runs on for as long as hex
    // digits follow; here the r ends it.
    const QByteArrayList lines{"; Heizung", "[System]", "COMPort=tcp://heizung:2000",
                               "",          "[MQTT]",   "User=J\xC3\xB6rg"};
    for (const auto &[name, end] :
         {std::pair{"LF", "\n"}, std::pair{"CRLF", "\r\n"}, std::pair{"CR", "\r"}}) {
        // join() puts the line end between the lines only, so text itself stops right after the
        // user's name and the first row below adds the last end.
        const QByteArray text = lines.join(QByteArray(end));
        QTest::addRow("%s", name) << text + end;
        QTest::addRow("%s, no end on the last line", name) << text;
        QTest::addRow("byte order mark, %s", name) << bom + text + end;
    }
    // The lone CR before [MQTT] is the hard one: not taken as a line end, it would pull the group
    // into the value of COMPort.
    QTest::newRow("mixed") << QByteArray("[System]\r\nCOMPort=tcp://heizung:2000\r[MQTT]\n"
                                         "User=J\xC3\xB6rg\r\n");
    // Right before the first group: the group must not be missed.
    QTest::newRow("byte order mark, group first")
        << bom + "[System]\nCOMPort=tcp://heizung:2000\n[MQTT]\nUser=J\xC3\xB6rg\n";
}

void TestIniFile::readsAnyLineEndAndByteOrderMark()
{
    QFETCH(QByteArray, content);
    const IniFile ini = parseIni(content);
    // The list is compared in order and length, so the comment, the blank line and the mark must
    // not yield keys of their own.
    QCOMPARE(ini.keys,
             (QStringList{QStringLiteral("System/COMPort"), QStringLiteral("MQTT/User")}));
    QCOMPARE(ini.values.value(QStringLiteral("System/COMPort")),
             QStringLiteral("tcp://heizung:2000"));
    QCOMPARE(ini.values.value(QStringLiteral("MQTT/User")), QStringLiteral("Jörg"));
}

void TestIniFile::writerChangesOnlyTheKeysItSets_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QStringList>("values"); // key, text, key, text, ...
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("empty file") << QByteArray()
                                << QStringList{"System/COMPort", "ttyUSB0", "MQTT/Port", "1883"}
                                << QByteArray("[System]\nCOMPort=ttyUSB0\n\n[MQTT]\nPort=1883\n");
    QTest::newRow("comments, unknown keys and blank lines stay")
        << QByteArray("; mine\n[System]\n# port\nCOMPort = COM1\nFoo=bar\n\n[Other]\nX=1\n")
        << QStringList{"System/COMPort", "tcp://h:2000"}
        << QByteArray("; mine\n[System]\n# port\nCOMPort =tcp://h:2000\nFoo=bar\n\n[Other]\nX=1\n");
    // The new line goes before the blank line that separates the groups, not after it.
    QTest::newRow("new key after the last of its group")
        << QByteArray("[System]\nCOMPort=COM1\n\n[MQTT]\nHost=h\n")
        << QStringList{"System/SilenceSeconds", "0"}
        << QByteArray("[System]\nCOMPort=COM1\nSilenceSeconds=0\n\n[MQTT]\nHost=h\n");
    QTest::newRow("a key given twice: the last, which holds, changes")
        << QByteArray("[MQTT]\nUser=a\nUser=b\n") << QStringList{"MQTT/User", "c"}
        << QByteArray("[MQTT]\nUser=a\nUser=c\n");
    // Added lines take the file's line end as well: the blank line, the new group and its key all
    // end in CRLF.
    QTest::newRow("CRLF stays") << QByteArray("[MQTT]\r\nUser=a\r\n")
                                << QStringList{"MQTT/User", "b", "View/Plot", "true"}
                                << QByteArray("[MQTT]\r\nUser=b\r\n\r\n[View]\r\nPlot=true\r\n");
    QTest::newRow("CR only stays")
        << QByteArray("[MQTT]\rUser=a\r") << QStringList{"MQTT/User", "b"}
        << QByteArray("[MQTT]\rUser=b\r");
    // The group must be found behind the mark; otherwise a second [MQTT] would be added at the
    // end.
    QTest::newRow("byte order mark stays")
        << QByteArray("\xEF\xBB\xBF[MQTT]\nUser=a\n") << QStringList{"MQTT/User", "b"}
        << QByteArray("\xEF\xBB\xBF[MQTT]\nUser=b\n");
    QTest::newRow("a key outside any group stays where it is")
        << QByteArray("COMPort=tcp://h:2000\n[System]\nCOMPort=COM1\n")
        << QStringList{"System/COMPort", "ttyS0"}
        << QByteArray("COMPort=tcp://h:2000\n[System]\nCOMPort=ttyS0\n");
    QTest::newRow("the same group twice: the key goes to the later one")
        << QByteArray("[MQTT]\nHost=h\n[View]\nLog=true\n[MQTT]\nPort=1\n")
        << QStringList{"MQTT/User", "u"}
        << QByteArray("[MQTT]\nHost=h\n[View]\nLog=true\n[MQTT]\nPort=1\nUser=u\n");
}

void TestIniFile::writerChangesOnlyTheKeysItSets()
{
    QFETCH(QByteArray, before);
    QFETCH(QStringList, values);
    QFETCH(QByteArray, after);
    IniValues pairs;
    // Two entries make one pair, so four strings give two settings; a last key without a text
    // would be dropped.
    for (int i = 0; i + 1 < values.size(); i += 2)
        pairs.append({values.at(i), values.at(i + 1)});
    QCOMPARE(iniWithValues(before, pairs), after);
}

void TestIniFile::textsSurviveTheWriter_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("password with , ; \" \\ = and a leading space")
        << QStringLiteral(" a,b;c\"d\\e=f");
    QTest::newRow("trailing space") << QStringLiteral("secret ");
    QTest::newRow("quotes around") << QStringLiteral("\"quoted\"");
    QTest::newRow("quote at the end") << QStringLiteral("a\"");
    QTest::newRow("backslash at the end") << QStringLiteral("a\\");
    // If the backslash were written as it is, a reader of escapes could take \x41 for the letter
    // A.
    QTest::newRow("backslash, then hex digits") << QStringLiteral("C:\\x41\\temp");
    // QSettings marks typed values with a leading at sign and doubles a literal one, so one and
    // two at signs must both come back unchanged.
    QTest::newRow("at sign first") << QStringLiteral("@home");
    QTest::newRow("two at signs first") << QStringLiteral("@@home");
    QTest::newRow("tab, newline, CR") << QStringLiteral("a\tb\nc\rd");
    // Written as \x1 and followed by a plain "a1", the character would read back as the single
    // number 0x1a1; the digits after an escape need care.
    QTest::newRow("control character, then hex digits")
        << QString(QChar(0x01)) + QStringLiteral("a1") + QChar(0x1B) + QStringLiteral("f");
    QTest::newRow("comment sign first") << QStringLiteral(";#x");
    QTest::newRow("beyond the Basic Multilingual Plane") << QStringLiteral("Jörg😀");
    QTest::newRow("looks like a group") << QStringLiteral("[MQTT]");
    QTest::newRow("empty") << QString();
}

// Into a file and back through the one reader, as both front ends read it.
void TestIniFile::textsSurviveTheWriter()
{
    QFETCH(QString, text);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A folder that is not there yet, as on a user's first start.
    const QString path = dir.filePath(QStringLiteral("velsor-bus/t.ini"));
    QString error;
    // The second key stands behind the text under test, so a newline or quote that spills out of
    // its line would damage it.
    QVERIFY2(writeIniValues(path,
                            {{QStringLiteral("MQTT/Password"), text},
                             {QStringLiteral("MQTT/User"), QStringLiteral("after")}},
                            &error),
             qPrintable(error));
    const IniFile ini = readIniFile(path);
    QCOMPARE(ini.values.value(QStringLiteral("MQTT/Password")), text);
    QCOMPARE(ini.values.value(QStringLiteral("MQTT/User")), QStringLiteral("after"));
    // No text may create a key of its own.
    QCOMPARE(ini.keys.size(), 2);
    // Written again over itself, nothing changes.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray once = file.readAll();
    QCOMPARE(iniWithValues(once, {{QStringLiteral("MQTT/Password"), text}}), once);
}

void TestIniFile::unwritableFileIsSaid()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A folder where the file should be.
    const QString path = dir.filePath(QStringLiteral("t.ini"));
    // A folder cannot be opened for writing as a file, not even by root, whom a read-only
    // permission would not stop.
    QVERIFY(QDir().mkdir(path));
    QString error;
    QVERIFY(!writeIniValues(path, {{QStringLiteral("MQTT/User"), QStringLiteral("x")}}, &error));
    QVERIFY(!error.isEmpty());
}

// The guiless main creates a QCoreApplication, so this test runs without a display.
QTEST_GUILESS_MAIN(TestIniFile)
#include "test_inifile.moc"
