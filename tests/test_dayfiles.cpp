// Day files kept small: gzipped when old, removed when older, and read back
// compressed as they were plain; the names that are day files, the states a
// stopped compression can leave, and compressed files that are broken or
// hostile.

#include "record/csvrecording.h"
#include "record/dayfiles.h"
#include "record/dayrecorder.h"
#include "record/gzipsource.h"
#include "record/recordingreader.h"
#include "support/files.h"
#include "support/manualclock.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

const QString base = QStringLiteral("velsor");
// A fixed day keeps the ages and names the same on each run. It lies just after a turn of the
// year, so 31 days ago is 2026-12-04 and 400 days ago is 2025-11-30.
const QDate today(2027, 1, 4);
// The stop flag for calls that are to run to their end;
// stoppedOrFailedCompressionLeavesThePlainFile passes one that is set instead.
const std::atomic<bool> never{false};

// Gives the plain name; the tests append .gz or .gz.tmp to it for the other two forms.
QString nameOf(const QDate &day)
{
    return dayFileName(base, day);
}

// A day file of `rows` rows as the recorder writes them, from 00:00:00 on.
QByteArray dayContent(const QDate &day, int rows)
{
    // Nothing here depends on chance or the real time, so a second call with the same day and
    // count gives the same bytes. Tests rely on that when they compare a file with a fresh
    // dayContent().
    QByteArray bytes = csvHeader().toLatin1();
    for (int i = 0; i < rows; ++i) {
        Measurement m;
        // Runs from 40.0 to 69.9 and starts over after 300 rows. The other values cycle with other
        // periods, so the rows repeat in part, as far as compression is concerned, but differ in
        // their time and total.
        m.tsa = 40 + (i % 300) / 10.0;
        m.tw = 30.5 - (i % 7);
        m.flow = (i % 13) / 4.0;
        m.pwm = i % 256;
        m.energyTotal = 100000 + i;
        // The umlaut is one byte in Latin-1 and not valid UTF-8, so a detour through UTF-8 on the
        // way would show in the byte comparisons.
        m.status = QStringLiteral("Fühlerfehler");
        // One row a second: 20000 rows end at 05:33:19. More than 86400 would run into the next
        // day.
        bytes += csvRow(m, QDateTime(day, QTime(0, 0)).addSecs(i)).toLatin1();
    }
    return bytes;
}

// The bytes as gzip itself unpacks them: a judge apart from the program's zlib use.
QByteArray gunzip(const QString &path)
{
    QProcess gzip;
    gzip.start(QStringLiteral("gzip"), {QStringLiteral("-dc"), path});
    // A failure comes back as text that cannot match the expected content, so the caller's
    // QCOMPARE fails and shows what gzip said. Warnings count too, since gzip ends with a code
    // other than 0 for them.
    if (!gzip.waitForFinished(30000) || gzip.exitCode() != 0)
        return "(gzip failed: " + gzip.readAllStandardError() + ')';
    return gzip.readAllStandardOutput();
}

// `bytes` as one gzip member, or `members` of them in a row.
QByteArray gzipped(const QByteArray &bytes, int members = 1)
{
    // Zeroed so that zlib finds null allocators and uses its own.
    z_stream z{};
    // Adding 16 to the window bits asks zlib for a gzip header and trailer in place of its own
    // zlib format.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound() goes by the settings of the stream, so it comes after deflateInit2(). With
    // room for the worst case, the single deflate() with Z_FINISH below completes and needs no
    // loop.
    QByteArray out(int(deflateBound(&z, uLong(bytes.size()))), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
    z.avail_in = uInt(bytes.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(int(z.total_out));
    deflateEnd(&z);
    // Gzip members may follow one another in a file and unpack to their contents joined together,
    // so repeating the bytes is enough.
    return out.repeated(members);
}

// Hidden and system entries are listed too, so that a leftover of any name shows up in a
// comparison. Folders are not listed; tests that place one check it by itself.
QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
}

// What one reading gave: the rows handed to the callback and the report returned at the end, kept
// together so that a test can check both.
struct Read
{
    QStringList rows; // the time and TSA of each row
    RecordingReport report;
};

// Runs the files through readRecordings() with a callback that turns each row into text. Two
// readings can then be compared as string lists, order included, without a comparison for
// RecordingRow.
Read readBack(const QStringList &files)
{
    Read read;
    read.report = readRecordings(
        files,
        [&](const RecordingRow &row) {
            read.rows.append(QString::number(row.milliseconds) + QLatin1Char(' ') +
                             QString::number(row.values.tsa));
        },
        never);
    return read;
}

} // namespace

