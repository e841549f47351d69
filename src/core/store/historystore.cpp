#include "store/historystore.h"

#include "record/csvrecording.h"
#include "record/dayfiles.h"
#include "record/dayyield.h"
#include "record/gzipsource.h"
#include "record/recordingreader.h"
#include "state/historyjson.h"
#include "store/sqlitestatement.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QSet>
#include <algorithm>
#include <cmath>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace {

// The columns of the values, in the order of SummaryValue.
const char *const valueColumns[SummaryValueCount] = {"tsa", "tw",   "tsv", "tam",
                                                     "tse", "flow", "pwm"};

// Every column below is built from the fixed names above, never from
// anything read or received.
QByteArray eachValue(const char *pattern)
{
    QByteArray out;
    for (const char *column : valueColumns) {
        if (!out.isEmpty())
            out += ", ";
        out += QByteArray(pattern).replace("@", column);
    }
    return out;
}

const QByteArray &summaryColumns()
{
    static const QByteArray columns =
        "rows, " + eachValue("@_min, @_max, @_mean, @_rows") + ", energy_day, energy_total";
    return columns;
}

constexpr int columnsPerValue = 4;
constexpr int summaryColumnCount = 1 + SummaryValueCount * columnsPerValue + 2;

const QByteArray &tierDefinition()
{
    static const QByteArray definition =
        "rows INTEGER NOT NULL, " +
        eachValue("@_min REAL, @_max REAL, @_mean REAL, @_rows INTEGER NOT NULL DEFAULT 0") +
        ", energy_day INTEGER, energy_total INTEGER";
    return definition;
}

// The summary of the minutes in [?1, ?2), in the order of summaryColumns().
const QByteArray &aggregateOfMinutes()
{
    static const QByteArray aggregate =
        "sum(rows), " +
        eachValue("min(@_min), max(@_max), sum(@_mean * @_rows) / nullif(sum(@_rows), 0), "
                  "coalesce(sum(@_rows), 0)") +
        ", (SELECT energy_day FROM minutes WHERE start >= ?1 AND start < ?2 AND energy_day IS "
        "NOT NULL ORDER BY start DESC LIMIT 1), (SELECT energy_total FROM minutes WHERE start >= "
        "?1 AND start < ?2 AND energy_total IS NOT NULL ORDER BY start DESC LIMIT 1)";
    return aggregate;
}

// Each step brings a store of version i to version i + 1.
QVector<QByteArray> migrations()
{
    return {
        "CREATE TABLE minutes(start INTEGER PRIMARY KEY, " + tierDefinition() +
            ");"
            "CREATE TABLE hours(start INTEGER PRIMARY KEY, " +
            tierDefinition() +
            ");"
            "CREATE TABLE days(start INTEGER PRIMARY KEY, date TEXT NOT NULL, end INTEGER NOT "
            "NULL, " +
            tierDefinition() +
            ", yield INTEGER NOT NULL, energy_total_first INTEGER, energy_total_last INTEGER);"
            "CREATE TABLE files(name TEXT PRIMARY KEY, date TEXT NOT NULL, size INTEGER NOT "
            "NULL, modified INTEGER NOT NULL);"
            "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER);",
    };
}

bool exec(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

QString errorOf(sqlite3 *db)
{
    return QString::fromUtf8(sqlite3_errmsg(db));
}

SummaryTotals totalsOfRow(const SqliteStatement &row, int first)
{
    SummaryTotals totals;
    totals.start = row.integer(first);
    totals.rows = int(row.integer(first + 1));
    for (int i = 0; i < SummaryValueCount; ++i) {
        const int c = first + 2 + i * columnsPerValue;
        const int rows = int(row.integer(c + 3));
        if (rows > 0)
            totals.values[size_t(i)] = {row.real(c), row.real(c + 1), row.real(c + 2) * rows, rows};
    }
    totals.energyDay = row.optionalInt(first + summaryColumnCount - 1);
    totals.energyTotal = row.optionalInt(first + summaryColumnCount);
    return totals;
}

// Binds the summary columns from `index` on.
void bindTotals(SqliteStatement &statement, int index, const SummaryTotals &totals)
{
    statement.bind(index++, qint64(totals.rows));
    for (const SummaryTotals::Value &v : totals.values) {
        if (v.rows > 0) {
            statement.bindReal(index, v.min);
            statement.bindReal(index + 1, v.max);
            statement.bindReal(index + 2, v.sum / v.rows);
        }
        statement.bind(index + 3, qint64(v.rows));
        index += columnsPerValue;
    }
    statement.bind(index, totals.energyDay);
    statement.bind(index + 1, totals.energyTotal);
}

qint64 startOfLocalDay(const QDate &date)
{
#if QT_VERSION >= QT_VERSION_CHECK(5, 14, 0)
    return date.startOfDay().toSecsSinceEpoch();
#else
    return QDateTime(date).toSecsSinceEpoch();
#endif
}

QDate localDateOf(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds).date();
}

QString dateText(const QDate &date)
{
    return date.toString(QStringLiteral("yyyy-MM-dd"));
}

// The calling thread gives way to every other of the machine.
void runInBackground()
{
#ifdef Q_OS_LINUX
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 19);
#endif
}

