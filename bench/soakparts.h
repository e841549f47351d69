#pragma once

// What both soak runs share: the simulated controller they start, with the
// options that shape its bus, and the table of counts they check.

#include "measure.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QProcess>
#include <QString>
#include <cstdio>

class SimulatedBus
{
public:
    void addOptions(QCommandLineParser *parser) const
    {
        parser->addOptions({seed, corrupt, garbage, other});
    }

    // Starts `program` on a pseudo-terminal of its own, waiting for "start"
    // on its input; the terminal's path, or an empty text if it did not start.
    QString start(QProcess *sim, const QString &program, const QCommandLineParser &parser) const
    {
        sim->start(program,
                   {QStringLiteral("--pty"), QStringLiteral("--wait-input"),
                    QStringLiteral("--max-rate"), QStringLiteral("--stats"),
                    QStringLiteral("--seed"), parser.value(seed), QStringLiteral("--corrupt"),
                    parser.value(corrupt), QStringLiteral("--garbage"), parser.value(garbage),
                    QStringLiteral("--other"), parser.value(other)});
        if (!sim->waitForStarted(10000) || !waitFor([&] { return sim->canReadLine(); }, 10000))
            return {};
        return QString::fromLocal8Bit(sim->readLine()).trimmed();
    }

    // "seed 1, corrupt 0.05, ..." for the first line of a run.
    QString describe(const QCommandLineParser &parser) const
    {
        return QStringLiteral("seed %1, corrupt %2, garbage %3, other %4")
            .arg(parser.value(seed), parser.value(corrupt), parser.value(garbage),
                 parser.value(other));
    }

private:
    const QCommandLineOption seed{QStringLiteral("seed"), QStringLiteral("Simulator seed."),
                                  QStringLiteral("n"), QStringLiteral("1")};
    const QCommandLineOption corrupt{QStringLiteral("corrupt"),
                                     QStringLiteral("Share of corrupt data packets."),
                                     QStringLiteral("p"), QStringLiteral("0.05")};
    const QCommandLineOption garbage{QStringLiteral("garbage"),
                                     QStringLiteral("Share of gaps with line noise."),
                                     QStringLiteral("p"), QStringLiteral("0.1")};
    const QCommandLineOption other{QStringLiteral("other"),
                                   QStringLiteral("Share of gaps with other packets."),
                                   QStringLiteral("p"), QStringLiteral("0.3")};
};

// Prints each count beside the one expected, and counts the mismatches.
class CountChecks
{
public:
    explicit CountChecks(int nameWidth)
        : width(nameWidth)
    {
    }

    void operator()(const char *what, quint64 got, quint64 expected)
    {
        const bool ok = got == expected;
        if (!ok)
            ++mismatches;
        std::printf("  %-*s %10llu   expected %10llu   %s\n", width, what,
                    static_cast<unsigned long long>(got), static_cast<unsigned long long>(expected),
                    ok ? "ok" : "MISMATCH");
    }

    bool passed() const { return mismatches == 0; }

private:
    int width;
    int mismatches = 0;
};