// The tests share no state but the constants above; those that touch the disk make a temporary
// folder of their own, so each can run alone. Qt Test takes the rows of a test from the slot of
// the same name with _data behind it.
class TestDayFiles : public QObject
{
    Q_OBJECT

private slots:
    void namesAreDayFilesByTheRecordersRule_data();
    void namesAreDayFilesByTheRecordersRule();
    void compressedUnpacksByteForByte_data();
    void compressedUnpacksByteForByte();
    void passCompressesAndRemovesByAge_data();
    void passCompressesAndRemovesByAge();
    void passLeavesWhatIsNoDayFile();
    void stoppedOrFailedCompressionLeavesThePlainFile();
    void everyStateAStopLeavesIsRepaired_data();
    void everyStateAStopLeavesIsRepaired();
    void compressedReadsAsPlain();
    void brokenCompressedIsABadFileWithAReason_data();
    void brokenCompressedIsABadFileWithAReason();
    void keeperRunsInTheBackgroundAndReports();
};

void TestDayFiles::namesAreDayFilesByTheRecordersRule_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QDate>("date"); // invalid: none
    QTest::addColumn<bool>("compressed");
    QTest::newRow("plain") << "velsor_2026-12-01.CSV" << QDate(2026, 12, 1) << false;
    QTest::newRow("compressed") << "velsor_2026-12-01.CSV.gz" << QDate(2026, 12, 1) << true;
    QTest::newRow("temporary") << "velsor_2026-12-01.CSV.gz.tmp" << QDate() << false;
    QTest::newRow("lower case") << "velsor_2026-12-01.csv" << QDate() << false;
    QTest::newRow("other base") << "other_2026-12-01.CSV" << QDate() << false;
    // The form is right but February has no 30th, so matching the digits alone is not enough.
    QTest::newRow("no such day") << "velsor_2026-02-30.CSV" << QDate() << false;
    QTest::newRow("short date") << "velsor_2026-12-1.CSV" << QDate() << false;
    QTest::newRow("gz twice") << "velsor_2026-12-01.CSV.gz.gz" << QDate() << false;
    QTest::newRow("numbered") << "velsor_12.CSV" << QDate() << false;
}

void TestDayFiles::namesAreDayFilesByTheRecordersRule()
{
    QFETCH(QString, name);
    QFETCH(QDate, date);
    QFETCH(bool, compressed);
    const auto day = parseDayFileName(base, name);
    // An invalid date in the row stands for a name that must be turned down; the check comes
    // before the optional is read.
    QCOMPARE(day.has_value(), date.isValid());
    if (day) {
        QCOMPARE(day->date, date);
        QCOMPARE(day->compressed, compressed);
    }
}

void TestDayFiles::compressedUnpacksByteForByte_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("header only") << csvHeader().toLatin1();
    // Even no content at all must become a complete gzip file that unpacks to nothing.
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("an hour, Latin-1") << dayContent(today.addDays(-40), 3600);
    // Many times the 64 KiB pieces, and a torn last line without its end.
    QTest::newRow("many pieces, torn at the end")
        << dayContent(today.addDays(-40), 20000) + "Mon Dec  1 00:00:00 2026;40";
    // Bytes that are no text, zeros included, to show that compression does not care about lines
    // or encoding.
    QByteArray binary(300000, '\0');
    for (int i = 0; i < binary.size(); ++i)
        binary[i] = char((unsigned(i) * 7919u) >> 3);
    // The product reaches 2375692081 at the last index, too much for a signed int, hence unsigned.
    // The cast keeps the low byte: for i = 1, 7919 >> 3 is 989, which leaves 221.
    QTest::newRow("any bytes") << binary;
}

