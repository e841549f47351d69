// Day files kept compressed: the service's gzip of each day file (processor
// time, size before and after) and the history's reading of them back,
// plain and then compressed (processor time, peak resident memory), and a
// gzip bomb of a gigabyte read as the history reads it.
//
//   bench_dayfiles FOLDER    (day files such as velsor-sim --days 30 --interval 1 --out FOLDER
//                             writes; they are copied, the folder is left as it is)

#include "measure.h"
#include "record/csvrecording.h"
#include "record/dayfiles.h"
#include "record/recordingreader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <cstdio>
#include <sys/resource.h>
#include <zlib.h>

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

const std::atomic<bool> never{false};

void readAll(const char *what, const QStringList &files)
{
    const qint64 before = statusKb("VmHWM");
    const double cpu = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    const RecordingReport report = readRecordings(
        files, [](const RecordingRow &) {}, never);
    std::printf("%-24s %lld rows, %lld bad, %d refused: %.2f s CPU, %.2f s, peak resident "
                "+%lld kB\n",
                what, qlonglong(report.rows), qlonglong(report.badRows), int(report.refused.size()),
                cpuSeconds() - cpu, double(wall.elapsed()) / 1e3,
                qlonglong(statusKb("VmHWM") - before));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_dayfiles FOLDER\n");
        return 2;
    }
    const QDir source(QString::fromLocal8Bit(argv[1]));
    QTemporaryDir work;
    const QString base = QStringLiteral("velsor");
    QStringList plain;
    for (const DayFile &file : listDayFiles(source.path(), base)) {
        if (file.compressed || !QFile::copy(source.filePath(file.name), work.filePath(file.name)))
            continue;
        plain.prepend(work.filePath(file.name));
    }
    if (plain.isEmpty()) {
        std::fprintf(stderr, "no plain day files in %s\n", argv[1]);
        return 1;
    }
    readAll("plain, read back", plain);

    qint64 before = 0;
    qint64 after = 0;
    const double cpu = cpuSeconds();
    for (const QString &path : plain) {
        before += QFileInfo(path).size();
        QString reason;
        if (!compressDayFile(work.path(), QFileInfo(path).fileName(), &reason, never)) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(path), qPrintable(reason));
            return 1;
        }
        after += QFileInfo(path + QStringLiteral(".gz")).size();
    }
    const double seconds = cpuSeconds() - cpu;
    std::printf("compressed %d files: %.1f MB to %.1f MB (%.1f %%), %.2f s CPU, %.3f s a file\n",
                int(plain.size()), double(before) / 1e6, double(after) / 1e6,
                100.0 * double(after) / double(before), seconds, seconds / double(plain.size()));
    QStringList compressed;
    for (const QString &path : plain)
        compressed << path + QStringLiteral(".gz");
    readAll("compressed, read back", compressed);

    // A header and a gigabyte of zeros: 1 MB on the disk.
    QFile bomb(work.filePath(QStringLiteral("velsor_2000-01-01.CSV.gz")));
    if (!bomb.open(QIODevice::WriteOnly))
        return 1;
    const QByteArray zeros(1 << 20, '\0');
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(1 << 20, '\0');
    const QByteArray header = csvHeader().toLatin1();
    for (int i = 0; i <= 1024; ++i) {
        const QByteArray &in = i == 0 ? header : zeros;
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
        z.avail_in = uInt(in.size());
        do {
            z.next_out = reinterpret_cast<Bytef *>(out.data());
            z.avail_out = uInt(out.size());
            deflate(&z, i == 1024 ? Z_FINISH : Z_NO_FLUSH);
            bomb.write(out.constData(), out.size() - int(z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    bomb.close();
    std::printf("gzip bomb of 1 GiB in %lld kB:\n", qlonglong(bomb.size() / 1024));
    readAll("  read back", {bomb.fileName()});
    return 0;
}
