#include "watch/alarmcommand.h"

#include <csignal>
#include <unistd.h>

namespace {

void leadOwnSession()
{
    // Cannot fail: a child just forked leads no group yet.
    ::setsid();
}

} // namespace

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
void AlarmCommand::RunProcess::setupChildProcess()
{
    leadOwnSession();
}
#endif

AlarmCommand::AlarmCommand(QObject *parent)
    : QObject(parent)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    process.setChildProcessModifier(leadOwnSession);
#endif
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
        killRun();
    });
    connect(&process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // A crash or a kill ends in finished() as well; only a start that
        // failed ends here.
        if (error == QProcess::FailedToStart)
            done(process.errorString());
    });
    connect(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            [this](int exitCode, QProcess::ExitStatus status) {
                if (halted)
                    done(QStringLiteral("killed at the stop"));
                else if (killed)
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
    // command, with whatever it started.
    halted = true;
    process.disconnect(this);
    if (process.state() != QProcess::NotRunning) {
        killRun();
        process.waitForFinished(1000);
    }
}

void AlarmCommand::setCommand(const QString &command)
{
    commandLine = command.trimmed();
}

qint64 AlarmCommand::runningGroup() const
{
    return process.state() == QProcess::NotRunning ? 0 : process.processId();
}

void AlarmCommand::run(const QString &rule, const QString &change, const QString &text)
{
    if (commandLine.isEmpty() || halted)
        return;
    for (int i = 0; i < waiting.size(); ++i) {
        if (waiting.at(i).rule != rule)
            continue;
        waiting.remove(i);
        ++droppedSinceReport[rule];
        if (change == told.value(rule)) {
            // Back to what the command was last told: neither is news.
            ++droppedSinceReport[rule];
            return;
        }
        break;
    }
    waiting.append({rule, change, text});
    if (process.state() == QProcess::NotRunning)
        startNext();
}

void AlarmCommand::reportDropped()
{
    for (auto it = droppedSinceReport.cbegin(); it != droppedSinceReport.cend(); ++it)
        emit dropped(it.key(), it.value());
    droppedSinceReport.clear();
}

void AlarmCommand::startNext()
{
    if (halted || process.state() != QProcess::NotRunning)
        return;
    reportDropped();
    if (waiting.isEmpty())
        return;
    QStringList arguments = QProcess::splitCommand(commandLine);
    const AlarmRun next = waiting.takeFirst();
    told.insert(next.rule, next.change);
    running = next.rule + QLatin1Char(' ') + next.change;
    if (arguments.isEmpty()) {
        runningProgram = commandLine;
        done(QStringLiteral("no program in the command"));
        return;
    }
    runningProgram = arguments.takeFirst();
    killed = false;
    process.setProgram(runningProgram);
    process.setArguments(arguments + QStringList{next.rule, next.change, next.text});
    timeLimit.start();
    process.start();
}

void AlarmCommand::killRun()
{
    // The run leads its own group, so the group's id is its pid. Before its
    // setsid() there is no such group yet, and the run alone is there to
    // kill.
    const qint64 group = process.processId();
    if (group > 1 && ::kill(-pid_t(group), SIGKILL) == 0)
        return;
    process.kill();
}

QVector<AlarmRun> AlarmCommand::stop()
{
    if (halted)
        return {};
    halted = true;
    timeLimit.stop();
    if (process.state() != QProcess::NotRunning) {
        killRun();
        process.waitForFinished(1000);
    }
    reportDropped();
    QVector<AlarmRun> untold;
    untold.swap(waiting);
    return untold;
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
