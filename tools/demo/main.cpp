// Starts the monitor fed by the simulated controller: the simulator creates a
// pseudo-terminal, and the real main window opens that device like any serial
// port. Only the port list differs from the program proper: pseudo-terminals
// are not listed by the system, so the demo adds the simulator's device.

#include "app/mainwindow.h"
#include "app/resources.h"
#include "base/inifile.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QProcess>
#include <QTimer>
#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Velsor-Bus monitor fed by the simulated controller."));
    parser.addHelpOption();
    const QCommandLineOption speedOption(QStringLiteral("speed"),
                                         QStringLiteral("Simulated seconds per real second."),
                                         QStringLiteral("factor"), QStringLiteral("60"));
    const QCommandLineOption rateOption(QStringLiteral("rate"),
                                        QStringLiteral("Data packets per second."),
                                        QStringLiteral("n"), QStringLiteral("2"));
    const QCommandLineOption screenshotOption(
        QStringLiteral("screenshot"), QStringLiteral("Save a picture of the window and quit."),
        QStringLiteral("file"));
    const QCommandLineOption secondsOption(
        QStringLiteral("seconds"), QStringLiteral("Run time before the screenshot is taken."),
        QStringLiteral("n"), QStringLiteral("10"));
    const QCommandLineOption startOption(
        QStringLiteral("start"),
        QStringLiteral("The controller's clock at the start, e.g. 2025-06-21T11:30."),
        QStringLiteral("datetime"));
    parser.addOptions({speedOption, rateOption, startOption, screenshotOption, secondsOption});
    parser.process(app);

    initResources();

    // The demo shows a sunny day, whatever the weather the simulator's seed
    // would make.
    QStringList simulatorArguments{QStringLiteral("--pty"),   QStringLiteral("--sunny"),
                                   QStringLiteral("--speed"), parser.value(speedOption),
                                   QStringLiteral("--rate"),  parser.value(rateOption)};
    if (parser.isSet(startOption))
        simulatorArguments << QStringLiteral("--start") << parser.value(startOption);
    QProcess simulator;
    simulator.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    simulator.start(QStringLiteral(VELSOR_SIM_PATH), simulatorArguments);
    if (!simulator.waitForStarted(5000)) {
        std::fprintf(stderr, "The simulated controller did not start.\n");
        return 1;
    }
    while (!simulator.canReadLine() && simulator.waitForReadyRead(5000)) {
    }
    const QString device = QString::fromLocal8Bit(simulator.readLine()).trimmed();
    if (device.isEmpty()) {
        std::fprintf(stderr, "The simulated controller named no device.\n");
        return 1;
    }
    std::printf("Simulated controller on %s\n", qPrintable(device));
    std::fflush(stdout);

    // The monitor opens the port stored in its settings; point them at the
    // simulator's device, leaving every other setting as the user left it.
    {
        const QString iniPath = QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                                QCoreApplication::applicationName() + QStringLiteral(".ini");
        IniValues values{{QStringLiteral("System/COMPort"), device}};
        const auto stored = readIniFile(iniPath).values;
        // A first look deserves room for the values and the plot.
        if (!stored.contains(QStringLiteral("Window/Width"))) {
            values.append({QStringLiteral("Window/Width"), QStringLiteral("1100")});
            values.append({QStringLiteral("Window/Height"), QStringLiteral("650")});
        }
        // The simulated controller's clock runs on its own day, sped up: the
        // rule that compares it with this computer's would stand after an
        // hour. Off, unless the user has set it.
        if (!stored.contains(QStringLiteral("Watch/Clock")))
            values.append({QStringLiteral("Watch/Clock"), QStringLiteral("false")});
        QString error;
        if (!writeIniValues(iniPath, values, &error))
            std::fprintf(stderr, "Could not write %s: %s\n", qPrintable(iniPath),
                         qPrintable(error));
    }

    int result = 0;
    {
        MainWindow window([device] { return systemPortNames() << device; });
        window.show();
        if (parser.isSet(screenshotOption)) {
            const QString file = parser.value(screenshotOption);
            QTimer::singleShot(parser.value(secondsOption).toInt() * 1000, &window, [&] {
                if (!window.grab().save(file))
                    std::fprintf(stderr, "Could not write %s\n", qPrintable(file));
                app.quit();
            });
        }
        result = app.exec();
    }
    // With the monitor gone nothing reads the device any more, and a gentle
    // stop would only wait for a reader to take what the simulator still holds.
    simulator.kill();
    simulator.waitForFinished(3000);
    cleanupResources();
    return result;
}
