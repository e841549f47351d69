#include "app/mainwindow.h"
#include "app/resources.h"

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onTerminate(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

// Logging out, `kill` and Ctrl+C in a terminal stop the program by a
// signal, whose default action skips the window's destructor and with it the
// settings stored at exit. The handler only wakes the event loop, which then
// ends as if the window had been closed.
bool quitOnTerminate()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 &&
           ::sigaction(SIGINT, &action, nullptr) == 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // A file size limit must end in a write error that the recording reports,
    // not in the end of the program.
    std::signal(SIGXFSZ, SIG_IGN);
    std::unique_ptr<QSocketNotifier> terminate;
    if (quitOnTerminate()) {
        terminate = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(terminate.get(), &QSocketNotifier::activated, &app, [] {
            char byte;
            [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &byte, 1);
            QApplication::quit();
        });
    }
    initResources();
    int result = 0;
    {
        MainWindow window;
        window.show();
        // `VelsorBus FILE...`, as a file manager's "Open with" starts it: the
        // recordings open in a history window beside the live one.
        window.openHistory(QCoreApplication::arguments().mid(1));
        result = app.exec();
    }
    cleanupResources();
    return result;
}
