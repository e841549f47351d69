/*
 * Answers history and yield queries from the day files, keeping each file's content per minute in
 * a cache bounded by bytes. Both the yields and histories with buckets of a minute or more go
 * through withDays(), which reads missing files in parallel without the lock, then takes it to
 * hand each day over in order and to cache it. Finer histories read the rows directly and leave
 * the cache alone. Reading ahead fills the same cache from a thread of its own. The mutex guards
 * the cache, its order of use and its byte count; atomic flags end reading early.
 */
#include "web/recordingarchive.h"

#include "record/csvrecording.h"
#include "record/dayyield.h"
#include "record/recordingreader.h"
#include "state/historyjson.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <limits>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

constexpr qint64 minuteMs = 60 * 1000;

// The values of a Reading by series.
std::array<double, RecordingArchive::seriesCount> valuesOf(const Reading &reading)
{
    const Measurement &m = reading.measurement;
    // The order is the series index used everywhere here; the first five must also match
    // UnknownValue, which isKnown() relies on.
    return {m.tsa, m.tw, m.tsv, m.tam, m.tse, m.flow, double(m.pwm)};
}

// Whether the monitor vouches for a series' value; for the flow and the
// pump's modulation it always does.
bool isKnown(const Reading &reading, int series)
{
    // A series index is cast straight to UnknownValue, which works only while the temperatures
    // hold 0 to 4 in the same order.
    static_assert(UnknownTsa == 0 && UnknownTse == 4, "the temperatures come first");
    return series > UnknownTse || reading.known(UnknownValue(series));
}

// Adds one value of a series; its first sets the extremes.
void take(RecordingArchive::Minute &bucket, int series, float value, float low, float high,
          int count)
{
    // A single row passes its value three times with a count of 1; a kept minute passes its sum as
    // value and the number of measurements behind it as count, so means stay weighted by rows.
    const auto s = size_t(series);
    // The extremes start as 0, which is no measurement: without this branch a minute of 20 to 25
    // degrees would report a minimum of 0.
    if (bucket.counts[s] == 0) {
        bucket.min[s] = low;
        bucket.max[s] = high;
    } else {
        bucket.min[s] = std::min(bucket.min[s], low);
        bucket.max[s] = std::max(bucket.max[s], high);
    }
    bucket.sum[s] += value;
    bucket.counts[s] += count;
}

void addRow(RecordingArchive::Minute &bucket, const Reading &reading)
{
    const auto values = valuesOf(reading);
    for (int i = 0; i < RecordingArchive::seriesCount; ++i) {
        if (!isKnown(reading, i))
            continue;
        const float v = float(values[size_t(i)]);
        take(bucket, i, v, v, v, 1);
    }
    // Counts the row even if none of its series was known; the means divide by counts instead.
    ++bucket.rows;
}

void addMinute(RecordingArchive::Minute &bucket, const RecordingArchive::Minute &minute)
{
    for (int i = 0; i < RecordingArchive::seriesCount; ++i) {
        const auto s = size_t(i);
        if (minute.counts[s] > 0)
            take(bucket, i, minute.sum[s], minute.min[s], minute.max[s], minute.counts[s]);
    }
    bucket.rows += minute.rows;
}

} // namespace

bool parseHistoryTime(const QString &text, qint64 *seconds)
{
    // Twelve digits always fit a qint64, so the conversion cannot overflow. A bare "2024" matches
    // here and means 2024 seconds, not the year.
    static const QRegularExpression digits(QStringLiteral("^-?[0-9]{1,12}$"));
    if (digits.match(text).hasMatch()) {
        *seconds = text.toLongLong();
        return true;
    }
    if (text.size() > 40)
        return false;
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid())
        time = QDateTime::fromString(text, Qt::ISODate);
    if (!time.isValid())
        return false;
    *seconds = time.toSecsSinceEpoch();
    return true;
}

RecordingArchive::RecordingArchive(const QString &directory, const QString &baseName,
                                   qint64 cacheLimitBytes)
    : dir(directory)
    , base(baseName)
    , cacheLimit(cacheLimitBytes)
{
}

