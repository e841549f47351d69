#include "record/recordingreader.h"

#include "record/csvrecording.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int columnCount = 11;
constexpr qint64 chunkBytes = qint64(1) << 20;
constexpr qint64 hourMs = 3600 * 1000;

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
        v += double(fraction) / std::pow(10.0, double(begin - digits));
    }
    if (begin != end)
        return false;
    *value = negative ? -v : v;
    return true;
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
        const char *space = std::find(at, end, ' ');
        fields[count][0] = at;
        fields[count][1] = space;
        ++count;
        at = space == end ? end : space + 1;
    }
    if (count != 5 || at != end)
        return false;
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
    qint64 day = 0, h = 0, m = 0, s = 0, year = 0;
    const char *p = fields[2][0];
    if (month < 1 || !readDigits(p, fields[2][1], 31, &day) || p != fields[2][1])
        return false;
    p = fields[3][0];
    if (fields[3][1] - p != 8 || !readDigits(p, p + 2, 23, &h) || *p++ != ':' ||
        !readDigits(p, p + 2, 59, &m) || *p++ != ':' || !readDigits(p, p + 2, 59, &s))
        return false;
    p = fields[4][0];
    if (fields[4][1] - p != 4 || !readDigits(p, fields[4][1], 9999, &year))
        return false;
    const QDate date(int(year), month, int(day));
    if (!date.isValid())
        return false;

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

bool RecordingRowParser::parse(const char *begin, const char *end, RecordingRow *row,
                               QString *reason)
{
    const char *fields[columnCount + 1][2];
    int count = 0;
    const char *at = begin;
    while (count <= columnCount) {
        const char *separator = std::find(at, end, ';');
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
    if (!parseTime(fields[0][0], fields[0][1], &row->milliseconds)) {
        *reason = QStringLiteral("Zeit nicht lesbar");
        return false;
    }
    double *decimals[] = {&row->temperatures[0], &row->temperatures[1], &row->temperatures[2],
                          &row->temperatures[3], &row->temperatures[4], &row->flow};
    for (int i = 0; i < 6; ++i) {
        if (!readDecimal(fields[1 + i][0], fields[1 + i][1], decimals[i])) {
            *reason = QStringLiteral("Zahl in Spalte %1 nicht lesbar").arg(2 + i);
            return false;
        }
    }
    qint64 integers[3];
    for (int i = 0; i < 3; ++i) {
        if (!readInteger(fields[7 + i][0], fields[7 + i][1], &integers[i])) {
            *reason = QStringLiteral("Zahl in Spalte %1 nicht lesbar").arg(8 + i);
            return false;
        }
    }
    row->pwm = int(integers[0]);
    row->energyDay = int(integers[1]);
    row->energyTotal = integers[2];
    row->status = QLatin1String(fields[10][0], int(fields[10][1] - fields[10][0]));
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
            const QFileInfoList inside =
                QDir(path).entryInfoList({QStringLiteral("*.csv")}, QDir::Files, QDir::Name);
            for (const QFileInfo &file : inside)
                files.append(file.filePath());
            if (inside.isEmpty())
                refused->append(QStringLiteral("%1: keine CSV-Dateien im Ordner").arg(path));
        } else if (info.exists()) {
            files.append(path);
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

// Lines of a file, read in large pieces; the last line may have no end.
class LineReader
{
public:
    explicit LineReader(QFile &file)
        : file(file)
    {
    }

    // The next line without its line end, and whether it had one.
    bool next(const char **begin, const char **end, bool *ended)
    {
        for (;;) {
            const char *data = buffer.constData();
            const char *newline = static_cast<const char *>(
                std::memchr(data + position, '\n', size_t(buffer.size() - position)));
            if (newline) {
                *begin = data + position;
                *end = newline > *begin && newline[-1] == '\r' ? newline - 1 : newline;
                *ended = true;
                position = int(newline - data) + 1;
                return true;
            }
            if (atEnd) {
                if (position == buffer.size())
                    return false;
                *begin = data + position;
                *end = data + buffer.size();
                *ended = false;
                position = buffer.size();
                return true;
            }
            buffer.remove(0, position);
            position = 0;
            const int kept = buffer.size();
            buffer.resize(kept + int(chunkBytes));
            const qint64 got = file.read(buffer.data() + kept, chunkBytes);
            buffer.resize(kept + int(std::max<qint64>(got, 0)));
            consumed += std::max<qint64>(got, 0);
            atEnd = got <= 0;
        }
    }

    qint64 bytesRead() const { return consumed; }

private:
    QFile &file;
    QByteArray buffer;
    int position = 0;
    bool atEnd = false;
    qint64 consumed = 0;
};

// Opens `path` and checks its header; on success the first row's time, if
// it has a good one, orders it among the others.
bool openRecording(const QString &path, OpenedRecording *opened, QString *reason)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *reason = QStringLiteral("nicht lesbar (%1)").arg(file.errorString());
        return false;
    }
    LineReader lines(file);
    const char *begin = nullptr;
    const char *end = nullptr;
    bool ended = false;
    if (!lines.next(&begin, &end, &ended)) {
        *reason = QStringLiteral("leer");
        return false;
    }
    if (!isRecordingHeader(QByteArray::fromRawData(begin, int(end - begin)))) {
        *reason = QStringLiteral("keine Aufzeichnung: die erste Zeile ist nicht die Kopfzeile");
        return false;
    }
    opened->path = path;
    opened->bytes = file.size();
    RecordingRowParser parser;
    RecordingRow row;
    QString ignored;
    while (lines.next(&begin, &end, &ended)) {
        if (ended && parser.parse(begin, end, &row, &ignored)) {
            opened->firstMilliseconds = row.milliseconds;
            break;
        }
    }
    return true;
}

} // namespace

RecordingReport readRecordings(const QStringList &files, const RecordingRowSink &sink,
                               const std::atomic<bool> &cancel, const RecordingProgress &progress)
{
    RecordingReport report;
    QVector<OpenedRecording> recordings;
    qint64 total = 0;
    for (const QString &path : files) {
        OpenedRecording opened;
        QString reason;
        if (openRecording(path, &opened, &reason)) {
            recordings.append(opened);
            total += opened.bytes;
        } else {
            report.refused.append(QStringLiteral("%1: %2").arg(QFileInfo(path).fileName(), reason));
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
        QFile file(recording.path);
        if (!file.open(QIODevice::ReadOnly)) {
            report.refused.append(
                QStringLiteral("%1: nicht lesbar (%2)")
                    .arg(QFileInfo(recording.path).fileName(), file.errorString()));
            continue;
        }
        report.read.append(recording.path);
        parser.restart();
        LineReader lines(file);
        const char *begin = nullptr;
        const char *end = nullptr;
        bool ended = false;
        lines.next(&begin, &end, &ended); // the header
        qint64 lineNumber = 1;
        qint64 reported = 0;
        while (lines.next(&begin, &end, &ended)) {
            ++lineNumber;
            if (begin == end && ended)
                continue;
            bool good = false;
            if (!ended)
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
            if (lines.bytesRead() - reported >= chunkBytes) {
                if (cancel.load(std::memory_order_relaxed)) {
                    report.cancelled = true;
                    return report;
                }
                if (progress)
                    progress(done + lines.bytesRead(), total);
                reported = lines.bytesRead();
            }
        }
        done += lines.bytesRead();
        if (cancel.load(std::memory_order_relaxed)) {
            report.cancelled = true;
            return report;
        }
        if (progress)
            progress(done, total);
    }
    return report;
}
