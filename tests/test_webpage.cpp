// The web page in a real browser: Debian's chromium, headless, driven through
// chromedriver, on the page of the real velsor-busd as a process, fed through
// a pseudo-terminal and reading day files written by the project's own day
// recorder. What the page draws is read back from its canvases.

#include "bus/measurement.h"
#include "bus/statustext.h"
#include "record/dayrecorder.h"
#include "simulator/packetencoder.h"
#include "support/manualclock.h"
#include "support/processes.h"
#include "support/pty.h"
#include "support/samplefields.h"
#include "support/webdriver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QTemporaryDir>
#include <QtMath>
#include <QtTest>
#include <csignal>
#include <memory>

using support::ServiceProcess;

namespace {

// Window sizes in CSS pixels. The desktop size is set when the browser starts and restored after
// the phone test, so the tests that follow it see the wide layout again.
constexpr int desktopWidth = 1280;
constexpr int desktopHeight = 900;
constexpr int phoneWidth = 360;
// What the page must manage: a packet in the tiles within 3 s.
constexpr int tileDeadlineMs = 3000;
// Loading, drawing and reconnecting on a busy machine.
constexpr int pageTimeoutMs = 20000;

// The single capture group is the port. startService reads it from there, which is the only way to
// learn it when the service was asked to listen on port 0.
const QString webLine = QStringLiteral("web page on http://127\\.0\\.0\\.1:(\\d+)/");

// The series colours of the page's temperature charts, in its order TSA,
// TW, TSV, TAM, TSE.
const int seriesColours[5][3] = {{0xd9, 0x48, 0x0f},
                                 {0x19, 0x71, 0xc2},
                                 {0xf0, 0x8c, 0x00},
                                 {0x2f, 0x9e, 0x44},
                                 {0x70, 0x48, 0xe8}};

// For each pixel column of a chart's plot area, a bit per series whose colour
// is drawn there: 1 TSA, 2 TW, 4 TSV, 8 TAM, 16 TSE. A pixel counts for the
// series whose colour it is nearest to, within a margin that lets
// anti-aliased edges pass and keeps grid lines and the white out.
const QString seriesColumnsScript = QStringLiteral(R"(
const box = document.querySelector(arguments[0]);
const canvas = box && box.querySelector('canvas');
const over = box && box.querySelector('.u-over');
if (!canvas || !over || over.offsetWidth === 0)
    return null;
const colours = arguments[1];
const ctx = canvas.getContext('2d');
const scale = canvas.width / canvas.clientWidth;
const left = Math.round(over.offsetLeft * scale), top = Math.round(over.offsetTop * scale);
const width = Math.round(over.offsetWidth * scale), height = Math.round(over.offsetHeight * scale);
const pixels = ctx.getImageData(left, top, width, height).data;
const columns = new Array(width).fill(0);
for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
        const i = (y * width + x) * 4;
        let best = -1, bestDistance = 45 * 45;
        for (let c = 0; c < colours.length; ++c) {
            const dr = pixels[i] - colours[c][0], dg = pixels[i + 1] - colours[c][1],
                  db = pixels[i + 2] - colours[c][2];
            const d = dr * dr + dg * dg + db * db;
            if (d < bestDistance) { bestDistance = d; best = c; }
        }
        if (best >= 0)
            columns[x] |= 1 << best;
    }
}
return columns;
)");

// The number of bars in a bar chart: runs of pixel columns with the bars'
// yellow in them.
const QString barCountScript = QStringLiteral(R"(
const box = document.querySelector(arguments[0]);
const canvas = box && box.querySelector('canvas');
const over = box && box.querySelector('.u-over');
if (!canvas || !over || over.offsetWidth === 0)
    return null;
const scale = canvas.width / canvas.clientWidth;
const left = Math.round(over.offsetLeft * scale), top = Math.round(over.offsetTop * scale);
const width = Math.round(over.offsetWidth * scale), height = Math.round(over.offsetHeight * scale);
const pixels = canvas.getContext('2d').getImageData(left, top, width, height).data;
let bars = 0, inBar = false;
for (let x = 0; x < width; ++x) {
    let yellow = false;
    for (let y = 0; y < height && !yellow; ++y) {
        const i = (y * width + x) * 4;
        yellow = pixels[i] > 200 && pixels[i + 1] > 150 && pixels[i + 1] < 215 && pixels[i + 2] < 140;
    }
    if (yellow && !inBar)
        ++bars;
    inBar = yellow;
}
return bars;
)");

