#pragma once

#include <QObject>
#include <QProcess>
#include <QQueue>
#include <QStringList>
#include <QTimer>

// Runs the user's command on every raise and clear of an alarm: the program
// with its own arguments, then the rule, "raised" or "cleared" and the text,
// each an argument of its own. No shell comes between, so nothing in a text
// can become a command. One run at a time, the others queued; a run that
// takes longer than the time limit is killed. Everything happens through
// the event loop: the bus never waits for a command.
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

signals:
    // A run that could not start, was killed or ended with an error; `what`
    // names the rule and the change, `reason` says what went wrong.
    void failed(const QString &program, const QString &what, const QString &reason);
    // Every run, when it is over, whatever its end.
    void finished();

private:
    void startNext();
    void done(const QString &reason);

    QString commandLine;
    QQueue<QStringList> waiting; // the three arguments of each run
    QProcess process;
    QTimer timeLimit;
    QString running; // rule and change of the run under way
    QString runningProgram;
    bool killed = false;
};
