#include "record/recordingreader.h"

#include "base/regularfile.h"
#include "bus/statustext.h"
#include "record/csvrecording.h"
#include "record/gzipsource.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

constexpr int columnCount = CsvColumnCount;
constexpr qint64 chunkBytes = qint64(1) << 20;
// A row as written is well under this; a longer line is no row.
constexpr qint64 maxLineBytes = 200;
constexpr qint64 hourMs = 3600 * 1000;

const QString notAFile = QStringLiteral("keine gewöhnliche Datei");

// Digits from `at` on, at least one; false when there are none or the value
// grows beyond `most`.
bool readDigits(const char *&at, const char *end, qint64 most, qint64 *value)
{
    const char *start = at;
    qint64 v = 0;
    while (at < end && *at >= '0' && *at <= '9') {
        v = v * 10 + (*at - '0');
        if (v > most)
            return false;
        ++at;
    }
    *value = v;
    return at > start;
}

bool readInteger(const char *begin, const char *end, qint64 *value)
{
    const bool negative = begin < end && *begin == '-';
    if (negative)
        ++begin;
    qint64 v = 0;
    if (!readDigits(begin, end, qint64(1) << 40, &v) || begin != end)
        return false;
    *value = negative ? -v : v;
    return true;
}

// A number as the recording writes it: "-12.5", "60", "0.25".
bool readDecimal(const char *begin, const char *end, double *value)
{
    const bool negative = begin < end && *begin == '-';
    if (negative)
        ++begin;
    qint64 whole = 0;
    if (!readDigits(begin, end, qint64(1) << 40, &whole))
        return false;
    double v = double(whole);
    if (begin < end && *begin == '.') {
        ++begin;
        const char *digits = begin;
        qint64 fraction = 0;
        if (!readDigits(begin, end, qint64(1) << 50, &fraction))
            return false;
        // Exact powers of ten: the quotient is what std::pow's would be.
        static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,
                                            1e7,  1e8,  1e9,  1e10, 1e11, 1e12, 1e13,
                                            1e14, 1e15, 1e16, 1e17, 1e18};
        const auto places = size_t(begin - digits);
        v += double(fraction) /
             (places < std::size(powers) ? powers[places] : std::pow(10.0, double(places)));
    }
    if (begin != end)
        return false;
    *value = negative ? -v : v;
    return true;
}

// The first `c` in [at, end), or end. Fields are a few bytes long, too short
// for memchr's setup to pay.
const char *find(const char *at, const char *end, char c)
{
    while (at < end && *at != c)
        ++at;
    return at;
}

QByteArray latin1Name(const QString &name)
{
    // A name with letters outside Latin-1 reached the file as "?", and can
    // be told from no other.
    for (const QChar c : name) {
        if (c.unicode() > 0xFF)
            return QByteArray();
    }
    return name.toLatin1();
}

} // namespace

RecordingRowParser::RecordingRowParser()
{
    // Today's files have the C locale's names, earlier ones those of the
    // desktop they were written on; German desktops are where they came from.
    const QLocale locales[] = {QLocale::c(), QLocale(QLocale::German, QLocale::Germany),
                               QLocale::system()};
    const auto add = [&](const QString &text, int number) {
        const QByteArray name = latin1Name(text);
        if (name.isEmpty())
            return;
        for (const Name &known : qAsConst(names)) {
            if (known.text == name)
                return;
        }
        names.append(Name{name, number});
    };
    for (const QLocale &locale : locales) {
        for (int month = 1; month <= 12; ++month) {
            add(locale.monthName(month, QLocale::ShortFormat), month);
            add(locale.standaloneMonthName(month, QLocale::ShortFormat), month);
        }
        for (int day = 1; day <= 7; ++day) {
            add(locale.dayName(day, QLocale::ShortFormat), 0);
            add(locale.standaloneDayName(day, QLocale::ShortFormat), 0);
        }
    }
}

