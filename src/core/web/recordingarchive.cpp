#include "web/recordingarchive.h"

#include "record/recordingreader.h"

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

const char *const seriesNames[RecordingArchive::seriesCount] = {"TSA", "TW",   "TSV", "TAM",
                                                                "TSE", "FLOW", "PWM"};
constexpr qint64 minuteMs = 60 * 1000;

std::array<double, RecordingArchive::seriesCount> valuesOf(const RecordingRow &row)
{
    return {row.temperatures[0], row.temperatures[1], row.temperatures[2],
            row.temperatures[3], row.temperatures[4], row.flow,
            double(row.pwm)};
}

// Adds one value; the first of a bucket sets its extremes.
template<typename Target>
void take(Target &bucket, int series, double value, bool first)
{
    const float v = float(value);
    if (first) {
        bucket.min[size_t(series)] = bucket.max[size_t(series)] = v;
    } else {
        bucket.min[size_t(series)] = std::min(bucket.min[size_t(series)], v);
        bucket.max[size_t(series)] = std::max(bucket.max[size_t(series)], v);
    }
    bucket.sum[size_t(series)] += v;
}

void addRow(RecordingArchive::Minute &bucket, const RecordingRow &row)
{
    const auto values = valuesOf(row);
    const bool first = bucket.rows == 0;
    for (int i = 0; i < RecordingArchive::seriesCount; ++i)
        take(bucket, i, values[size_t(i)], first);
    if (first) {
        bucket.energyFirst = bucket.energyMax = row.energyDay;
    } else if (row.energyDay >= bucket.energyLast) {
        bucket.energyMax = std::max(bucket.energyMax, row.energyDay);
    }
    bucket.energyLast = row.energyDay;
    ++bucket.rows;
}

void addMinute(RecordingArchive::Minute &bucket, const RecordingArchive::Minute &minute)
{
    const bool first = bucket.rows == 0;
    for (int i = 0; i < RecordingArchive::seriesCount; ++i) {
        if (first) {
            bucket.min[size_t(i)] = minute.min[size_t(i)];
            bucket.max[size_t(i)] = minute.max[size_t(i)];
        } else {
            bucket.min[size_t(i)] = std::min(bucket.min[size_t(i)], minute.min[size_t(i)]);
            bucket.max[size_t(i)] = std::max(bucket.max[size_t(i)], minute.max[size_t(i)]);
        }
        bucket.sum[size_t(i)] += minute.sum[size_t(i)];
    }
    bucket.rows += minute.rows;
}

QByteArray number(double value)
{
    // The recordings hold tenths; a mean gets one digit more.
    return QByteArray::number(std::round(value * 100.0) / 100.0, 'g', 10);
}

} // namespace

bool parseHistoryTime(const QString &text, qint64 *seconds)
{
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

const std::atomic<bool> never{false};

// What one file held, per minute; what is read when `cancel` is set is not
// all of it.
std::vector<RecordingArchive::Minute> readMinutes(const QString &path,
                                                  const std::atomic<bool> &cancel = never)
{
    std::vector<RecordingArchive::Minute> minutes;
    readRecordings(
        {path},
        [&minutes](const RecordingRow &row) {
            const qint64 start =
                row.milliseconds - (((row.milliseconds % minuteMs) + minuteMs) % minuteMs);
            if (minutes.empty() || minutes.back().startMs != start)
                minutes.push_back(RecordingArchive::Minute{start, 0, {}, {}, {}, 0, 0, 0});
            addRow(minutes.back(), row);
        },
        cancel);
    minutes.shrink_to_fit();
    return minutes;
}

// The calling thread gives way to every other of the machine.
void runInBackground()
{
#ifdef Q_OS_LINUX
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 19);
#endif
}

// Runs `work(0)` … `work(count - 1)` on up to one thread per core, the
// calling one included; where no thread can be started, on the calling one.
void inParallel(size_t count, const std::function<void(size_t)> &work, bool background)
{
    if (count == 0)
        return;
    std::atomic<size_t> next{0};
    const auto worker = [&] {
        if (background)
            runInBackground();
        for (size_t i; (i = next.fetch_add(1)) < count;)
            work(i);
    };
    const size_t helpers =
        std::min<size_t>(count, std::max(1u, std::thread::hardware_concurrency())) - 1;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error &) {
            break;
        }
    }
    worker();
    for (std::thread &thread : threads)
        thread.join();
}

} // namespace

