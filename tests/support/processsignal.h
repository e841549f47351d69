#pragma once

#include <QProcess>
#include <csignal>
#include <sys/types.h>

// Signals only a process a test really started. A QProcess reports pid 0 when
// nothing runs, and under qemu-user Qt 5 can take a child that failed to start
// for pid -1: kill(0, ...) would reach the test's own process group and
// kill(-1, ...) every process the user may signal.
inline bool signalProcess(const QProcess &process, int signal)
{
    const qint64 pid = process.processId();
    return pid > 0 && ::kill(pid_t(pid), signal) == 0;
}

// QProcess::kill() and terminate() with the same guard: both signal the pid
// QProcess believes in.
inline void killProcess(QProcess &process)
{
    if (process.processId() > 0)
        process.kill();
}

inline void terminateProcess(QProcess &process)
{
    if (process.processId() > 0)
        process.terminate();
}