// "ddd MMM d hh:mm:ss yyyy" with the names of any of the known languages.
bool RecordingRowParser::parseTime(const char *begin, const char *end, qint64 *milliseconds)
{
    const char *fields[5][2];
    int count = 0;
    const char *at = begin;
    while (at < end && count < 5) {
        const char *space = find(at, end, ' ');
        fields[count][0] = at;
        fields[count][1] = space;
        ++count;
        at = space == end ? end : space + 1;
    }
    if (count != 5 || at != end)
        return false;
    const qint64 dayLength = fields[3][0] - begin;
    const qint64 yearLength = end - fields[4][0];
    const bool sameDay = dayLength == qint64(dayText.size()) &&
                         yearLength == qint64(yearText.size()) &&
                         std::equal(begin, fields[3][0], dayText.constData()) &&
                         std::equal(fields[4][0], end, yearText.constData());
    if (!sameDay && !parseDate(fields))
        return false;
    const char *p = fields[3][0];
    qint64 h = 0, m = 0, s = 0;
    if (fields[3][1] - p != 8 || !readDigits(p, p + 2, 23, &h) || *p++ != ':' ||
        !readDigits(p, p + 2, 59, &m) || *p++ != ':' || !readDigits(p, p + 2, 59, &s))
        return false;
    if (!sameDay) {
        // Only a time that reads makes its day the one to compare with.
        dayText = QByteArray(begin, int(dayLength));
        yearText = QByteArray(fields[4][0], int(yearLength));
    }
    const QDate &date = textDate;

    // Turning local time into UTC is slow; rows come in order, so it is done
    // once an hour, and the minutes and seconds are added.
    if (date != hourDate || h != hour) {
        hourDate = date;
        hour = int(h);
        const QDateTime start(date, QTime(hour, 0), Qt::LocalTime);
        earlier = later = start.toMSecsSinceEpoch();
        for (const qint64 other : {earlier - hourMs, earlier + hourMs}) {
            const QDateTime again = QDateTime::fromMSecsSinceEpoch(other, Qt::LocalTime);
            if (again.date() == date && again.time() == QTime(hour, 0)) {
                earlier = std::min(earlier, other);
                later = std::max(later, other);
            }
        }
    }
    const qint64 into = (m * 60 + s) * 1000;
    qint64 result = earlier + into;
    if (result < previous && later + into >= previous)
        result = later + into;
    previous = result;
    *milliseconds = result;
    return true;
}

// The day of "ddd MMM d … yyyy": the same for every row of a day file, so read
// once and then only compared.
bool RecordingRowParser::parseDate(const char *const (*fields)[2])
{
    dayText.clear();
    yearText.clear();
    const auto nameNumber = [&](int field) {
        const int length = int(fields[field][1] - fields[field][0]);
        for (const Name &name : qAsConst(names)) {
            if (name.text.size() == length &&
                std::equal(fields[field][0], fields[field][1], name.text.constData()))
                return name.number;
        }
        return -1;
    };
    if (nameNumber(0) != 0)
        return false;
    const int month = nameNumber(1);
    qint64 day = 0, year = 0;
    const char *p = fields[2][0];
    if (month < 1 || !readDigits(p, fields[2][1], 31, &day) || p != fields[2][1])
        return false;
    p = fields[4][0];
    if (fields[4][1] - p != 4 || !readDigits(p, fields[4][1], 9999, &year))
        return false;
    textDate = QDate(int(year), month, int(day));
    return textDate.isValid();
}

bool RecordingRowParser::parse(const char *begin, const char *end, RecordingRow *row,
                               QString *reason)
{
    const char *fields[columnCount + 1][2];
    int count = 0;
    const char *at = begin;
    while (count <= columnCount) {
        const char *separator = find(at, end, ';');
        fields[count][0] = at;
        fields[count][1] = separator;
        ++count;
        if (separator == end)
            break;
        at = separator + 1;
    }
    // Every value is followed by ";": the last field is empty.
    if (count != columnCount + 1 || fields[columnCount][0] != end) {
        int separators = int(std::count(begin, end, ';'));
        *reason = QStringLiteral("%1 Spalten statt %2").arg(separators).arg(columnCount);
        return false;
    }
    if (!parseTime(fields[CsvTime][0], fields[CsvTime][1], &row->milliseconds)) {
        *reason = QStringLiteral("Zeit nicht lesbar");
        return false;
    }
    for (int c = CsvTime + 1; c < columnCount; ++c) {
        const CsvColumnInfo &column = csvColumns[size_t(c)];
        const char *const from = fields[c][0];
        const char *const to = fields[c][1];
        bool good = true;
        qint64 integer = 0;
        switch (column.kind) {
        case CsvColumnInfo::Decimal:
            good = readDecimal(from, to, &(row->values.*column.decimal));
            break;
        case CsvColumnInfo::Integer:
            // The bus sends no more than 32 bits.
            good = readInteger(from, to, &integer) && integer >= std::numeric_limits<int>::min() &&
                   integer <= std::numeric_limits<int>::max();
            row->values.*column.integer = int(integer);
            break;
        case CsvColumnInfo::Text:
            row->status = QLatin1String(from, int(to - from));
            break;
        case CsvColumnInfo::Time:
            break;
        }
        if (!good) {
            *reason = QStringLiteral("Zahl in Spalte %1 nicht lesbar").arg(c + 1);
            return false;
        }
    }
    return true;
}