void TestDayFiles::compressedUnpacksByteForByte()
{
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    const QString name = nameOf(today.addDays(-40));
    const QString plain = dir.filePath(name);
    QVERIFY(writeFile(plain, content));
    // A mode set by hand, so that the check at the end can tell permissions carried over from
    // those a new file gets by default.
    QVERIFY(::chmod(QFile::encodeName(plain).constData(), 0640) == 0);
    // The last second of the day the file is named for, 40 days before today.
    const QDateTime written(QDate(2026, 11, 25), QTime(23, 59, 59));
    {
        // setFileTime() needs an open file, and ReadWrite opens it without emptying it. The block
        // closes it again before the compression starts.
        QFile file(plain);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(written, QFileDevice::FileModificationTime));
    }
    QString reason;
    QVERIFY2(compressDayFile(dir.path(), name, &reason, never), qPrintable(reason));
    // A single entry shows both that the plain file is gone and that no temporary was left.
    QCOMPARE(entries(dir.path()), QStringList{name + QStringLiteral(".gz")});
    const QString compressed = plain + QStringLiteral(".gz");
    QCOMPARE(gunzip(compressed), content);
    // Read through the program's own unpacking too, in small reads.
    QFile file(compressed);
    QVERIFY(file.open(QIODevice::ReadOnly));
    GzipSource source(file, file.size());
    QByteArray back;
    // Far smaller than the content of the larger rows, so the source must carry its state from one
    // read to the next.
    char piece[1000];
    qint64 got;
    while ((got = source.read(piece, sizeof piece)) > 0)
        back.append(piece, int(got));
    // The loop also ends on a negative result; 0 tells the proper end from an error.
    QCOMPARE(got, qint64(0));
    QVERIFY(!source.failed());
    QCOMPARE(back, content);
    // It keeps the day's permissions and the time of its last row.
    QCOMPARE(QFileInfo(compressed).lastModified(), written);
    struct stat info;
    QVERIFY(::stat(QFile::encodeName(compressed).constData(), &info) == 0);
    // The mask drops the file type bits that st_mode holds as well.
    QCOMPARE(int(info.st_mode & 0777), 0640);
}

void TestDayFiles::passCompressesAndRemovesByAge_data()
{
    QTest::addColumn<int>("compressAfterDays");
    QTest::addColumn<int>("keepDays");
    QTest::addColumn<int>("inUseDaysAgo"); // -1: none
    // Per file, days ago: "p" stays plain, "c" is compressed, "-" is gone.
    QTest::addColumn<QString>("expected");

    // The files are of 0 (today), 1, 2, 29, 30, 31, 400 days ago, and one
    // of tomorrow (a clock that was set back).
    QTest::newRow("defaults") << 30 << 0 << -1 << "p p p p p c c p";
    // 0 turns a rule off, here both of them.
    QTest::newRow("never") << 0 << 0 << -1 << "p p p p p p p p";
    QTest::newRow("after a day: never today's or the day before")
        << 1 << 0 << -1 << "p p c c c c c p";
    // The files of 31 and 400 days ago are due under both rules; they are removed, not compressed.
    QTest::newRow("keep 30 days") << 30 << 30 << -1 << "p p p p p - - p";
    QTest::newRow("keep a day: never today's or the day before")
        << 0 << 1 << -1 << "p p - - - - - p";
    // The file of 31 days ago is due but held, so it stays plain while its neighbours of 30 and
    // 400 are compressed.
    QTest::newRow("the file the recorder holds") << 1 << 0 << 31 << "p p c c c p c p";
    QTest::newRow("nor removed while held") << 0 << 2 << 400 << "p p p - - - p p";
}

