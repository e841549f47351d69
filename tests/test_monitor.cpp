// The Monitor's ordered stop, in this process: the port closed, the files
// closed, the server no longer listening, and what was queued for the
// forwarding client handed to it before its connection ends.

#include "monitor/monitor.h"
#include "net/forwardingline.h"
#include "simulator/packetencoder.h"
#include "support/pty.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Upper limit for the waits on the event loop in this test and for the stop itself. A wait ends as
// soon as its condition holds, so the full 15 s pass only in a failing run.
constexpr int busTimeoutMs = 15000;

QStringList noPorts()
{
    return {};
}

} // namespace

class TestMonitor : public QObject
{
    Q_OBJECT

private slots:
    void stopClosesEverything_data();
    void stopClosesEverything();
};

void TestMonitor::stopClosesEverything_data()
{
    QTest::addColumn<bool>("withClient");

    QTest::newRow("no client") << false;
    QTest::newRow("client with lines queued") << true;
}

void TestMonitor::stopClosesEverything()
{
    QFETCH(bool, withClient);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    Monitor monitor(noPorts);
    monitor.setDataDirectory(dir.path());
    // The spy has to exist before start(), or an early signal would go uncounted and the wait
    // below would time out.
    QSignalSpy opened(&monitor.link(), &BusLink::opened);
    monitor.link().start(pty.slavePath());
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, busTimeoutMs);
    QVERIFY(monitor.startRecording(QStringLiteral("test")));
    QVERIFY(monitor.setDebugOutput(true));
    monitor.setServerSettings(
        {true, QStringLiteral("127.0.0.1"), QStringLiteral("0"), QStringLiteral("0")});
    QVERIFY(monitor.serverStart(true));

    QTcpSocket client;
    QByteArray expected;
    if (withClient) {
        client.connectToHost(QHostAddress::LocalHost, monitor.serverPort());
        QTRY_VERIFY_WITH_TIMEOUT(monitor.clientServed(), busTimeoutMs);
        // Fed here, without the event loop: every line is still in the
        // Monitor's queue when the stop comes.
        int taken = 0;
        // Called directly inside feed(), so both counters are up to date when the loop ends,
        // although no event loop has run.
        connect(&monitor, &Monitor::measurementTaken, this, [&](const Measurement &m) {
            expected += forwardingLine(m).toLatin1();
            ++taken;
        });
        for (int i = 0; i < 50; ++i) {
            DataFields fields;
            // Raw values 100 to 149 make every line different, so a lost, repeated or swapped line
            // shows in the final comparison.
            fields.tsa = qint16(100 + i);
            monitor.feed(encodeDataPacket(fields));
        }
        QCOMPARE(taken, 50);
        QCOMPARE(monitor.clientPendingBytes(), qint64(expected.size()));
    }

    // Set up before stop(): without a client the signal comes before stop() returns, and a later
    // spy would miss it.
    QSignalSpy stopped(&monitor, &Monitor::stopped);
    monitor.stop(busTimeoutMs);
    QVERIFY(!monitor.link().isOpen());
    QVERIFY(!monitor.recording());
    QVERIFY(!monitor.debugOutput());
    QVERIFY(!monitor.serverListening());
    if (withClient) {
        // Queued lines still have to go out, so the signal must wait until the event loop runs
        // again.
        QCOMPARE(stopped.size(), 0);
        QVERIFY(stopped.wait(busTimeoutMs));
    }
    QCOMPARE(stopped.size(), 1);
    QCOMPARE(stopped.first().at(0).toLongLong(), qint64(0));

    if (withClient) {
        // Waiting for the end of the connection first means that readAll() sees all that the
        // Monitor sent, because the socket keeps received bytes readable after it is closed.
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, busTimeoutMs);
        QCOMPARE(client.readAll(), expected);
    }
}

QTEST_GUILESS_MAIN(TestMonitor)
#include "test_monitor.moc"