bool isRecordingHeader(const QByteArray &line)
{
    static const QByteArray header = csvHeader().trimmed().toLatin1();
    return line == header;
}

QStringList recordingFiles(const QStringList &paths, QStringList *refused)
{
    QStringList files;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (info.isDir()) {
            const QFileInfoList inside = QDir(path).entryInfoList(
                {QStringLiteral("*.csv"), QStringLiteral("*.csv.gz")}, QDir::Files, QDir::Name);
            for (const QFileInfo &file : inside)
                files.append(file.isSymLink() ? file.canonicalFilePath() : file.filePath());
            if (inside.isEmpty())
                refused->append(QStringLiteral("%1: keine CSV-Dateien im Ordner").arg(path));
        } else if (info.isFile()) {
            files.append(info.isSymLink() ? info.canonicalFilePath() : path);
        } else if (info.exists()) {
            refused->append(QStringLiteral("%1: %2").arg(path, notAFile));
        } else {
            refused->append(QStringLiteral("%1: nicht gefunden").arg(path));
        }
    }
    return files;
}

namespace {

struct OpenedRecording
{
    QString path;
    qint64 bytes = 0;
    qint64 firstMilliseconds = std::numeric_limits<qint64>::max();
};

// Lines of a file, read in large pieces, each byte looked at once. A line of
// `maxLineBytes` or more is no row: it is reported as too long as soon as it
// is, and its bytes up to its end are passed over, not kept, so that a file of
// one endless line costs no more memory than any other. The last line may have
// no end. Reading stops when `cancel` is set.
class LineReader
{
public:
    enum class Line { Ended, Unended, TooLong, End, Cancelled };

    LineReader(QIODevice &file, const std::atomic<bool> &cancel,
               std::function<void(qint64 consumed)> onRead = nullptr,
               qint64 pieceBytes = chunkBytes)
        : file(file)
        , cancel(cancel)
        , onRead(std::move(onRead))
        , piece(pieceBytes)
        , buffer(new char[size_t(pieceBytes + maxLineBytes)])
    {
    }

    // The next line without its line end.
    Line next(const char **begin, const char **end)
    {
        for (;;) {
            const auto *newline = static_cast<const char *>(
                std::memchr(buffer.get() + scanned, '\n', size_t(filled - scanned)));
            if (newline) {
                const bool skipped = skipping;
                *begin = buffer.get() + position;
                *end = newline > *begin && newline[-1] == '\r' ? newline - 1 : newline;
                position = scanned = newline - buffer.get() + 1;
                skipping = false;
                if (skipped)
                    continue; // reported when it grew too long
                if (*end - *begin >= maxLineBytes)
                    return Line::TooLong;
                return Line::Ended;
            }
            scanned = filled;
            if (skipping) {
                position = scanned = filled = 0;
            } else if (filled - position >= maxLineBytes) {
                skipping = true;
                position = scanned = filled = 0;
                return Line::TooLong;
            }
            if (atEnd) {
                if (position == filled)
                    return Line::End;
                *begin = buffer.get() + position;
                *end = buffer.get() + filled;
                position = scanned = filled;
                return Line::Unended;
            }
            if (cancel.load(std::memory_order_relaxed))
                return Line::Cancelled;
            // What is kept of a line begun is less than maxLineBytes, so a
            // whole piece always fits behind it.
            std::memmove(buffer.get(), buffer.get() + position, size_t(filled - position));
            filled -= position;
            scanned -= position;
            position = 0;
            const qint64 got = file.read(buffer.get() + filled, piece);
            atEnd = got <= 0;
            if (got > 0) {
                filled += got;
                consumed += got;
                if (onRead)
                    onRead(consumed);
            }
        }
    }

