// What publishing over MQTT costs the thread that reads the bus, how long a
// value takes from the serial line to a subscriber, and what a broker that
// stops reading costs in memory. Runs Debian's mosquitto broker of its own.
//
// Line to subscriber: data packets are written into a pseudo-terminal, read
// back through QSerialPort as the monitor reads its COM port, synchronised,
// decoded and handed to the publisher with interval 0, one packet per gap at
// the bus's highest rate. For every packet: the reading thread's CPU time in
// publish(), and its CPU time for the whole read (read, synchronise, decode,
// publish); the wall time from writing the packet's last byte to its arrival
// at a subscriber in this process.
//
// Stalled broker: the broker is stopped with SIGSTOP while its connection
// stays open, and the publisher is given packets back to back. The resident
// memory of this process is sampled while they pile up.
//
// Many sites: as many publishers as sites, each with a client id and base
// topic of its own, send to one broker at the bus's highest rate with
// interval 0; a subscriber takes every state message. The broker's processor
// time is read from /proc.
//
//   bench_mqtt [--packets N] [--interval MS] [--stalled N] [--sites N] [--seconds N]

#include "brokerfixture.h"
#include "bus/framesync.h"
#include "bus/measurement.h"
#include "measure.h"
#include "mqtt/mqttpublisher.h"
#include "simulator/packetencoder.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSerialPort>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Options
{
    int packets = 600;
    // A data packet is 65 bytes; at 9600 baud, 8N1, the line carries one
    // every 68 ms when nothing else is sent.
    int intervalMs = 68;
    int stalled = 200000;
    int sites = 100;
    int seconds = 20;
};

double residentMb()
{
    return double(residentKb()) * 1024 / 1e6;
}

// Runs the event loop until the condition holds. Some conditions change on
// other threads, so a timer wakes the loop to look again.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QTimer tick;
    tick.start(5);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

MqttSettings settingsFor(const Broker &broker)
{
    MqttSettings s;
    s.active = true;
    s.port = broker.port();
    s.clientId = QStringLiteral("velsor-bench");
    s.baseTopic = QStringLiteral("velsor-bench");
    s.interval = 0;
    s.discovery = false;
    return s;
}

DataFields fieldsFor(int sequence)
{
    DataFields f;
    f.tsa = qint16(200 + sequence % 600);
    f.tw = 481;
    f.tsv = 520;
    f.tam = -35;
    f.tse = 402;
    // The packet's number in tenths, so that its message can be told apart:
    // MQTT holds the energy counters back until two packets agree, so they
    // cannot carry it.
    f.flow = qint16(sequence);
    f.pwm = 75;
    f.energyDay = 12;
    f.energyTotal = 815;
    f.errorCode = sequence % 10 == 0 ? 34 : 0;
    return f;
}

bool startBroker(Broker &broker)
{
    if (broker.start())
        return true;
    std::fprintf(stderr, "no broker: %s\n", qPrintable(broker.errorString()));
    return false;
}

bool connectPublisher(MqttPublisher &publisher, const Broker &broker)
{
    publisher.setSettings(settingsFor(broker));
    if (waitUntil([&] { return publisher.isConnected(); }, 10000))
        return true;
    std::fprintf(stderr, "publisher did not connect\n");
    return false;
}

int runStalled(const Options &options)
{
    Broker::Options brokerOptions;
    brokerOptions.logAll = false;
    Broker broker(brokerOptions);
    if (!startBroker(broker))
        return 1;
    MqttPublisher publisher;
    if (!connectPublisher(publisher, broker))
        return 1;
    Measurement m = decodeMeasurement(encodeDataBody(fieldsFor(1))).value();
    m.receivedAt = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;

    // Warm up with a broker that reads, so that the first allocations do not
    // count as growth.
    for (int i = 0; i < 2000; ++i)
        publisher.publish(m);
    waitUntil([&] { return publisher.pendingMessages() == 0; }, 10000);
    const double before = residentMb();
    const quint64 droppedBefore = publisher.droppedMessages();

    broker.pause();
    double peak = before;
    int peakPending = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 0; i < options.stalled; ++i) {
        publisher.publish(m);
        if (i % 1000 == 0) {
            QCoreApplication::processEvents();
            peak = std::max(peak, residentMb());
            peakPending = std::max(peakPending, publisher.pendingMessages());
        }
    }
    const double perPublishUs = elapsed.nsecsElapsed() / 1e3 / options.stalled;
    peak = std::max(peak, residentMb());
    const quint64 dropped = publisher.droppedMessages() - droppedBefore;
    const bool stillConnected = publisher.isConnected();

    broker.resume();
    const bool drained = waitUntil([&] { return publisher.pendingMessages() == 0; }, 30000);
    const double after = residentMb();

    std::printf("stalled broker: %d packets back to back, %.2f us per publish()\n", options.stalled,
                perPublishUs);
    std::printf("  dropped %llu, handed on %llu, most pending %d (limit %d), connected %s\n",
                static_cast<unsigned long long>(dropped),
                static_cast<unsigned long long>(quint64(options.stalled) - dropped), peakPending,
                MqttPublisher::pendingLimit, stillConnected ? "yes" : "no");
    std::printf("  resident memory %.2f MB before, peak %.2f MB (+%.0f kB), %.2f MB after the "
                "broker read again (%s)\n",
                before, peak, (peak - before) * 1000, after, drained ? "drained" : "NOT drained");
    return 0;
}

