#include "record/dayfiles.h"

#include "record/csvrecording.h"
#include "record/gzipsource.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <zlib.h>

namespace {

const QString compressedSuffix = QStringLiteral(".gz");
const QString temporarySuffix = QStringLiteral(".gz.tmp");
constexpr size_t pieceBytes = 64 * 1024;

QByteArray pathOf(const QString &directory, const QString &name)
{
    return QFile::encodeName(QDir(directory).filePath(name));
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Closes a descriptor when it goes.
struct Descriptor
{
    int fd = -1;
    explicit Descriptor(int fd)
        : fd(fd)
    {
    }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
};

bool writeAll(int fd, const unsigned char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// The rename and the removal are entries of the folder: they last once the
// folder itself is synced.
void syncFolder(const QString &directory)
{
    Descriptor folder(
        ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd >= 0)
        ::fsync(folder.fd);
}

// Deflates all of `in` into `out`; false with `reason` on a read or write
// failure or when stopped.
bool deflateInto(int in, int out, QString *reason, const std::atomic<bool> &stop)
{
    z_stream z{};
    // 16 + the window bits: a gzip header and trailer. The best level takes
    // five times the default's time for 5 % less (a day of a row a second:
    // 459 kB in 0.49 s against 483 kB in 0.10 s), which a file compressed
    // once, at the lowest priority, and kept for years is worth.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        *reason = QStringLiteral("zlib not ready");
        return false;
    }
    std::unique_ptr<unsigned char[]> input(new unsigned char[pieceBytes]);
    std::unique_ptr<unsigned char[]> output(new unsigned char[pieceBytes]);
    bool good = true;
    int flush = Z_NO_FLUSH;
    while (good && flush != Z_FINISH) {
        if (stop.load(std::memory_order_relaxed)) {
            *reason = QStringLiteral("stopped");
            good = false;
            break;
        }
        const ssize_t got = ::read(in, input.get(), pieceBytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *reason = QStringLiteral("cannot read: %1").arg(systemError());
            good = false;
            break;
        }
        flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = input.get();
        z.avail_in = uInt(got);
        do {
            z.next_out = output.get();
            z.avail_out = uInt(pieceBytes);
            deflate(&z, flush);
            if (!writeAll(out, output.get(), pieceBytes - z.avail_out)) {
                *reason = QStringLiteral("cannot write: %1").arg(systemError());
                good = false;
                break;
            }
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return good;
}

// The same file, unchanged: neither written to nor replaced under its name.
bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The name of the day file whose compression left `name` behind, if it is one.
bool isLeftover(const QString &baseName, const QString &name)
{
    if (!name.endsWith(temporarySuffix))
        return false;
    const auto day = parseDayFileName(baseName, name.chopped(temporarySuffix.size()));
    return day && !day->compressed;
}

bool isRegularEntry(const QString &directory, const QString &name)
{
    struct stat info;
    return ::lstat(pathOf(directory, name).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

// The calling thread gives way to every other of the machine, for the
// processor and for the disk.
void giveWay()
{
#ifdef Q_OS_LINUX
    const pid_t thread = pid_t(syscall(SYS_gettid));
    setpriority(PRIO_PROCESS, thread, 19);
    constexpr int whoProcess = 1; // IOPRIO_WHO_PROCESS
    constexpr int idleClass = 3;  // IOPRIO_CLASS_IDLE
    syscall(SYS_ioprio_set, whoProcess, thread, idleClass << 13);
#endif
}

} // namespace

std::optional<DayFileName> parseDayFileName(const QString &baseName, const QString &name)
{
    DayFileName day;
    QString plain = name;
    if (plain.endsWith(compressedSuffix)) {
        plain.chop(compressedSuffix.size());
        day.compressed = true;
    }
    day.date = dayOfFileName(plain, baseName);
    if (!day.date.isValid())
        return std::nullopt;
    return day;
}

std::optional<DayFile> dayFileIn(const QString &directory, const QString &baseName,
                                 const QString &name)
{
    const auto day = parseDayFileName(baseName, name);
    if (!day)
        return std::nullopt;
    // lstat: a link is not a file of the folder, wherever it points.
    struct stat info;
    if (::lstat(pathOf(directory, name).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return DayFile{name, day->date, day->compressed, qint64(info.st_size),
                   qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000};
}

QVector<DayFile> listDayFiles(const QString &directory, const QString &baseName)
{
    QVector<DayFile> files;
    if (directory.isEmpty())
        return files;
    const QDir folder(directory);
    const QString prefix = baseName + QLatin1Char('_');
    for (const QString &name : folder.entryList({prefix + QStringLiteral("*")},
                                                QDir::Files | QDir::System | QDir::Hidden)) {
        if (const std::optional<DayFile> file = dayFileIn(directory, baseName, name))
            files.append(*file);
    }
    // Newest first; of one day the plain file before the compressed one.
    std::sort(files.begin(), files.end(), [](const DayFile &a, const DayFile &b) {
        return a.date != b.date ? a.date > b.date : !a.compressed && b.compressed;
    });
    files.erase(std::unique(files.begin(), files.end(),
                            [](const DayFile &a, const DayFile &b) { return a.date == b.date; }),
                files.end());
    return files;
}

bool compressDayFile(const QString &directory, const QString &name, QString *reason,
                     const std::atomic<bool> &stop)
{
    const QByteArray plainPath = pathOf(directory, name);
    const QByteArray temporaryPath = pathOf(directory, name + temporarySuffix);
    const QByteArray compressedPath = pathOf(directory, name + compressedSuffix);
    Descriptor in(::open(plainPath.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    struct stat before;
    if (in.fd < 0 || ::fstat(in.fd, &before) != 0) {
        *reason = QStringLiteral("cannot open: %1").arg(systemError());
        return false;
    }
    if (!S_ISREG(before.st_mode)) {
        *reason = QStringLiteral("not a regular file");
        return false;
    }
    ::unlink(temporaryPath.constData());
    Descriptor out(::open(temporaryPath.constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) {
        *reason = QStringLiteral("cannot create %1: %2")
                      .arg(QFile::decodeName(temporaryPath), systemError());
        return false;
    }
    bool good = deflateInto(in.fd, out.fd, reason, stop);
    // The plain file's permissions and time go with it: the time is when the
    // day's last row was written.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (good && (::fchmod(out.fd, before.st_mode & 07777) != 0 || ::futimens(out.fd, times) != 0 ||
                 ::fsync(out.fd) != 0)) {
        *reason = QStringLiteral("cannot write: %1").arg(systemError());
        good = false;
    }
    struct stat after;
    if (good && (::lstat(plainPath.constData(), &after) != 0 || !sameFile(before, after))) {
        *reason = QStringLiteral("changed while it was compressed; left as it is");
        good = false;
    }
    if (good && ::close(std::exchange(out.fd, -1)) != 0) {
        *reason = QStringLiteral("cannot write: %1").arg(systemError());
        good = false;
    }
    if (good && ::rename(temporaryPath.constData(), compressedPath.constData()) != 0) {
        *reason = QStringLiteral("cannot rename: %1").arg(systemError());
        good = false;
    }
    if (!good) {
        ::unlink(temporaryPath.constData());
        return false;
    }
    // The compressed file is whole on the disk before the plain one goes.
    syncFolder(directory);
    if (::unlink(plainPath.constData()) != 0) {
        *reason = QStringLiteral("compressed, but cannot remove it: %1").arg(systemError());
        return false;
    }
    syncFolder(directory);
    return true;
}

DayFileUpkeep keepDayFiles(const QString &directory, const QString &baseName,
                           const DayFileRules &rules, const QDate &today, const QString &inUse,
                           const std::atomic<bool> &stop)
{
    DayFileUpkeep upkeep;
    if (directory.isEmpty() || !today.isValid())
        return upkeep;
    const QString held = QFileInfo(inUse).fileName();
    const auto failure = [&upkeep](const QString &name, const QString &reason) {
        upkeep.failures.append(QStringLiteral("%1: %2").arg(name, reason));
    };
    const QDir folder(directory);
    for (const QString &name : folder.entryList({baseName + QStringLiteral("_*") + temporarySuffix},
                                                QDir::Files | QDir::System | QDir::Hidden)) {
        if (!isLeftover(baseName, name) || !isRegularEntry(directory, name))
            continue;
        if (::unlink(pathOf(directory, name).constData()) == 0)
            ++upkeep.leftoversRemoved;
        else
            failure(name, QStringLiteral("cannot remove: %1").arg(systemError()));
    }

    // Older than N days, N at least 1, is two days back at the latest: the
    // rules reach neither today's file nor the day before's, to which a row
    // stamped just before midnight may still be on its way. What the
    // recorder holds open (a clock set back by weeks) is left too.
    const auto untouchable = [&held](const QString &name) {
        return name == held || name == held + compressedSuffix;
    };
    // Every file of the folder, both of a day where a compression left both.
    QVector<DayFile> files;
    for (const QString &name :
         folder.entryList({baseName + QStringLiteral("_*")}, QDir::Files | QDir::System)) {
        const auto day = parseDayFileName(baseName, name);
        if (day && isRegularEntry(directory, name))
            files.append({name, day->date, day->compressed, QFileInfo(folder, name).size(), 0});
    }
    std::sort(files.begin(), files.end(),
              [](const DayFile &a, const DayFile &b) { return a.date < b.date; });

    if (rules.keepDays > 0) {
        const QDate keepFrom = today.addDays(-rules.keepDays);
        for (DayFile &file : files) {
            if (file.date >= keepFrom || untouchable(file.name))
                continue;
            if (::unlink(pathOf(directory, file.name).constData()) == 0) {
                ++upkeep.removed;
                file.name.clear();
            } else {
                failure(file.name, QStringLiteral("cannot remove: %1").arg(systemError()));
            }
        }
    }
    if (rules.compressAfterDays > 0) {
        const QDate plainFrom = today.addDays(-rules.compressAfterDays);
        for (const DayFile &file : qAsConst(files)) {
            if (stop.load()) {
                upkeep.stopped = true;
                break;
            }
            if (file.name.isEmpty() || file.compressed || file.date >= plainFrom ||
                untouchable(file.name))
                continue;
            QString reason;
            if (!compressDayFile(directory, file.name, &reason, stop)) {
                if (stop.load()) {
                    upkeep.stopped = true;
                    break;
                }
                failure(file.name, reason);
                continue;
            }
            ++upkeep.compressed;
            upkeep.bytesBefore += file.size;
            upkeep.bytesAfter += QFileInfo(folder, file.name + compressedSuffix).size();
        }
    }
    return upkeep;
}

DayFileKeeper::DayFileKeeper(const Clock &clock, QObject *parent)
    : QObject(parent)
    , clock(clock)
{
    timer.setInterval(24 * 60 * 60 * 1000);
    connect(&timer, &QTimer::timeout, this, &DayFileKeeper::runPass);
}

DayFileKeeper::~DayFileKeeper()
{
    stop = true;
    join();
}

void DayFileKeeper::join()
{
    if (worker.joinable())
        worker.join();
}

void DayFileKeeper::setTarget(const QString &directory, const QString &baseName,
                              const DayFileRules &newRules)
{
    dir = directory;
    base = baseName;
    rules = newRules;
}

void DayFileKeeper::start()
{
    timer.start();
    runPass();
}

void DayFileKeeper::runPass()
{
    if (running || dir.isEmpty() || (rules.compressAfterDays == 0 && rules.keepDays == 0))
        return;
    join();
    running = true;
    const QString inUse = inUseNow ? inUseNow() : QString();
    worker = std::thread([this, directory = dir, baseName = base, passRules = rules,
                          today = clock.now().date(), inUse] {
        giveWay();
        const DayFileUpkeep upkeep =
            keepDayFiles(directory, baseName, passRules, today, inUse, stop);
        QMetaObject::invokeMethod(
            this,
            [this, upkeep] {
                running = false;
                emit finished(upkeep);
            },
            Qt::QueuedConnection);
    });
}