QVector<RecordingArchive::DayFile> RecordingArchive::dayFiles() const
{
    return listDayFiles(dir, base);
}

namespace {

// What one file held, per minute, and its yield; what is read when `cancel`
// is set is not all of it.
RecordingArchive::Day readDay(const QString &path, const QDate &date,
                              const std::atomic<bool> &cancel)
{
    // An unfinished day looks like a complete one, so the caller must check its stop flag before
    // using or keeping the result.
    RecordingArchive::Day day;
    DayYield yield(date);
    std::vector<RecordingArchive::Minute> &minutes = day.minutes;
    readRecordingReadings(
        {path},
        [&](const RecordingRow &row, const Reading &reading) {
            // Rounds down to the minute, also before 1970, where % gives a negative rest: -1
            // becomes -60000, not 0.
            const qint64 start =
                row.milliseconds - (((row.milliseconds % minuteMs) + minuteMs) % minuteMs);
            // Only the last minute is compared. Where the time steps back, a minute can occur
            // twice in the list; addMinute() later brings both into the same bucket.
            if (minutes.empty() || minutes.back().startMs != start) {
                minutes.push_back(RecordingArchive::Minute());
                minutes.back().startMs = start;
            }
            addRow(minutes.back(), reading);
            yield.add(row.milliseconds, reading);
        },
        cancel);
    // keep() charges the capacity against the limit, so room left over from growing would crowd
    // out other days.
    minutes.shrink_to_fit();
    day.yield = yield.kWh();
    day.hasRows = yield.hasRows();
    return day;
}

// The calling thread gives way to every other of the machine.
void runInBackground()
{
#ifdef Q_OS_LINUX
    // On Linux a thread id here lowers that one thread, not the process. Nothing raises it again,
    // so background work belongs on threads made for it.
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 19);
#endif
}

// Runs `work(0)` … `work(count - 1)` on up to one thread per core, the
// calling one included; where no thread can be started, on the calling one.
void inParallel(size_t count, const std::function<void(size_t)> &work, bool background)
{
    if (count == 0)
        return;
    // Each index is handed out once, so the workers can write to separate slots without a lock.
    std::atomic<size_t> next{0};
    const auto worker = [&] {
        if (background)
            runInBackground();
        for (size_t i; (i = next.fetch_add(1)) < count;)
            work(i);
    };
    // The calling thread does its share, hence one less: 3 files on 8 cores start 2 helpers. The
    // core count may be reported as 0, which counts as 1.
    const size_t helpers =
        std::min<size_t>(count, std::max(1u, std::thread::hardware_concurrency())) - 1;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error &) {
            // No work is lost: the threads already running and the calling one share out all
            // indexes.
            break;
        }
    }
    worker();
    // The helpers use this function's locals by reference, so it may not return before they end.
    for (std::thread &thread : threads)
        thread.join();
}

} // namespace

bool RecordingArchive::isKept(const DayFile &file) const
{
    // Called with the lock held.
    const auto found = cache.find(file.name);
    // Size and time must both match; a file that grew or was replaced counts as missing and is
    // read again.
    return found != cache.end() && found->size == file.size && found->modifiedMs == file.modifiedMs;
}

void RecordingArchive::keep(const DayFile &file, Day day)
{
    // Called with the lock held.
    const auto found = cache.find(file.name);
    if (found != cache.end()) {
        // Must subtract exactly what was added for this entry, before it is erased, or the byte
        // count drifts.
        bytes -= qint64(found->day.minutes.capacity() * sizeof(Minute));
        used.remove(file.name);
        cache.erase(found);
    }
    // Counted before the move below, which leaves the vector empty.
    bytes += qint64(day.minutes.capacity() * sizeof(Minute));
    cache.insert(file.name, Cached{file.size, file.modifiedMs, std::move(day)});
    used.push_back(file.name);
    evict(file.name);
}

RecordingArchive::~RecordingArchive()
{
    // The thread works on this object's members, so it has to end before they are destroyed; the
    // flag comes first to keep the join short.
    stopReadingAhead = true;
    if (ahead.joinable())
        ahead.join();
}

