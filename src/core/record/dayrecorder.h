#pragma once

#include "base/clock.h"
#include "bus/measurement.h"
#include "record/csvwriter.h"

#include <QDate>
#include <QObject>
#include <QString>

// Continuous recording: one CSV file per local day, <baseName>_<yyyy-mm-dd>.CSV
// in one directory, with the header and rows of the window's recording.
//
// A file that is already there is appended to, so a restart on the same day
// goes on where the last run stopped and nothing is ever overwritten. Every
// row reaches the disk before write() returns. A row that cannot be written
// (directory gone or not one, disk full) is skipped and the next one tries
// again; failed() is emitted once for each such streak, resumed() when a row
// gets through again.
class DayRecorder : public QObject
{
    Q_OBJECT

public:
    explicit DayRecorder(const Clock &clock = systemClock(), QObject *parent = nullptr);
    ~DayRecorder() override;

    // An empty directory turns the recording off.
    void setTarget(const QString &directory, const QString &baseName);
    QString directory() const { return dir; }
    QString baseName() const { return base; }
    bool isEnabled() const { return !dir.isEmpty(); }

    // Appends the row of `m`, stamped with the host's time now, to the file of
    // that time's day. Returns false when the row was skipped.
    bool write(const Measurement &m);

    // Lets go of the file; the next row opens the day's file anew under its
    // name (after a tool moved it away, for instance).
    void reopen();
    void close();

    bool isOpen() const { return writer.isOpen(); }
    QString currentPath() const { return writer.isOpen() ? writer.path() : QString(); }
    // The file's path for the day, whether it exists or not.
    QString pathFor(const QDate &day) const;

    quint64 rowsWritten() const { return writer.rowsWritten(); }
    quint64 rowsSkipped() const { return writer.rowsSkipped(); }

signals:
    // `created` is false when an existing file is continued.
    void fileOpened(const QString &path, bool created);
    void failed(const QString &path, const QString &reason);
    // A row got through after a failure; `lost` rows were skipped meanwhile.
    void resumed(const QString &path, quint64 lost);

private:
    const Clock &clock;
    QString dir;
    QString base;
    CsvWriter writer;
};
