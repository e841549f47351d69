// The store of the history on real SQLite files: its schema and the versions
// it refuses or migrates, a damaged file moved aside and built anew, WAL and
// the commit cadence on a clock the test steps, the answers of each tier,
// the yields, the intake of day files (once, again after an edit, resumed
// after the real service is killed in the middle), a hostile day file, a
// read-only folder and a full disk.

#include "record/csvrecording.h"
#include "record/dayyield.h"
#include "state/reading.h"
#include "store/historystore.h"
#include "support/http.h"
#include "support/localzone.h"
#include "support/processes.h"
#include "support/tinydisk.h"
#include "web/webserver.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <csignal>
#include <sqlite3.h>
#include <sys/mount.h>

// A day's confirmed counts as the store keeps them: seconds into the day and
// the count.
struct DayCount
{
    qint64 secondsIntoDay = 0;
    int value = 0;
};
Q_DECLARE_METATYPE(std::vector<DayCount>)

namespace {

// A clock the test steps; the store's writer reads it from its own thread.
class SteppedClock : public Clock
{
public:
    explicit SteppedClock(const QDateTime &start)
        : host(start.toMSecsSinceEpoch())
    {
    }
    qint64 steadyMs() const override { return steady; }
    QDateTime now() const override { return QDateTime::fromMSecsSinceEpoch(host); }
    void advance(qint64 ms)
    {
        steady += ms;
        host += ms;
    }

private:
    std::atomic<qint64> steady{1000000};
    std::atomic<qint64> host;
};

QDateTime at(const char *text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate);
}

Measurement values(const QDateTime &time, double tsa, int energyDay, int energyTotal = 815)
{
    Measurement m;
    m.tsa = tsa;
    m.tw = 48.1;
    m.tsv = 52.0;
    m.tam = 3276.7; // 0x7FFF: no sensor
    m.tse = 40.2;
    m.flow = 6.5;
    m.pwm = 75;
    m.energyDay = energyDay;
    m.energyTotal = energyTotal;
    m.status = QStringLiteral("Ok");
    m.receivedAt = double(time.toMSecsSinceEpoch()) / 1000.0;
    return m;
}

// A day file as the recorder writes it, a row every `stepSeconds` from
// `first` for `rows` rows; the day counter rises by one every `perKwh` rows.
void writeDayFile(const QString &path, const QDateTime &first, int rows, int stepSeconds,
                  int perKwh, double tsa = 20.0)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QByteArray bytes = csvHeader().toLatin1();
    for (int i = 0; i < rows; ++i) {
        const QDateTime time = first.addSecs(qint64(i) * stepSeconds);
        bytes += csvRow(values(time, tsa, i / perKwh), time).toLatin1();
    }
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

QString dayFile(const QTemporaryDir &dir, const char *date)
{
    return dir.filePath(QStringLiteral("velsor_%1.CSV").arg(QLatin1String(date)));
}

