// The INI file between the Qt 5 and the Qt 6 build: each reads what the other
// wrote, umlauts included, and both write the same bytes. The fixtures in
// fixtures/ were written by writeWindowSettings of each build; the escaped one
// by a Qt 5 build that still left the file's encoding to Qt.

#include "base/iniencoding.h"
#include "base/inifile.h"
#include "base/settings.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QString fixture(const char *name)
{
    return QStringLiteral(VELSOR_FIXTURE_DIR "/") + QLatin1String(name);
}

// What the fixtures hold: an umlaut, an ß, a degree sign and a comma, which
// makes QSettings quote the value.
Settings umlautSettings()
{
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
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QMap<QByteArray, QByteArray> lines;
    QByteArray section;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith('['))
            section = line;
        else if (const int eq = line.indexOf('='); eq > 0)
            lines.insert(section + line.left(eq), line.mid(eq + 1));
    }
    return lines;
}

} // namespace

class TestIniFile : public QObject
{
    Q_OBJECT

private slots:
    void readsWhatEitherBuildWrote_data();
    void readsWhatEitherBuildWrote();
    void writesWhatEitherBuildWrote_data();
    void writesWhatEitherBuildWrote();
};

void TestIniFile::readsWhatEitherBuildWrote_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("Qt 5 build") << fixture("settings-qt5.ini");
    QTest::newRow("Qt 6 build") << fixture("settings-qt6.ini");
    QTest::newRow("earlier Qt 5 build, escapes") << fixture("settings-qt5-escaped.ini");
}

void TestIniFile::readsWhatEitherBuildWrote()
{
    QFETCH(QString, path);
    QVERIFY(QFile::exists(path));
    // As both front ends read it: the window and the service alike.
    const SettingValues values(readIniFile(path), FrontEnd::Window);
    QVERIFY(values.problems().isEmpty());
    const Settings read = readSettings(values);
    const Settings written = umlautSettings();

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
        QSettings ini(written, QSettings::IniFormat);
        useUtf8Ini(ini);
        const SettingValues nothingRead;
        SettingsWriter writer(ini, nothingRead);
        writeWindowSettings(writer, umlautSettings());
        writer.finish();
        QCOMPARE(ini.status(), QSettings::NoError);
    }
    const auto expected = iniLines(path);
    const auto actual = iniLines(written);
    QVERIFY(!expected.isEmpty());
    for (const QByteArray key : {"[System]COMPort", "[MQTT]ClientId", "[MQTT]User",
                                 "[MQTT]Password", "[MQTT]CAFile", "[MQTT]BaseTopic"}) {
        QVERIFY2(expected.contains(key), key.constData());
        QCOMPARE(actual.value(key), expected.value(key));
    }
    // Plain UTF-8, as an editor shows it, not Qt 5's escapes.
    QCOMPARE(actual.value("[MQTT]User"), QStringLiteral("Jörg").toUtf8());
}

QTEST_GUILESS_MAIN(TestIniFile)
#include "test_inifile.moc"