// A read transaction: one snapshot of the file for everything read in it.
class ReadSnapshot
{
public:
    explicit ReadSnapshot(sqlite3 *db)
        : db(db)
    {
        exec(db, "BEGIN");
    }
    ~ReadSnapshot() { exec(db, "COMMIT"); }

private:
    sqlite3 *db;
};

const char *const committedSequenceKey = "live_committed_sequence";
const char *const deliveredKey = "delivered_up_to";

} // namespace

HistoryStore::HistoryStore(const Options &options, EventSink events)
    : config(options)
    , events(std::move(events))
{
}

HistoryStore::~HistoryStore()
{
    stopThreads();
    if (readDb)
        sqlite3_close(readDb);
    if (writeDb)
        sqlite3_close(writeDb);
}

void HistoryStore::emitEvent(const StoreEvent &event) const
{
    if (events)
        events(event);
}

bool HistoryStore::openDatabase(QString *why, int *failure)
{
    *failure = SQLITE_OK;
    const QByteArray path = QFile::encodeName(config.path);
    int result =
        sqlite3_open_v2(path.constData(), &writeDb,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (result == SQLITE_OK) {
        sqlite3_extended_result_codes(writeDb, 0);
        sqlite3_busy_timeout(writeDb, 5000);
        // Reading the version is the first touch of the file: a file that is
        // no database fails here.
        SqliteStatement version(writeDb, "PRAGMA user_version");
        result = version.step();
        if (result == SQLITE_ROW)
            return true;
        if (result == SQLITE_OK || result == SQLITE_DONE)
            result = sqlite3_errcode(writeDb);
    }
    *failure = result;
    *why = writeDb ? errorOf(writeDb) : QString::fromUtf8(sqlite3_errstr(result));
    sqlite3_close(writeDb);
    writeDb = nullptr;
    return false;
}

bool HistoryStore::open()
{
    if (writeDb)
        return true;
    QString why;
    int failure = SQLITE_OK;
    bool opened = openDatabase(&why, &failure);
    if (!opened && (failure == SQLITE_NOTADB || failure == SQLITE_CORRUPT)) {
        moveAside();
        opened = openDatabase(&why, &failure);
    }
    if (!opened) {
        emitEvent({StoreEvent::Failed, why});
        return false;
    }
    if (!prepareSchema()) {
        if (writeDb) {
            sqlite3_close(writeDb);
            writeDb = nullptr;
        }
        return false;
    }
    const QByteArray path = QFile::encodeName(config.path);
    if (sqlite3_open_v2(path.constData(), &readDb, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        emitEvent({StoreEvent::Failed, errorOf(readDb)});
        sqlite3_close(readDb);
        readDb = nullptr;
        sqlite3_close(writeDb);
        writeDb = nullptr;
        return false;
    }
    sqlite3_busy_timeout(readDb, 5000);
    committedSequence = readMeta(committedSequenceKey).value_or(0);
    nextSequence = committedSequence + 1;
    delivered = readMeta(deliveredKey);
    lastCommitMs = config.clock->steadyMs();
    startThreads();
    return true;
}

bool HistoryStore::prepareSchema()
{
    int version = 0;
    {
        SqliteStatement statement(writeDb, "PRAGMA user_version");
        if (statement.step() == SQLITE_ROW)
            version = int(statement.integer(0));
    }
    if (version > schemaVersion) {
        StoreEvent event{StoreEvent::Newer, config.path};
        event.version = version;
        emitEvent(event);
        return false;
    }
    // The schema is read, and the first and last page of the minutes: a
    // check of every page (quick_check) would read years of them at each
    // start, seconds on a board's card.
    bool damaged = false;
    {
        SqliteStatement tables(writeDb, "SELECT count(*) FROM sqlite_master");
        damaged = tables.step() != SQLITE_ROW || (version == 0 && tables.integer(0) != 0);
    }
    if (!damaged && version > 0) {
        // Two statements: SQLite finds min() or max() alone in the key's
        // first or last page, both at once only by reading all of them.
        SqliteStatement first(writeDb, "SELECT min(start) FROM minutes");
        SqliteStatement last(writeDb, "SELECT max(start) FROM minutes");
        damaged = first.step() != SQLITE_ROW || last.step() != SQLITE_ROW;
    }
    if (damaged) {
        sqlite3_close(writeDb);
        writeDb = nullptr;
        moveAside();
        QString why;
        int failure = SQLITE_OK;
        if (!openDatabase(&why, &failure)) {
            emitEvent({StoreEvent::Failed, why});
            return false;
        }
        version = 0;
    }
    // A commit a minute rewrites a page of each tier, of the files and of
    // meta: the smaller the pages, the less a day of commits writes. An
    // empty file takes it before anything is in it.
    if (version == 0)
        exec(writeDb, "PRAGMA page_size=1024");
    // WAL: readers never wait for the writer, and a commit appends instead of
    // rewriting pages in place. NORMAL: a power loss may lose the last
    // commit, never the file.
    {
        SqliteStatement wal(writeDb, "PRAGMA journal_mode=WAL");
        if (wal.step() != SQLITE_ROW || wal.text(0) != QLatin1String("wal")) {
            emitEvent({StoreEvent::Failed, errorOf(writeDb)});
            return false;
        }
    }
    exec(writeDb, "PRAGMA synchronous=NORMAL");
    // A checkpoint waits for the disk twice; every 8 MB of pages rather than
    // every 1 000 pages (1 MB with the small pages) keeps the intake of years
    // from waiting most of its time.
    exec(writeDb, "PRAGMA wal_autocheckpoint=8192");
    if (version == schemaVersion)
        return true;

    const QVector<QByteArray> steps = migrations();
    static_assert(schemaVersion == 1, "one migration step per version");
    bool ok = exec(writeDb, "BEGIN IMMEDIATE");
    for (int v = version; ok && v < schemaVersion; ++v)
        ok = exec(writeDb, steps[v].constData());
    ok = ok &&
         exec(writeDb,
              QByteArray("PRAGMA user_version=" + QByteArray::number(schemaVersion)).constData());
    if (!ok || !exec(writeDb, "COMMIT")) {
        const QString why = errorOf(writeDb);
        exec(writeDb, "ROLLBACK");
        emitEvent({StoreEvent::Failed, why});
        return false;
    }
    StoreEvent event{version == 0 ? StoreEvent::Created : StoreEvent::Migrated, config.path};
    event.version = version;
    emitEvent(event);
    return true;
}

void HistoryStore::moveAside()
{
    const QString aside =
        config.path + QStringLiteral(".damaged-") +
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HHmmss"));
    // The journal files go with it: they belong to the old file, not the new.
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        if (QFile::exists(config.path + suffix))
            QFile::rename(config.path + suffix, aside + suffix);
    }
    emitEvent({StoreEvent::MovedAside, aside});
}

void HistoryStore::startThreads()
{
    try {
        writer = std::thread([this] { writerLoop(); });
        if (config.intake && !config.directory.isEmpty())
            intake = std::thread([this] { intakeLoop(); });
        else
            idle = true;
    } catch (const std::system_error &) {
        // Without a writer nothing is kept; queries still answer from what is
        // there.
    }
}

void HistoryStore::stopThreads()
{
    {
        std::lock_guard<std::mutex> guard(intakeLock);
        stopping = true;
    }
    intakeWake.notify_all();
    {
        std::lock_guard<std::mutex> guard(writerLock);
        stopping = true;
    }
    writerWake.notify_all();
    writerDone.notify_all();
    if (intake.joinable())
        intake.join();
    if (writer.joinable())
        writer.join();
}

// The bus's side -----------------------------------------------------------

void HistoryStore::take(const Reading &reading)
{
    const qint64 start = minuteStart(qint64(std::floor(reading.measurement.receivedAt)));
    bool finished = false;
    {
        std::lock_guard<std::mutex> guard(memoryLock);
        if (liveFrom == std::numeric_limits<qint64>::max())
            liveFrom = start;
        if (running && running->start != start) {
            held.push_back({nextSequence++, *running});
            running.reset();
            finished = true;
            if (held.size() > size_t(heldMinutesLimit)) {
                held.pop_front();
                ++lost;
            }
        }
        if (!running) {
            running = SummaryTotals();
            running->start = start;
        }
        running->add(reading);
    }
    if (finished)
        writerWake.notify_one();
}

int HistoryStore::heldMinutes() const
{
    std::lock_guard<std::mutex> guard(memoryLock);
    return int(held.size()) + (running ? 1 : 0);
}

void HistoryStore::flush()
{
    std::unique_lock<std::mutex> lock(writerLock);
    if (!writer.joinable() || stopping)
        return;
    flushWanted = true;
    const quint64 done = flushesDone;
    writerWake.notify_one();
    writerDone.wait(lock, [&] { return flushesDone != done || stopping; });
}

void HistoryStore::rescan()
{
    {
        std::lock_guard<std::mutex> guard(intakeLock);
        rescanWanted = true;
        idle = false;
    }
    intakeWake.notify_one();
}

// The writer ----------------------------------------------------------------

void HistoryStore::writerLoop()
{
    std::unique_lock<std::mutex> lock(writerLock);
    for (;;) {
        writerWake.wait_for(lock, std::chrono::milliseconds(config.lookEveryMs),
                            [this] { return fileJob || flushWanted || vacuumWanted || stopping; });
        if (fileJob) {
            FileJob job = std::move(*fileJob);
            lock.unlock();
            const bool ok = applyFile(job);
            lock.lock();
            fileFailed = !ok;
            fileJob.reset();
            writerDone.notify_all();
        }
        if (vacuumWanted && !fileJob && !stopping) {
            // Taken in file by file, each day's minutes, hours and day lie on
            // pages side by side; a year of hours then lies on pages spread
            // over the whole file, and its first read from the disk seeks
            // for each. Written anew, each tier lies in one piece. Once,
            // after a large intake; the bus's minutes wait in memory.
            lock.unlock();
            exec(writeDb, "VACUUM");
            lock.lock();
            vacuumWanted = false;
        }
        const bool last = stopping;
        const bool wanted = flushWanted;
        const bool due = config.clock->steadyMs() - lastCommitMs >= config.commitEveryMs;
        if (last || wanted || due) {
            lock.unlock();
            commitLive(last || wanted);
            lock.lock();
        }
        if (wanted) {
            flushWanted = false;
            ++flushesDone;
            writerDone.notify_all();
        }
        ++turns;
        if (last)
            return;
    }
}

bool HistoryStore::commitLive(bool everything)
{
    std::vector<SummaryTotals> batch;
    qint64 lastSequence = 0;
    qint64 previous = 0;
    {
        std::lock_guard<std::mutex> guard(memoryLock);
        // A minute the bus left a good while ago is finished, even without a
        // reading of the next.
        const qint64 now = config.clock->now().toSecsSinceEpoch();
        if (running && (everything || now >= running->start + 120)) {
            held.push_back({nextSequence++, *running});
            running.reset();
        }
        previous = committedSequence;
        for (const Held &h : held) {
            if (h.sequence > committedSequence) {
                batch.push_back(h.minute);
                lastSequence = h.sequence;
            }
        }
    }
    bool deliveredNow = false;
    std::optional<qint64> deliveredValue;
    {
        std::lock_guard<std::mutex> guard(deliveredLock);
        deliveredNow = deliveredChanged;
        deliveredValue = delivered;
    }
    lastCommitMs = config.clock->steadyMs();
    if (batch.empty() && !deliveredNow)
        return true;

    bool ok = exec(writeDb, "BEGIN IMMEDIATE") && writeRows("minutes", batch, true);
    std::set<qint64> hours;
    std::set<QDate> days;
    for (const SummaryTotals &m : batch) {
        hours.insert(m.start - ((m.start % 3600) + 3600) % 3600);
        days.insert(localDateOf(m.start));
    }
    for (auto it = hours.begin(); ok && it != hours.end(); ++it)
        ok = recomputeHour(*it);
    for (auto it = days.begin(); ok && it != days.end(); ++it) {
        ok = recomputeDay(*it);
        if (ok)
            noteLiveDayFile(*it);
    }
    const auto setMeta = [this](const char *key, qint64 value) {
        SqliteStatement statement(writeDb,
                                  "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)");
        statement.bind(1, QString::fromLatin1(key));
        statement.bind(2, value);
        return statement.run();
    };
    if (ok && !batch.empty())
        ok = setMeta(committedSequenceKey, lastSequence);
    if (ok && deliveredNow && deliveredValue)
        ok = setMeta(deliveredKey, *deliveredValue);
    ok = ok && exec(writeDb, "COMMIT");
    if (!ok) {
        rollBack();
        return false;
    }
    ++commitCount;
    {
        std::lock_guard<std::mutex> guard(memoryLock);
        // Those committed before are in every snapshot a query can still
        // hold; these stay until the next commit, for the ones that began
        // before this one.
        while (!held.empty() && held.front().sequence <= previous)
            held.pop_front();
        if (!batch.empty())
            committedSequence = lastSequence;
    }
    if (deliveredNow) {
        std::lock_guard<std::mutex> guard(deliveredLock);
        if (delivered == deliveredValue)
            deliveredChanged = false;
    }
    if (writeFailing) {
        writeFailing = false;
        StoreEvent event{StoreEvent::Resumed, config.path};
        event.count = qint64(lost - lostReported);
        emitEvent(event);
        rescan();
    }
    return true;
}

bool HistoryStore::writeDayFromMinutes(const QDate &date, qint64 start, qint64 end,
                                       const std::vector<SummaryTotals> &minutes)
{
    // Called in a transaction, with `minutes` in time order and all of them
    // in [start, end).
    std::vector<SummaryTotals> hours;
    SummaryTotals day;
    day.start = start;
    DayYield yield(date);
    std::optional<int> firstTotal;
    for (const SummaryTotals &m : minutes) {
        const qint64 hour = m.start - ((m.start % 3600) + 3600) % 3600;
        if (hours.empty() || hours.back().start != hour) {
            hours.emplace_back();
            hours.back().start = hour;
        }
        hours.back().merge(m);
        day.merge(m);
        if (m.energyDay)
            yield.addCount(m.start * 1000, *m.energyDay);
        if (!firstTotal)
            firstTotal = m.energyTotal;
    }
    SqliteStatement dropHours(writeDb, "DELETE FROM hours WHERE start >= ?1 AND start < ?2");
    dropHours.bind(1, start);
    dropHours.bind(2, end);
    SqliteStatement dropDay(writeDb, "DELETE FROM days WHERE start = ?1");
    dropDay.bind(1, start);
    if (!dropHours.run() || !writeRows("hours", hours, false) || !dropDay.run())
        return false;
    if (minutes.empty())
        return true;
    SqliteStatement insert(writeDb, "INSERT INTO days(start, date, end, " + summaryColumns() +
                                        ", yield, energy_total_first, energy_total_last) "
                                        "VALUES(?1, ?2, ?3, " +
                                        eachValue("?, ?, ?, ?") + ", ?, ?, ?, ?, ?, ?)");
    insert.bind(1, start);
    insert.bind(2, dateText(date));
    insert.bind(3, end);
    bindTotals(insert, 4, day);
    const int next = 4 + summaryColumnCount;
    insert.bind(next, qint64(yield.kWh()));
    insert.bind(next + 1, firstTotal);
    insert.bind(next + 2, day.energyTotal);
    return insert.run();
}

bool HistoryStore::writeRows(const char *table, const std::vector<SummaryTotals> &rows,
                             bool mergeWithStored)
{
    // A minute already stored in part (the running one at the last stop)
    // takes the rest in.
    static const QByteArray merge = [] {
        QByteArray set = " ON CONFLICT(start) DO UPDATE SET rows = rows + excluded.rows, ";
        set += eachValue(
            "@_min = CASE WHEN @_rows = 0 THEN excluded.@_min WHEN excluded.@_rows = 0 THEN @_min "
            "ELSE min(@_min, excluded.@_min) END, "
            "@_max = CASE WHEN @_rows = 0 THEN excluded.@_max WHEN excluded.@_rows = 0 THEN @_max "
            "ELSE max(@_max, excluded.@_max) END, "
            "@_mean = CASE WHEN @_rows + excluded.@_rows = 0 THEN NULL ELSE "
            "(coalesce(@_mean * @_rows, 0) + coalesce(excluded.@_mean * excluded.@_rows, 0)) / "
            "(@_rows + excluded.@_rows) END, "
            "@_rows = @_rows + excluded.@_rows");
        set += ", energy_day = coalesce(excluded.energy_day, energy_day), energy_total = "
               "coalesce(excluded.energy_total, energy_total)";
        return set;
    }();
    QByteArray sql =
        QByteArray("INSERT INTO ") + table + "(start, " + summaryColumns() + ") VALUES(?1";
    for (int i = 0; i < summaryColumnCount; ++i)
        sql += ", ?" + QByteArray::number(i + 2);
    sql += ')';
    if (mergeWithStored)
        sql += merge;
    SqliteStatement insert(writeDb, sql);
    if (!insert.isValid())
        return false;
    for (const SummaryTotals &row : rows) {
        insert.reset();
        insert.bind(1, row.start);
        bindTotals(insert, 2, row);
        if (!insert.run())
            return false;
    }
    return true;
}

bool HistoryStore::recomputeHour(qint64 start)
{
    SqliteStatement drop(writeDb, "DELETE FROM hours WHERE start = ?1");
    drop.bind(1, start);
    SqliteStatement insert(writeDb, "INSERT INTO hours(start, " + summaryColumns() +
                                        ") SELECT ?1, " + aggregateOfMinutes() +
                                        " FROM minutes WHERE start >= ?1 AND start < ?2 "
                                        "HAVING count(*) > 0");
    insert.bind(1, start);
    insert.bind(2, start + 3600);
    return drop.run() && insert.run();
}

bool HistoryStore::recomputeDay(const QDate &date)
{
    const qint64 start = startOfLocalDay(date);
    const qint64 end = startOfLocalDay(date.addDays(1));
    DayYield yield(date);
    {
        SqliteStatement read(writeDb, "SELECT start, energy_day FROM minutes WHERE start >= ?1 "
                                      "AND start < ?2 AND energy_day IS NOT NULL ORDER BY start");
        read.bind(1, start);
        read.bind(2, end);
        int result;
        while ((result = read.step()) == SQLITE_ROW)
            yield.addCount(read.integer(0) * 1000, int(read.integer(1)));
        if (result != SQLITE_DONE)
            return false;
    }
    SqliteStatement drop(writeDb, "DELETE FROM days WHERE start = ?1");
    drop.bind(1, start);
    SqliteStatement insert(
        writeDb,
        "INSERT INTO days(date, start, end, " + summaryColumns() +
            ", yield, energy_total_first, energy_total_last) SELECT ?3, ?1, ?2, " +
            aggregateOfMinutes() +
            ", ?4, (SELECT energy_total FROM minutes WHERE start >= ?1 AND start < ?2 AND "
            "energy_total IS NOT NULL ORDER BY start LIMIT 1), (SELECT energy_total FROM minutes "
            "WHERE start >= ?1 AND start < ?2 AND energy_total IS NOT NULL ORDER BY start DESC "
            "LIMIT 1) FROM minutes WHERE start >= ?1 AND start < ?2 HAVING count(*) > 0");
    insert.bind(1, start);
    insert.bind(2, end);
    insert.bind(3, dateText(date));
    insert.bind(4, qint64(yield.kWh()));
    return drop.run() && insert.run();
}

bool HistoryStore::noteFile(const DayFile &file)
{
    SqliteStatement statement(writeDb, "INSERT OR REPLACE INTO files(name, date, size, modified) "
                                       "VALUES(?1, ?2, ?3, ?4)");
    statement.bind(1, file.name);
    statement.bind(2, dateText(file.date));
    statement.bind(3, file.size);
    statement.bind(4, file.modifiedMs);
    return statement.run();
}

void HistoryStore::noteLiveDayFile(const QDate &date)
{
    // The day file the recorder writes holds the rows the bus brought, which
    // are now in the store: once it was taken in, what it is now need not be
    // read again. Its rows of the running minute are not committed yet; a
    // kill loses them, as it may lose the running minute anyway.
    if (config.directory.isEmpty())
        return;
    const std::optional<DayFile> file =
        dayFileIn(config.directory, config.baseName, dayFileName(config.baseName, date));
    if (!file)
        return;
    SqliteStatement update(writeDb, "UPDATE files SET size = ?2, modified = ?3 WHERE name = ?1");
    update.bind(1, file->name);
    update.bind(2, file->size);
    update.bind(3, file->modifiedMs);
    update.run();
}

void HistoryStore::rollBack()
{
    // A failing disk fails every commit: said once, until one gets through.
    const QString why = errorOf(writeDb);
    exec(writeDb, "ROLLBACK");
    if (!writeFailing) {
        writeFailing = true;
        lostReported = lost;
        emitEvent({StoreEvent::WriteFailed, why});
    }
}

bool HistoryStore::applyFile(const FileJob &job)
{
    qint64 cut;
    {
        std::lock_guard<std::mutex> guard(memoryLock);
        cut = liveFrom;
    }
    const qint64 dayStart = startOfLocalDay(job.file.date);
    const qint64 dayEnd = startOfLocalDay(job.file.date.addDays(1));
    const qint64 end = std::min(dayEnd, cut);
    std::vector<SummaryTotals> minutes;
    for (const SummaryTotals &m : job.minutes) {
        if (m.start < cut)
            minutes.push_back(m);
    }
    bool ok = exec(writeDb, "BEGIN IMMEDIATE");
    if (ok && end > dayStart) {
        SqliteStatement drop(writeDb, "DELETE FROM minutes WHERE start >= ?1 AND start < ?2");
        drop.bind(1, dayStart);
        drop.bind(2, end);
        ok = drop.run();
    }
    ok = ok && writeRows("minutes", minutes, true);
    if (cut >= dayEnd && dayStart % 3600 == 0 && dayEnd % 3600 == 0) {
        // The day's hours are all of this file's, and the day too: summed up
        // here from what was read, not read back.
        ok = ok && writeDayFromMinutes(job.file.date, dayStart, dayEnd, minutes);
    } else {
        for (qint64 hour = dayStart - ((dayStart % 3600) + 3600) % 3600; ok && hour < dayEnd;
             hour += 3600)
            ok = recomputeHour(hour);
        ok = ok && recomputeDay(job.file.date);
    }
    ok = ok && noteFile(job.file) && exec(writeDb, "COMMIT");
    if (!ok)
        rollBack();
    return ok;
}

// The intake ----------------------------------------------------------------

std::optional<HistoryStore::FileJob> HistoryStore::readDayFile(const DayFile &file)
{
    // A day file holds the rows of its local date; a row of another date is
    // no row of this file (an edit, a clock set wrong), and leaving it out
    // keeps what one file can make at a day's minutes.
    const qint64 fromMs = startOfLocalDay(file.date) * 1000;
    const qint64 toMs = startOfLocalDay(file.date.addDays(1)) * 1000;
    std::map<qint64, SummaryTotals> minutes;
    std::atomic<bool> cancel{false};
    const qint64 before = intakeDone;
    const auto progress = [&](qint64 done, qint64) {
        intakeDone = before + std::min(done, file.size);
        if (stopping)
            cancel = true;
    };
    const RecordingReport report = readRecordingReadings(
        {QDir(config.directory).filePath(file.name)},
        [&](const RecordingRow &row, const Reading &reading) {
            if (row.milliseconds < fromMs || row.milliseconds >= toMs)
                return;
            const qint64 start = minuteStart(qint64(std::floor(double(row.milliseconds) / 1000)));
            auto found = minutes.find(start);
            if (found == minutes.end()) {
                found = minutes.emplace(start, SummaryTotals()).first;
                found->second.start = start;
                intakePeak = std::max<int>(intakePeak, int(minutes.size()));
            }
            found->second.add(reading);
        },
        cancel, progress);
    if (report.cancelled || cancel)
        return std::nullopt;
    // A file that could not be read as a recording (gone meanwhile, gzipped
    // under another name, not a recording at all) makes no day: the day keeps
    // what it had, and a later look takes in what is there then.
    if (!report.refused.isEmpty())
        return FileJob{file, {}, true};
    FileJob job{file, {}, false};
    job.minutes.reserve(minutes.size());
    for (auto &entry : minutes)
        job.minutes.push_back(entry.second);
    return job;
}

void HistoryStore::intakeLoop()
{
    runInBackground();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(intakeLock);
            if (!rescanWanted && !stopping)
                idle = true;
            intakeWake.wait_for(lock, std::chrono::milliseconds(rescanIntervalMs),
                                [this] { return rescanWanted || stopping; });
            if (stopping)
                return;
            rescanWanted = false;
            idle = false;
        }
        QHash<QString, QPair<qint64, qint64>> stored;
        // A day file gzipped by the upkeep keeps its time: under its new name
        // it is the file taken in before, and is not read again.
        QSet<QPair<QString, qint64>> storedDays;
        {
            std::lock_guard<std::mutex> guard(readLock);
            SqliteStatement read(readDb, "SELECT name, size, modified, date FROM files");
            while (read.step() == SQLITE_ROW) {
                stored.insert(read.text(0), {read.integer(1), read.integer(2)});
                storedDays.insert({read.text(3), read.integer(2)});
            }
        }
        std::vector<DayFile> todo;
        qint64 bytes = 0;
        // Newest first, so that the recent past shows first; plain or gzipped.
        for (const DayFile &file : listDayFiles(config.directory, config.baseName)) {
            const auto found = stored.constFind(file.name);
            if (found != stored.cend() && found->first == file.size &&
                found->second == file.modifiedMs)
                continue;
            if (found == stored.cend() && GzipSource::isCompressedName(file.name) &&
                storedDays.contains({dateText(file.date), file.modifiedMs}))
                continue;
            todo.push_back(file);
            bytes += file.size;
        }
        if (todo.empty()) {
            emitEvent({StoreEvent::Scanned, {}});
            continue;
        }
        intakeTotal = std::max<qint64>(1, bytes);
        intakeDone = 0;
        intakeRunning = true;
        StoreEvent began{StoreEvent::IntakeBegan, {}};
        began.count = qint64(todo.size());
        began.bytes = bytes;
        emitEvent(began);
        QElapsedTimer timer;
        timer.start();
        qint64 done = 0;
        // The next file is read while the writer writes the one before.
        fileFailed = false;
        const auto handedOver = [this] {
            std::unique_lock<std::mutex> lock(writerLock);
            writerDone.wait(lock, [this] { return !fileJob || stopping; });
            return !stopping && !fileFailed;
        };
        bool handed = false;
        for (const DayFile &file : todo) {
            std::optional<FileJob> job = readDayFile(file);
            if (!job || (handed && !handedOver()))
                break;
            if (handed) {
                ++done;
                ++taken;
                handed = false;
            }
            if (job->unreadable)
                continue;
            std::unique_lock<std::mutex> lock(writerLock);
            if (stopping)
                break;
            fileJob = std::move(*job);
            handed = true;
            writerWake.notify_one();
        }
        if (handed && handedOver()) {
            ++done;
            ++taken;
        }
        if (done >= vacuumAfterFiles) {
            std::lock_guard<std::mutex> guard(writerLock);
            vacuumWanted = true;
            writerWake.notify_one();
        }
        intakeRunning = false;
        StoreEvent ended{StoreEvent::IntakeEnded, {}};
        ended.count = done;
        ended.milliseconds = timer.elapsed();
        emitEvent(ended);
        emitEvent({StoreEvent::Scanned, {}});
    }
}