// What a connection of the test's own reads from the file.
qint64 scalar(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    qint64 value = -1;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

QString text(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    QString value;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            value = QString::fromUtf8(
                reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

bool execOn(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct Events
{
    std::mutex lock;
    QVector<StoreEvent> all;
    HistoryStore::EventSink sink()
    {
        return [this](const StoreEvent &event) {
            std::lock_guard<std::mutex> guard(lock);
            all.append(event);
        };
    }
    int count(StoreEvent::Kind kind)
    {
        std::lock_guard<std::mutex> guard(lock);
        return int(std::count_if(all.begin(), all.end(),
                                 [kind](const StoreEvent &e) { return e.kind == kind; }));
    }
};

HistoryStore::Options storeIn(const QString &dir, const Clock *clock = &systemClock(),
                              bool intake = true)
{
    HistoryStore::Options options;
    options.path = QDir(dir).filePath(historyStoreName);
    options.directory = dir;
    options.clock = clock;
    options.intake = intake;
    options.lookEveryMs = 20;
    return options;
}

QJsonObject json(const QByteArray &bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

QMap<QString, int> yieldsOf(HistoryStore &store)
{
    QMap<QString, int> days;
    for (const QJsonValue &day : json(store.yieldsJson())["days"].toArray())
        days.insert(day.toObject()["date"].toString(), day.toObject()["kWh"].toInt());
    return days;
}

} // namespace

class TestStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void dayYieldOfCounts_data();
    void dayYieldOfCounts();

    void versions_data();
    void versions();
    void damagedStoreMovedAsideAndRebuilt();

    void commitsAtMostOnceAnIntervalInWal();
    void answersEachTier_data();
    void answersEachTier();
    void nullsStayNulls();
    void yieldsPerDayAndMonthCountTodayAtOnce();
    void minuteSourceKeepsWhatWasDelivered();

    void intakeTakesEachFileOnce();
    void intakeTakesADayAgainAfterAnEdit_data();
    void intakeTakesADayAgainAfterAnEdit();
    void intakeLeavesTheLiveMinutesToTheBus();
    void hostileDayFileKeepsItsMinutesBounded();

    void webAnswersFromTheStore();

    void readOnlyFolderIsLeftAlone();
    void fullDiskHoldsAndResumes();
    void killedServiceResumesTheIntake();

private:
    std::optional<LocalZone> zone;
};

void TestStore::initTestCase()
{
    // A zone with summer time, so that days of 23 and 25 hours come up.
    zone.emplace("Europe/Berlin");
}

// Yields --------------------------------------------------------------------

void TestStore::dayYieldOfCounts_data()
{
    QTest::addColumn<std::vector<DayCount>>("counts");
    QTest::addColumn<int>("yield");
    const qint64 h = 3600;
    QTest::newRow("none") << std::vector<DayCount>{} << 0;
    QTest::newRow("stays 0") << std::vector<DayCount>{{0, 0}, {12 * h, 0}, {23 * h, 0}} << 0;
    QTest::newRow("rises") << std::vector<DayCount>{{0, 0}, {10 * h, 4}, {16 * h, 9}, {23 * h, 9}}
                           << 9;
    // The controller's midnight five minutes after the host's: the day
    // begins with the day before's count.
    QTest::newRow("late midnight")
        << std::vector<DayCount>{{60, 14}, {240, 14}, {300, 0}, {15 * h, 8}, {23 * h, 8}} << 8;
    // And five minutes before: the day ends with the next day's count.
    QTest::newRow("early midnight")
        << std::vector<DayCount>{{0, 0}, {15 * h, 11}, {24 * h - 300, 0}, {24 * h - 60, 0}} << 11;
    QTest::newRow("both")
        << std::vector<DayCount>{{0, 20}, {300, 1}, {15 * h, 6}, {24 * h - 200, 0}} << 6;
}

void TestStore::dayYieldOfCounts()
{
    QFETCH(std::vector<DayCount>, counts);
    QFETCH(int, yield);
    // A day without summer time's change, so that its noon is 12 h in.
    const QDate day(2025, 6, 21);
    const qint64 midnightMs = QDateTime(day, QTime(0, 0)).toMSecsSinceEpoch();
    DayYield kept(day);
    for (const DayCount &count : counts)
        kept.addCount(midnightMs + count.secondsIntoDay * 1000, count.value);
    QCOMPARE(kept.kWh(), yield);
}

// Versions and damage -------------------------------------------------------

void TestStore::versions_data()
{
    QTest::addColumn<QByteArray>("prepare"); // SQL run on the file first; empty: no file
    QTest::addColumn<bool>("opens");
    QTest::addColumn<int>("event");
    QTest::newRow("none") << QByteArray() << true << int(StoreEvent::Created);
    // An empty database is version 0: migrated all the way up.
    QTest::newRow("version 0") << QByteArray("PRAGMA user_version=0") << true
                               << int(StoreEvent::Created);
    QTest::newRow("newer") << QByteArray("CREATE TABLE later(x); PRAGMA user_version=7") << false
                           << int(StoreEvent::Newer);
    // Tables that are not the store's, in a file without a version.
    QTest::newRow("foreign") << QByteArray("CREATE TABLE other(x)") << true
                             << int(StoreEvent::MovedAside);
}

void TestStore::versions()
{
    QFETCH(QByteArray, prepare);
    QFETCH(bool, opens);
    QFETCH(int, event);
    QTemporaryDir dir;
    const HistoryStore::Options options = storeIn(dir.path(), &systemClock(), false);
    if (!prepare.isEmpty())
        QVERIFY(execOn(options.path, prepare.constData()));
    const QByteArray before = fileBytes(options.path);
    Events events;
    {
        HistoryStore store(options, events.sink());
        QCOMPARE(store.open(), opens);
        QCOMPARE(events.count(StoreEvent::Kind(event)), 1);
    }
    if (!opens) {
        // Refused, and not one byte changed.
        QCOMPARE(fileBytes(options.path), before);
        return;
    }
    QCOMPARE(scalar(options.path, "PRAGMA user_version"), qint64(HistoryStore::schemaVersion));
    QCOMPARE(text(options.path, "PRAGMA journal_mode"), QStringLiteral("wal"));
    QCOMPARE(scalar(options.path, "SELECT count(*) FROM minutes"), 0);
    // Opened again, the store is as it was: nothing migrated twice.
    Events again;
    HistoryStore store(options, again.sink());
    QVERIFY(store.open());
    QVERIFY(again.all.isEmpty());
}

void TestStore::damagedStoreMovedAsideAndRebuilt()
{
    QTemporaryDir dir;
    writeDayFile(dayFile(dir, "2026-06-01"), at("2026-06-01T08:00:00"), 600, 60, 100);
    const HistoryStore::Options options = storeIn(dir.path());
    QByteArray garbage(8192, '\0');
    garbage.replace(0, 16, "SQLite format 3");
    for (int i = 100; i < garbage.size(); ++i)
        garbage[i] = char(i * 7);
    {
        QFile file(options.path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(garbage);
    }
    Events events;
    HistoryStore store(options, events.sink());
    QVERIFY(store.open());
    QCOMPARE(events.count(StoreEvent::MovedAside), 1);
    const QString aside = events.all.first().text;
    QVERIFY2(aside.startsWith(options.path + QStringLiteral(".damaged-")), qPrintable(aside));
    QCOMPARE(fileBytes(aside), garbage);
    // Built anew from the day file.
    QTRY_VERIFY(store.intakeIdle() && store.filesTaken() == 1);
    QCOMPARE(yieldsOf(store).value(QStringLiteral("2026-06-01")), 5);
    QCOMPARE(text(options.path, "PRAGMA integrity_check"), QStringLiteral("ok"));
}

// Writing and answering -----------------------------------------------------

void TestStore::commitsAtMostOnceAnIntervalInWal()
{
    QTemporaryDir dir;
    SteppedClock clock(at("2026-06-01T10:00:00"));
    HistoryStore store(storeIn(dir.path(), &clock, false));
    QVERIFY(store.open());
    ReadingMaker maker;
    // Five minutes of the bus, a row every 10 s; the writer's clock stands.
    const QDateTime first = at("2026-06-01T10:00:00");
    for (int i = 0; i < 30; ++i)
        store.take(maker.take(values(first.addSecs(i * 10), 20.0 + i, 3)));
    const quint64 turns = store.writerTurns();
    QTRY_VERIFY(store.writerTurns() >= turns + 2);
    QCOMPARE(store.commits(), quint64(0));
    QCOMPARE(scalar(dir.filePath(historyStoreName), "SELECT count(*) FROM minutes"), 0);
    // Not yet in the file, but in every answer.
    const QJsonObject day = json(
        store.historyJson(first.toSecsSinceEpoch(), first.addSecs(3600).toSecsSinceEpoch(), 60));
    const QJsonArray means = day["TSA"].toObject()["mean"].toArray();
    QCOMPARE(means.at(0).toDouble(), 22.5); // 20 … 25
    QCOMPARE(means.at(4).toDouble(), 46.5); // the running minute
    QCOMPARE(yieldsOf(store).value(QStringLiteral("2026-06-01")), 3);

    clock.advance(HistoryStore::commitIntervalMs);
    QTRY_COMPARE(store.commits(), quint64(1));
    QCOMPARE(scalar(dir.filePath(historyStoreName), "SELECT count(*) FROM minutes"), 4);
    QVERIFY(QFile::exists(dir.filePath(historyStoreName + QStringLiteral("-wal"))));
    // More minutes, and no commit until the interval has passed again.
    for (int i = 30; i < 42; ++i)
        store.take(maker.take(values(first.addSecs(i * 10), 20.0 + i, 3)));
    const quint64 later = store.writerTurns();
    QTRY_VERIFY(store.writerTurns() >= later + 2);
    QCOMPARE(store.commits(), quint64(1));
    clock.advance(HistoryStore::commitIntervalMs);
    QTRY_COMPARE(store.commits(), quint64(2));
    QCOMPARE(scalar(dir.filePath(historyStoreName), "SELECT count(*) FROM minutes"), 6);
    // The same answer from the file as from memory.
    const QJsonObject again = json(
        store.historyJson(first.toSecsSinceEpoch(), first.addSecs(3600).toSecsSinceEpoch(), 60));
    QCOMPARE(again["TSA"].toObject()["mean"].toArray().at(0).toDouble(), 22.5);
}

void TestStore::answersEachTier_data()
{
    QTest::addColumn<int>("days");
    QTest::addColumn<int>("points");
    QTest::addColumn<int>("step");
    QTest::newRow("a day: minutes") << 1 << 1000 << 120;
    QTest::newRow("a week: minutes") << 6 << 1000 << 540;
    QTest::newRow("a month: hours") << 30 << 1000 << 3600;
    QTest::newRow("a year: hours") << 365 << 1000 << 32400;
    QTest::newRow("three years: days") << 1096 << 1000 << 172800;
    QTest::newRow("three years in one") << 1096 << 1 << 94694400;
}

void TestStore::answersEachTier()
{
    QFETCH(int, days);
    QFETCH(int, points);
    QFETCH(int, step);
    QTemporaryDir dir;
    HistoryStore store(storeIn(dir.path(), &systemClock(), false));
    QVERIFY(store.open());
    // Three rows on each day, at 06:00, 12:00 and 18:00 (one minute each),
    // the collector at 10, 30 and 20 °C plus the day's number.
    ReadingMaker maker;
    const QDate first(2024, 1, 1);
    for (int d = 0; d < days; ++d) {
        for (int h : {6, 12, 18}) {
            const QDateTime time(first.addDays(d), QTime(h, 0));
            const double tsa = (h == 6 ? 10 : h == 12 ? 30 : 20) + d;
            store.take(maker.take(values(time, tsa, d % 9)));
        }
        // Years fed at once, faster than the bus ever brings them: committed
        // on the way, as the bus's minutes would be.
        if (d % 100 == 99)
            store.flush();
    }
    store.flush();
    const qint64 from = QDateTime(first, QTime(0, 0)).toSecsSinceEpoch();
    const qint64 to = QDateTime(first.addDays(days), QTime(0, 0)).toSecsSinceEpoch();
    const QJsonObject history = json(store.historyJson(from, to, points));
    QCOMPARE(history["step"].toInt(), step);
    const QJsonArray time = history["time"].toArray();
    QVERIFY(time.size() <= points);
    // Every row is in one bucket and only one: the sums agree with the rows,
    // whatever the tier the answer came from.
    const QJsonObject tsa = history["TSA"].toObject();
    double lowest = 1e9;
    double highest = -1e9;
    for (int i = 0; i < time.size(); ++i) {
        if (tsa["min"].toArray().at(i).isNull())
            continue;
        lowest = std::min(lowest, tsa["min"].toArray().at(i).toDouble());
        highest = std::max(highest, tsa["max"].toArray().at(i).toDouble());
    }
    QCOMPARE(lowest, 10.0);
    QCOMPARE(highest, 30.0 + days - 1);
    if (points == 1)
        QCOMPARE(tsa["mean"].toArray().at(0).toDouble(), 20.0 + (days - 1) / 2.0);
}

void TestStore::nullsStayNulls()
{
    QTemporaryDir dir;
    HistoryStore store(storeIn(dir.path(), &systemClock(), false));
    QVERIFY(store.open());
    ReadingMaker maker;
    const QDateTime first = at("2026-03-02T12:00:00");
    // The collector's sensor failed (code 22) in the second minute.
    for (int i = 0; i < 4; ++i) {
        Measurement m = values(first.addSecs(i * 30), 25.0, 1);
        m.errorCode = i >= 2 ? 22 : 0;
        store.take(maker.take(m));
    }
    store.flush();
    const QJsonObject history =
        json(store.historyJson(first.toSecsSinceEpoch(), first.addSecs(120).toSecsSinceEpoch(), 2));
    QCOMPARE(history["TSA"].toObject()["mean"].toArray().at(0).toDouble(), 25.0);
    QVERIFY(history["TSA"].toObject()["mean"].toArray().at(1).isNull());
    QCOMPARE(history["TW"].toObject()["mean"].toArray().at(1).toDouble(), 48.1);
    // TAM is 0x7FFF throughout: no sensor, never a temperature.
    QVERIFY(history["TAM"].toObject()["max"].toArray().at(0).isNull());
    QCOMPARE(scalar(dir.filePath(historyStoreName), "SELECT count(*) FROM minutes WHERE tam_mean "
                                                    "IS NULL AND tam_rows = 0"),
             2);
}

void TestStore::yieldsPerDayAndMonthCountTodayAtOnce()
{
    QTemporaryDir dir;
    SteppedClock clock(at("2026-05-30T00:00:00"));
    HistoryStore store(storeIn(dir.path(), &clock, false));
    QVERIFY(store.open());
    ReadingMaker maker;
    // 30 and 31 May rise to 7 and 12; 1 June stays 0; 2 June is today, at 4
    // so far. A single packet of 90 is never confirmed.
    const struct
    {
        const char *time;
        int count;
    } rows[] = {
        {"2026-05-30T09:00:00", 2}, {"2026-05-30T09:00:10", 2},  {"2026-05-30T17:00:00", 7},
        {"2026-05-30T17:00:10", 7}, {"2026-05-30T17:00:20", 90}, {"2026-05-30T17:00:30", 7},
        {"2026-05-31T00:02:00", 7}, {"2026-05-31T00:02:10", 7},  {"2026-05-31T00:06:00", 0},
        {"2026-05-31T00:06:10", 0}, {"2026-05-31T16:00:00", 12}, {"2026-05-31T16:00:10", 12},
        {"2026-06-01T12:00:00", 0}, {"2026-06-01T12:00:10", 0},  {"2026-06-02T10:00:00", 4},
        {"2026-06-02T10:00:10", 4},
    };
    for (const auto &row : rows)
        store.take(maker.take(values(at(row.time), 30.0, row.count)));
    const auto check = [&] {
        QCOMPARE(store.yieldsJson(),
                 QByteArray("{\"days\":[{\"date\":\"2026-05-30\",\"kWh\":7},{\"date\":"
                            "\"2026-05-31\",\"kWh\":12},{\"date\":\"2026-06-01\",\"kWh\":0},"
                            "{\"date\":\"2026-06-02\",\"kWh\":4}],\"months\":[{\"month\":"
                            "\"2026-05\",\"kWh\":19},{\"month\":\"2026-06\",\"kWh\":4}]}"));
    };
    check(); // from memory alone
    store.flush();
    check(); // from the file
    QCOMPARE(scalar(dir.filePath(historyStoreName),
                    "SELECT energy_total_last FROM days WHERE date = '2026-05-31'"),
             815);
}

void TestStore::minuteSourceKeepsWhatWasDelivered()
{
    QTemporaryDir dir;
    const QDateTime first = at("2026-02-01T08:00:00");
    {
        HistoryStore store(storeIn(dir.path(), &systemClock(), false));
        QVERIFY(store.open());
        QVERIFY(!store.oldestMinute());
        QVERIFY(!store.deliveredUpTo());
        ReadingMaker maker;
        for (int i = 0; i < 10; ++i)
            store.take(maker.take(values(first.addSecs(i * 60), 10.0 + i, 1)));
        // Nine finished, the tenth running: a push takes only finished ones.
        QVector<MinuteSummary> minutes = store.minutesAfter(0, 100);
        QCOMPARE(minutes.size(), 9);
        QCOMPARE(minutes.first().start, first.toSecsSinceEpoch());
        QCOMPARE(minutes.at(3).values[SummaryTsa]->mean, 13.0);
        QVERIFY(!minutes.at(3).values[SummaryTam]);
        QCOMPARE(*minutes.at(3).energyDay, 1);
        store.flush();
        minutes = store.minutesAfter(first.addSecs(5 * 60).toSecsSinceEpoch(), 3);
        QCOMPARE(minutes.size(), 3);
        QCOMPARE(minutes.first().start, first.addSecs(6 * 60).toSecsSinceEpoch());
        QCOMPARE(*store.oldestMinute(), first.toSecsSinceEpoch());
        store.setDeliveredUpTo(first.addSecs(4 * 60).toSecsSinceEpoch());
        QCOMPARE(*store.deliveredUpTo(), first.addSecs(4 * 60).toSecsSinceEpoch());
    }
    HistoryStore store(storeIn(dir.path(), &systemClock(), false));
    QVERIFY(store.open());
    QCOMPARE(*store.deliveredUpTo(), first.addSecs(4 * 60).toSecsSinceEpoch());
    // The running minute was committed at the end.
    QCOMPARE(store.minutesAfter(0, 100).size(), 10);
}

// The intake ----------------------------------------------------------------

void TestStore::intakeTakesEachFileOnce()
{
    QTemporaryDir dir;
    writeDayFile(dayFile(dir, "2026-04-01"), at("2026-04-01T06:00:00"), 720, 60, 60);
    writeDayFile(dayFile(dir, "2026-04-02"), at("2026-04-02T06:00:00"), 720, 60, 80);
    writeDayFile(dayFile(dir, "2026-04-03"), at("2026-04-03T06:00:00"), 720, 60, 120);
    // Not day files: another base name, and a link.
    writeDayFile(dir.filePath(QStringLiteral("other_2026-04-04.CSV")), at("2026-04-04T06:00:00"),
                 10, 60, 1);
    QVERIFY(QFile::link(dayFile(dir, "2026-04-01"), dayFile(dir, "2026-04-05")));
    Events events;
    {
        HistoryStore store(storeIn(dir.path()), events.sink());
        QVERIFY(store.open());
        QTRY_VERIFY(store.intakeIdle());
        QCOMPARE(store.filesTaken(), quint64(3));
        const QMap<QString, int> yields = yieldsOf(store);
        QCOMPARE(yields.keys(), QStringList({"2026-04-01", "2026-04-02", "2026-04-03"}));
        QCOMPARE(yields.value("2026-04-01"), 11);
        QCOMPARE(yields.value("2026-04-02"), 8);
        QCOMPARE(yields.value("2026-04-03"), 5);
        QCOMPARE(events.count(StoreEvent::IntakeBegan), 1);
        QCOMPARE(events.count(StoreEvent::IntakeEnded), 1);
    }
    QCOMPARE(scalar(dir.filePath(historyStoreName), "SELECT count(*) FROM minutes"), 3 * 720);
    QCOMPARE(scalar(dir.filePath(historyStoreName), "SELECT count(*) FROM hours"), 3 * 12);
    // A restart reads none of them again; a file copied in later is taken
    // on the next look.
    HistoryStore store(storeIn(dir.path()), events.sink());
    QVERIFY(store.open());
    QTRY_VERIFY(store.intakeIdle());
    QCOMPARE(store.filesTaken(), quint64(0));
    writeDayFile(dayFile(dir, "2025-12-24"), at("2025-12-24T06:00:00"), 100, 60, 50);
    store.rescan();
    QTRY_VERIFY(store.intakeIdle() && store.filesTaken() == 1);
    QCOMPARE(yieldsOf(store).value("2025-12-24"), 1);
}

void TestStore::intakeTakesADayAgainAfterAnEdit_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("yield");
    QTest::addColumn<int>("minutes");
    QTest::newRow("rows added") << "append" << 12 << 780;
    QTest::newRow("truncated") << "truncate" << 4 << 300;
    // Its summaries stay: old day files may be removed to save space.
    QTest::newRow("deleted") << "delete" << 11 << 720;
}

void TestStore::intakeTakesADayAgainAfterAnEdit()
{
    QFETCH(QString, change);
    QFETCH(int, yield);
    QFETCH(int, minutes);
    QTemporaryDir dir;
    const QString path = dayFile(dir, "2026-04-01");
    writeDayFile(path, at("2026-04-01T06:00:00"), 720, 60, 60);
    HistoryStore store(storeIn(dir.path()));
    QVERIFY(store.open());
    QTRY_VERIFY(store.intakeIdle() && store.filesTaken() == 1);
    if (change == QLatin1String("append")) {
        writeDayFile(path, at("2026-04-01T06:00:00"), 780, 60, 60);
    } else if (change == QLatin1String("truncate")) {
        const QByteArray bytes = fileBytes(path);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Cut in the middle of a row: that row is torn, and skipped.
        int end = 0;
        for (int lines = 0; lines <= 300; ++lines)
            end = int(bytes.indexOf('\n', end)) + 1;
        file.write(bytes.left(end + 20));
    } else {
        QVERIFY(QFile::remove(path));
    }
    store.rescan();
    QTRY_VERIFY(store.intakeIdle());
    QCOMPARE(yieldsOf(store).value("2026-04-01"), yield);
    QCOMPARE(scalar(dir.filePath(historyStoreName), "SELECT count(*) FROM minutes"),
             qint64(minutes));
    QCOMPARE(scalar(dir.filePath(historyStoreName), "SELECT sum(rows) FROM hours"),
             qint64(minutes));
}

void TestStore::intakeLeavesTheLiveMinutesToTheBus()
{
    // Today's file holds the rows of a run before and of this one; the bus
    // brings this run's too. Each row counts once.
    QTemporaryDir dir;
    const QDateTime first = at("2026-04-01T06:00:00");
    // 06:00 to 07:01:30, every 30 s; the run before brought it from 06:40 on.
    writeDayFile(dayFile(dir, "2026-04-01"), first, 124, 30, 1000, 20.0);
    SteppedClock clock(first.addSecs(124 * 30));
    ReadingMaker maker;
    {
        HistoryStore before(storeIn(dir.path(), &clock, false));
        QVERIFY(before.open());
        for (int i = 80; i < 124; ++i)
            before.take(maker.take(values(first.addSecs(i * 30), 20.0, 0)));
    }
    HistoryStore store(storeIn(dir.path(), &clock, true));
    QVERIFY(store.open());
    for (int i = 124; i < 130; ++i)
        store.take(maker.take(values(first.addSecs(i * 30), 20.0, 0)));
    QTRY_VERIFY(store.intakeIdle() && store.filesTaken() == 1);
    store.flush();
    // 06:00 to 07:05 in 30 s steps: 130 rows in 65 minutes.
    const QString path = dir.filePath(historyStoreName);
    QCOMPARE(scalar(path, "SELECT sum(rows) FROM minutes"), 130);
    QCOMPARE(scalar(path, "SELECT count(*) FROM minutes"), 65);
    QCOMPARE(scalar(path, "SELECT max(rows) FROM minutes"), 2);
}

void TestStore::hostileDayFileKeepsItsMinutesBounded()
{
    // Rows that jump between two minutes of the day, and rows of other days,
    // 200 000 of them.
    QTemporaryDir dir;
    QFile file(dayFile(dir, "2026-06-10"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QByteArray bytes = csvHeader().toLatin1();
    const QDateTime a = at("2026-06-10T10:00:05");
    const QDateTime b = at("2026-06-10T14:30:05");
    for (int i = 0; i < 200000; ++i) {
        const QDateTime time = i % 3 == 2 ? a.addDays(1 + i % 400).addSecs(i % 3600)
                               : i % 2    ? a
                                          : b;
        bytes += csvRow(values(time, 20.0 + i % 7, 5), time).toLatin1();
        if (bytes.size() > (1 << 20)) {
            file.write(bytes);
            bytes.clear();
        }
    }
    file.write(bytes);
    file.close();
    HistoryStore store(storeIn(dir.path()));
    QVERIFY(store.open());
    QTRY_VERIFY_WITH_TIMEOUT(store.intakeIdle() && store.filesTaken() == 1, 60000);
    QCOMPARE(store.intakePeakMinutes(), 2);
    QCOMPARE(scalar(dir.filePath(historyStoreName), "SELECT count(*) FROM minutes"), 2);
    // Only the rows of the file's own date.
    QCOMPARE(scalar(dir.filePath(historyStoreName), "SELECT sum(rows) FROM minutes"),
             200000 - 200000 / 3);
}

void TestStore::webAnswersFromTheStore()
{
    QTemporaryDir dir;
    writeDayFile(dayFile(dir, "2026-04-01"), at("2026-04-01T06:00:00"), 720, 60, 60);
    HistoryStore store(storeIn(dir.path()));
    QVERIFY(store.open());
    QTRY_VERIFY(store.intakeIdle() && store.filesTaken() == 1);
    // The day file moved away: what answers now is the store alone.
    QVERIFY(QFile::rename(dayFile(dir, "2026-04-01"), dir.filePath(QStringLiteral("kept.txt"))));
    writeDayFile(dayFile(dir, "2026-04-02"), at("2026-04-02T06:00:00"), 3, 60, 1);

    WebServer server;
    WebServerOptions options;
    options.port = 0;
    options.recordingDirectory = dir.path();
    options.history = &store;
    options.readAhead = false;
    QString error;
    QVERIFY2(server.start(options, &error), qPrintable(error));
    const qint64 from = at("2026-04-01T00:00:00").toSecsSinceEpoch();
    const support::Reply day =
        support::get(server.port(), "/api/history?from=" + QByteArray::number(from) +
                                        "&to=" + QByteArray::number(from + 86400) + "&points=24");
    QCOMPARE(day.status, 200);
    QCOMPARE(day.json()["step"].toInt(), 3600);
    QCOMPARE(day.json()["TSA"].toObject()["mean"].toArray().at(8).toDouble(), 20.0);
    QVERIFY(day.json()["TSA"].toObject()["mean"].toArray().at(3).isNull());
    const support::Reply yields = support::get(server.port(), "/api/yields");
    QCOMPARE(yields.json()["days"].toArray().at(0).toObject()["kWh"].toInt(), 11);
    // The intake is done: the field is there, and null.
    const QJsonObject live = support::get(server.port(), "/api/live").json();
    QVERIFY(live.contains(QLatin1String("HistoryIntake")));
    QVERIFY(live["HistoryIntake"].isNull());
    // The store's files are no day files.
    const QByteArray list =
        support::get(server.port(), "/files/", "Accept: application/json\r\n").body;
    QVERIFY2(list.contains("velsor_2026-04-02.CSV") && !list.contains("sqlite"), list.constData());
    server.stop();
}

// Disks that refuse ---------------------------------------------------------

void TestStore::readOnlyFolderIsLeftAlone()
{
    TinyDisk disk(1024 * 1024);
    if (!disk.isMounted())
        QSKIP(qPrintable(disk.errorString()));
    writeDayFile(disk.filePath(QStringLiteral("velsor_2026-04-01.CSV")), at("2026-04-01T06:00:00"),
                 10, 60, 5);
    QVERIFY(::mount(nullptr, QFile::encodeName(disk.path()).constData(), nullptr,
                    MS_REMOUNT | MS_RDONLY, nullptr) == 0);
    Events events;
    HistoryStore store(storeIn(disk.path()), events.sink());
    QVERIFY(!store.open());
    QCOMPARE(events.count(StoreEvent::Failed), 1);
    QCOMPARE(events.count(StoreEvent::MovedAside), 0);
    QCOMPARE(QDir(disk.path()).entryList(QDir::Files),
             QStringList{QStringLiteral("velsor_2026-04-01.CSV")});
    QVERIFY(::mount(nullptr, QFile::encodeName(disk.path()).constData(), nullptr, MS_REMOUNT,
                    nullptr) == 0);
}

void TestStore::fullDiskHoldsAndResumes()
{
    TinyDisk disk(4 * 1024 * 1024);
    if (!disk.isMounted())
        QSKIP(qPrintable(disk.errorString()));
    SteppedClock clock(at("2026-04-01T06:00:00"));
    Events events;
    HistoryStore store(storeIn(disk.path(), &clock, false), events.sink());
    QVERIFY(store.open());
    QVERIFY(disk.fill(QStringLiteral("filler")));
    ReadingMaker maker;
    const QDateTime first = at("2026-04-01T06:00:00");
    int minute = 0;
    const auto feed = [&](int minutes) {
        for (int end = minute + minutes; minute < end; ++minute)
            store.take(maker.take(values(first.addSecs(minute * 60), 20.0, 1)));
    };
    // Enough that the pages no longer fit in what the file system had left.
    for (int round = 0; round < 3; ++round) {
        feed(600);
        clock.advance(HistoryStore::commitIntervalMs);
        const quint64 turns = store.writerTurns();
        QTRY_VERIFY(store.writerTurns() >= turns + 2);
    }
    QTRY_COMPARE(events.count(StoreEvent::WriteFailed), 1);
    // Held, a day at most, the rest counted as lost.
    QCOMPARE(store.heldMinutes(), HistoryStore::heldMinutesLimit + 1);
    QVERIFY(store.lostMinutes() > 0);
    const QJsonObject held =
        json(store.historyJson(first.addSecs(1100 * 60).toSecsSinceEpoch(),
                               first.addSecs(1160 * 60).toSecsSinceEpoch(), 60));
    QCOMPARE(held["TSA"].toObject()["mean"].toArray().at(0).toDouble(), 20.0);

    QVERIFY(QFile::remove(disk.filePath(QStringLiteral("filler"))));
    clock.advance(HistoryStore::commitIntervalMs);
    QTRY_COMPARE(events.count(StoreEvent::Resumed), 1);
    QCOMPARE(events.count(StoreEvent::WriteFailed), 1);
    QCOMPARE(qint64(events.all.last().count), qint64(store.lostMinutes()));
    QCOMPARE(scalar(disk.filePath(historyStoreName), "SELECT count(*) FROM minutes"),
             qint64(HistoryStore::heldMinutesLimit));
    QCOMPARE(text(disk.filePath(historyStoreName), "PRAGMA integrity_check"), QStringLiteral("ok"));
}

void TestStore::killedServiceResumesTheIntake()
{
    QTemporaryDir dir;
    QTemporaryDir home;
    constexpr int files = 24;
    const QDate first(2025, 3, 1);
    for (int d = 0; d < files; ++d) {
        const QDate date = first.addDays(d);
        writeDayFile(
            dir.filePath(
                QStringLiteral("velsor_%1.CSV").arg(date.toString(QStringLiteral("yyyy-MM-dd")))),
            QDateTime(date, QTime(5, 0)), 6000, 5, 500 + d, 15.0 + d);
    }
    QFile ini(home.filePath(QStringLiteral("velsor-busd.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[System]\nCOMPort=/dev/velsor-none\n[Recording]\nDirectory=" +
              QFile::encodeName(dir.path()) + "\n");
    ini.close();
    const QString path = dir.filePath(historyStoreName);
    qint64 taken = 0;
    int kills = 0;
    while (taken < files && kills < 3 * files) {
        support::ServiceProcess service(home);
        service.setEnvironment(QStringLiteral("TZ"), QStringLiteral("Europe/Berlin"));
        QVERIFY(service.start({QStringLiteral("--config"), ini.fileName()}));
        // Killed as soon as it has taken one more file, or has begun.
        const qint64 before = taken;
        QVERIFY(QTest::qWaitFor(
            [&] {
                return scalar(path, "SELECT count(*) FROM files") > before ||
                       service.count(QStringLiteral("day files taken in")) > 0;
            },
            60000));
        service.signal(SIGKILL);
        QVERIFY(service.waitForExit());
        ++kills;
        QCOMPARE(text(path, "PRAGMA integrity_check"), QStringLiteral("ok"));
        const qint64 now = scalar(path, "SELECT count(*) FROM files");
        QVERIFY(now >= taken);
        taken = now;
        // Each file taken is all there, with its hours and its day.
        QCOMPARE(scalar(path, "SELECT count(*) FROM minutes"), taken * 500);
        QCOMPARE(scalar(path, "SELECT count(*) FROM days"), taken);
        QCOMPARE(scalar(path, "SELECT sum(rows) FROM hours"), taken * 6000);
    }
    QCOMPARE(taken, qint64(files));
    QVERIFY2(kills > 1, "the intake was over before the first kill");
    HistoryStore store(storeIn(dir.path(), &systemClock(), false));
    QVERIFY(store.open());
    const QMap<QString, int> yields = yieldsOf(store);
    QCOMPARE(yields.size(), files);
    QCOMPARE(yields.value(QStringLiteral("2025-03-01")), 11);
}

QTEST_GUILESS_MAIN(TestStore)
#include "test_store.moc"