void TestDayFiles::passCompressesAndRemovesByAge()
{
    QFETCH(int, compressAfterDays);
    QFETCH(int, keepDays);
    QFETCH(int, inUseDaysAgo);
    QFETCH(QString, expected);
    // In the order of the letters in the expected column, which are matched by index. -1 is
    // tomorrow, as addDays() gets the negated number.
    const QVector<int> daysAgo{0, 1, 2, 29, 30, 31, 400, -1};
    QTemporaryDir dir;
    QHash<int, QByteArray> contents;
    for (int ago : daysAgo) {
        contents[ago] = dayContent(today.addDays(-ago), 10);
        QVERIFY(writeFile(dir.filePath(nameOf(today.addDays(-ago))), contents[ago]));
    }
    // The file in use is given by its full path, and an empty string stands for none.
    const QString inUse =
        inUseDaysAgo < 0 ? QString() : dir.filePath(nameOf(today.addDays(-inUseDaysAgo)));
    const DayFileUpkeep upkeep =
        keepDayFiles(dir.path(), base, {compressAfterDays, keepDays}, today, inUse, never);
    QVERIFY2(upkeep.failures.isEmpty(), qPrintable(upkeep.failures.join(QLatin1Char('\n'))));

    const QStringList states = expected.split(QLatin1Char(' '));
    QStringList want;
    for (int i = 0; i < daysAgo.size(); ++i) {
        const QString name = nameOf(today.addDays(-daysAgo[i]));
        if (states[i] == QLatin1String("p"))
            want << name;
        else if (states[i] == QLatin1String("c"))
            want << name + QStringLiteral(".gz");
    }
    // The list was built from the newest day back, while entries() sorts by name.
    want.sort();
    QCOMPARE(entries(dir.path()), want);
    for (int i = 0; i < daysAgo.size(); ++i) {
        const QString name = dir.filePath(nameOf(today.addDays(-daysAgo[i])));
        if (states[i] == QLatin1String("p"))
            QCOMPARE(readFile(name), contents[daysAgo[i]]);
        else if (states[i] == QLatin1String("c"))
            QCOMPARE(gunzip(name + QStringLiteral(".gz")), contents[daysAgo[i]]);
    }
    // The letters of the expected column give the counts as well: "p p p p p c c p" means two
    // compressed and none removed.
    QCOMPARE(upkeep.compressed, int(expected.count(QLatin1Char('c'))));
    QCOMPARE(upkeep.removed, int(expected.count(QLatin1Char('-'))));
    if (upkeep.compressed > 0)
        QVERIFY(upkeep.bytesAfter > 0 && upkeep.bytesAfter < upkeep.bytesBefore);

    // A second pass finds nothing more to do, and removes compressed ones too.
    QCOMPARE(keepDayFiles(dir.path(), base, {compressAfterDays, keepDays}, today, inUse, never)
                 .compressed,
             0);
    if (keepDays == 0 && compressAfterDays > 0) {
        // 100 days lies between 31 and 400, so one file is over the limit, and by now it is there
        // as .gz. This shows that age counts for compressed files as for plain ones.
        const DayFileUpkeep later =
            keepDayFiles(dir.path(), base, {compressAfterDays, 100}, today, inUse, never);
        QCOMPARE(later.removed, inUseDaysAgo == 400 ? 0 : 1);
        QVERIFY(!QFile::exists(dir.filePath(nameOf(today.addDays(-400)) + QStringLiteral(".gz"))));
    }
}

void TestDayFiles::passLeavesWhatIsNoDayFile()
{
    // Nothing but a day file by its exact name, a regular file of the folder
    // itself, is ever removed or compressed, and no link is followed.
    QTemporaryDir dir;
    QTemporaryDir outside;
    // The name and age would make it due; being a link is all that keeps it out.
    const QString old = nameOf(today.addDays(-400));
    const QString target = outside.filePath(QStringLiteral("precious.CSV"));
    QVERIFY(writeFile(target, dayContent(today.addDays(-400), 5)));
    QVERIFY(QFile::link(target, dir.filePath(old)));
    const QStringList others{QStringLiteral("velsor_2025-01-01.CSV.bak"),
                             QStringLiteral("velsor_2025-01-01.csv"),
                             QStringLiteral("other_2025-01-01.CSV"), QStringLiteral("velsor_3.CSV"),
                             QStringLiteral("velsor_2025-01-01.CSV.tmp")};
    for (const QString &name : others)
        QVERIFY(writeFile(dir.filePath(name), "x"));
    // A folder under a valid, old day file name.
    QVERIFY(QDir(dir.path()).mkdir(nameOf(today.addDays(-300))));
    // The name of a leftover temporary, but a link: cleaning up must pass over it too.
    QVERIFY(
        QFile::link(target, dir.filePath(nameOf(today.addDays(-200)) + QStringLiteral(".gz.tmp"))));

    const QStringList before = entries(dir.path());
    // Both rules are on with short limits, so age is no reason for anything here to be spared.
    const DayFileUpkeep upkeep = keepDayFiles(dir.path(), base, {1, 30}, today, {}, never);
    QCOMPARE(upkeep.removed + upkeep.compressed + upkeep.leftoversRemoved, 0);
    QCOMPARE(entries(dir.path()), before);
    // entries() leaves folders out, so the comparison above says nothing about this one.
    QVERIFY(QFileInfo(dir.filePath(nameOf(today.addDays(-300)))).isDir());
    QCOMPARE(readFile(target), dayContent(today.addDays(-400), 5));
    QVERIFY(listDayFiles(dir.path(), base).isEmpty());
}

