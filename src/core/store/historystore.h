#pragma once

#include "base/clock.h"
#include "record/dayfiles.h"
#include "state/reading.h"
#include "store/historysource.h"
#include "store/minutesummary.h"
#include "store/summarytotals.h"

#include <QDate>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

struct sqlite3;

// The file of the store in the recording folder. The web's list of day files
// takes only names of day files, so it never lists this one.
inline const QString historyStoreName = QStringLiteral("history.sqlite3");

// What happened to the store, for the log. Words at the edge: the service
// says them.
struct StoreEvent
{
    enum Kind {
        Created,     // a new store
        Migrated,    // an older layout brought up to this one's
        MovedAside,  // it did not open; kept under `text`, built anew
        Newer,       // written by a newer version; left as it is, not used
        Failed,      // cannot be opened or created; `text` says why
        WriteFailed, // a commit failed (`text`: why); what waits is held
        Resumed,     // written again; `count` minutes were lost meanwhile
        IntakeBegan, // `count` day files, `bytes` bytes to take in
        IntakeEnded, // `count` day files taken in, in `milliseconds`
        Scanned,     // a look at the folder is over: every file there is taken in
    };
    Kind kind = Created;
    QString text;
    qint64 count = 0;
    qint64 bytes = 0;
    qint64 milliseconds = 0;
    int version = 0;
};

// The store of the history: one SQLite file in WAL mode with a tier of
// minutes, one of hours and one of days, fed live with Readings and from the
// day files that are there.
//
// Threads: take() is called on the bus thread and only adds to the running
// minute in memory; one writer thread does all writing, committing what the
// bus brought at most once a commit interval (a minute by default, to spare a
// board's card), and what the intake read once per day file, with the file's
// size and time in the same transaction; an intake thread at the lowest
// priority reads the day files the store lacks, newest first. Queries and
// the MinuteSource run on the caller's thread through a reading connection
// of their own, and add the minutes still in memory, so today's rows count
// at once.
//
// Bounds: the minutes waiting for a commit are at most `heldMinutesLimit`
// (a day); beyond that, while the disk refuses, the oldest are dropped and
// counted. The intake keeps one day file's minutes at a time: every row it
// takes lies in the file's own local date, so at most 1500 minutes.
//
// A day file owns the minutes before the first minute the bus brought in
// this run; from then on the live readings own them, so the two never count
// a row twice.
class HistoryStore : public MinuteSource, public HistorySource
{
public:
    static constexpr int schemaVersion = 1;
    static constexpr int commitIntervalMs = 60 * 1000;
    static constexpr int heldMinutesLimit = 24 * 60;
    static constexpr qint64 rescanIntervalMs = 3600 * 1000;
    // An intake of this many files is followed by writing the file anew.
    static constexpr int vacuumAfterFiles = 30;
    // Tier rows one answer reads at most.
    static constexpr int maxRowsRead = 10000;
    static constexpr int maxPoints = 5000;

    struct Options
    {
        QString path;      // the store's file
        QString directory; // the day files; empty: none taken in
        QString baseName = QStringLiteral("velsor");
        const Clock *clock = &systemClock();
        qint64 commitEveryMs = commitIntervalMs;
        // How often the writer looks at the clock, which may be stepped.
        int lookEveryMs = 1000;
        bool intake = true;
    };
    using EventSink = std::function<void(const StoreEvent &event)>;

    explicit HistoryStore(const Options &options, EventSink events = nullptr);
    // Commits what is in memory, the running minute included.
    ~HistoryStore() override;
    HistoryStore(const HistoryStore &) = delete;
    HistoryStore &operator=(const HistoryStore &) = delete;

    // Opens, creates, migrates or rebuilds the store and starts its threads.
    // False where it cannot be used (a newer one, an unwritable folder):
    // nothing was changed then, and the events said why.
    bool open();
    bool isOpen() const { return writeDb != nullptr; }

    // Any thread; never waits on the disk.
    void take(const Reading &reading);
    // Looks for new and changed day files now.
    void rescan();
    // Commits what waits, now; returns once it is written (or failed).
    void flush();

