// Writes the frame synchronisation fuzzer's seed corpus: streams of the
// simulated controller (all four packet kinds, corruption, garbage, stray
// markers, cut-off ends), each behind the one byte with which the fuzzer
// chooses how to cut the stream into reads.
//
//   seed_corpus <directory> [files] [seed]

#include "simulator/busstream.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: %s <directory> [files] [seed]\n", argv[0]);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    const int files = argc > 2 ? QByteArray(argv[2]).toInt() : 128;
    const quint32 seed = argc > 3 ? QByteArray(argv[3]).toUInt() : 1;
    if (files <= 0 || !QDir().mkpath(dir)) {
        std::fprintf(stderr, "seed_corpus: cannot write %d files into %s\n", files, argv[1]);
        return 1;
    }

    const QVector<QByteArray> streams = makeSeedCorpus(files, seed);
    for (int i = 0; i < streams.size(); ++i) {
        // Spread the cut choices, so that the seeds are also read in pieces of
        // many sizes from the start.
        const QByteArray input = QByteArray(1, static_cast<char>(i * 37 + 11)) + streams.at(i);
        QFile file(QDir(dir).filePath(QStringLiteral("seed-%1").arg(i, 4, 10, QLatin1Char('0'))));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(input) != input.size()) {
            std::fprintf(stderr, "seed_corpus: cannot write %s\n", qPrintable(file.fileName()));
            return 1;
        }
    }
    std::printf("seed_corpus: %d files in %s\n", int(streams.size()), argv[1]);
    return 0;
}