void TestDayFiles::stoppedOrFailedCompressionLeavesThePlainFile()
{
    QTemporaryDir dir;
    const QString name = nameOf(today.addDays(-40));
    const QByteArray content = dayContent(today.addDays(-40), 1000);
    QVERIFY(writeFile(dir.filePath(name), content));
    // Set before the call, so the result does not depend on timing.
    const std::atomic<bool> stop{true};
    QString reason;
    QVERIFY(!compressDayFile(dir.path(), name, &reason, stop));
    // A stop gives a reason too, as a failure does.
    QVERIFY(!reason.isEmpty());
    QCOMPARE(entries(dir.path()), QStringList{name});
    QCOMPARE(readFile(dir.filePath(name)), content);
    const DayFileUpkeep upkeep = keepDayFiles(dir.path(), base, {30, 0}, today, {}, stop);
    QVERIFY(upkeep.stopped);
    QCOMPARE(entries(dir.path()), QStringList{name});

    // No room for the temporary (a folder took its name): said, and no harm.
    const QString blocker = dir.filePath(name + QStringLiteral(".gz.tmp"));
    QVERIFY(QDir().mkdir(blocker));
    const DayFileUpkeep failed = keepDayFiles(dir.path(), base, {30, 0}, today, {}, never);
    QCOMPARE(failed.compressed, 0);
    QCOMPARE(failed.failures.size(), 1);
    // The message starts with the name of the day file, not that of the temporary.
    QVERIFY2(failed.failures[0].startsWith(name + QStringLiteral(": cannot create")),
             qPrintable(failed.failures[0]));
    QCOMPARE(readFile(dir.filePath(name)), content);
    QVERIFY(QFileInfo(blocker).isDir());
    QVERIFY(!QFile::exists(dir.filePath(name + QStringLiteral(".gz"))));
}

void TestDayFiles::everyStateAStopLeavesIsRepaired_data()
{
    // A compression killed at any moment leaves one of these; the plain file
    // is there in each until the compressed one is whole under its name.
    QTest::addColumn<bool>("temporary");  // a part of the .gz.tmp
    QTest::addColumn<bool>("compressed"); // the whole .gz, renamed
    QTest::addColumn<bool>("plain");
    QTest::newRow("killed while writing") << true << false << true;
    QTest::newRow("killed after the rename") << false << true << true;
    QTest::newRow("killed after the removal") << false << true << false;
    QTest::newRow("a stale temporary beside the result") << true << true << false;
}