int runLine(const Options &options)
{
    Broker::Options brokerOptions;
    brokerOptions.logAll = false;
    Broker broker(brokerOptions);
    if (!startBroker(broker))
        return 1;
    MqttClient subscriber(QStringLiteral("velsor-bench-subscriber"));
    if (!subscriber.connectTo(broker.port()) || !subscriber.subscribe("velsor-bench/state")) {
        std::fprintf(stderr, "subscriber failed\n");
        return 1;
    }
    MqttPublisher publisher;
    if (!connectPublisher(publisher, broker))
        return 1;

    int master = -1;
    int slave = -1;
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);

    QSerialPort port;
    port.setPortName(QString::fromLocal8Bit(name));
    if (!port.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot open %s: %s\n", name, qPrintable(port.errorString()));
        return 1;
    }
    port.setBaudRate(QSerialPort::Baud9600);
    port.setDataBits(QSerialPort::Data8);
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::OneStop);
    port.setFlowControl(QSerialPort::NoFlowControl);

    QVector<double> publishCpu;
    QVector<double> readCpu;
    FrameSync sync([&](const PacketKind &kind, const QByteArray &body) {
        if (!kind.isData)
            return;
        std::optional<Measurement> m = decodeMeasurement(body);
        if (!m)
            return;
        m->receivedAt = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        const double start = threadCpuMs();
        publisher.publish(*m);
        publishCpu.append(threadCpuMs() - start);
    });
    QObject::connect(&port, &QSerialPort::readyRead, [&] {
        const double start = threadCpuMs();
        sync.feed(port.readAll());
        readCpu.append(threadCpuMs() - start);
    });

    QHash<int, SteadyClock::time_point> written;
    int next = 0;
    int sequence = 0;
    QTimer writer;
    writer.setTimerType(Qt::PreciseTimer);
    writer.setInterval(options.intervalMs);
    QObject::connect(&writer, &QTimer::timeout, [&] {
        // A number whose bytes form a marker would cut its packet short, as
        // on the real bus; such numbers are skipped.
        QByteArray packet = encodeDataPacket(fieldsFor(sequence));
        while (hasStrayMarker(packet, {0}))
            packet = encodeDataPacket(fieldsFor(++sequence));
        if (::write(master, packet.constData(), size_t(packet.size())) != packet.size())
            std::perror("write");
        written.insert(sequence++, SteadyClock::now());
        if (++next == options.packets)
            writer.stop();
    });
    writer.start();
    // A busy machine stretches the timer; the wait is for all packets, not
    // for a time.
    waitUntil([&] { return next == options.packets; }, options.packets * options.intervalMs * 4);
    waitUntil([&] { return subscriber.count() >= options.packets; }, 10000);

    QVector<double> latency;
    for (const ReceivedMessage &message : subscriber.messages()) {
        const int number = qRound(QJsonDocument::fromJson(message.payload)
                                      .object()
                                      .value(QStringLiteral("FLOW"))
                                      .toDouble(-1) *
                                  10);
        if (!written.contains(number))
            continue;
        latency.append(
            std::chrono::duration<double, std::milli>(message.arrived - written.value(number))
                .count());
    }
    port.close();
    ::close(slave);
    ::close(master);

    std::printf("line to subscriber: %d packets, one every %d ms, interval 0\n", options.packets,
                options.intervalMs);
    std::printf("  reading thread CPU in publish(): median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                percentile(publishCpu, 0.5), percentile(publishCpu, 0.99),
                percentile(publishCpu, 1.0));
    std::printf("  reading thread CPU per read (read, synchronise, decode, publish): median "
                "%.3f ms, p99 %.3f ms (%d reads)\n",
                percentile(readCpu, 0.5), percentile(readCpu, 0.99), int(readCpu.size()));
    std::printf("  last byte written to message at the subscriber: median %.2f ms, p99 %.2f ms, "
                "max %.2f ms (%d of %d arrived, %llu dropped)\n",
                percentile(latency, 0.5), percentile(latency, 0.99), percentile(latency, 1.0),
                int(latency.size()), options.packets,
                static_cast<unsigned long long>(publisher.droppedMessages()));
    return 0;
}