void RecordingArchive::readAhead()
{
    // The thread stays joinable after its work is done, so an archive reads ahead at most once.
    if (ahead.joinable() || dir.isEmpty())
        return;
    const auto read = [this] {
        runInBackground();
        // The newest days, as many as can be kept.
        const qint64 dayBytes = qint64(24 * 60 * sizeof(Minute));
        QVector<DayFile> files = dayFiles();
        // The list is newest first, so cutting it drops the oldest. With a Minute of 128 bytes a
        // full day takes 184320 bytes, and the default limit holds 546 days.
        files.resize(
            std::min<int>(int(files.size()), int(std::max<qint64>(1, cacheLimit / dayBytes))));
        // Nothing is done with the days; the call is made for what withDays() leaves in the cache.
        withDays(
            files, [](const Day &) {}, &stopReadingAhead);
        readingAhead = false;
    };
    // Set before the thread starts: set afterwards, it could overwrite the false of a thread that
    // had already finished.
    readingAhead = true;
    try {
        ahead = std::thread(read);
    } catch (const std::system_error &) {
        readingAhead = false;
    }
}

void RecordingArchive::withDays(const QVector<DayFile> &files, const DayUse &use,
                                const std::atomic<bool> *background)
{
    // Reading ahead obeys only its own flag, so it can be ended without touching the answers;
    // stopReading() sets both.
    const std::atomic<bool> &stop = background ? *background : stopped;
    const auto read = [&](const DayFile &file) {
        return readDay(QDir(dir).filePath(file.name), file.date, stop);
    };
    // A few dozen files at a time, so that what is read beside the kept
    // minutes stays small however many days are asked for.
    constexpr int batch = 32;
    for (int first = 0; first < files.size(); first += batch) {
        const int last = std::min<int>(int(files.size()), first + batch);
        std::vector<int> missing;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (int i = first; i < last; ++i) {
                if (!isKept(files[i]))
                    missing.push_back(i);
            }
        }
        // Read without the lock: other answers go on meanwhile.
        std::vector<Day> fresh(missing.size());
        inParallel(
            missing.size(),
            [&](size_t i) {
                if (!stop)
                    fresh[i] = read(files[missing[i]]);
            },
            background != nullptr);
        // After a stop some of the fresh days are empty or cut short; leaving here keeps them out
        // of the answer and the cache.
        if (stop)
            return;

        // The lock is held while `use` runs, so `use` must not call anything that takes it, such
        // as cachedBytes(); the mutex is not recursive.
        std::lock_guard<std::mutex> guard(lock);
        size_t next = 0;
        for (int i = first; i < last; ++i) {
            const DayFile &file = files[i];
            // `missing` is in ascending order, so one index walks it in step with the files.
            if (next < missing.size() && missing[next] == i) {
                // Used before it is kept, since keeping moves the day away.
                use(fresh[next]);
                keep(file, std::move(fresh[next]));
                ++next;
                continue;
            }
            // The lock was released since the first check, and keep() earlier in this loop may
            // have evicted the file too. This read happens under the lock, so others wait for it.
            if (!isKept(file)) {
                // Pushed out meanwhile by what was read for others.
                Day again = read(file);
                if (stop)
                    return;
                use(again);
                keep(file, std::move(again));
                continue;
            }
            // Moves the file to the end of the list, where eviction comes last.
            used.remove(file.name);
            used.push_back(file.name);
            use(cache.find(file.name)->day);
        }
    }
}

void RecordingArchive::stopReading()
{
    // Nothing resets these flags: a stopped archive stays stopped, and the server makes a new one
    // when it starts.
    stopped = true;
    stopReadingAhead = true;
}

void RecordingArchive::evict(const QString &keep)
{
    // The last day stays even if it alone exceeds the limit.
    while (bytes > cacheLimit && used.size() > 1) {
        const QString oldest = used.front();
        if (oldest == keep)
            break;
        used.pop_front();
        const auto it = cache.find(oldest);
        bytes -= qint64(it->day.minutes.capacity() * sizeof(Minute));
        cache.erase(it);
    }
}