std::optional<int> HistoryStore::intakePercent() const
{
    if (!intakeRunning)
        return std::nullopt;
    return int(std::min<qint64>(100, intakeDone * 100 / std::max<qint64>(1, intakeTotal)));
}

// Queries -------------------------------------------------------------------

std::optional<qint64> HistoryStore::readMeta(const char *key) const
{
    // Called with the read lock held, or before the threads start.
    SqliteStatement read(readDb ? readDb : writeDb, "SELECT value FROM meta WHERE key = ?1");
    read.bind(1, QString::fromLatin1(key));
    if (read.step() != SQLITE_ROW || read.isNull(0))
        return std::nullopt;
    return read.integer(0);
}

std::vector<SummaryTotals> HistoryStore::minutesInMemory(bool withRunning) const
{
    // Called with the read lock held and a snapshot open.
    const qint64 inFile = readMeta(committedSequenceKey).value_or(0);
    std::vector<SummaryTotals> minutes;
    std::lock_guard<std::mutex> guard(memoryLock);
    for (const Held &h : held) {
        if (h.sequence > inFile)
            minutes.push_back(h.minute);
    }
    if (withRunning && running)
        minutes.push_back(*running);
    return minutes;
}

std::vector<SummaryTotals> HistoryStore::readTier(const char *table, qint64 from, qint64 to) const
{
    std::vector<SummaryTotals> rows;
    SqliteStatement read(readDb, "SELECT start, " + summaryColumns() + " FROM " + table +
                                     " WHERE start >= ?1 AND start < ?2 ORDER BY start");
    read.bind(1, from);
    read.bind(2, to);
    while (read.step() == SQLITE_ROW)
        rows.push_back(totalsOfRow(read, 0));
    return rows;
}