void TestDayFiles::everyStateAStopLeavesIsRepaired()
{
    QFETCH(bool, temporary);
    QFETCH(bool, compressed);
    QFETCH(bool, plain);
    QTemporaryDir dir;
    const QDate day = today.addDays(-40);
    const QString name = nameOf(day);
    const QByteArray content = dayContent(day, 2000);
    // Packed by the test's own helper, so the states do not depend on compressDayFile().
    const QByteArray whole = gzipped(content);
    if (plain)
        QVERIFY(writeFile(dir.filePath(name), content));
    if (compressed)
        QVERIFY(writeFile(dir.filePath(name + QStringLiteral(".gz")), whole));
    // 100 bytes are a part of the stream, as a kill in the middle of writing leaves it.
    if (temporary)
        QVERIFY(writeFile(dir.filePath(name + QStringLiteral(".gz.tmp")), whole.left(100)));

    // Meanwhile the day reads as one file, the plain one where it is there.
    const QVector<DayFile> listed = listDayFiles(dir.path(), base);
    // Where plain and compressed stand side by side the day must count once, or its rows would be
    // read twice; a temporary is not listed.
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed[0].compressed, !plain);
    const Read before = readBack({dir.filePath(listed[0].name)});
    QCOMPARE(before.report.rows, qint64(2000));

    const DayFileUpkeep upkeep = keepDayFiles(dir.path(), base, {30, 0}, today, {}, never);
    QVERIFY2(upkeep.failures.isEmpty(), qPrintable(upkeep.failures.join(QLatin1Char('\n'))));
    QCOMPARE(upkeep.leftoversRemoved, temporary ? 1 : 0);
    // All four states end alike: one compressed file with the full content, whichever of the files
    // was there to start from.
    QCOMPARE(entries(dir.path()), QStringList{name + QStringLiteral(".gz")});
    QCOMPARE(gunzip(dir.filePath(name + QStringLiteral(".gz"))), content);
}

void TestDayFiles::compressedReadsAsPlain()
{
    // The history reads a folder of plain and compressed day files as one.
    QTemporaryDir plainDir;
    QTemporaryDir mixedDir;
    // With a limit of 30 days two of these are compressed and one stays plain, which makes the
    // folder a mixed one.
    for (int ago : {45, 44, 3}) {
        const QByteArray content = dayContent(today.addDays(-ago), 3000);
        const QString name = nameOf(today.addDays(-ago));
        QVERIFY(writeFile(plainDir.filePath(name), content));
        QVERIFY(writeFile(mixedDir.filePath(name), content));
    }
    QCOMPARE(keepDayFiles(mixedDir.path(), base, {30, 0}, today, {}, never).compressed, 2);
    QStringList refused;
    const QStringList files = recordingFiles({mixedDir.path()}, &refused);
    QCOMPARE(files.size(), 3);
    QVERIFY(refused.isEmpty());
    const Read plain = readBack(recordingFiles({plainDir.path()}, &refused));
    const Read mixed = readBack(files);
    QCOMPARE(mixed.report.refused, QStringList());
    QCOMPARE(mixed.report.badRows, qint64(0));
    // Three files of 3000 rows.
    QCOMPARE(mixed.rows.size(), 9000);
    QCOMPARE(mixed.rows, plain.rows);

    // Progress goes by the content, to its whole at the end.
    qint64 lastDone = 0;
    qint64 lastTotal = 0;
    // The first file is the oldest, of 45 days ago, and so a compressed one. The total must be the
    // size of its unpacked content, not that of the file on the disk.
    readRecordings(
        {files.first()}, [](const RecordingRow &) {}, never,
        [&](qint64 done, qint64 total) {
            lastDone = done;
            lastTotal = total;
        });
    QCOMPARE(lastTotal, qint64(dayContent(today.addDays(-45), 3000).size()));
    QCOMPARE(lastDone, lastTotal);
}

void TestDayFiles::brokenCompressedIsABadFileWithAReason_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // -1 where the exact number depends on how far the unpacking gets: some rows, but not all
    // 20000.
    QTest::addColumn<int>("rows");       // read before the fault
    QTest::addColumn<QString>("reason"); // a part of it
    const QByteArray content = dayContent(today.addDays(-40), 20000);
    const QByteArray whole = gzipped(content);
    QTest::newRow("truncated") << whole.left(whole.size() / 2) << -1 << "verkürzt";
    // A gzip member ends in 8 bytes, the check sum and the length. Without the last 3 the data is
    // still whole, so all rows arrive before the fault shows.
    QTest::newRow("trailer cut") << whole.left(whole.size() - 3) << 20000 << "verkürzt";
    QByteArray flipped = whole;
    // The check sum takes the bytes from 8 to 5 before the end, so 6 before it lies inside. An XOR
    // with a value other than 0 is sure to change the byte.
    flipped[flipped.size() - 6] = char(flipped[flipped.size() - 6] ^ 0x55); // the check sum
    QTest::newRow("wrong check sum") << flipped << 20000 << "beschädigt";
    QTest::newRow("garbage") << QByteArray(5000, 'x') << 0 << "kein gzip";
    QTest::newRow("empty") << QByteArray() << 0 << "kein gzip";
    QTest::newRow("garbage behind it") << whole + "trailing garbage" << 20000 << "beschädigt";
    // Sound as gzip, so the refusal must come from the check of the recording's header.
    QTest::newRow("not a recording inside") << gzipped("just text\n") << 0 << "Kopfzeile";
    // A header, then 100 MiB of zeros in ten members: 100 kB on the disk.
    QTest::newRow("gzip bomb") << gzipped(csvHeader().toLatin1()) +
                                      gzipped(QByteArray(10 * 1024 * 1024, '\0'), 10)
                               << 0 << "-Fache";
}