// Repacks the colour table as nested JSON arrays, the form in which a script receives it as
// arguments[1]. The order has to stay that of seriesColours, because a colour's index becomes its
// bit in seriesColumnsScript: index 2 gives 1 << 2 = 4.
QJsonArray colourArray()
{
    QJsonArray colours;
    for (const auto &c : seriesColours)
        colours.append(QJsonArray{c[0], c[1], c[2]});
    return colours;
}

// A day of rows every 20 s with the five temperatures in bands of their own,
// so that no curve hides another, and the day's energy rising to `yield`.
// Rows between `gapFrom` and `gapTo` (hours) are left out.
struct GeneratedDay
{
    QDate date;
    int yield = 0;
    // With both ends at -1 the test hour >= gapFrom && hour < gapTo holds for no hour, so the day
    // is complete. Otherwise gapFrom is the first hour missing and gapTo the first one present
    // again.
    int gapFrom = -1;
    int gapTo = -1;
};

// One row of a generated day. The wave runs between -1 and 1 over the day, which keeps the bands
// apart: TSA 74 to 86, TW 53 to 59, TSV 35 to 41, TSE 18 to 22, TAM 3 to 7. Wider swings could let
// one curve cover another and hide its colour from the pixel scan.
Measurement generatedRow(const QDateTime &at, int yield)
{
    const double hours = at.time().msecsSinceStartOfDay() / 3600000.0;
    const double wave = qSin(hours / 24 * 2 * M_PI);
    Measurement m;
    m.tsa = 80 + 6 * wave;
    m.tw = 56 + 3 * wave;
    m.tsv = 38 + 3 * wave;
    m.tam = 5 + 2 * wave;
    m.tse = 20 + 2 * wave;
    m.flow = 6.5;
    m.pwm = 60;
    // Truncated to whole units, so the counter climbs in steps: a yield of 23 stands at 11 at noon
    // and still at 22 in the row of 23:59:40. That is why initTestCase sets the last row itself.
    m.energyDay = int(yield * hours / 24);
    m.energyTotal = 5000 + m.energyDay;
    m.status = statusText(0);
    return m;
}

// Formats a number as the page is expected to print it, with a decimal comma: 23 with one decimal
// becomes "23,0".
QString german(double value, int decimals)
{
    return QLocale(QLocale::German, QLocale::Germany).toString(value, 'f', decimals);
}

// The sample packet with a chosen collector temperature, in tenths of a degree, and error code.
// The packet's own clock stands at 16 December, 14:03 whatever day the test runs, yet
// yieldsMatchDayFiles expects its energy under the host's current date.
DataFields packetFields(qint16 tsaTenths, quint8 errorCode)
{
    DataFields f = sampleFields(tsaTenths, errorCode);
    f.hour = 14;
    f.minute = 3;
    f.day = 16;
    f.month = 12;
    return markerSafeFields(f);
}

} // namespace

// Qt Test runs the slots in the order they are declared, and here they share one service, one
// pseudo-terminal and one open page, so the order matters. The first test needs a page that has
// seen no packet, the age, live chart and yields build on the packets of packetShowsInTiles, and
// the restart comes last because losing the service on purpose may itself put errors on the
// console.
class TestWebPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void loadsWithoutConsoleError();
    void packetShowsInTiles_data();
    void packetShowsInTiles();
    void lastPacketAgeCountsUp();
    void liveChartIsDrawn();
    void historyShowsCurvesAndGap();
    void yieldsMatchDayFiles();
    void nothingOverflowsOnPhone();
    void dayFilesListedWhenOpened();
    void everyRequestGoesToService();
    void noConsoleErrorAfterUse();
    void picksUpAfterServiceRestart();

