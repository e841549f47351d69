#include "record/dayrecorder.h"

#include "record/csvrecording.h"

#include <QDir>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

// Whether the open file is still the one its name leads to. A file moved away,
// deleted or replaced under us would swallow the rows unseen.
bool stillInPlace(const QFile &file)
{
#ifdef Q_OS_UNIX
    struct stat named = {};
    struct stat open = {};
    return ::stat(QFile::encodeName(file.fileName()).constData(), &named) == 0 &&
           ::fstat(file.handle(), &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
#else
    return QFileInfo::exists(file.fileName());
#endif
}

} // namespace

DayRecorder::DayRecorder(const Clock &clock, QObject *parent)
    : QObject(parent)
    , clock(clock)
{
}

DayRecorder::~DayRecorder() = default;

QString DayRecorder::fileName(const QString &baseName, const QDate &day)
{
    return baseName + QLatin1Char('_') + day.toString(QStringLiteral("yyyy-MM-dd")) +
           QStringLiteral(".CSV");
}

QString DayRecorder::pathFor(const QDate &day) const
{
    return QDir(dir).filePath(fileName(base, day));
}

void DayRecorder::setTarget(const QString &directory, const QString &baseName)
{
    if (directory == dir && baseName == base)
        return;
    close();
    dir = directory;
    base = baseName;
    failing = false;
    lostInStreak = 0;
}

void DayRecorder::reopen()
{
    close();
}

void DayRecorder::close()
{
    file.close();
    fileDay = QDate();
}

bool DayRecorder::openFor(const QDate &day, QString *reason)
{
    if (base.isEmpty() || !isSafeBaseName(base)) {
        *reason =
            QStringLiteral("the base name \"%1\" is empty or names another directory").arg(base);
        return false;
    }
    const QString path = pathFor(day);
    const QFileInfo info(path);
    const bool created = !info.exists() || info.size() == 0;
    needsLineEnd = false;
    if (!created && info.isFile()) {
        QFile existing(path);
        if (existing.open(QIODevice::ReadOnly) && existing.seek(info.size() - 1)) {
            char last = '\n';
            needsLineEnd = existing.getChar(&last) && last != '\n';
        }
    }
    file.setFileName(path);
    // Unbuffered: each row goes to the system in one write, so a stop between
    // two rows never leaves half of one behind. No fsync: a row a second would
    // wear out the SD card of a small board for little gain.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text |
                   QIODevice::Unbuffered)) {
        *reason = file.errorString();
        return false;
    }
    fileDay = day;
    emit fileOpened(path, created);
    return true;
}

void DayRecorder::fail(const QString &path, const QString &reason)
{
    ++skipped;
    ++lostInStreak;
    if (failing)
        return;
    failing = true;
    emit failed(path, reason);
}

bool DayRecorder::write(const Measurement &m)
{
    if (dir.isEmpty())
        return false;
    const QDateTime now = clock.now();
    const QDate day = now.date();
    if (file.isOpen() && (fileDay != day || !stillInPlace(file)))
        close();
    QString reason;
    if (!file.isOpen() && !openFor(day, &reason)) {
        fail(pathFor(day), reason);
        return false;
    }

    const qint64 before = file.size();
    QByteArray bytes;
    if (before == 0)
        bytes = csvHeader().toLatin1();
    else if (needsLineEnd)
        bytes = "\n";
    bytes += csvRow(m, now).toLatin1();
    file.unsetError();
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        const QString why = file.errorString();
        // A full disk may have taken part of the row; take it back so that the
        // file holds whole rows only. The file stays open for the next row.
        file.resize(before);
        fail(file.fileName(), why);
        return false;
    }
    needsLineEnd = false;
    ++written;
    if (failing) {
        failing = false;
        emit resumed(file.fileName(), lostInStreak);
        lostInStreak = 0;
    }
    return true;
}