bool RecordingArchive::isKept(const DayFile &file) const
{
    // Called with the lock held.
    const auto found = cache.find(file.name);
    return found != cache.end() && found->size == file.size && found->modifiedMs == file.modifiedMs;
}

void RecordingArchive::keep(const DayFile &file, std::vector<Minute> minutes)
{
    // Called with the lock held.
    const auto found = cache.find(file.name);
    if (found != cache.end()) {
        bytes -= qint64(found->minutes.capacity() * sizeof(Minute));
        used.remove(file.name);
        cache.erase(found);
    }
    bytes += qint64(minutes.capacity() * sizeof(Minute));
    cache.insert(file.name, Cached{file.size, file.modifiedMs, std::move(minutes)});
    used.push_back(file.name);
    evict(file.name);
}

RecordingArchive::~RecordingArchive()
{
    stopReadingAhead = true;
    if (ahead.joinable())
        ahead.join();
}

void RecordingArchive::readAhead()
{
    if (ahead.joinable() || dir.isEmpty())
        return;
    const auto read = [this] {
        runInBackground();
        // The newest days, as many as can be kept.
        const qint64 dayBytes = qint64(24 * 60 * sizeof(Minute));
        QVector<DayFile> files = dayFiles();
        files.resize(
            std::min<int>(int(files.size()), int(std::max<qint64>(1, cacheLimit / dayBytes))));
        withMinutes(
            files, [](const std::vector<Minute> &) {}, &stopReadingAhead);
        readingAhead = false;
    };
    readingAhead = true;
    try {
        ahead = std::thread(read);
    } catch (const std::system_error &) {
        readingAhead = false;
    }
}

void RecordingArchive::withMinutes(const QVector<DayFile> &files, const MinutesUse &use,
                                   const std::atomic<bool> *background)
{
    const std::atomic<bool> &stop = background ? *background : never;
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
        std::vector<std::vector<Minute>> read(missing.size());
        inParallel(
            missing.size(),
            [&](size_t i) {
                if (!stop)
                    read[i] = readMinutes(QDir(dir).filePath(files[missing[i]].name), stop);
            },
            background != nullptr);
        if (stop)
            return;

        std::lock_guard<std::mutex> guard(lock);
        size_t fresh = 0;
        for (int i = first; i < last; ++i) {
            const DayFile &file = files[i];
            if (fresh < missing.size() && missing[fresh] == i) {
                use(read[fresh]);
                keep(file, std::move(read[fresh]));
                ++fresh;
                continue;
            }
            if (!isKept(file)) {
                // Pushed out meanwhile by what was read for others.
                std::vector<Minute> again = readMinutes(QDir(dir).filePath(file.name));
                use(again);
                keep(file, std::move(again));
                continue;
            }
            used.remove(file.name);
            used.push_back(file.name);
            use(cache.find(file.name)->minutes);
        }
    }
}