private:
    // Starts a new service on the given port, 0 for any free one, and leaves the port it really
    // got in webPort. Returns false if it does not start or never reports its address.
    bool startService(quint16 port);
    void expectNoConsoleError();
    QString pageText(const QString &selector);
    bool click(const QString &selector);
    // Writes the packet every 200 ms until `done` holds or the time is up.
    bool feedUntil(const QByteArray &packet, const std::function<bool()> &done, int timeoutMs);

    // Declared first and so destroyed last: the service, which works in this directory, and the
    // terminal are gone before it is removed.
    QTemporaryDir home;
    QString recordings;
    std::unique_ptr<PseudoTerminal> pty;
    std::unique_ptr<ServiceProcess> service;
    // Set by startService from the service's own output, and handed back to it for the restart so
    // that the open page finds the same address.
    quint16 webPort = 0;
    // Scheme, host and port without a trailing slash. It is built once and stays right after the
    // restart because that insists on the same port.
    QString origin;
    WebDriver browser;
    // The generated days, oldest first. Tests rely on that order: days[1] is the one with the gap,
    // and the file list is compared from the back.
    QVector<GeneratedDay> days;
    // The day's energy in the packets of packetShowsInTiles. yieldsMatchDayFiles adds it to the
    // current month, since the service records those packets as today's.
    int lastEnergyDaySent = 0;
};

bool TestWebPage::startService(quint16 port)
{
    // The new object is built before the assignment destroys the previous one, so a caller that
    // restarts must have ended the old process first.
    service = std::make_unique<ServiceProcess>(home);
    const QStringList arguments{
        QStringLiteral("--port"),   pty->slavePath(),
        QStringLiteral("--record"), recordings,
        QStringLiteral("--web"),    QStringLiteral("127.0.0.1:%1").arg(port)};
    if (!service->start(arguments))
        return false;
    // Waiting for this line does two jobs: it yields the port and it holds the tests back until
    // the service says its page is up.
    const auto listening = service->waitForLine(webLine);
    if (!listening.hasMatch())
        return false;
    webPort = quint16(listening.captured(1).toUInt());
    return true;
}

void TestWebPage::initTestCase()
{
    QVERIFY(home.isValid());
    recordings = QDir(home.path()).filePath(QStringLiteral("recordings"));
    QVERIFY(QDir().mkpath(recordings));

    // Three days before today, the middle one with four hours missing.
    const QDate today = QDate::currentDate();
    days = {{today.addDays(-3), 14, -1, -1},
            {today.addDays(-2), 23, 10, 14},
            {today.addDays(-1), 9, -1, -1}};
    ManualClock clock;
    DayRecorder recorder(clock);
    recorder.setTarget(recordings, QStringLiteral("velsor"));
    for (const GeneratedDay &day : days) {
        for (int s = 0; s < 86400; s += 20) {
            const int hour = s / 3600;
            if (hour >= day.gapFrom && hour < day.gapTo)
                continue;
            const QDateTime at(day.date, QTime(0, 0).addSecs(s));
            clock.setHostTime(at);
            Measurement m = generatedRow(at, day.yield);
            // The day's last rows hold the day's yield, as the controller
            // has it just before midnight: two, so that it is confirmed.
            if (s + 40 >= 86400)
                m.energyDay = day.yield;
            QVERIFY(recorder.write(m));
        }
    }
    recorder.close();

    pty = std::make_unique<PseudoTerminal>();
    QVERIFY2(pty->isOpen(), qPrintable(pty->errorString()));
    QVERIFY2(startService(0), qPrintable(service->log()));
    origin = QStringLiteral("http://127.0.0.1:%1").arg(webPort);

    QVERIFY2(browser.start(desktopWidth, desktopHeight), qPrintable(browser.errorString()));
    QVERIFY2(browser.open(origin + QLatin1Char('/')), qPrintable(browser.errorString()));
    // Loaded: the yields came in.
    QTRY_VERIFY_WITH_TIMEOUT(!pageText(QStringLiteral("#days-table")).isEmpty(), pageTimeoutMs);
}