QByteArray HistoryStore::historyJson(qint64 from, qint64 to, int points)
{
    points = std::clamp(points, 1, maxPoints);
    // The finest tier of which the span takes at most maxRowsRead rows: a
    // year answers from its 8 760 hours, whatever the points asked.
    const struct
    {
        const char *table;
        qint64 seconds;
    } tiers[] = {{"minutes", 60}, {"hours", 3600}, {"days", 86400}};
    const auto &tier = (to - from) / 60 <= maxRowsRead     ? tiers[0]
                       : (to - from) / 3600 <= maxRowsRead ? tiers[1]
                                                           : tiers[2];
    const bool byDay = tier.seconds == 86400;
    if (byDay)
        from = startOfLocalDay(localDateOf(from));
    else
        from -= ((from % tier.seconds) + tier.seconds) % tier.seconds;
    qint64 step = std::max<qint64>(tier.seconds, (to - from + points - 1) / points);
    step = (step + tier.seconds - 1) / tier.seconds * tier.seconds;
    const qint64 count = std::max<qint64>(1, (to - from + step - 1) / step);
    std::vector<SummaryTotals> buckets(static_cast<size_t>(count));
    const auto put = [&](const SummaryTotals &row, qint64 at) {
        if (at < from || at >= to)
            return;
        const size_t i = size_t((at - from) / step);
        if (i < buckets.size())
            buckets[i].merge(row);
    };
    {
        std::lock_guard<std::mutex> guard(readLock);
        ReadSnapshot snapshot(readDb);
        // A day's row is placed by its noon: its midnight moves with summer
        // time, its noon stays inside the day.
        for (const SummaryTotals &row : readTier(tier.table, byDay ? from - 86400 : from, to))
            put(row, byDay ? row.start + 43200 : row.start);
        for (const SummaryTotals &minute : minutesInMemory(true))
            put(minute, minute.start);
    }

    return ::historyJson(from, to, step, count, [&](int series, qint64 i) {
        const SummaryTotals::Value &v = buckets[size_t(i)].values[size_t(series)];
        return v.rows == 0 ? std::optional<BucketSummary>()
                           : BucketSummary{v.min, v.max, v.sum / v.rows};
    });
}

