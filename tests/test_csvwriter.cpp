// The one CSV writer behind the window's recordings and the service's day
// files, on disks that fail for real: a tmpfs that is full, a file size limit
// and a directory that goes away. A failure is reported once with its real
// reason, its rows are counted, the file keeps whole rows only, and the end
// of it is told.

#include "record/csvrecording.h"
#include "record/csvwriter.h"
#include "support/files.h"
#include "support/samples.h"
#include "support/tinydisk.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <memory>

namespace {

const QDateTime rowTime = QDateTime::fromString(QStringLiteral("2025-06-21T09:00:00"), Qt::ISODate);

// A row of the status with an umlaut, which the file holds in Latin-1.
Measurement sample(double tsa)
{
    return sampleMeasurement(tsa, QStringLiteral("Speicher überhitzt"));
}

// The rows of a file that holds the header and whole rows only; -1 when it
// holds anything else (no header, a row cut off, a line of another form).
int wholeRows(const QString &path)
{
    const QByteArray content = readFile(path);
    const QByteArray header = csvHeader().toLatin1();
    if (!content.startsWith(header) || !content.endsWith('\n'))
        return -1;
    if (content.size() == header.size())
        return 0;
    const QList<QByteArray> rows = content.mid(header.size()).chopped(1).split('\n');
    for (const QByteArray &row : rows) {
        if (row.count(';') != 11 || !row.endsWith(';'))
            return -1;
    }
    return rows.size();
}

} // namespace

class TestCsvWriter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void failureIsReportedOnceAndCounted_data();
    void failureIsReportedOnceAndCounted();
    void refusedHeaderComesWithTheFirstRow();
    void reopenReportsItsFailure();
};

void TestCsvWriter::initTestCase()
{
    // As the programs do: a file size limit must give a failed write.
    std::signal(SIGXFSZ, SIG_IGN);
}

void TestCsvWriter::failureIsReportedOnceAndCounted_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("numbered");
    QTest::addColumn<QString>("reason");

    const QString full = QStringLiteral("No space left on device");
    const QString tooLarge = QStringLiteral("File too large");
    const QString gone = QStringLiteral("No such file or directory");
    for (const bool numbered : {true, false}) {
        const char *mode = numbered ? "numbered recording" : "day file";
        QTest::addRow("%s, disk full", mode) << QStringLiteral("full") << numbered << full;
        QTest::addRow("%s, file size limit", mode)
            << QStringLiteral("limit") << numbered << tooLarge;
        QTest::addRow("%s, directory gone", mode) << QStringLiteral("gone") << numbered << gone;
    }
}

