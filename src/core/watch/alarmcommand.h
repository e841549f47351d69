#pragma once

#include <QHash>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTimer>
#include <QVector>

// One change of a rule's alarm for the command: the three values it gets.
struct AlarmRun
{
    QString rule;
    QString change; // "raised" or "cleared"
    QString text;
};

// Runs the user's command on every raise and clear of an alarm: the program
// with its own arguments, then the rule, "raised" or "cleared" and the text,
// each an argument of its own. No shell comes between, so nothing in a text
// can become a command. Everything happens through the event loop: the bus
// never waits for a command.
//
// One run at a time. Of the changes that come meanwhile, each rule keeps its
// latest waiting, at most one: a change that finds an earlier one of its rule
// waiting takes its place, and one that undoes it (a clear after a raise that
// waits, a raise after a clear) leaves none, since the command's last word
// on the rule is true again. So at most one run per rule waits, however
// often an alarm flaps and however long a run takes; dropped() counts what
// was left out.
//
// Each run leads a process group of its own: a run that takes longer than the
// time limit is killed with everything it started, and so is the run under
// way at stop() or when the command is destroyed.
class AlarmCommand : public QObject
{
    Q_OBJECT

public:
    static constexpr int defaultTimeLimitMs = 30000;

    explicit AlarmCommand(QObject *parent = nullptr);
    ~AlarmCommand() override;

    // "program arg ..." with the quoting of QProcess::splitCommand; empty:
    // none. Holds from the next run on.
    void setCommand(const QString &command);
    QString command() const { return commandLine; }
    // A run under way gets the new limit counted from now.
    void setTimeLimit(int ms) { timeLimit.setInterval(ms); }

    void run(const QString &rule, const QString &change, const QString &text);

    bool isRunning() const { return process.state() != QProcess::NotRunning; }
    int queued() const { return waiting.size(); }
    // The changes waiting their turn, in the order they run.
    const QVector<AlarmRun> &waitingRuns() const { return waiting; }
    // The process group of the run under way; 0 when none runs.
    qint64 runningGroup() const;

    // For good: the run under way is killed with its group (failed() says
    // so), and the waiting ones are given up and returned, in their order,
    // for the caller to say that they were never told.
    QVector<AlarmRun> stop();

signals:
    // A run that could not start, was killed or ended with an error; `what`
    // names the rule and the change, `reason` says what went wrong.
    void failed(const QString &program, const QString &what, const QString &reason);
    // Every run, when it is over, whatever its end.
    void finished();
    // `changes` of `rule` waited and were left out for a later one of the
    // same rule since the last report; reported when the next run starts, or
    // at stop().
    void dropped(const QString &rule, int changes);

private:
    // The child leads a session, and so a process group, of its own. Qt 6
    // does this through setChildProcessModifier.
    class RunProcess : public QProcess
    {
    public:
        using QProcess::QProcess;
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    protected:
        void setupChildProcess() override;
#endif
    };

    void startNext();
    void done(const QString &reason);
    void killRun();
    void reportDropped();

    QString commandLine;
    QVector<AlarmRun> waiting; // at most one per rule
    // Per rule, the change of its last run started: what the command was
    // last told.
    QHash<QString, QString> told;
    QHash<QString, int> droppedSinceReport;
    RunProcess process;
    QTimer timeLimit;
    QString running; // rule and change of the run under way
    QString runningProgram;
    bool killed = false;
    bool halted = false;
};
