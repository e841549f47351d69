#pragma once

#include "base/clock.h"

#include <QDate>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

// The day files of a recording folder as files: which names are theirs, and
// keeping them small on a board's card for years.

// What a name in the folder says about its day file.
struct DayFileName
{
    QDate date;
    bool compressed = false; // `<name>.gz`
};

// The one rule of a day file's name: the recorder's `<base>_<yyyy-mm-dd>.CSV`,
// or that with ".gz" once it is kept compressed. Nothing else is one.
std::optional<DayFileName> parseDayFileName(const QString &baseName, const QString &name);

struct DayFile
{
    QString name;
    QDate date;
    bool compressed = false;
    qint64 size = 0;
    qint64 modifiedMs = 0;
};

// The day file `name` of `directory`, if that is a day file's name and a
// regular file of the folder itself (a symbolic link is none).
std::optional<DayFile> dayFileIn(const QString &directory, const QString &baseName,
                                 const QString &name);

// The day files of `directory`, newest first: regular files of the folder
// itself under a day file's name (a symbolic link is none). A day whose plain
// file is there beside its compressed one is listed by the plain one alone:
// the compressed one is what a compression stopped before its end left.
QVector<DayFile> listDayFiles(const QString &directory, const QString &baseName);

struct DayFileRules
{
    int compressAfterDays = 30; // 0: never
    int keepDays = 0;           // 0: forever
};

// What a pass over the folder did.
struct DayFileUpkeep
{
    int compressed = 0;
    qint64 bytesBefore = 0; // of the files compressed, plain and then compressed
    qint64 bytesAfter = 0;
    int removed = 0;
    int leftoversRemoved = 0; // temporaries of a compression that was stopped
    QStringList failures;     // "file: reason"
    bool stopped = false;
};

// Gzips `<directory>/<name>` to `<name>.gz` so that no moment leaves the day
// without a whole file: it writes `<name>.gz.tmp`, syncs it to the disk,
// renames it and only then removes the plain file. The plain file must not
// change meanwhile, else nothing is replaced. Unpacked, the result is the
// file byte for byte. On failure the plain file stays and `reason` says why.
bool compressDayFile(const QString &directory, const QString &name, QString *reason,
                     const std::atomic<bool> &stop);

// One pass, on the calling thread: removes temporaries left by a stopped
// compression, then day files older than keepDays days, then compresses
// those older than compressAfterDays days, oldest first. Neither reaches
// today's file or the day before's, nor files of days after `today`; `inUse`
// (the file the recorder holds open) is never touched.
DayFileUpkeep keepDayFiles(const QString &directory, const QString &baseName,
                           const DayFileRules &rules, const QDate &today, const QString &inUse,
                           const std::atomic<bool> &stop);

// Runs keepDayFiles() for the service on a thread of its own that gives way
// to every other of the machine, processor and disk: once at start() and
// then every passIntervalMs (a day). A pass still running when the next is due
// lets that one go. Ends a pass at the next file when destroyed.
class DayFileKeeper : public QObject
{
    Q_OBJECT

public:
    explicit DayFileKeeper(const Clock &clock = systemClock(), QObject *parent = nullptr);
    ~DayFileKeeper() override;

    void setTarget(const QString &directory, const QString &baseName, const DayFileRules &rules);
    // The file the recorder holds open when a pass begins.
    void setInUse(std::function<QString()> inUse) { inUseNow = std::move(inUse); }
    void setPassInterval(int ms) { timer.setInterval(ms); }
    void start();
    // Starts a pass now unless one runs or there is nothing to do.
    void runPass();
    bool isRunning() const { return running; }
    bool isStarted() const { return timer.isActive(); }

signals:
    void finished(const DayFileUpkeep &upkeep);

private:
    void join();

    const Clock &clock;
    QString dir;
    QString base;
    DayFileRules rules;
    std::function<QString()> inUseNow;
    QTimer timer;
    std::thread worker;
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
};