int HistoryStore::yieldOf(const QDate &date, const std::vector<SummaryTotals> &memory) const
{
    // Called with the read lock held and a snapshot open.
    const qint64 start = startOfLocalDay(date);
    const qint64 end = startOfLocalDay(date.addDays(1));
    std::map<qint64, int> counts;
    SqliteStatement read(readDb, "SELECT start, energy_day FROM minutes WHERE start >= ?1 AND "
                                 "start < ?2 AND energy_day IS NOT NULL");
    read.bind(1, start);
    read.bind(2, end);
    while (read.step() == SQLITE_ROW)
        counts[read.integer(0)] = int(read.integer(1));
    for (const SummaryTotals &m : memory) {
        if (m.start >= start && m.start < end && m.energyDay)
            counts[m.start] = *m.energyDay;
    }
    DayYield yield(date);
    for (const auto &entry : counts)
        yield.addCount(entry.first * 1000, entry.second);
    return yield.kWh();
}

QByteArray HistoryStore::yieldsJson()
{
    QMap<QString, int> days;
    {
        std::lock_guard<std::mutex> guard(readLock);
        ReadSnapshot snapshot(readDb);
        SqliteStatement read(readDb, "SELECT date, yield FROM days ORDER BY start");
        while (read.step() == SQLITE_ROW)
            days.insert(read.text(0), int(read.integer(1)));
        // Today's rows count at once: the days the minutes in memory touch
        // are summed up anew with them.
        const std::vector<SummaryTotals> memory = minutesInMemory(true);
        std::set<QDate> touched;
        for (const SummaryTotals &m : memory)
            touched.insert(localDateOf(m.start));
        for (const QDate &date : touched)
            days.insert(dateText(date), yieldOf(date, memory));
    }
    return ::yieldsJson(days);
}