void TestWebPage::cleanupTestCase()
{
    // Qt Test calls this even when initTestCase failed, possibly before there was a service, hence
    // the check.
    if (service) {
        service->signal(SIGTERM);
        service->waitForExit();
    }
}

// The trimmed text of the first match. A missing element gives null and so an empty string, the
// same as an element without text. textContent also reads what is not displayed, so a match does
// not prove that the text is visible.
QString TestWebPage::pageText(const QString &selector)
{
    return browser
        .execute(QStringLiteral("const e = document.querySelector(arguments[0]);"
                                "return e ? e.textContent.trim() : null;"),
                 {selector})
        .toString();
}

// Clicks from within the page, so the element need not be scrolled into view. Returns false when
// nothing matches the selector, which lets callers tell a missing control from one without effect.
bool TestWebPage::click(const QString &selector)
{
    return browser
        .execute(QStringLiteral("const e = document.querySelector(arguments[0]);"
                                "if (!e) return false; e.click(); return true;"),
                 {selector})
        .toBool();
}

bool TestWebPage::feedUntil(const QByteArray &packet, const std::function<bool()> &done,
                            int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    // Far enough back that the first packet goes out at once: 0 - (-1000) is already more than
    // 200.
    qint64 lastWrite = -1000;
    while (elapsed.elapsed() < timeoutMs) {
        if (elapsed.elapsed() - lastWrite >= 200) {
            // A failed write ends the wait immediately, since without packets the condition would
            // only run into the timeout.
            if (!pty->write(packet))
                return false;
            lastWrite = elapsed.elapsed();
        }
        if (done())
            return true;
        // Keeps the event loop running between polls, where a plain sleep would stall it.
        QTest::qWait(20);
    }
    // One last look, for a condition that came true during the final wait.
    return done();
}

// Fails on the first SEVERE entry, the level chromedriver gives to script errors and failed loads,
// and shows its message. A failing QVERIFY2 returns only from this helper: the test is marked as
// failed, but the caller's next lines still run.
void TestWebPage::expectNoConsoleError()
{
    const QJsonArray entries = browser.log(QStringLiteral("browser"));
    for (const QJsonValue &entry : entries) {
        const QJsonObject e = entry.toObject();
        QVERIFY2(e.value(QStringLiteral("level")).toString() != QLatin1String("SEVERE"),
                 qPrintable(e.value(QStringLiteral("message")).toString()));
    }
}

void TestWebPage::loadsWithoutConsoleError()
{
    expectNoConsoleError();
    // Before the first packet the tiles say nothing rather than 0.
    QCOMPARE(pageText(QStringLiteral(".tile[data-key=TSA] b")), QStringLiteral("–"));
}

// Each row has a temperature of its own, so text left over from the row before cannot satisfy the
// next. The second covers a minus sign and the problem mark, the third checks that the mark goes
// away again.
void TestWebPage::packetShowsInTiles_data()
{
    QTest::addColumn<int>("tsaTenths");
    QTest::addColumn<int>("errorCode");
    QTest::addColumn<QString>("tsaText");
    QTest::addColumn<bool>("problem");

    QTest::newRow("hot collector, all well") << 713 << 0 << QStringLiteral("71,3") << false;
    QTest::newRow("frost, pressure drop") << -124 << 7 << QStringLiteral("-12,4") << true;
    QTest::newRow("all well again") << 455 << 0 << QStringLiteral("45,5") << false;
}