void TestDayFiles::brokenCompressedIsABadFileWithAReason()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, rows);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    // The bytes are stored under the name of a compressed day file, whatever they really are.
    const QString path = dir.filePath(nameOf(today.addDays(-40)) + QStringLiteral(".gz"));
    QVERIFY(writeFile(path, bytes));
    const Read read = readBack({path});
    QCOMPARE(read.report.refused.size(), 1);
    QVERIFY2(read.report.refused[0].contains(reason), qPrintable(read.report.refused[0]));
    QVERIFY(read.report.refused[0].startsWith(QFileInfo(path).fileName()));
    // Rows that came before the fault are kept and counted, not thrown away with the file.
    if (rows >= 0)
        QCOMPARE(read.report.rows, qint64(rows));
    else
        QVERIFY(read.report.rows > 0 && read.report.rows < 20000);
    // A file that gave rows before it broke is in both lists, read and refused; one that gave none
    // need not be in the first.
    QVERIFY(read.report.rows == 0 || read.report.read == QStringList{path});
}

void TestDayFiles::keeperRunsInTheBackgroundAndReports()
{
    QTemporaryDir dir;
    // The keeper takes its day from this clock, so the ages follow the test's date and not the
    // computer's.
    ManualClock clock(QDateTime(today, QTime(3, 0)));
    const QString old = nameOf(today.addDays(-31));
    const QString held = nameOf(today.addDays(-40));
    const QString young = nameOf(today.addDays(-25));
    QVERIFY(writeFile(dir.filePath(young), dayContent(today.addDays(-25), 100)));
    QVERIFY(writeFile(dir.filePath(old), dayContent(today.addDays(-31), 100)));
    QVERIFY(writeFile(dir.filePath(held), dayContent(today.addDays(-40), 100)));
    DayFileKeeper keeper(clock);
    keeper.setTarget(dir.path(), base, {30, 0});
    // The lambda holds references to dir and held, which are declared before the keeper and so
    // outlive it.
    keeper.setInUse([&] { return dir.filePath(held); });
    QVector<DayFileUpkeep> passes;
    connect(&keeper, &DayFileKeeper::finished, this,
            [&](const DayFileUpkeep &upkeep) { passes.append(upkeep); });
    keeper.start();
    // The macro runs the event loop while it waits, which lets the signal of the background work
    // arrive.
    QTRY_COMPARE_WITH_TIMEOUT(passes.size(), 1, 20000);
    // One of three: 31 days is over the limit, 25 is not, and the file of 40 days ago is held.
    QCOMPARE(passes[0].compressed, 1);
    QCOMPARE(entries(dir.path()), (QStringList{held, old + QStringLiteral(".gz"), young}));
    QVERIFY(!keeper.isRunning());

    // The next pass goes by the clock of its own day.
    clock.setHostTime(QDateTime(today.addDays(10), QTime(3, 0)));
    // No file is held any more, so the one passed over before is compressed now.
    keeper.setInUse(nullptr);
    keeper.runPass();
    QTRY_COMPARE_WITH_TIMEOUT(passes.size(), 2, 20000);
    QCOMPARE(entries(dir.path()),
             (QStringList{held + QStringLiteral(".gz"), old + QStringLiteral(".gz"),
                          young + QStringLiteral(".gz")}));
}

// No window is needed, but the event loop of a core application is, for the keeper's signals.
QTEST_GUILESS_MAIN(TestDayFiles)
#include "test_dayfiles.moc"