    qint64 bytesRead() const { return consumed; }

private:
    QIODevice &file;
    const std::atomic<bool> &cancel;
    std::function<void(qint64)> onRead;
    const qint64 piece;
    std::unique_ptr<char[]> buffer;
    qint64 position = 0; // where the next line begins
    qint64 scanned = 0;  // how far it has been searched for its end
    qint64 filled = 0;
    bool skipping = false; // within a line too long, reported already
    bool atEnd = false;
    qint64 consumed = 0;
};

// Only a regular file comes to an end: a device (/dev/zero), a pipe or a
// socket could be read for ever, or hold the reader until someone writes.
bool openRegular(QFile &file, const QString &path, QString *reason)
{
    bool notRegular = false;
    const int fd = openRegularFile(path, &notRegular);
    if (fd < 0) {
        *reason =
            notRegular ? notAFile : QStringLiteral("nicht lesbar (%1)").arg(qt_error_string());
        return false;
    }
    file.setFileName(path);
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *reason = QStringLiteral("nicht lesbar (%1)").arg(file.errorString());
        return false;
    }
    return true;
}

enum class Opened { Yes, No, Cancelled };

// Opens `path` and checks its header; on success the first row's time, if
// it has a good one, orders it among the others.
Opened openRecording(const QString &path, OpenedRecording *opened, QString *reason,
                     const std::atomic<bool> &cancel)
{
    QFile file;
    if (!openRegular(file, path, reason))
        return Opened::No;
    // A day file kept compressed is read through zlib as it is unpacked.
    const auto unpacked = GzipSource::forFile(file, path);
    // Only the header and the first row are wanted here.
    LineReader lines(unpacked ? *unpacked : static_cast<QIODevice &>(file), cancel, nullptr,
                     16 * 1024);
    const char *begin = nullptr;
    const char *end = nullptr;
    LineReader::Line line = lines.next(&begin, &end);
    if (line == LineReader::Line::Cancelled)
        return Opened::Cancelled;
    if (unpacked && unpacked->failed()) {
        *reason = unpacked->errorString();
        return Opened::No;
    }
    if (line == LineReader::Line::End) {
        *reason = QStringLiteral("leer");
        return Opened::No;
    }
    if (line == LineReader::Line::TooLong ||
        !isRecordingHeader(QByteArray::fromRawData(begin, int(end - begin)))) {
        *reason = QStringLiteral("keine Aufzeichnung: die erste Zeile ist nicht die Kopfzeile");
        return Opened::No;
    }
    opened->path = path;
    opened->bytes =
        unpacked ? std::max<qint64>(GzipSource::statedContentBytes(file), 1) : file.size();
    RecordingRowParser parser;
    RecordingRow row;
    QString ignored;
    for (;;) {
        line = lines.next(&begin, &end);
        if (line == LineReader::Line::Cancelled)
            return Opened::Cancelled;
        if (line == LineReader::Line::End)
            break;
        if (line == LineReader::Line::Ended && parser.parse(begin, end, &row, &ignored)) {
            opened->firstMilliseconds = row.milliseconds;
            break;
        }
    }
    return Opened::Yes;
}

