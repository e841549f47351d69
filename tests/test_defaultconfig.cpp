// The service's default configuration as the package installs it: it must
// read as its comments promise, and hold no key the program does not know (a
// misspelt key would be ignored without a word).

#include "base/settings.h"

#include <QtTest>

class TestDefaultConfig : public QObject
{
    Q_OBJECT

private slots:
    void readsAsDocumented();
    void holdsOnlyKnownKeys();
};

void TestDefaultConfig::readsAsDocumented()
{
    const SettingValues values(readIniFile(QStringLiteral(VELSOR_DEFAULT_CONFIG)),
                               FrontEnd::Service);
    QCOMPARE(values.problems().size(), 0);
    const Settings s = readSettings(values);

    QCOMPARE(s.comPort, QStringLiteral("ttyUSB0"));
    QCOMPARE(s.server.active, false);
    QCOMPARE(s.server.address, QStringLiteral("127.0.0.1"));
    QCOMPARE(s.server.port, QStringLiteral("5001"));
    QCOMPARE(s.server.interval, QStringLiteral("10"));
    QCOMPARE(s.recording.directory, QStringLiteral("/var/lib/velsor-busd"));
    QCOMPARE(s.recording.baseName, QStringLiteral("velsor"));
    QCOMPARE(s.mqtt.active, false);
    QCOMPARE(s.mqtt.host, QStringLiteral("127.0.0.1"));
    QCOMPARE(s.mqtt.port, 1883);
    QCOMPARE(s.mqtt.clientId, QString());
    QCOMPARE(s.mqtt.user, QString());
    QCOMPARE(s.mqtt.password, QString());
    QCOMPARE(s.mqtt.passwordFile, QString());
    QCOMPARE(s.mqtt.tls, false);
    QCOMPARE(s.mqtt.baseTopic, QString());
    QCOMPARE(s.mqtt.interval, 10);
    QCOMPARE(s.mqtt.discovery, true);
    QCOMPARE(s.mqtt.discoveryPrefix, QStringLiteral("homeassistant"));
}

void TestDefaultConfig::holdsOnlyKnownKeys()
{
    const IniFile ini = readIniFile(QStringLiteral(VELSOR_DEFAULT_CONFIG));
    QVERIFY(ini.keys.contains(QStringLiteral("System/COMPort")));
    for (const QString &key : ini.keys)
        QVERIFY2(findSettingKey(key), qPrintable(key));
}

QTEST_GUILESS_MAIN(TestDefaultConfig)
#include "test_defaultconfig.moc"