void TestWebPage::packetShowsInTiles()
{
    QFETCH(int, tsaTenths);
    QFETCH(int, errorCode);
    QFETCH(QString, tsaText);
    QFETCH(bool, problem);

    const DataFields fields = packetFields(qint16(tsaTenths), quint8(errorCode));
    // Noted before sending, because the service may record the very first packet.
    lastEnergyDaySent = fields.energyDay;
    QElapsedTimer shown;
    shown.start();
    QVERIFY2(feedUntil(
                 encodeDataPacket(fields),
                 [&] {
                     // The energy counters show once two packets agree on them.
                     return pageText(QStringLiteral(".tile[data-key=TSA] b")) == tsaText &&
                            pageText(QStringLiteral(".tile[data-key=EnergyTotal] b")) ==
                                QLatin1String("815");
                 },
                 tileDeadlineMs),
             qPrintable(QStringLiteral("TSA tile shows %1 after %2 ms")
                            .arg(pageText(QStringLiteral(".tile[data-key=TSA] b")))
                            .arg(shown.elapsed())));

    // These values come from the sample fields and are the same for every row. They are compared
    // without waiting, as the tiles are expected to have been filled along with the temperature.
    QCOMPARE(pageText(QStringLiteral(".tile[data-key=TAM] b")), QStringLiteral("-3,5"));
    QCOMPARE(pageText(QStringLiteral(".tile[data-key=FLOW] b")), QStringLiteral("6,5"));
    QCOMPARE(pageText(QStringLiteral(".tile[data-key=PWM] b")), QStringLiteral("75"));
    QCOMPARE(pageText(QStringLiteral("#status")), statusText(errorCode));
    QCOMPARE(
        browser
            .execute(QStringLiteral(
                "return document.getElementById('status-tile').classList.contains('problem');"))
            .toBool(),
        problem);
    QCOMPARE(pageText(QStringLiteral("#bus")), QStringLiteral("Bus online"));
    QCOMPARE(pageText(QStringLiteral("#clock")).isEmpty(), false);
    QVERIFY(pageText(QStringLiteral("#clock")) != QStringLiteral("–"));
}

// Has to follow the last packet closely. Once the label is past "vor 2 s" it does not come back to
// it without a new packet, and the first wait would run out.
void TestWebPage::lastPacketAgeCountsUp()
{
    // No packet meanwhile: the age grows by itself, second by second.
    QTRY_VERIFY_WITH_TIMEOUT(pageText(QStringLiteral("#age")) == QStringLiteral("vor 2 s"),
                             pageTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(pageText(QStringLiteral("#age")) == QStringLiteral("vor 3 s"),
                             pageTimeoutMs);
}

void TestWebPage::liveChartIsDrawn()
{
    // Packets from the tiles' test are on the chart, all five curves.
    const QJsonArray colours = colourArray();
    // Collects the bits of all columns. 31 is 1 + 2 + 4 + 8 + 16, all five series. The lambda runs
    // anew on each try and so starts from 0, and a chart not laid out yet returns null, which
    // reads as an empty array and means another try.
    int seen = 0;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            seen = 0;
            for (const QJsonValue &column :
                 browser.execute(seriesColumnsScript, {QStringLiteral("#live-chart"), colours})
                     .toArray())
                seen |= column.toInt();
            return seen == 31;
        }(),
        pageTimeoutMs);
}