void TestCsvWriter::failureIsReportedOnceAndCounted()
{
    QFETCH(QString, fault);
    QFETCH(bool, numbered);
    QFETCH(QString, reason);

    QTemporaryDir top;
    QVERIFY(top.isValid());
    std::unique_ptr<TinyDisk> disk;
    QString dir = top.filePath(QStringLiteral("rec"));
    if (fault == QLatin1String("full")) {
        disk = std::make_unique<TinyDisk>();
        if (!disk->isMounted())
            QSKIP(qPrintable(QStringLiteral("no tmpfs to fill: ") + disk->errorString()));
        dir = disk->filePath(QStringLiteral("rec"));
    }
    QVERIFY(QDir().mkpath(dir));

    CsvWriter writer;
    QSignalSpy failed(&writer, &CsvWriter::failed);
    QSignalSpy resumed(&writer, &CsvWriter::resumed);
    if (numbered) {
        int number = 1;
        QVERIFY(writer.startNumbered(dir, QStringLiteral("test"), number));
    } else {
        writer.setPath(QDir(dir).filePath(QStringLiteral("velsor_2025-06-21.CSV")));
    }
    const QString path = writer.path();
    double tsa = 10;
    QVERIFY(writer.writeRow(sample(tsa++), rowTime));
    QVERIFY(writer.writeRow(sample(tsa++), rowTime));

    std::unique_ptr<FileSizeLimit> limit;
    if (fault == QLatin1String("full")) {
        QVERIFY(disk->fill(QStringLiteral("filler")));
        // The file's last page still takes rows; the one that does not fit
        // there is cut short by the disk.
        for (int i = 0; i < 200 && writer.writeRow(sample(tsa), rowTime); ++i)
            ++tsa;
        QCOMPARE(writer.rowsSkipped(), quint64(1));
    } else if (fault == QLatin1String("limit")) {
        // A row cut short after 30 bytes, then refused.
        limit = std::make_unique<FileSizeLimit>(QFileInfo(path).size() + 30);
        QVERIFY(limit->isSet());
    } else {
        QVERIFY(QDir(dir).removeRecursively());
    }
    const quint64 writtenBefore = writer.rowsWritten();

    while (writer.rowsSkipped() < 3)
        QVERIFY(!writer.writeRow(sample(tsa++), rowTime));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().at(0).toString(), path);
    QCOMPARE(failed.first().at(1).toString(), reason);
    QCOMPARE(writer.rowsSkipped(), quint64(3));
    QVERIFY(writer.isFailing());
    QCOMPARE(resumed.size(), 0);
    if (fault != QLatin1String("gone"))
        QCOMPARE(wholeRows(path), int(writtenBefore));

    if (fault == QLatin1String("full"))
        QVERIFY(QFile::remove(disk->filePath(QStringLiteral("filler"))));
    else if (fault == QLatin1String("limit"))
        limit->lift();
    else
        QVERIFY(QDir().mkpath(dir));

    QVERIFY(writer.writeRow(sample(99), rowTime));
    QCOMPARE(resumed.size(), 1);
    QCOMPARE(resumed.first().at(0).toString(), path);
    QCOMPARE(resumed.first().at(1).toULongLong(), quint64(3));
    QCOMPARE(failed.size(), 1);
    QVERIFY(!writer.isFailing());
    // A directory that came back holds a new file, whole from its header on.
    QCOMPARE(wholeRows(path), fault == QLatin1String("gone") ? 1 : int(writtenBefore) + 1);
    QVERIFY(readFile(path).endsWith(csvRow(sample(99), rowTime).toLatin1()));

    // The next failure is a streak of its own.
    QVERIFY(QDir(dir).removeRecursively());
    QVERIFY(!writer.writeRow(sample(100), rowTime));
    QCOMPARE(failed.size(), 2);
}

// A recording started on a full disk is reported at once and its file, empty
// meanwhile, gets its header with the first row that fits.
void TestCsvWriter::refusedHeaderComesWithTheFirstRow()
{
    TinyDisk disk;
    if (!disk.isMounted())
        QSKIP(qPrintable(QStringLiteral("no tmpfs to fill: ") + disk.errorString()));
    QVERIFY(disk.fill(QStringLiteral("filler")));

    CsvWriter writer;
    QSignalSpy failed(&writer, &CsvWriter::failed);
    QSignalSpy resumed(&writer, &CsvWriter::resumed);
    int number = 1;
    QVERIFY(writer.startNumbered(disk.path(), QStringLiteral("test"), number));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().at(1).toString(), QStringLiteral("No space left on device"));
    QCOMPARE(readFile(writer.path()), QByteArray());
    QVERIFY(!writer.writeRow(sample(10), rowTime));

    QVERIFY(QFile::remove(disk.filePath(QStringLiteral("filler"))));
    QVERIFY(writer.writeRow(sample(11), rowTime));
    QCOMPARE(resumed.size(), 1);
    QCOMPARE(resumed.first().at(1).toULongLong(), quint64(1));
    QCOMPARE(wholeRows(writer.path()), 1);
    QCOMPARE(failed.size(), 1);
}

// Reopening for a tool that moved the file away: a directory that is gone is
// reported at once, not left to look like a running recording.
void TestCsvWriter::reopenReportsItsFailure()
{
    QTemporaryDir top;
    QVERIFY(top.isValid());
    const QString dir = top.filePath(QStringLiteral("rec"));
    QVERIFY(QDir().mkpath(dir));
    CsvWriter writer;
    QSignalSpy failed(&writer, &CsvWriter::failed);
    int number = 1;
    QVERIFY(writer.startNumbered(dir, QStringLiteral("test"), number));
    QVERIFY(writer.writeRow(sample(10), rowTime));
    const QString path = writer.path();

    const QString moved = top.filePath(QStringLiteral("moved.CSV"));
    QVERIFY(QFile::rename(path, moved));
    QVERIFY(writer.reopen());
    QCOMPARE(wholeRows(path), 0);
    QCOMPARE(wholeRows(moved), 1);

    QVERIFY(QDir(dir).removeRecursively());
    QVERIFY(!writer.reopen());
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().at(0).toString(), path);
    QCOMPARE(failed.first().at(1).toString(), QStringLiteral("No such file or directory"));
}

QTEST_GUILESS_MAIN(TestCsvWriter)
#include "test_csvwriter.moc"
