#pragma once

// The programs a test runs as processes: velsor-busd and the simulated
// controller, each started and stopped by its pid, and a forwarding client.
// The including test defines VELSOR_BUSD_PROGRAM and VELSOR_SIM_PROGRAM.

#include "bus/framesync.h"
#include "bus/measurement.h"
#include "support/processsignal.h"
#include "support/pty.h"

#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

namespace support {

// Bounds, not delays: on a busy machine bytes and processes may take a while.
inline constexpr int processStartTimeoutMs = 15000;
inline constexpr int processBusTimeoutMs = 15000;

// velsor-busd as a process, its standard error read as it comes.
class ServiceProcess
{
public:
    explicit ServiceProcess(const QTemporaryDir &home, const QByteArray &notifySocket = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // No configuration of the user who runs the tests, no journal.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
        env.remove(QStringLiteral("JOURNAL_STREAM"));
        if (notifySocket.isEmpty())
            env.remove(QStringLiteral("NOTIFY_SOCKET"));
        else
            env.insert(QStringLiteral("NOTIFY_SOCKET"), QString::fromLocal8Bit(notifySocket));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(home.path());
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this] { err += process.readAllStandardError(); });
    }

    ~ServiceProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            killProcess(process);
            process.waitForFinished(5000);
        }
    }

    void setEnvironment(const QString &name, const QString &value)
    {
        QProcessEnvironment env = process.processEnvironment();
        env.insert(name, value);
        process.setProcessEnvironment(env);
    }

    // `wrapper`: a program that runs the service in its place (exec), such as
    // setpriv as another user.
    bool start(const QStringList &arguments, const QStringList &wrapper = {})
    {
        if (wrapper.isEmpty())
            process.start(QStringLiteral(VELSOR_BUSD_PROGRAM), arguments);
        else
            process.start(wrapper.first(),
                          wrapper.mid(1) + QStringList{VELSOR_BUSD_PROGRAM} + arguments);
        return process.waitForStarted(processStartTimeoutMs);
    }

    QString log() const { return QString::fromUtf8(err); }

    // The first log line that matches, waited for; an invalid match when
    // none came in time.
    QRegularExpressionMatch waitForLine(const QString &pattern, int timeoutMs = processBusTimeoutMs)
    {
        const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
        QRegularExpressionMatch match;
        (void)QTest::qWaitFor(
            [&] {
                match = re.match(log());
                return match.hasMatch() || process.state() == QProcess::NotRunning;
            },
            timeoutMs);
        if (!match.hasMatch())
            match = re.match(log());
        return match;
    }

    // The port of the web page on 127.0.0.1, once the log names it; 0 when
    // it did not in time.
    quint16 webPort()
    {
        const QRegularExpressionMatch started =
            waitForLine(QStringLiteral("web page on http://127\\.0\\.0\\.1:(\\d+)/"));
        return started.hasMatch() ? quint16(started.captured(1).toUInt()) : 0;
    }

    int count(const QString &pattern) const
    {
        int n = 0;
        auto it =
            QRegularExpression(pattern, QRegularExpression::MultilineOption).globalMatch(log());
        while (it.hasNext()) {
            it.next();
            ++n;
        }
        return n;
    }

    void signal(int number) const { signalProcess(process, number); }

    bool waitForExit(int timeoutMs = processBusTimeoutMs)
    {
        (void)QTest::qWaitFor([this] { return process.state() == QProcess::NotRunning; },
                              timeoutMs);
        err += process.readAllStandardError();
        return process.state() == QProcess::NotRunning;
    }

    bool exitedWith(int status) const
    {
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == status;
    }

    QProcess process;

private:
    QByteArray err;
};

// A forwarding client that cuts the stream into lines (they end with
// "ErrorCode:<n>;" and carry no terminator).
class Client
{
public:
    explicit Client(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] {
            buffer += socket.readAll();
            static const QRegularExpression end(QStringLiteral("ErrorCode:\\d+;"));
            for (;;) {
                const auto m = end.match(QString::fromLatin1(buffer));
                if (!m.hasMatch())
                    break;
                lines.append(buffer.left(m.capturedEnd()));
                buffer.remove(0, m.capturedEnd());
            }
        });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    QTcpSocket socket;
    QList<QByteArray> lines;
    QByteArray buffer;
};

// The simulated controller writing to standard output; the test passes its
// bytes on to the pseudo-terminal and reads them itself, so that it knows
// every data packet the service was sent.
class Simulator
{
public:
    Simulator(PseudoTerminal &pty, const QStringList &options)
        : sync([this](const PacketKind &kind, const QByteArray &body) {
            if (kind.isData) {
                if (const auto m = decodeMeasurement(body))
                    sent.append(*m);
            }
        })
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this, &pty] {
            const QByteArray bytes = process.readAllStandardOutput();
            if (!relaying)
                return;
            sync.feed(bytes);
            if (!pty.write(bytes, writeTimeoutMs))
                ++writeFailures;
        });
        process.start(QStringLiteral(VELSOR_SIM_PROGRAM),
                      QStringList{QStringLiteral("--stdout"), QStringLiteral("--stats")} + options);
    }

    ~Simulator()
    {
        if (process.state() != QProcess::NotRunning) {
            killProcess(process);
            process.waitForFinished(5000);
        }
    }

    bool finished(int timeoutMs)
    {
        (void)QTest::qWaitFor([this] { return process.state() == QProcess::NotRunning; },
                              timeoutMs);
        return process.state() == QProcess::NotRunning && process.exitCode() == 0;
    }

    QProcess process;
    FrameSync sync;
    QList<Measurement> sent;
    int writeFailures = 0;
    // Once no one may read the terminal any more, a full one must not hold
    // the test up for long.
    bool relaying = true;
    int writeTimeoutMs = 5000;
};

} // namespace support
