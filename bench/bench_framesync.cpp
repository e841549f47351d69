// Throughput of frame synchronisation and decoding on two long streams: one
// like those recorded from a controller (mostly data packets, the three other
// kinds in between, some packets with bad checksums and some line noise), and
// the receiver's worst case, a marker every few bytes.
//
//   bench_framesync [megabytes] [runs]
//
// Prints the best of the runs, in MB/s (10^6 bytes) and as a multiple of the
// bus's line rate, timed on the processor clock of the thread: on a machine
// shared with builds the wall clock also counts the time given to others
// (shown beside it).

#include "bus/framesync.h"
#include "bus/measurement.h"
#include "simulator/packetencoder.h"

#include <QByteArray>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>

#ifdef __linux__
#include <sched.h>
#include <time.h>
#endif

namespace {

// 9600 baud, 8N1: ten bit times per byte.
constexpr double lineRate = 960.0;
constexpr int serialChunk = 32;

QByteArray randomBytes(std::mt19937 &random, int size)
{
    QByteArray bytes(size, '\0');
    for (char &byte : bytes)
        byte = static_cast<char>(random() & 0xFF);
    return bytes;
}

QByteArray buildStream(qint64 size)
{
    std::mt19937 random(20250603);
    QByteArray stream;
    stream.reserve(size + 256);

    DataFields fields;
    fields.tsa = 235;
    fields.tw = 481;
    fields.tsv = 300;
    fields.tam = -45;
    fields.tse = 250;
    fields.flow = 52;
    fields.energyTotal = 10000;
    fields.year = 25;
    int second = 0;
    while (stream.size() < size) {
        // One second of traffic: the values drift, and the clock runs.
        fields.tsa = static_cast<qint16>(fields.tsa + static_cast<int>(random() % 7) - 3);
        fields.tw = static_cast<qint16>(fields.tw + static_cast<int>(random() % 3) - 1);
        fields.tsv = static_cast<qint16>(fields.tsv + static_cast<int>(random() % 5) - 2);
        fields.tam = static_cast<qint16>(fields.tam + static_cast<int>(random() % 3) - 1);
        fields.tse = static_cast<qint16>(fields.tse + static_cast<int>(random() % 5) - 2);
        fields.flow = static_cast<qint16>(random() % 120);
        fields.pwm = static_cast<quint8>(random() % 101);
        fields.errorCode = random() % 40 == 0 ? static_cast<quint8>(random() % 52) : 0;
        fields.energyDay = static_cast<qint16>(second / 3600);
        fields.energyTotal += static_cast<qint32>(random() % 2);
        fields.hour = static_cast<quint8>(second / 3600 % 24);
        fields.minute = static_cast<quint8>(second / 60 % 60);
        fields.day = static_cast<quint8>(1 + second / 86400 % 28);
        ++second;

        QByteArray data = encodeDataPacket(fields);
        if (random() % 50 == 0)
            data = corruptPacket(data);
        stream += data;

        for (const quint16 marker : {quint16(0xFC1F), quint16(0x2302), quint16(0xFD05)}) {
            if (random() % 3 != 0)
                continue;
            const PacketKind &kind = *packetKindForMarker(marker);
            QByteArray packet = encodePacket(kind, randomBytes(random, kind.bodyLength - 1));
            if (random() % 50 == 0)
                packet = corruptPacket(packet);
            stream += packet;
        }
        if (random() % 20 == 0)
            stream += randomBytes(random, 1 + static_cast<int>(random() % 40));
    }
    return stream;
}

// Every marker starts a reading that must be decided, and every reading holds
// further markers: a marker every two to five bytes, with now and then a good
// packet whose body is as full of marker pairs as the rest.
QByteArray buildMarkerStorm(qint64 size)
{
    std::mt19937 random(20250604);
    const auto markerRun = [&](int length) {
        QByteArray run;
        while (run.size() < length) {
            const PacketKind &kind = packetKinds[random() % packetKinds.size()];
            run.append(static_cast<char>(kind.marker >> 8));
            run.append(static_cast<char>(kind.marker & 0xFF));
            // Bytes 40 to 7F belong to no marker.
            for (int gap = static_cast<int>(random() % 4); gap > 0; --gap)
                run.append(static_cast<char>(0x40 + random() % 0x40));
        }
        return run.left(length);
    };

    QByteArray stream;
    stream.reserve(size + 256);
    while (stream.size() < size) {
        stream += markerRun(40 + static_cast<int>(random() % 80));
        const PacketKind &kind = packetKinds[random() % packetKinds.size()];
        stream += encodePacket(kind, markerRun(kind.bodyLength - 1));
    }
    return stream;
}

double threadSeconds()
{
#ifdef __linux__
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
#else
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
#endif
}

struct Result
{
    double seconds = 0; // processor time of the thread
    double wallSeconds = 0;
    quint64 ok = 0;
    quint64 bad = 0;
    quint64 decoded = 0;
    quint64 others = 0;
    double sink = 0; // keeps the decoded values alive
};

Result runOnce(const QByteArray &stream, int chunk, bool decode)
{
    Result result;
    FrameSync sync([&](const PacketKind &kind, const QByteArray &body) {
        if (!kind.isData) {
            ++result.others;
            return;
        }
        if (!decode)
            return;
        if (const std::optional<Measurement> m = decodeMeasurement(body)) {
            ++result.decoded;
            result.sink += m->tsa + m->tw + m->tsv + m->tam + m->tse + m->flow + m->pwm +
                           m->errorCode + m->energyDay + m->energyTotal + m->status.size() +
                           m->controllerClock.size();
        }
    });

    const char *data = stream.constData();
    const qint64 size = stream.size();
    const double startCpu = threadSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (qint64 offset = 0; offset < size; offset += chunk)
        sync.feed(data + offset, std::min<qint64>(chunk, size - offset));
    const auto stop = std::chrono::steady_clock::now();
    const double stopCpu = threadSeconds();

    result.seconds = stopCpu - startCpu;
    result.wallSeconds = std::chrono::duration<double>(stop - start).count();
    result.ok = sync.dataPacketsOk();
    result.bad = sync.dataPacketsBad();
    return result;
}

Result best(const QByteArray &stream, int chunk, bool decode, int runs)
{
    Result fastest;
    for (int run = 0; run < runs; ++run) {
        const Result result = runOnce(stream, chunk, decode);
        if (run == 0 || result.seconds < fastest.seconds)
            fastest = result;
    }
    return fastest;
}

void report(const char *name, const QByteArray &stream, const Result &result)
{
    const double bytesPerSecond = double(stream.size()) / result.seconds;
    std::printf("%-32s %8.1f MB/s  %10.0f x line rate  (%.3f s, wall %.3f s; %llu ok, %llu bad, "
                "%llu decoded, %llu other good packets)\n",
                name, bytesPerSecond / 1e6, bytesPerSecond / lineRate, result.seconds,
                result.wallSeconds, static_cast<unsigned long long>(result.ok),
                static_cast<unsigned long long>(result.bad),
                static_cast<unsigned long long>(result.decoded),
                static_cast<unsigned long long>(result.others));
}

} // namespace

