// velsor-busd: the monitor as a service, for a machine without a display.

#include "service/configuration.h"
#include "service/logger.h"
#include "service/service.h"
#include "service/signalwatcher.h"

#include <QCoreApplication>
#include <csignal>
#include <cstdio>

int main(int argc, char *argv[])
{
    // Before anything can start a thread, so that no thread takes these
    // signals the old way; the watcher reads them in the event loop.
    const QVector<int> handled{SIGTERM, SIGINT, SIGHUP};
    SignalWatcher::block(handled);
    // A reader of standard error that went away must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit must end in a write error that the day recorder logs,
    // not in the end of the service.
    std::signal(SIGXFSZ, SIG_IGN);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velsor-busd"));
    const Logger logger;
    Logger::routeQtMessages(&logger);

    const CommandLine commandLine = parseCommandLine(QCoreApplication::arguments());
    if (commandLine.action == CommandLine::Action::Exit) {
        if (commandLine.exitStatus == 0) {
            std::fputs(qPrintable(commandLine.output), stdout);
            std::fflush(stdout);
        } else {
            logger.log(LogLevel::Error, commandLine.output);
        }
        return commandLine.exitStatus;
    }
    const ConfigResult config = loadConfiguration(commandLine, defaultConfigFile());
    if (!config.ok) {
        for (const QString &error : config.errors)
            logger.log(LogLevel::Error, error);
        return configurationErrorStatus;
    }

    SignalWatcher watcher(handled);
    if (!watcher.isValid()) {
        logger.log(LogLevel::Error,
                   QStringLiteral("cannot watch for signals: %1").arg(watcher.errorString()));
        return 1;
    }
    Service service(config.config, logger);
    QObject::connect(&watcher, &SignalWatcher::received, &service, [&service](int number) {
        if (number == SIGHUP)
            service.reopenFiles();
        else
            service.stop(number == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM"));
    });
    QObject::connect(&service, &Service::stopped, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    service.start();
    const int status = QCoreApplication::exec();
    Logger::routeQtMessages(nullptr);
    return status;
}
