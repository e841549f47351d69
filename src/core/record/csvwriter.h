#pragma once

#include "bus/measurement.h"

#include <QDateTime>
#include <QFile>
#include <QObject>
#include <QString>

// One CSV recording file, written a row at a time: the header first in an
// empty file, whole rows only, each handed to the system in one write before
// writeRow() returns.
//
// A row that cannot be written (directory gone or not one, disk full, file
// too large) is skipped and counted, and what part of it reached the file is
// taken back. failed() comes once for each such streak, resumed() when a row
// gets through again. A file moved away or deleted under the writer is noticed
// and started anew under its name, so no row goes unseen into an unlinked file.
class CsvWriter : public QObject
{
    Q_OBJECT

public:
    explicit CsvWriter(QObject *parent = nullptr);
    ~CsvWriter() override;

    // Starts <dir>/<baseName>_<n>.CSV for the first n from `number` on whose
    // file does not exist yet, and writes its header at once. On success
    // `number` holds the n used. False when no file could be made; then
    // errorString() says why and the writer stays stopped.
    bool startNumbered(const QString &dir, const QString &baseName, int &number);

    // Rows go to `path` from now on, after what the file already holds; it is
    // opened with the next row. An empty path stops the writer.
    void setPath(const QString &path);
    QString path() const { return target; }
    bool isActive() const { return !target.isEmpty(); }

    // Appends the row of `m`, stamped with `now`. False when it was skipped.
    bool writeRow(const Measurement &m, const QDateTime &now);
    // Counts a row as skipped for a reason found before writing.
    void skipRow(const QString &reason);

    // Lets go of the file and opens it again under its name, for tools that
    // move files away. A failure is reported as failed(); returns false then.
    bool reopen();
    // Lets go of the file; the next row opens it again.
    void close();
    // Closes and forgets the path; a failure streak ends unreported.
    void stop();

    bool isOpen() const { return file.isOpen(); }
    bool isFailing() const { return failing; }
    // Why the last open or write failed.
    QString errorString() const { return lastError; }

    quint64 rowsWritten() const { return written; }
    quint64 rowsSkipped() const { return skipped; }

signals:
    // `created` is false when an existing file is continued.
    void opened(const QString &path, bool created);
    void failed(const QString &path, const QString &reason);
    // Writing works again; `lost` rows were skipped meanwhile.
    void resumed(const QString &path, quint64 lost);

private:
    bool open();
    bool writeBytes(const QByteArray &bytes);
    void report(const QString &reason);

    QFile file;
    QString target;
    QString lastError;
    // The file ended inside a row (a run cut off mid-write): the next row
    // starts on a line of its own.
    bool needsLineEnd = false;
    bool failing = false;
    quint64 lostInStreak = 0;
    quint64 written = 0;
    quint64 skipped = 0;
};