// MinuteSource --------------------------------------------------------------

QVector<MinuteSummary> HistoryStore::minutesAfter(qint64 after, int limit) const
{
    std::map<qint64, SummaryTotals> minutes;
    if (limit <= 0)
        return {};
    {
        std::lock_guard<std::mutex> guard(readLock);
        ReadSnapshot snapshot(readDb);
        SqliteStatement read(readDb, "SELECT start, " + summaryColumns() +
                                         " FROM minutes WHERE start > ?1 ORDER BY start LIMIT ?2");
        read.bind(1, after);
        read.bind(2, qint64(limit));
        while (read.step() == SQLITE_ROW) {
            const SummaryTotals row = totalsOfRow(read, 0);
            minutes.emplace(row.start, row);
        }
        for (const SummaryTotals &m : minutesInMemory(false)) {
            if (m.start <= after)
                continue;
            const auto found = minutes.find(m.start);
            if (found == minutes.end())
                minutes.emplace(m.start, m);
            else
                found->second.merge(m);
        }
    }
    QVector<MinuteSummary> out;
    for (const auto &entry : minutes) {
        if (out.size() >= limit)
            break;
        out.append(entry.second.summary());
    }
    return out;
}

std::optional<qint64> HistoryStore::oldestMinute() const
{
    std::optional<qint64> oldest;
    {
        std::lock_guard<std::mutex> guard(readLock);
        ReadSnapshot snapshot(readDb);
        SqliteStatement read(readDb, "SELECT min(start) FROM minutes");
        if (read.step() == SQLITE_ROW && !read.isNull(0))
            oldest = read.integer(0);
        for (const SummaryTotals &m : minutesInMemory(false))
            oldest = std::min(oldest.value_or(m.start), m.start);
    }
    return oldest;
}

std::optional<qint64> HistoryStore::deliveredUpTo() const
{
    std::lock_guard<std::mutex> guard(deliveredLock);
    return delivered;
}

void HistoryStore::setDeliveredUpTo(qint64 start)
{
    // Written with the next commit: a push that delivers every few seconds
    // costs the card no more than the minutes do.
    std::lock_guard<std::mutex> guard(deliveredLock);
    delivered = start;
    deliveredChanged = true;
}