void TestWebPage::historyShowsCurvesAndGap()
{
    // The day before yesterday, hence the two clicks back from today.
    const GeneratedDay &day = days[1];
    QVERIFY(click(QStringLiteral("#history-controls button[data-range=day]")));
    QVERIFY(click(QStringLiteral("#history-prev")));
    QVERIFY(click(QStringLiteral("#history-prev")));
    QTRY_VERIFY_WITH_TIMEOUT(pageText(QStringLiteral("#history-label"))
                                 .contains(QStringLiteral("%1. ").arg(day.date.day())),
                             pageTimeoutMs);

    // Columns of the plot area, from midnight to midnight.
    const QJsonArray colours = colourArray();
    QVector<int> columns;
    // Refills columns on every call, so once the wait succeeds they hold the drawing that showed
    // all five curves, and the checks below work on that one snapshot.
    const auto read = [&] {
        columns.clear();
        for (const QJsonValue &c :
             browser.execute(seriesColumnsScript, {QStringLiteral("#history-chart"), colours})
                 .toArray())
            columns.append(c.toInt());
        int all = 0;
        for (int c : columns)
            all |= c;
        return all == 31;
    };
    QTRY_VERIFY_WITH_TIMEOUT(read(), pageTimeoutMs);

    const int width = columns.size();
    // Maps an hour to a pixel column: with a plot 960 wide, 18 h is 18 / 24 * 960 = 720.
    const auto column = [width](double hours) { return int(hours / 24 * width); };
    // Well inside the gap nothing is drawn; a bucket's width on each side is
    // left to the line's ends.
    for (int x = column(day.gapFrom + 0.2); x <= column(day.gapTo - 0.2); ++x)
        QVERIFY2(columns[x] == 0,
                 qPrintable(QStringLiteral("column %1 of %2 drawn in the gap").arg(x).arg(width)));
    // Before and after it every curve runs on.
    for (const double hours : {1.0, 5.0, 9.5, 14.5, 18.0, 23.0}) {
        const int x = column(hours);
        int here = 0;
        // Five neighbouring columns count together, since a single one may miss a curve's colour,
        // for instance where something else is drawn over it. qBound keeps the index inside the
        // plot.
        for (int dx = -2; dx <= 2; ++dx)
            here |= columns[qBound(0, x + dx, width - 1)];
        QVERIFY2(here == 31,
                 qPrintable(QStringLiteral("at %1 h only series %2").arg(hours).arg(here)));
    }
}

void TestWebPage::yieldsMatchDayFiles()
{
    // Expected per month: the generated days and today's packets.
    QMap<QPair<int, int>, QMap<QString, double>> dayRows;
    // Keyed by year and month, so the map's order is that of time. If today is 2 March of a common
    // year, February gets 14 + 23 = 37 and March 9 plus today's energy.
    QMap<QPair<int, int>, double> monthSums;
    for (const GeneratedDay &day : days) {
        dayRows[{day.date.year(), day.date.month()}].insert(
            day.date.toString(QStringLiteral("dd.MM.yyyy")), day.yield);
        monthSums[{day.date.year(), day.date.month()}] += day.yield;
    }
    const QDate today = QDate::currentDate();
    monthSums[{today.year(), today.month()}] += lastEnergyDaySent;

    // The page opens on this month; earlier ones are a click back.
    int back = 0;
    // Runs from the newest month to the oldest, because the loop only ever clicks back. A current
    // month without a generated day, as on the 1st, is not visited.
    for (auto it = dayRows.constEnd(); it != dayRows.constBegin();) {
        --it;
        const QDate month(it.key().first, it.key().second, 1);
        // Clicks until the page's month is the wanted one: in March, for February, 1 March is
        // later than 1 February, so one click, after which the two are equal and the loop ends.
        while (QDate(today.year(), today.month(), 1).addMonths(-back) > month) {
            QVERIFY(click(QStringLiteral("#month-prev")));
            ++back;
        }
        const QJsonArray rows =
            browser
                .execute(
                    QStringLiteral("return [...document.querySelectorAll('#days-table tr')].map("
                                   "(r) => [r.cells[0].textContent, r.cells[1].textContent]);"))
                .toArray();
        QMap<QString, QString> shown;
        for (const QJsonValue &row : rows)
            shown.insert(row.toArray().at(0).toString(), row.toArray().at(1).toString());
        for (auto day = it.value().constBegin(); day != it.value().constEnd(); ++day)
            QCOMPARE(shown.value(day.key()), german(day.value(), 1));
        // Today's day file is the service's own; it counts too.
        const bool withToday = month == QDate(today.year(), today.month(), 1);
        // Counts the rows as read, not the map built from them, in which a date listed twice would
        // have merged into one.
        QCOMPARE(rows.size(), it.value().size() + (withToday ? 1 : 0));
        // One bar a day with a yield.
        QCOMPARE(browser.execute(barCountScript, {QStringLiteral("#days-chart")}).toInt(),
                 rows.size());
    }

    const QJsonArray months =
        browser
            .execute(QStringLiteral("return [...document.querySelectorAll('#months-table tr')].map("
                                    "(r) => [r.cells[0].textContent, r.cells[1].textContent]);"))
            .toArray();
    QMap<QString, QString> shownMonths;
    for (const QJsonValue &row : months)
        shownMonths.insert(row.toArray().at(0).toString(), row.toArray().at(1).toString());
    // The month names the page is expected to show, written out here so the check does not depend
    // on the machine's locale. Month 3 is names[2].
    const QStringList names = {
        QStringLiteral("Januar"),  QStringLiteral("Februar"),  QStringLiteral("März"),
        QStringLiteral("April"),   QStringLiteral("Mai"),      QStringLiteral("Juni"),
        QStringLiteral("Juli"),    QStringLiteral("August"),   QStringLiteral("September"),
        QStringLiteral("Oktober"), QStringLiteral("November"), QStringLiteral("Dezember")};
    for (auto it = monthSums.constBegin(); it != monthSums.constEnd(); ++it) {
        // In early January the generated days may still belong to last year's December.
        if (it.key().first != today.year())
            continue; // the page shows this year's months
        QCOMPARE(shownMonths.value(names[it.key().second - 1] + QLatin1Char(' ') +
                                   QString::number(it.key().first)),
                 german(it.value(), 1));
    }
    // One bar for each month listed in the table.
    QCOMPARE(browser.execute(barCountScript, {QStringLiteral("#months-chart")}).toInt(),
             shownMonths.size());
}

