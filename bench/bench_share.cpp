// The delay from a byte written to the serial side of velsor-busd to a client
// of its share: the service as a process on a pseudo-terminal, one share
// client, one byte at a time, each waited for before the next.
//
//   bench_share --busd <velsor-busd> [--samples N]

#include "measure.h"
#include "support/processsignal.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

// Puts the service between a pseudo-terminal and a loopback TCP client and times single bytes
// across it. The order matters: the terminal is raw before the service opens it, and the service
// must have logged its port and the client before the first byte is sent. Returns 2 for bad
// arguments or no terminal, 1 when the service, the connection or a byte fails.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption busdOption(QStringLiteral("busd"), QStringLiteral("velsor-busd"),
                                        QStringLiteral("path"));
    const QCommandLineOption samplesOption(QStringLiteral("samples"),
                                           QStringLiteral("bytes to time"), QStringLiteral("n"),
                                           QStringLiteral("5000"));
    parser.addOptions({busdOption, samplesOption});
    parser.process(app);
    // Text that is no number becomes 0 and is refused by the lower bound.
    const int samples = parser.value(samplesOption).toInt();
    if (!parser.isSet(busdOption) || samples < 100) {
        std::fprintf(stderr, "bench_share: --busd is needed, --samples at least 100\n");
        return 2;
    }

    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 2;
    }
    // The bytes sent include control characters and mostly no newline; in the default line mode
    // the terminal would hold, translate or act on them.
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);

    // Declared before the process, so on an early return the process is destroyed, and thereby
    // killed, before its folder is removed.
    QTemporaryDir home;
    QProcess busd;
    QByteArray log;
    prepareService(busd, log, home.path());
    // Port 0 lets the system pick a free port; the log tells which.
    busd.start(parser.value(busdOption),
               {QStringLiteral("--port"), QString::fromLocal8Bit(name), QStringLiteral("--share"),
                QStringLiteral("127.0.0.1:0")});
    const QRegularExpression sharing(QStringLiteral("sharing the bus on 127\\.0\\.0\\.1:(\\d+)"));
    QRegularExpressionMatch port;
    QElapsedTimer startClock;
    startClock.start();
    // The short wait inside lets the process state and the 15 s limit be checked again even when
    // the service stays silent.
    while (
        busd.state() != QProcess::NotRunning && startClock.elapsed() < 15000 &&
        !((port = sharing.match(QString::fromUtf8(log))).hasMatch() && log.contains(" opened\n"))) {
        busd.waitForReadyRead(100);
    }
    if (!port.hasMatch()) {
        std::fprintf(stderr, "bench_share: the service did not start:\n%s\n", log.constData());
        return 1;
    }

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(port.captured(1).toUInt()));
    if (!client.waitForConnected(10000)) {
        std::fprintf(stderr, "bench_share: no connection to the share\n");
        return 1;
    }
    // The kernel can complete a connection before the service accepts it, so wait for the
    // service's own word. The 30 s count from its start, not from here.
    while (!log.contains("share client") && startClock.elapsed() < 30000)
        busd.waitForReadyRead(100);

    std::vector<double> delays;
    delays.reserve(size_t(samples));
    QElapsedTimer clock;
    for (int i = 0; i < samples + 100; ++i) {
        // Runs from 0 to 127 and starts over: round 128 sends 0 again.
        const char byte = char(i & 0x7f);
        clock.start();
        if (::write(master, &byte, 1) != 1) {
            std::perror("write");
            return 1;
        }
        while (client.bytesAvailable() == 0) {
            if (!client.waitForReadyRead(5000)) {
                std::fprintf(stderr, "bench_share: byte %d did not arrive\n", i);
                return 1;
            }
        }
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        // Empties the buffer after the time is taken; a byte left here would end the next round's
        // wait at once.
        client.readAll();
        if (i >= 100) // the first ones warm the caches up
            delays.push_back(ms);
    }
    // At least 100 delays exist here, so the maximum can be dereferenced.
    std::printf("bench_share: %d bytes, serial side to share client: median %.3f ms, 99th "
                "percentile %.3f ms, max %.3f ms\n",
                samples, percentile(delays, 0.5), percentile(delays, 0.99),
                *std::max_element(delays.begin(), delays.end()));

    terminateProcess(busd);
    if (!busd.waitForFinished(10000)) {
        killProcess(busd);
        busd.waitForFinished(5000);
    }
    ::close(master);
    ::close(slave);
    return 0;
}
