/*
 * Blocks the given signals, opens a signalfd for the same set and emits received() for each record
 * read from it. If either step fails, fd stays -1, so isValid() is false and there is no notifier.
 */
#include "service/signalwatcher.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

sigset_t setOf(const QVector<int> &signalNumbers)
{
    sigset_t set;
    sigemptyset(&set);
    for (int number : signalNumbers)
        sigaddset(&set, number);
    return set;
}

} // namespace

bool SignalWatcher::block(const QVector<int> &signalNumbers)
{
    const sigset_t set = setOf(signalNumbers);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

SignalWatcher::SignalWatcher(const QVector<int> &signalNumbers, QObject *parent)
    : QObject(parent)
{
    const sigset_t set = setOf(signalNumbers);
    if (!block(signalNumbers)) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &SignalWatcher::readSignals);
}

SignalWatcher::~SignalWatcher()
{
    // Deleted before the close: as a child it would otherwise live until ~QObject, still watching
    // a closed descriptor.
    delete notifier;
    if (fd >= 0)
        ::close(fd);
}

void SignalWatcher::readSignals()
{
    signalfd_siginfo info;
    for (;;) {
        const ssize_t n = ::read(fd, &info, sizeof info);
        if (n < 0 && errno == EINTR)
            continue;
        // No full record means that nothing is pending, which SFD_NONBLOCK reports at once, or
        // that the read failed.
        if (n != ssize_t(sizeof info))
            return;
        emit received(int(info.ssi_signo));
    }
}