int main(int argc, char *argv[])
{
    const int megabytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 32;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

#ifdef __linux__
    // The receiver runs on one thread; keep it on one core so that a migration
    // does not land in a measurement.
    const int cpu = sched_getcpu();
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
    }
#endif

    const QByteArray stream = buildStream(qint64(megabytes) * 1000 * 1000);
    std::printf("stream: %.1f MB, %.1f days of bus traffic at the line rate; best of %d runs\n",
                stream.size() / 1e6, stream.size() / lineRate / 86400, runs);

    const Result whole = best(stream, int(stream.size()), true, runs);
    report("whole buffer, decoding", stream, whole);
    const Result chunked = best(stream, serialChunk, true, runs);
    report("32-byte feeds, decoding", stream, chunked);
    const Result syncOnly = best(stream, int(stream.size()), false, runs);
    report("whole buffer, no decoding", stream, syncOnly);

    const QByteArray storm = buildMarkerStorm(qint64(megabytes) * 1000 * 1000);
    const Result stormWhole = best(storm, int(storm.size()), true, runs);
    report("markers: whole buffer, decoding", storm, stormWhole);
    const Result stormChunked = best(storm, serialChunk, true, runs);
    report("markers: 32-byte feeds, decoding", storm, stormChunked);

    // Every way of feeding must find the same packets.
    const auto agree = [](const Result &a, const Result &b) {
        return a.ok == b.ok && a.bad == b.bad && a.others == b.others;
    };
    if (!agree(whole, chunked) || !agree(whole, syncOnly) || whole.decoded != whole.ok ||
        chunked.decoded != chunked.ok || !agree(stormWhole, stormChunked) ||
        stormWhole.decoded != stormWhole.ok) {
        std::fprintf(stderr, "packet counts differ between runs\n");
        return 1;
    }
    std::printf("checksum of decoded values: %.1f\n",
                whole.sink + chunked.sink + stormWhole.sink + stormChunked.sink);
    return 0;
}