void RecordingArchive::evict(const QString &keep)
{
    while (bytes > cacheLimit && used.size() > 1) {
        const QString oldest = used.front();
        if (oldest == keep)
            break;
        used.pop_front();
        const auto it = cache.find(oldest);
        bytes -= qint64(it->minutes.capacity() * sizeof(Minute));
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
    const bool byMinute = step >= 60;
    if (byMinute) {
        from -= ((from % 60) + 60) % 60;
        step = std::max<qint64>(60, ((to - from + points - 1) / points + 59) / 60 * 60);
    }
    const qint64 count = std::max<qint64>(1, (to - from + step - 1) / step);
    std::vector<Bucket> buckets(static_cast<size_t>(count));
    const qint64 fromMs = from * 1000;
    const qint64 toMs = to * 1000;
    const qint64 stepMs = step * 1000;

    // A day file holds the rows whose time column has its date, and a row's
    // time is read as local time: the local days of the span are the files.
    const QDate firstDay = QDateTime::fromMSecsSinceEpoch(fromMs).date();
    const QDate lastDay = QDateTime::fromMSecsSinceEpoch(toMs - 1).date();
    QVector<DayFile> files;
    for (const DayFile &file : dayFiles()) {
        if (file.date >= firstDay && file.date <= lastDay)
            files.prepend(file);
    }
    if (byMinute) {
        withMinutes(files, [&](const std::vector<Minute> &minutes) {
            for (const Minute &minute : minutes) {
                if (minute.startMs < fromMs || minute.startMs >= toMs)
                    continue;
                addMinute(buckets[size_t((minute.startMs - fromMs) / stepMs)], minute);
            }
        });
    } else {
        QStringList paths;
        for (const DayFile &file : files)
            paths.append(QDir(dir).filePath(file.name));
        const std::atomic<bool> never{false};
        readRecordings(
            paths,
            [&](const RecordingRow &row) {
                if (row.milliseconds < fromMs || row.milliseconds >= toMs)
                    return;
                addRow(buckets[size_t((row.milliseconds - fromMs) / stepMs)], row);
            },
            never);
    }

    QByteArray json;
    json.reserve(int(count) * 7 * 3 * 8 + 64);
    json += "{\"from\":" + QByteArray::number(from) + ",\"to\":" + QByteArray::number(to) +
            ",\"step\":" + QByteArray::number(step) + ",\"time\":[";
    for (qint64 i = 0; i < count; ++i) {
        if (i)
            json += ',';
        json += QByteArray::number(from + i * step);
    }
    json += ']';
    for (int s = 0; s < seriesCount; ++s) {
        json += ",\"";
        json += seriesNames[s];
        json += "\":{";
        const char *const parts[] = {"min", "max", "mean"};
        for (int p = 0; p < 3; ++p) {
            if (p)
                json += ',';
            json += '"';
            json += parts[p];
            json += "\":[";
            for (qint64 i = 0; i < count; ++i) {
                if (i)
                    json += ',';
                const Bucket &b = buckets[size_t(i)];
                if (b.rows == 0) {
                    json += "null";
                    continue;
                }
                const double v = p == 0   ? b.min[size_t(s)]
                                 : p == 1 ? b.max[size_t(s)]
                                          : double(b.sum[size_t(s)]) / b.rows;
                json += number(v);
            }
            json += ']';
        }
        json += '}';
    }
    return json + '}';
}

QByteArray RecordingArchive::yieldsJson()
{
    QVector<DayFile> files = dayFiles();
    std::reverse(files.begin(), files.end());

    // A cycle of the day's counter runs from one fall to the next; its yield
    // is the last value before the fall, and it belongs to the day its middle
    // falls on, whether the controller's midnight is a little before the
    // host's or after it. A gap over midnight of more than an hour ends a
    // cycle too: the counter may have started again lower than it was.
    QMap<QDate, int> days;
    bool open = false;
    qint64 cycleStart = 0;
    qint64 cycleEnd = 0;
    int cycleValue = 0;
    int lastValue = 0;
    const auto close = [&] {
        if (!open)
            return;
        const QDate day =
            QDateTime::fromMSecsSinceEpoch(cycleStart + (cycleEnd - cycleStart) / 2).date();
        days[day] = std::max(days.value(day, 0), std::max(0, cycleValue));
        open = false;
    };
    withMinutes(files, [&](const std::vector<Minute> &minutes) {
        for (const Minute &minute : minutes) {
            const qint64 end = minute.startMs + minuteMs - 1;
            if (open) {
                const bool fell = minute.energyFirst < lastValue;
                const bool gap = minute.startMs - cycleEnd > 3600 * 1000 &&
                                 QDateTime::fromMSecsSinceEpoch(minute.startMs).date() !=
                                     QDateTime::fromMSecsSinceEpoch(cycleEnd).date();
                if (fell || gap)
                    close();
            }
            if (!open) {
                open = true;
                cycleStart = minute.startMs;
                cycleValue = minute.energyFirst;
            }
            cycleValue = std::max(cycleValue, minute.energyMax);
            cycleEnd = end;
            if (minute.energyLast < minute.energyMax) {
                // The fall came within the minute.
                close();
                open = true;
                cycleStart = minute.startMs + minuteMs / 2;
                cycleValue = minute.energyLast;
            }
            lastValue = minute.energyLast;
        }
    });
    close();

    QByteArray json = "{\"days\":[";
    QMap<QString, int> months;
    bool first = true;
    for (auto it = days.cbegin(); it != days.cend(); ++it) {
        if (!first)
            json += ',';
        first = false;
        const QString date = it.key().toString(QStringLiteral("yyyy-MM-dd"));
        json +=
            "{\"date\":\"" + date.toLatin1() + "\",\"kWh\":" + QByteArray::number(it.value()) + '}';
        months[date.left(7)] += it.value();
    }
    json += "],\"months\":[";
    first = true;
    for (auto it = months.cbegin(); it != months.cend(); ++it) {
        if (!first)
            json += ',';
        first = false;
        json += "{\"month\":\"" + it.key().toLatin1() +
                "\",\"kWh\":" + QByteArray::number(it.value()) + '}';
    }
    return json + "]}";
}