qint64 RecordingArchive::cachedBytes() const
{
    std::lock_guard<std::mutex> guard(lock);
    return bytes;
}

int RecordingArchive::cachedDays() const
{
    std::lock_guard<std::mutex> guard(lock);
    return cache.size();
}

QByteArray RecordingArchive::historyJson(qint64 from, qint64 to, int points)
{
    points = std::clamp(points, 1, maxPoints);
    // Whole minutes where the buckets are as long, so that the kept minutes
    // fill them exactly; below that the rows themselves are read.
    qint64 step = std::max<qint64>(1, (to - from + points - 1) / points);
    // A day in 1000 points needs 87 s a bucket, so it goes by minutes: the step is rounded up to
    // 120 s, which gives 720 buckets.
    const bool byMinute = step >= 60;
    if (byMinute) {
        // Minutes are filtered by their start, so with a `from` inside a minute that whole minute
        // would be lost. The step is then worked out again, as the span may have grown.
        from -= ((from % 60) + 60) % 60;
        step = std::max<qint64>(60, ((to - from + points - 1) / points + 59) / 60 * 60);
    }
    // Rounded up so that the last, partly filled bucket exists; at least one, even for an empty
    // span.
    const qint64 count = std::max<qint64>(1, (to - from + step - 1) / step);
    std::vector<Bucket> buckets(static_cast<size_t>(count));
    const qint64 fromMs = from * 1000;
    const qint64 toMs = to * 1000;
    const qint64 stepMs = step * 1000;

    // A day file holds the rows whose time column has its date, and a row's
    // time is read as local time: the local days of the span are the files.
    const QDate firstDay = QDateTime::fromMSecsSinceEpoch(fromMs).date();
    // `to` is exclusive: a span that ends at midnight must not open the next day's file.
    const QDate lastDay = QDateTime::fromMSecsSinceEpoch(toMs - 1).date();
    QVector<DayFile> files;
    // The list comes newest first; prepending puts the files in order of time.
    for (const DayFile &file : dayFiles()) {
        if (file.date >= firstDay && file.date <= lastDay)
            files.prepend(file);
    }
    if (byMinute) {
        withDays(files, [&](const Day &day) {
            for (const Minute &minute : day.minutes) {
                if (minute.startMs < fromMs || minute.startMs >= toMs)
                    continue;
                addMinute(buckets[size_t((minute.startMs - fromMs) / stepMs)], minute);
            }
        });
    } else {
        QStringList paths;
        for (const DayFile &file : files)
            paths.append(QDir(dir).filePath(file.name));
        readRecordingReadings(
            paths,
            [&](const RecordingRow &row, const Reading &reading) {
                if (row.milliseconds < fromMs || row.milliseconds >= toMs)
                    return;
                addRow(buckets[size_t((row.milliseconds - fromMs) / stepMs)], reading);
            },
            stopped);
    }

    // The leading :: picks the free function, not this method. A bucket without measurements gives
    // no value rather than a mean divided by zero.
    return ::historyJson(from, to, step, count, [&](int series, qint64 i) {
        const Bucket &b = buckets[size_t(i)];
        const int rows = b.counts[size_t(series)];
        return rows == 0 ? std::optional<BucketSummary>()
                         : BucketSummary{b.min[size_t(series)], b.max[size_t(series)],
                                         double(b.sum[size_t(series)]) / rows};
    });
}

QByteArray RecordingArchive::yieldsJson()
{
    QVector<DayFile> files = dayFiles();
    std::reverse(files.begin(), files.end());

    // Each file is its day's (record/dayyield.h); use() comes in the order
    // of the files.
    QMap<QString, int> days;
    // Advances on every call, also for a day without rows; skipping one would shift all later
    // yields to the wrong date.
    int next = 0;
    withDays(files, [&](const Day &day) {
        const QDate date = files[next++].date;
        if (day.hasRows)
            days[date.toString(QStringLiteral("yyyy-MM-dd"))] = day.yield;
    });
    return ::yieldsJson(days);
}