    quint64 commits() const { return commitCount; }
    // How often the writer has looked whether a commit is due.
    quint64 writerTurns() const { return turns; }
    quint64 lostMinutes() const { return lost; }
    int heldMinutes() const;
    // Most minutes the intake held for one file since the start.
    int intakePeakMinutes() const { return intakePeak; }
    // Day files taken in since the start; whether the intake is idle.
    quint64 filesTaken() const { return taken; }
    bool intakeIdle() const { return idle; }

    // HistorySource
    QByteArray historyJson(qint64 from, qint64 to, int points) override;
    QByteArray yieldsJson() override;
    int finestStep() const override { return 60; }
    std::optional<int> intakePercent() const override;

    // MinuteSource
    QVector<MinuteSummary> minutesAfter(qint64 after, int limit) const override;
    std::optional<qint64> oldestMinute() const override;
    std::optional<qint64> deliveredUpTo() const override;
    void setDeliveredUpTo(qint64 start) override;

private:
    struct FileJob
    {
        DayFile file;
        std::vector<SummaryTotals> minutes;
        bool unreadable = false; // no recording could be read from it
    };

    bool openDatabase(QString *why, int *failure);
    bool prepareSchema();
    void moveAside();
    void startThreads();
    void stopThreads();
    void emitEvent(const StoreEvent &event) const;

    void writerLoop();
    bool commitLive(bool everything);
    bool applyFile(const FileJob &job);
    // Ends a transaction whose commit failed, and reports the first failure.
    void rollBack();
    bool writeRows(const char *table, const std::vector<SummaryTotals> &rows, bool mergeWithStored);
    bool writeDayFromMinutes(const QDate &date, qint64 start, qint64 end,
                             const std::vector<SummaryTotals> &minutes);
    bool recomputeHour(qint64 start);
    bool recomputeDay(const QDate &date);
    bool noteFile(const DayFile &file);
    void noteLiveDayFile(const QDate &date);

    void intakeLoop();
    std::optional<FileJob> readDayFile(const DayFile &file);

    // Tier rows in [from, to), read with the reading connection (lock held).
    std::vector<SummaryTotals> readTier(const char *table, qint64 from, qint64 to) const;
    // The finished and running minutes in memory that the database snapshot
    // does not hold yet.
    std::vector<SummaryTotals> minutesInMemory(bool withRunning) const;
    // The minutes of `date` with their day counts, committed and in memory.
    int yieldOf(const QDate &date, const std::vector<SummaryTotals> &memory) const;
    std::optional<qint64> readMeta(const char *key) const;

    const Options config;
    const EventSink events;
    sqlite3 *writeDb = nullptr;
    mutable sqlite3 *readDb = nullptr;
    mutable std::mutex readLock;

    // The bus's side: the running minute and the finished ones not yet
    // committed.
    mutable std::mutex memoryLock;
    // Each finished minute gets the next number; the store records the last
    // number it committed in the same transaction, so that a query adds from
    // memory exactly what its snapshot of the file lacks.
    struct Held
    {
        qint64 sequence = 0;
        SummaryTotals minute;
    };
    std::optional<SummaryTotals> running;
    std::deque<Held> held;
    qint64 nextSequence = 1;
    qint64 committedSequence = 0;
    qint64 liveFrom = std::numeric_limits<qint64>::max();
    std::atomic<quint64> lost{0};

    // The writer's queue.
    std::mutex writerLock;
    std::condition_variable writerWake;
    std::condition_variable writerDone;
    std::optional<FileJob> fileJob;
    bool deliveredChanged = false;
    bool flushWanted = false;
    bool vacuumWanted = false;
    quint64 flushesDone = 0;
    std::atomic<bool> stopping{false};
    std::thread writer;
    std::atomic<quint64> commitCount{0};
    std::atomic<quint64> turns{0};
    qint64 lastCommitMs = 0;
    bool writeFailing = false;
    quint64 lostReported = 0;

    mutable std::mutex deliveredLock;
    std::optional<qint64> delivered;

    // The intake's.
    std::mutex intakeLock;
    std::condition_variable intakeWake;
    bool rescanWanted = true;
    std::thread intake;
    std::atomic<qint64> intakeTotal{0};
    std::atomic<qint64> intakeDone{0};
    std::atomic<bool> intakeRunning{false};
    std::atomic<int> intakePeak{0};
    std::atomic<quint64> taken{0};
    std::atomic<bool> idle{false};
    std::atomic<bool> fileFailed{false};
};
