#pragma once

#include "bus/measurement.h"
#include "state/reading.h"

#include <QByteArray>
#include <QDate>
#include <QLatin1String>
#include <QString>
#include <QStringList>
#include <QVector>
#include <array>
#include <atomic>
#include <functional>
#include <limits>

// Reading recordings back: the window's numbered files, the service's day
// files and those of earlier versions, whose time column carried the short
// day and month names of the desktop's language ("Mi. Dez. 16 03:13:20 2026")
// where today's carry English ones ("Sat Jun 21 14:03:07 2025").
//
// Files are only ever opened for reading.

// One row of a recording, as written.
struct RecordingRow
{
    qint64 milliseconds = 0; // the time column, in local time, since the epoch
    // The number columns, as csvColumns places them; the status, the clock
    // and the time are not set here.
    Measurement values;
    QLatin1String status; // points into the line it was read from
};

// The rows of one file, in file order. Rows do not say which of the two
// passes through the hour repeated at the end of summer time they were
// written in; a row that would fall before the one above it is taken to be
// of the second pass, so that the rows stay in their order.
class RecordingRowParser
{
public:
    RecordingRowParser();

    // Parses one line without its line end. On failure `reason` says why.
    bool parse(const char *begin, const char *end, RecordingRow *row, QString *reason);
    // The next line is the first of another file.
    void restart() { previous = std::numeric_limits<qint64>::min(); }

private:
    bool parseTime(const char *begin, const char *end, qint64 *milliseconds);
    bool parseDate(const char *const (*fields)[2]);

    struct Name
    {
        QByteArray text; // Latin-1
        int number;      // month 1 to 12; 0 for a day name
    };
    QVector<Name> names;

    // The day of the last row read, and the text it was read from.
    QByteArray dayText;  // "ddd MMM d "
    QByteArray yearText; // "yyyy"
    QDate textDate;

    // The last hour of local time read, as the milliseconds of its start;
    // `later` differs where the hour came twice.
    QDate hourDate;
    int hour = -1;
    qint64 earlier = 0;
    qint64 later = 0;
    qint64 previous = std::numeric_limits<qint64>::min();
};

// Whether `line` (without its line end) is the header of a recording.
bool isRecordingHeader(const QByteArray &line);

// The files that `paths` name: a file as it is, a folder as its CSV files,
// a symbolic link as the file it leads to (the reader itself follows none).
// A path that is neither goes to `refused` with the reason.
QStringList recordingFiles(const QStringList &paths, QStringList *refused);

struct RecordingReport
{
    qint64 rows = 0;
    qint64 badRows = 0;
    QString firstBadRow; // where the first bad row was, and why
    QStringList refused; // "file: reason" for each file that is no recording
    QStringList read;    // the recordings read, in the order read
    qint64 firstMilliseconds = 0;
    qint64 lastMilliseconds = 0;
    bool cancelled = false;
};

using RecordingRowSink = std::function<void(const RecordingRow &row)>;
// Bytes read so far, of all the recordings' bytes.
using RecordingProgress = std::function<void(qint64 done, qint64 total)>;

// Reads the recordings in `files` in the time order of their first rows,
// handing every good row to `sink`. Bad rows (a line torn by a power loss, a
// wrong number of columns, a time or number that does not read) are skipped
// and counted; files that are not recordings are refused, as is anything but
// a regular file, checked on the opened file (see base/regularfile.h). Stops
// early when `cancel` becomes true.
RecordingReport readRecordings(const QStringList &files, const RecordingRowSink &sink,
                               const std::atomic<bool> &cancel,
                               const RecordingProgress &progress = nullptr);

// The values of a row as the data packet it was written from: the status
// text back to its code (-1 for a text no code gives), no controller clock,
// the row's time as receivedAt.
Measurement measurementOfRow(const RecordingRow &row);

// The rule every reader of recordings applies to the rows it reads, the one
// the live outputs apply to the packets (state/reading.h): the rows of one
// file, in file order, as the monitor vouches for them. A temperature of an
// open or short-circuited sensor, or of the sensor the status names as failed,
// is unknown; a counter counts once the next row agrees. The files themselves
// keep what the bus said.
//
// One RowReadings follows one file; restart() when the next begins, so that
// no counter is confirmed across two files.
class RowReadings
{
public:
    Reading take(const RecordingRow &row);
    void restart();

private:
    ReadingMaker maker;
    // Rows repeat their status: its text is looked up again only when it
    // changes.
    bool haveStatus = false;
    QByteArray statusBytes;
    QString status;
    int errorCode = -1;
};

using RecordingReadingSink = std::function<void(const RecordingRow &row, const Reading &reading)>;

// readRecordings() with each row handed on with its Reading, made by one
// RowReadings restarted at every file.
RecordingReport readRecordingReadings(const QStringList &files, const RecordingReadingSink &sink,
                                      const std::atomic<bool> &cancel,
                                      const RecordingProgress &progress = nullptr);