void TestWebPage::nothingOverflowsOnPhone()
{
    QVERIFY2(browser.setWindowSize(phoneWidth, 800), qPrintable(browser.errorString()));
    // The width takes effect with a delay, and measuring before that would test the wrong layout.
    QTRY_COMPARE_WITH_TIMEOUT(browser.execute(QStringLiteral("return window.innerWidth;")).toInt(),
                              phoneWidth, pageTimeoutMs);
    // The charts follow the width after a moment.
    const QString widest = QStringLiteral(R"(
let worst = '', right = 0;
for (const e of document.querySelectorAll('body *')) {
    const r = e.getBoundingClientRect();
    if (r.width > 0 && r.right > right) { right = r.right; worst = e.tagName + '.' + e.className + '#' + e.id; }
}
return [right, document.documentElement.scrollWidth, worst];
)");
    // Assigned inside the waiting condition, so after it the last measurement is at hand for the
    // check and its message: right edge, scroll width and the element that reaches furthest.
    QJsonArray found;
    QTRY_VERIFY_WITH_TIMEOUT(
        (found = browser.execute(widest).toArray()).at(0).toDouble() <= phoneWidth, pageTimeoutMs);
    // The scroll width is the document's own view of the matter: above 360 the page could be moved
    // sideways.
    QVERIFY2(found.at(1).toInt() <= phoneWidth,
             qPrintable(QString::fromUtf8(QJsonDocument(found).toJson(QJsonDocument::Compact))));
    QVERIFY(browser.setWindowSize(desktopWidth, desktopHeight));
}

void TestWebPage::dayFilesListedWhenOpened()
{
    // The list sits in a box that opens by a click on its summary, and its links are waited for
    // afterwards.
    QVERIFY(click(QStringLiteral("#files-box summary")));
    QTRY_VERIFY_WITH_TIMEOUT(
        browser.execute(QStringLiteral("return document.querySelectorAll('#files a').length;"))
                .toInt() == days.size() + 1,
        pageTimeoutMs);
    // Newest first, today's (the service's own) above the generated ones,
    // each a link to the file.
    const QJsonArray links =
        browser
            .execute(QStringLiteral("return [...document.querySelectorAll('#files a')].map("
                                    "(a) => [a.textContent, a.getAttribute('href')]);"))
            .toArray();
    QStringList expected{DayRecorder::fileName(QStringLiteral("velsor"), QDate::currentDate())};
    // Backwards, because days is oldest first and the page lists the newest on top.
    for (int i = days.size() - 1; i >= 0; --i)
        expected.append(DayRecorder::fileName(QStringLiteral("velsor"), days[i].date));
    for (int i = 0; i < expected.size(); ++i) {
        QCOMPARE(links.at(i).toArray().at(0).toString(), expected[i]);
        // getAttribute returns the href as it stands in the page, a path without host, where the
        // href property would give the full address.
        QCOMPARE(links.at(i).toArray().at(1).toString(), QStringLiteral("/files/") + expected[i]);
    }
}

