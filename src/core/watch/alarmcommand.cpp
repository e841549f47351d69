#include "watch/alarmcommand.h"

AlarmCommand::AlarmCommand(QObject *parent)
    : QObject(parent)
{
    timeLimit.setSingleShot(true);
    timeLimit.setInterval(defaultTimeLimitMs);
    // Its output is not ours to read: a command that writes much must not
    // stall on a full pipe. What it says on standard error goes to ours, the
    // log's.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(&timeLimit, &QTimer::timeout, this, [this] {
        killed = true;
        process.kill();
    });
    connect(&process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // A crash or a kill ends in finished() as well; only a start that
        // failed ends here.
        if (error == QProcess::FailedToStart)
            done(process.errorString());
    });
    connect(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            [this](int exitCode, QProcess::ExitStatus status) {
                if (killed)
                    done(QStringLiteral("killed after %1 ms").arg(timeLimit.interval()));
                else if (status == QProcess::CrashExit)
                    done(QStringLiteral("crashed"));
                else if (exitCode != 0)
                    done(QStringLiteral("exit code %1").arg(exitCode));
                else
                    done(QString());
            });
}

AlarmCommand::~AlarmCommand()
{
    // A run still going is not waited for: the program ends, and so does the
    // command.
    process.disconnect(this);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(1000);
    }
}

void AlarmCommand::setCommand(const QString &command)
{
    commandLine = command.trimmed();
}

void AlarmCommand::run(const QString &rule, const QString &change, const QString &text)
{
    if (commandLine.isEmpty())
        return;
    waiting.enqueue({rule, change, text});
    if (process.state() == QProcess::NotRunning)
        startNext();
}

void AlarmCommand::startNext()
{
    if (waiting.isEmpty() || process.state() != QProcess::NotRunning)
        return;
    QStringList arguments = QProcess::splitCommand(commandLine);
    const QStringList values = waiting.dequeue();
    running = values.at(0) + QLatin1Char(' ') + values.at(1);
    if (arguments.isEmpty()) {
        runningProgram = commandLine;
        done(QStringLiteral("no program in the command"));
        return;
    }
    runningProgram = arguments.takeFirst();
    killed = false;
    process.setProgram(runningProgram);
    process.setArguments(arguments + values);
    timeLimit.start();
    process.start();
}

void AlarmCommand::done(const QString &reason)
{
    timeLimit.stop();
    if (!reason.isEmpty())
        emit failed(runningProgram, running, reason);
    emit finished();
    // Not from inside the process's own signal: start the next one once it
    // has left.
    QMetaObject::invokeMethod(this, &AlarmCommand::startNext, Qt::QueuedConnection);
}
