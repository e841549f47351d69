#pragma once

#include "record/dayfiles.h"

#include <QByteArray>
#include <QDate>
#include <QHash>
#include <QString>
#include <QVector>
#include <array>
#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

// The day files of the service's recording folder as the web reads them: the
// history in buckets, the yields per day and month, and the list of files.
// Read through the one reader of recordings, on as many threads as there are
// cores; what a file held is kept per minute, so that a second look at a year
// does not read it again. A file that changed since (today's, growing) is read
// anew. Safe to use from several threads at once.
class RecordingArchive
{
public:
    static constexpr int seriesCount = 7; // TSA, TW, TSV, TAM, TSE, FLOW, PWM
    static constexpr int defaultPoints = 1000;
    static constexpr int maxPoints = 5000;

    // What a minute of one file held, of the values the monitor vouches for
    // (record/recordingreader.h, RowReadings): a series' extremes and sum
    // over the rows that measured it, `counts` of them.
    struct Minute
    {
        qint64 startMs = 0;
        int rows = 0;
        std::array<int, seriesCount> counts{};
        std::array<float, seriesCount> min{};
        std::array<float, seriesCount> max{};
        std::array<float, seriesCount> sum{};
    };

    // What one file held: its minutes and its DayYield.
    struct Day
    {
        std::vector<Minute> minutes;
        int yield = 0;
        bool hasRows = false;
    };

    using DayFile = ::DayFile;

    // What is kept stays under `cacheLimitBytes`: by default some 540 days
    // of a row a second (a day's minutes take about 180 KB), so that a small
    // board keeps a year and a half at hand without running short.
    RecordingArchive(const QString &directory, const QString &baseName,
                     qint64 cacheLimitBytes = 96 * 1024 * 1024);

    ~RecordingArchive();
    RecordingArchive(const RecordingArchive &) = delete;
    RecordingArchive &operator=(const RecordingArchive &) = delete;

    QString directory() const { return dir; }

    // Reads the newest day files, as many as can be kept, on threads that
    // give way to all others, so that the first look at the history finds
    // them at hand. Stops when the archive goes.
    void readAhead();
    bool isReadingAhead() const { return readingAhead; }

    // The day files, newest first, plain or compressed (listDayFiles()): the
    // names dayFileName() writes, case and all, that are regular files in the
    // folder itself (a symbolic link is none).
    QVector<DayFile> dayFiles() const;

    // {"from":…,"to":…,"step":…,"time":[…],"TSA":{"min":[…],"max":[…],"mean":[…]},…}
    // for Unix seconds [from, to) in at most `points` buckets.
    QByteArray historyJson(qint64 from, qint64 to, int points);
    // {"days":[{"date":"…","kWh":…},…],"months":[{"month":"…","kWh":…},…]}:
    // every day file with rows, its DayYield (record/dayyield.h), and each
    // month the sum of its days.
    QByteArray yieldsJson();

    // Ends every reading under way (answers then come short) and every one
    // to come, so that a server that stops need not wait for a year of
    // files.
    void stopReading();

    // Bytes the kept minutes take, and the days they are of.
    qint64 cachedBytes() const;
    int cachedDays() const;

private:
    struct Cached
    {
        qint64 size = 0;
        qint64 modifiedMs = 0;
        Day day;
    };
    using Bucket = Minute;

    using DayUse = std::function<void(const Day &day)>;
    // Hands what each file held to `use`, in the order given: those kept as
    // they are, the others read first, several files at once. With
    // `background`, on threads that give way to all others, until it is set.
    void withDays(const QVector<DayFile> &files, const DayUse &use,
                  const std::atomic<bool> *background = nullptr);
    bool isKept(const DayFile &file) const;
    void keep(const DayFile &file, Day day);
    void evict(const QString &keep);

    const QString dir;
    const QString base;
    const qint64 cacheLimit;
    mutable std::mutex lock;
    QHash<QString, Cached> cache;
    std::list<QString> used; // least recently used first
    qint64 bytes = 0;
    std::thread ahead;
    std::atomic<bool> stopReadingAhead{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> readingAhead{false};
};

// "T" of /api/history: Unix seconds, or ISO 8601 (local time without an
// offset). False for anything else.
bool parseHistoryTime(const QString &text, qint64 *seconds);