RecordingReport readFiles(const QStringList &files, const RecordingRowSink &sink,
                          const std::function<void()> &fileStarted, const std::atomic<bool> &cancel,
                          const RecordingProgress &progress)
{
    RecordingReport report;
    QVector<OpenedRecording> recordings;
    qint64 total = 0;
    for (const QString &path : files) {
        OpenedRecording opened;
        QString reason;
        switch (openRecording(path, &opened, &reason, cancel)) {
        case Opened::Yes:
            recordings.append(opened);
            total += opened.bytes;
            break;
        case Opened::No:
            report.refused.append(QStringLiteral("%1: %2").arg(QFileInfo(path).fileName(), reason));
            break;
        case Opened::Cancelled:
            report.cancelled = true;
            return report;
        }
    }
    std::stable_sort(recordings.begin(), recordings.end(),
                     [](const OpenedRecording &a, const OpenedRecording &b) {
                         return a.firstMilliseconds < b.firstMilliseconds;
                     });

    RecordingRowParser parser;
    RecordingRow row;
    QString reason;
    qint64 done = 0;
    bool any = false;
    for (const OpenedRecording &recording : qAsConst(recordings)) {
        QFile file;
        if (!openRegular(file, recording.path, &reason)) {
            report.refused.append(
                QStringLiteral("%1: %2").arg(QFileInfo(recording.path).fileName(), reason));
            continue;
        }
        report.read.append(recording.path);
        parser.restart();
        if (fileStarted)
            fileStarted();
        const auto unpacked = GzipSource::forFile(file, recording.path);
        LineReader lines(unpacked ? *unpacked : static_cast<QIODevice &>(file), cancel,
                         [&](qint64 consumed) {
                             if (progress)
                                 progress(done + consumed, total);
                         });
        const char *begin = nullptr;
        const char *end = nullptr;
        lines.next(&begin, &end); // the header
        qint64 lineNumber = 1;
        for (;;) {
            const LineReader::Line line = lines.next(&begin, &end);
            if (line == LineReader::Line::Cancelled) {
                report.cancelled = true;
                return report;
            }
            if (line == LineReader::Line::End)
                break;
            ++lineNumber;
            if (begin == end && line == LineReader::Line::Ended)
                continue;
            bool good = false;
            if (line == LineReader::Line::TooLong)
                reason = QStringLiteral("länger als %1 Bytes").arg(maxLineBytes);
            else if (line == LineReader::Line::Unended)
                reason = QStringLiteral("abgerissen, ohne Zeilenende");
            else
                good = parser.parse(begin, end, &row, &reason);
            if (good) {
                if (!any)
                    report.firstMilliseconds = report.lastMilliseconds = row.milliseconds;
                report.firstMilliseconds = std::min(report.firstMilliseconds, row.milliseconds);
                report.lastMilliseconds = std::max(report.lastMilliseconds, row.milliseconds);
                any = true;
                ++report.rows;
                sink(row);
            } else if (report.badRows++ == 0) {
                report.firstBadRow = QStringLiteral("%1, Zeile %2: %3")
                                         .arg(QFileInfo(recording.path).fileName())
                                         .arg(lineNumber)
                                         .arg(reason);
            }
        }
        // A compressed file that breaks off keeps the rows before the break.
        if (unpacked && unpacked->failed())
            report.refused.append(QStringLiteral("%1: %2").arg(QFileInfo(recording.path).fileName(),
                                                               unpacked->errorString()));
        done += lines.bytesRead();
        if (progress)
            progress(done, total);
    }
    return report;
}

} // namespace

RecordingReport readRecordings(const QStringList &files, const RecordingRowSink &sink,
                               const std::atomic<bool> &cancel, const RecordingProgress &progress)
{
    return readFiles(files, sink, nullptr, cancel, progress);
}

RecordingReport readRecordingReadings(const QStringList &files, const RecordingReadingSink &sink,
                                      const std::atomic<bool> &cancel,
                                      const RecordingProgress &progress)
{
    RowReadings readings;
    return readFiles(
        files, [&](const RecordingRow &row) { sink(row, readings.take(row)); },
        [&] { readings.restart(); }, cancel, progress);
}

namespace {

Measurement packetOfRow(const RecordingRow &row, const QString &status, int errorCode)
{
    Measurement m = row.values;
    m.status = status;
    m.errorCode = errorCode;
    m.controllerClock.clear();
    m.receivedAt = double(row.milliseconds) / 1000.0;
    return m;
}

} // namespace

Measurement measurementOfRow(const RecordingRow &row)
{
    const QString status(row.status);
    return packetOfRow(row, status, statusCodeOfText(status).value_or(-1));
}

Reading RowReadings::take(const RecordingRow &row)
{
    if (!haveStatus || row.status.size() != statusBytes.size() ||
        !std::equal(row.status.data(), row.status.data() + row.status.size(),
                    statusBytes.constData())) {
        statusBytes = QByteArray(row.status.data(), row.status.size());
        status = QString(row.status);
        errorCode = statusCodeOfText(status).value_or(-1);
        haveStatus = true;
    }
    return maker.take(packetOfRow(row, status, errorCode));
}

void RowReadings::restart()
{
    maker.reset();
}