int runSites(const Options &options)
{
    Broker::Options brokerOptions;
    brokerOptions.logAll = false;
    Broker broker(brokerOptions);
    if (!startBroker(broker))
        return 1;
    MqttClient subscriber(QStringLiteral("velsor-bench-subscriber"));
    if (!subscriber.connectTo(broker.port()) || !subscriber.subscribe("velsor-sites/+/state")) {
        std::fprintf(stderr, "subscriber failed\n");
        return 1;
    }
    std::vector<std::unique_ptr<MqttPublisher>> publishers;
    for (int site = 0; site < options.sites; ++site) {
        MqttSettings s = settingsFor(broker);
        s.clientId = QStringLiteral("velsor-site-%1").arg(site);
        s.baseTopic = QStringLiteral("velsor-sites/site-%1").arg(site);
        s.discovery = true;
        publishers.push_back(std::make_unique<MqttPublisher>());
        publishers.back()->setSettings(s);
    }
    if (!waitUntil(
            [&] {
                return std::all_of(publishers.begin(), publishers.end(),
                                   [](const auto &p) { return p->isConnected(); });
            },
            30000)) {
        std::fprintf(stderr, "not every site connected\n");
        return 1;
    }

    Measurement m = decodeMeasurement(encodeDataBody(fieldsFor(1))).value();
    const int ticks = options.seconds * 1000 / options.intervalMs;
    int tick = 0;
    double publishMs = 0;
    const double brokerBefore = processCpuSeconds(broker.pid());
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(options.intervalMs);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        m.receivedAt = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        const double start = threadCpuMs();
        for (const auto &publisher : publishers)
            publisher->publish(m);
        publishMs += threadCpuMs() - start;
        if (++tick == ticks)
            timer.stop();
    });
    timer.start();
    const int sent = ticks * options.sites;
    waitUntil([&] { return tick == ticks; }, options.seconds * 1000 * 4);
    waitUntil([&] { return subscriber.count() >= sent; }, 20000);
    const double seconds = elapsed.nsecsElapsed() / 1e9;
    const double brokerCpu = processCpuSeconds(broker.pid()) - brokerBefore;
    quint64 dropped = 0;
    for (const auto &publisher : publishers)
        dropped += publisher->droppedMessages();

    std::printf("%d sites, each one state message every %d ms (interval 0), %d s\n", options.sites,
                options.intervalMs, options.seconds);
    std::printf("  %d messages sent, %d at the subscriber, %llu dropped: %.0f messages a second\n",
                sent, subscriber.count(), static_cast<unsigned long long>(dropped),
                subscriber.count() / seconds);
    std::printf("  broker CPU %.1f %% of one core; publishing CPU per site and message %.3f ms\n",
                100 * brokerCpu / seconds, publishMs / std::max(1, sent));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Options options;
    const QStringList arguments = app.arguments();
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        const QString &name = arguments.at(i);
        const int value = arguments.at(i + 1).toInt();
        if (name == QLatin1String("--packets"))
            options.packets = std::max(1, value);
        else if (name == QLatin1String("--interval"))
            options.intervalMs = std::max(1, value);
        else if (name == QLatin1String("--stalled"))
            options.stalled = std::max(1, value);
        else if (name == QLatin1String("--sites"))
            options.sites = std::max(0, value);
        else if (name == QLatin1String("--seconds"))
            options.seconds = std::max(1, value);
        else {
            std::fprintf(stderr, "usage: bench_mqtt [--packets N] [--interval MS] [--stalled N] "
                                 "[--sites N] [--seconds N]\n");
            return 2;
        }
    }
    if (runStalled(options) != 0 || runLine(options) != 0)
        return 1;
    return options.sites > 0 ? runSites(options) : 0;
}
