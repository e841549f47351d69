// What one good data packet costs the main window when the plot already holds
// a long history, and what a day of points costs in memory.
//
// The real MainWindow reads a pseudo-terminal as its COM port. For each history
// length the five graphs are preloaded at one point per second, through the
// plot's own TemperaturePlot as if the points had come one by one while the
// plot showed the whole history (as long as that takes), then packets
// are written into the terminal one at a time. For every packet the GUI
// thread's CPU time is taken from writing its bytes until the redraw it causes
// has been drawn (or, for a packet that is not drawn again, over half the gap
// to the next packet): reading, decoding, the paced step when due and the
// queued replot with the paint events it posts. For the packets that add
// points the wall time until drawn is taken too: the delay between a packet on
// the line and its picture on the screen.
//
// With --ahead the history ends that many seconds after the host's time, as
// after a clock that ran ahead and was set back: every packet is then older
// than the newest point.
//
//   bench_plot [--packets N] [--interval MS] [--history SECONDS,...] [--ahead SECONDS]

#include "app/mainwindow.h"
#include "app/resources.h"
#include "measure.h"
#include "plot/temperatureplot.h"
#include "simulator/packetencoder.h"
#include "support/pty.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <QTextStream>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <qcustomplot.h>
#include <random>

namespace {

constexpr double secondsPerDay = 86400;

struct Options
{
    int packets = 120;
    // Four packets a second: every fourth one passes the one-second pace and
    // adds points, the others only redraw.
    int intervalMs = 250;
    QVector<qint64> histories{0, 3600, 86400, 7 * 86400, 30 * 86400};
    qint64 aheadSeconds = 0;
};

struct Figures
{
    double cpuMedianMs = 0; // every packet: GUI thread CPU time
    double cpuP99Ms = 0;
    double pacedMedianMs = 0; // packets that add points: until drawn
    double pacedP99Ms = 0;
    double pacedCpuMedianMs = 0;
    double mbPerDay = NAN;
};

double nowSeconds()
{
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

// A collector that warms up by day and cools down by night, with some noise;
// the other sensors follow it at a distance.
struct Weather
{
    std::mt19937 random{7};
    std::normal_distribution<double> noise{0, 0.3};

    double collector(double t)
    {
        return 40 + 30 * std::sin(2 * M_PI * t / secondsPerDay) + noise(random);
    }
};

constexpr double offsets[] = {0, -15, -5, -30, -10}; // TSA, TW, TSV, TMA, TSE

void preload(TemperaturePlot *temperatures, double first, qint64 count)
{
    Weather weather;
    for (qint64 i = 0; i < count; ++i) {
        const double key = first + double(i);
        const double tsa = weather.collector(key);
        PlotHistory::Values values;
        for (int g = 0; g < 5; ++g)
            values[size_t(g)] = tsa + offsets[g];
        temperatures->addPoints(key, values);
    }
}

QByteArray packetWithCollector(double tsa)
{
    const auto tenths = [](double celsius) { return qint16(std::lround(celsius * 10)); };
    DataFields f;
    f.tsa = tenths(tsa);
    f.tw = tenths(tsa + offsets[1]);
    f.tsv = tenths(tsa + offsets[2]);
    f.tam = tenths(tsa + offsets[3]);
    f.tse = tenths(tsa + offsets[4]);
    return encodeDataPacket(f);
}

// The plot pane shares the window with the display and the log settings;
// resize the window until the plot itself has the wanted size.
bool sizePlot(QWidget *window, QWidget *plot, const QSize &wanted)
{
    for (int i = 0; i < 10 && plot->size() != wanted; ++i) {
        window->resize(window->size() + wanted - plot->size());
        QCoreApplication::processEvents();
    }
    return plot->size() == wanted;
}

void idleFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Writes a packet and returns the time until the replot it causes has been
// drawn, or nothing when no replot follows within `waitMs` (a packet that adds
// no point and moves no range is not drawn again). The GUI thread's CPU time
// over the same span goes to `cpuMs` in either case.
std::optional<double> packetMs(PseudoTerminal &pty, QCustomPlot *plot, const QByteArray &packet,
                               double *cpuMs, int waitMs = 5000)
{
    QEventLoop loop;
    bool replotted = false;
    const auto done = QObject::connect(plot, &QCustomPlot::afterReplot, &loop, [&] {
        replotted = true;
        loop.quit();
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);

    QElapsedTimer clock;
    const double cpuStart = threadCpuMs();
    clock.start();
    if (!pty.write(packet)) {
        std::fprintf(stderr, "could not write to the pseudo-terminal\n");
        std::exit(1);
    }
    guard.start(waitMs);
    loop.exec();
    QCoreApplication::processEvents();
    const double ms = clock.nsecsElapsed() / 1e6;
    *cpuMs = threadCpuMs() - cpuStart;
    QObject::disconnect(done);
    if (!replotted)
        return std::nullopt;
    return ms;
}

std::optional<Figures> run(qint64 history, const Options &options)
{
    PseudoTerminal pty;
    if (!pty.isOpen()) {
        std::fprintf(stderr, "no pseudo-terminal: %s\n", qPrintable(pty.errorString()));
        return std::nullopt;
    }
    const QString slave = pty.slavePath();
    const QString iniPath = QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                            QCoreApplication::applicationName() + QStringLiteral(".ini");
    {
        QSettings ini(iniPath, QSettings::IniFormat);
        ini.setValue(QStringLiteral("System/COMPort"), slave);
    }
    struct RemoveIni
    {
        QString path;
        ~RemoveIni() { QFile::remove(path); }
    } removeIni{iniPath};

    auto window = std::make_unique<MainWindow>([slave] { return QStringList{slave}; });
    window->show();
    auto *plot = window->findChild<QCustomPlot *>(QStringLiteral("customPlot"));
    auto *temperatures = plot->findChild<TemperaturePlot *>();
    if (!window->findChild<QCheckBox *>(QStringLiteral("cb_ComportOk"))->isChecked()) {
        std::fprintf(stderr, "the window did not open %s\n", qPrintable(slave));
        return std::nullopt;
    }
    if (!sizePlot(window.get(), plot, QSize(900, 500))) {
        std::fprintf(stderr, "the plot is %dx%d, not 900x500\n", plot->width(), plot->height());
        return std::nullopt;
    }

    Figures figures;
    const double first = std::floor(nowSeconds()) - double(history) + double(options.aheadSeconds);
    if (history > 0) {
        // A program that has run for the whole history started at its first
        // point, so every fit of the time axis begins there.
        QObject::connect(plot->xAxis, qOverload<const QCPRange &>(&QCPAxis::rangeChanged), plot,
                         [plot, first](const QCPRange &range) {
                             if (range.lower != first)
                                 plot->xAxis->setRange(first, range.upper);
                         });
        plot->xAxis->setRange(first, plot->xAxis->range().upper);

        const qint64 before = residentKb();
        preload(temperatures, first, history);
        const qint64 after = residentKb();
        // Below a day the graphs fit into heap that is already resident, and
        // the difference says nothing.
        if (history >= secondsPerDay)
            figures.mbPerDay = (after - before) / 1024.0 / (double(history) / secondsPerDay);
    }

    // As if the history had come through the value step: the value axis spans
    // the collector's extremes.
    double low = 40, high = 40;
    const PlotHistory &points = temperatures->history();
    if (points.size() > 0) {
        const PlotHistory::Extremes extremes = points.extremes();
        low = std::min(low, extremes.min[0] / 10.0);
        high = std::max(high, extremes.max[0] / 10.0);
    }
    double cpu = 0;
    for (const double tsa : {low, high}) {
        packetMs(pty, plot, packetWithCollector(tsa), &cpu, 500);
    }

    Weather weather;
    QVector<double> cpus, paced, pacedCpus;
    QElapsedTimer pace;
    pace.start();
    for (int i = 0; i < options.packets; ++i) {
        idleFor(std::max(0, options.intervalMs - int(pace.elapsed())));
        pace.restart();
        const qint64 pointsBefore = temperatures->history().size();
        const auto ms = packetMs(pty, plot, packetWithCollector(weather.collector(nowSeconds())),
                                 &cpu, options.intervalMs / 2);
        const bool added = temperatures->history().size() > pointsBefore;
        if (added && !ms) {
            std::fprintf(stderr, "packet %d added points but was not drawn\n", i);
            return std::nullopt;
        }
        cpus.append(cpu);
        if (added) {
            paced.append(*ms);
            pacedCpus.append(cpu);
        }
    }
    if (history > 0 && plot->xAxis->range().lower != first) {
        std::fprintf(stderr, "the time axis no longer shows the history\n");
        return std::nullopt;
    }

    figures.cpuMedianMs = percentile(cpus, 0.5);
    figures.cpuP99Ms = percentile(cpus, 0.99);
    figures.pacedMedianMs = percentile(paced, 0.5);
    figures.pacedP99Ms = percentile(paced, 0.99);
    figures.pacedCpuMedianMs = percentile(pacedCpus, 0.5);
    return figures;
}

QString historyText(qint64 seconds)
{
    if (seconds == 0)
        return QStringLiteral("none");
    const auto count = [](qint64 n, const char *unit) {
        return QStringLiteral("%1 %2%3")
            .arg(n)
            .arg(QLatin1String(unit))
            .arg(n == 1 ? QString() : QStringLiteral("s"));
    };
    if (seconds % (7 * 86400) == 0 && seconds <= 4 * 7 * 86400)
        return count(seconds / (7 * 86400), "week");
    if (seconds % 86400 == 0)
        return count(seconds / 86400, "day");
    if (seconds % 3600 == 0)
        return count(seconds / 3600, "hour");
    return QStringLiteral("%1 s").arg(seconds);
}

Options parse(const QStringList &args)
{
    Options options;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const QString &name = args.at(i);
        const QString &value = args.at(i + 1);
        if (name == QLatin1String("--packets")) {
            options.packets = std::max(1, value.toInt());
        } else if (name == QLatin1String("--interval")) {
            options.intervalMs = std::max(0, value.toInt());
        } else if (name == QLatin1String("--ahead")) {
            options.aheadSeconds = std::max<qint64>(0, value.toLongLong());
        } else if (name == QLatin1String("--history")) {
            options.histories.clear();
            for (const QString &s : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
                options.histories.append(s.toLongLong());
        }
    }
    return options;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    initResources();
    const Options options = parse(app.arguments());

    std::printf("%d packets, %d ms apart, plot 900x500, history ending %lld s ahead\n\n",
                options.packets, options.intervalMs, static_cast<long long>(options.aheadSeconds));
    std::printf("| points preloaded (per graph) | all packets: median CPU ms | p99 CPU ms "
                "| packets adding points: median ms until drawn | p99 ms | median CPU ms "
                "| MB per day |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const qint64 history : options.histories) {
        const auto figures = run(history, options);
        if (!figures)
            return 1;
        std::printf("| %s (%lld) | %.2f | %.2f | %.2f | %.2f | %.2f | %s |\n",
                    qPrintable(historyText(history)), static_cast<long long>(history),
                    figures->cpuMedianMs, figures->cpuP99Ms, figures->pacedMedianMs,
                    figures->pacedP99Ms, figures->pacedCpuMedianMs,
                    std::isnan(figures->mbPerDay)
                        ? "-"
                        : qPrintable(QString::number(figures->mbPerDay, 'f', 2)));
        std::fflush(stdout);
    }
    cleanupResources();
    return 0;
}