// Goes through chromedriver's performance log, in which each entry's message is a JSON text
// wrapping a DevTools event with method and params. It comes after the tests that use the page so
// that requests made only on use are in the log too.
void TestWebPage::everyRequestGoesToService()
{
    QStringList urls;
    for (const QJsonValue &entry : browser.log(QStringLiteral("performance"))) {
        const QJsonObject message =
            QJsonDocument::fromJson(
                entry.toObject().value(QStringLiteral("message")).toString().toUtf8())
                .object()
                .value(QStringLiteral("message"))
                .toObject();
        const QJsonObject params = message.value(QStringLiteral("params")).toObject();
        // The browser's own start page came before ours.
        if (message.value(QStringLiteral("method")).toString() !=
                QLatin1String("Network.requestWillBeSent") ||
            !params.value(QStringLiteral("documentURL")).toString().startsWith(origin))
            continue;
        urls.append(params.value(QStringLiteral("request"))
                        .toObject()
                        .value(QStringLiteral("url"))
                        .toString());
    }
    // What the page needs, all of it from the service that served it.
    for (const QString &path :
         {QStringLiteral("/"), QStringLiteral("/assets/app.js"), QStringLiteral("/assets/uplot.js"),
          QStringLiteral("/assets/style.css"), QStringLiteral("/assets/uplot.css"),
          QStringLiteral("/api/live"), QStringLiteral("/api/events"), QStringLiteral("/api/yields"),
          QStringLiteral("/files/")})
        QVERIFY2(urls.contains(origin + path), qPrintable(path + QStringLiteral(" not asked for")));
    // The slash after the origin matters: without it, port 4100 would also accept an address on
    // port 41000.
    for (const QString &url : urls)
        QVERIFY2(url.startsWith(origin + QLatin1Char('/')), qPrintable(url));
}

void TestWebPage::noConsoleErrorAfterUse()
{
    expectNoConsoleError();
}

void TestWebPage::picksUpAfterServiceRestart()
{
    // A copy, as startService overwrites webPort with what the new process reports.
    const quint16 port = webPort;
    service->signal(SIGTERM);
    // Only after the old process has ended is its port free for the next one.
    QVERIFY(service->waitForExit());
    QTRY_COMPARE_WITH_TIMEOUT(pageText(QStringLiteral("#bus")),
                              QStringLiteral("Dienst nicht erreichbar"), pageTimeoutMs);

    // The same port again; another program may take it meanwhile, rarely.
    bool started = false;
    // Every attempt makes a new process object, so the log shown on failure is that of the last
    // try.
    for (int attempt = 0; attempt < 5 && !started; ++attempt)
        started = startService(port);
    QVERIFY2(started, qPrintable(service->log()));
    QCOMPARE(webPort, port);

    // No reload: the page finds the service again and shows its values.
    QVERIFY2(feedUntil(
                 encodeDataPacket(packetFields(613, 0)),
                 [&] {
                     // 61,3 was not sent before, so it cannot be a value left standing from before
                     // the restart.
                     return pageText(QStringLiteral(".tile[data-key=TSA] b")) ==
                            QLatin1String("61,3");
                 },
                 pageTimeoutMs),
             qPrintable(pageText(QStringLiteral(".tile[data-key=TSA] b"))));
    QCOMPARE(pageText(QStringLiteral("#bus")), QStringLiteral("Bus online"));
    // Waited for separately, as the notice may disappear a little later than the tile changes.
    QTRY_VERIFY_WITH_TIMEOUT(
        browser.execute(QStringLiteral("return document.getElementById('offline').hidden;"))
            .toBool(),
        pageTimeoutMs);
}

// No QGuiApplication is needed, since the browser is a process of its own. An application object
// with an event loop still is, for the timed waits.
QTEST_GUILESS_MAIN(TestWebPage)
#include "test_webpage.moc"
