#include "record/csvwriter.h"

#include "record/csvrecording.h"

#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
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

// Unbuffered, so that each row goes to the system in one write and a stop
// between two rows never leaves half of one behind; appending, so that a row
// taken back after a failed write leaves no gap. No fsync: a row a second
// would wear out the SD card of a small board for little gain.
constexpr QIODevice::OpenMode writeMode =
    QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered;

} // namespace

CsvWriter::CsvWriter(QObject *parent)
    : QObject(parent)
{
}

CsvWriter::~CsvWriter() = default;

bool CsvWriter::startNumbered(const QString &dir, const QString &baseName, int &number)
{
    stop();
    if (!openNewRecording(file, dir, baseName, number, writeMode)) {
        lastError = file.errorString();
        return false;
    }
    target = file.fileName();
    needsLineEnd = false;
    emit opened(target, true);
    if (!writeBytes(csvHeader().toLatin1()))
        report(lastError);
    return true;
}

void CsvWriter::setPath(const QString &path)
{
    if (path == target)
        return;
    if (path.isEmpty()) {
        stop();
        return;
    }
    file.close();
    target = path;
}

bool CsvWriter::open()
{
    const QFileInfo info(target);
    const bool created = !info.exists() || info.size() == 0;
    needsLineEnd = false;
    if (!created && info.isFile()) {
        QFile existing(target);
        if (existing.open(QIODevice::ReadOnly) && existing.seek(info.size() - 1)) {
            char last = '\n';
            needsLineEnd = existing.getChar(&last) && last != '\n';
        }
    }
    file.setFileName(target);
    if (!file.open(writeMode)) {
        lastError = file.errorString();
        return false;
    }
    emit opened(target, created);
    return true;
}

bool CsvWriter::writeBytes(const QByteArray &bytes)
{
    const qint64 before = file.size();
    bool ok = true;
#ifdef Q_OS_UNIX
    // Straight to the descriptor: after a short write QFile reports "Unknown
    // error", while errno of the write that failed knows the disk is full.
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(file.handle(), data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            lastError = qt_error_string(n < 0 ? errno : EIO);
            ok = false;
            break;
        }
        data += n;
        left -= n;
    }
#else
    file.unsetError();
    ok = file.write(bytes) == bytes.size() && file.flush();
    if (!ok)
        lastError = file.errorString();
#endif
    if (!ok) {
        // A full disk may have taken part of the row; take it back so that
        // the file holds whole rows only. The file stays open for the next.
        file.resize(before);
        return false;
    }
    needsLineEnd = false;
    if (failing) {
        failing = false;
        emit resumed(target, lostInStreak);
        lostInStreak = 0;
    }
    return true;
}

bool CsvWriter::writeRow(const Measurement &m, const QDateTime &now)
{
    if (target.isEmpty())
        return false;
    if (file.isOpen() && !stillInPlace(file))
        file.close();
    if (!file.isOpen() && !open()) {
        skipRow(lastError);
        return false;
    }
    QByteArray bytes;
    if (file.size() == 0)
        bytes = csvHeader().toLatin1();
    else if (needsLineEnd)
        bytes = "\n";
    bytes += csvRow(m, now).toLatin1();
    if (!writeBytes(bytes)) {
        skipRow(lastError);
        return false;
    }
    ++written;
    return true;
}

void CsvWriter::skipRow(const QString &reason)
{
    ++skipped;
    ++lostInStreak;
    lastError = reason;
    report(reason);
}

void CsvWriter::report(const QString &reason)
{
    if (failing)
        return;
    failing = true;
    emit failed(target, reason);
}

bool CsvWriter::reopen()
{
    if (target.isEmpty())
        return true;
    file.close();
    // The moved-away file is left as it is; a new one is started beside it,
    // with its header at once, as a recording's file always has.
    if (!open() || (file.size() == 0 && !writeBytes(csvHeader().toLatin1()))) {
        report(lastError);
        return false;
    }
    return true;
}

void CsvWriter::close()
{
    file.close();
}

void CsvWriter::stop()
{
    file.close();
    target.clear();
    failing = false;
    lostInStreak = 0;
}
