/*
 * Reads recordings on a worker thread, plots their temperatures and writes the rows of the shown
 * time to a new file on a second worker. open() starts the reader, which fills `loaded` and
 * `loadedReport`; its finished() signal brings readingDone() on the window's thread, which takes
 * them over. Saving takes the same path through saveVisibleRows(), writeRows() and savingDone(). A
 * worker's pointer doubles as its busy flag. No mutex guards the results, so the window must leave
 * them alone until the worker has finished; the cancel flags are atomic because both sides use
 * them meanwhile.
 */
#include "history/historywindow.h"

#include "history/savename.h"
#include "plot/plotranges.h"
#include "plot/temperatureplot.h"
#include "record/csvrecording.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QStatusBar>
#include <QThread>
#include <QVBoxLayout>
#include <cmath>
#include <limits>
#include <qcustomplot.h>

namespace {

const QString historyTitle = QStringLiteral("Velsor-Bus Verlauf");

// `parent` owns the button; `name` becomes its object name, by which findChild() can reach it.
QPushButton *fixedButton(const QString &text, const char *name, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

// Deletes `thread` once it has finished and returned; false, leaving it, while
// it still runs.
bool deleteFinished(QThread *&thread)
{
    // A finished() call can still be queued for a reader that open() has already replaced. It then
    // meets the new thread, still running, or a null pointer if an earlier call has cleaned up,
    // and both must be left alone.
    if (!thread || !thread->isFinished())
        return false;
    // isFinished() can already be true while the thread is still winding down; deleting it before
    // wait() returns could hit a running thread.
    thread->wait();
    delete thread;
    thread = nullptr;
    return true;
}

// Writes the rows of `files` from `from` to `to` (milliseconds) to `path`, as
// a recording; nothing at all when cancelled or failed.
bool writeRows(const QStringList &files, qint64 from, qint64 to, const QString &path,
               const std::atomic<bool> &cancel, QString *error)
{
    // QSaveFile writes to a temporary file and replaces `path` only in commit(), so each return
    // before that leaves an existing file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        *error = file.errorString();
        return false;
    }
    bool written = file.write(csvHeader().toLatin1()) >= 0;
    const RecordingReport report = readRecordings(
        files,
        [&](const RecordingRow &row) {
            // Both bounds are included: from 1000 to 2000 keeps the rows at 1000 and at 2000.
            // After a failed write the remaining rows are still read but dropped.
            if (!written || row.milliseconds < from || row.milliseconds > to)
                return;
            // The rows as they were written, what the bus said.
            written = file.write(csvRow(measurementOfRow(row),
                                        QDateTime::fromMSecsSinceEpoch(row.milliseconds))
                                     .toLatin1()) >= 0;
        },
        cancel);
    if (report.cancelled) {
        *error = QObject::tr("abgebrochen");
        return false;
    }
    if (!written || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace

// The five temperatures as the monitor vouches for them: none (a gap in the
// line, nothing for the value axis) where the sensor failed.
PlotHistory::Values HistoryWindow::plotted(const Reading &reading)
{
    const Measurement &m = reading.measurement;
    // The order must match the first five enumerators of UnknownValue, since the loop uses one
    // index for both. The assertion checks only the first and the last of them.
    PlotHistory::Values values{m.tsa, m.tw, m.tsv, m.tam, m.tse};
    static_assert(UnknownTsa == 0 && UnknownTse == 4, "the temperatures come first");
    for (int s = 0; s < PlotHistory::seriesCount; ++s) {
        if (!reading.known(UnknownValue(s)))
            values[size_t(s)] = std::numeric_limits<double>::quiet_NaN();
    }
    return values;
}

// Qt::Window makes this a top-level window even with a parent, which still owns it.
HistoryWindow::HistoryWindow(QWidget *parent)
    : QMainWindow(parent, Qt::Window)
{
    setWindowTitle(historyTitle);
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    plot = new QCustomPlot(central);
    plot->setObjectName(QStringLiteral("historyPlot"));
    plot->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    temperatures = new TemperaturePlot(plot);
    temperatures->setBreakAfter(breakAfterSeconds);
    layout->addWidget(plot, 1);

    auto *buttons = new QHBoxLayout;
    auto *xFitButton = fixedButton(QStringLiteral("Fit Time"), "pb_HistoryXFit", central);
    auto *yFitButton = fixedButton(QStringLiteral("Fit Samples"), "pb_HistoryYFit", central);
    savePictureButton = fixedButton(tr("Bild speichern..."), "pb_SavePicture", central);
    saveRowsButton = fixedButton(tr("Zeilen speichern..."), "pb_SaveRows", central);
    progress = new QProgressBar(central);
    progress->setObjectName(QStringLiteral("progressBar"));
    // Per mille of the work done, as showProgress() computes it.
    progress->setRange(0, 1000);
    cancelButton = fixedButton(tr("Abbrechen"), "pb_Cancel", central);
    for (QWidget *widget : std::initializer_list<QWidget *>{xFitButton, yFitButton,
                                                            savePictureButton, saveRowsButton})
        buttons->addWidget(widget);
    buttons->addStretch(1);
    buttons->addWidget(progress);
    buttons->addWidget(cancelButton);
    layout->addLayout(buttons);
    setCentralWidget(central);

    summary = new QLabel(this);
    summary->setObjectName(QStringLiteral("label_Summary"));
    summary->setWordWrap(true);
    statusBar()->addWidget(summary, 1);

    connect(xFitButton, &QPushButton::clicked, this, &HistoryWindow::xFit);
    connect(yFitButton, &QPushButton::clicked, this, &HistoryWindow::yFit);
    connect(cancelButton, &QPushButton::clicked, this, &HistoryWindow::cancelReading);
    connect(savePictureButton, &QPushButton::clicked, this, &HistoryWindow::savePictureAs);
    connect(saveRowsButton, &QPushButton::clicked, this, &HistoryWindow::saveRowsAs);
    saveChooser = [this](const QString &caption, const QString &filters, QString *selected) {
        return QFileDialog::getSaveFileName(this, caption, QString(), filters, selected);
    };

    progress->hide();
    cancelButton->hide();
    savePictureButton->setEnabled(false);
    saveRowsButton->setEnabled(false);
    resize(900, 500);
}

// Both workers write to members of this window, so they must have ended before the members go.
// Raising the flags first keeps the wait short.
HistoryWindow::~HistoryWindow()
{
    if (reader) {
        cancel = true;
        reader->wait();
    }
    if (saver) {
        cancelSaving = true;
        saver->wait();
    }
}

void HistoryWindow::open(const QStringList &paths)
{
    // A read still running is cancelled, and the window blocks until it has ended; two readers
    // would write to the same members.
    if (reader) {
        cancel = true;
        reader->wait();
        delete reader;
        reader = nullptr;
    }
    // Reset only once the old reader is gone, which would otherwise miss its cancellation and read
    // on.
    cancel = false;
    progress->setValue(0);
    progress->show();
    cancelButton->show();
    cancelButton->setEnabled(true);
    summary->setText(tr("Lese %1 ...").arg(paths.join(QStringLiteral(", "))));

    reader = QThread::create([this, paths] {
        QStringList refused;
        const QStringList files = recordingFiles(paths, &refused);
        auto history = std::make_unique<PlotHistory>();
        loadedReport = readRecordingReadings(
            files,
            [&history](const RecordingRow &row, const Reading &reading) {
                // The plot's time axis counts in seconds: a row at 1500 ms lands at 1.5.
                history->append(row.milliseconds / 1000.0, plotted(reading));
            },
            cancel,
            [this](qint64 done, qint64 total) {
                // Widgets may be touched only on the window's thread, so the progress is queued to
                // it.
                QMetaObject::invokeMethod(
                    this, [this, done, total] { showProgress(done, total); }, Qt::QueuedConnection);
            });
        loadedReport.refused = refused + loadedReport.refused;
        loaded = std::move(history);
    });
    // Connected before start(), so that even a read that ends at once is noticed.
    connect(reader, &QThread::finished, this, &HistoryWindow::readingDone);
    reader->start();
}

void HistoryWindow::showProgress(qint64 done, qint64 total)
{
    // Multiplied before dividing, as the integer division would otherwise give 0 until the end: 3
    // of 12 gives 3000 / 12 = 250. A total of 0 leaves the bar alone.
    if (total > 0)
        progress->setValue(int(done * 1000 / total));
}

// Only asks the reader to stop; readingDone() tidies up once it has.
void HistoryWindow::cancelReading()
{
    cancel = true;
    cancelButton->setEnabled(false);
}

void HistoryWindow::readingDone()
{
    if (!deleteFinished(reader))
        return;
    progress->hide();
    cancelButton->hide();

    // The plot, its ranges and lastReport stay those of the previous read; only the partial result
    // is dropped.
    if (loadedReport.cancelled) {
        summary->setText(tr("Lesen abgebrochen."));
        loaded.reset();
        emit readingFinished();
        return;
    }
    // Kept apart from loadedReport, which the next reader overwrites while this one must go on
    // matching the plot.
    lastReport = loadedReport;
    temperatures->setHistory(std::move(*loaded));
    loaded.reset();

    const PlotHistory &points = temperatures->history();
    if (points.size() > 0) {
        timeMin = lastReport.firstMilliseconds / 1000.0;
        // At least one timeStep long, so that a single row does not give an empty axis.
        timeMax = std::max(lastReport.lastMilliseconds / 1000.0, timeMin + PlotRanges::timeStep);
        const PlotHistory::Extremes extremes = points.extremes();
        // Over the series with values; without any the range stays.
        int low = std::numeric_limits<int>::max();
        int high = std::numeric_limits<int>::min();
        for (int s = 0; s < PlotHistory::seriesCount; ++s) {
            // A minimum above the maximum marks a series without values.
            if (extremes.min[size_t(s)] > extremes.max[size_t(s)])
                continue;
            low = std::min<int>(low, extremes.min[size_t(s)]);
            high = std::max<int>(high, extremes.max[size_t(s)]);
        }
        if (low <= high) {
            // The extremes are in tenths: a low of -32 and a high of 655 become -3.2 and 65.5,
            // widened by the margin on both sides.
            valueMin = low / 10.0 - PlotRanges::valueMargin;
            valueMax = high / 10.0 + PlotRanges::valueMargin;
        }
        plot->yAxis->setRange(valueMin, valueMax);
        xFit();
    }
    savePictureButton->setEnabled(points.size() > 0);
    // Rows may still be being saved from the previous read; savingDone() enables the button then.
    saveRowsButton->setEnabled(points.size() > 0 && !saver);
    setWindowTitle(titleFor(lastReport));
    showReport();
    emit readingFinished();
}

QString HistoryWindow::titleFor(const RecordingReport &report) const
{
    if (report.read.size() == 1)
        return historyTitle + QStringLiteral(" – ") + QFileInfo(report.read.first()).fileName();
    // Without rows there are no times to name.
    if (report.rows == 0)
        return historyTitle;
    const QDate first = QDateTime::fromMSecsSinceEpoch(report.firstMilliseconds).date();
    const QDate last = QDateTime::fromMSecsSinceEpoch(report.lastMilliseconds).date();
    const QString format = QStringLiteral("dd.MM.yyyy");
    if (first == last)
        return historyTitle + QStringLiteral(" – ") + first.toString(format);
    return historyTitle + QStringLiteral(" – ") + first.toString(format) + QStringLiteral(" bis ") +
           last.toString(format);
}

void HistoryWindow::showReport()
{
    QStringList lines;
    lines.append(tr("%1 Zeilen aus %2 Dateien.").arg(lastReport.rows).arg(lastReport.read.size()));
    if (lastReport.badRows > 0)
        lines.append(tr("%1 fehlerhafte Zeilen übersprungen, die erste: %2")
                         .arg(lastReport.badRows)
                         .arg(lastReport.firstBadRow));
    if (!lastReport.refused.isEmpty())
        lines.append(tr("Nicht geöffnet: %1").arg(lastReport.refused.join(QStringLiteral("; "))));
    summary->setText(lines.join(QLatin1Char('\n')));
}

// Leaves the value axis as the user has zoomed it. Queued replots asked for in one go are drawn
// once.
void HistoryWindow::xFit()
{
    plot->xAxis->setRange(timeMin, timeMax);
    plot->replot(QCustomPlot::rpQueuedReplot);
}

void HistoryWindow::yFit()
{
    plot->yAxis->setRange(valueMin, valueMax);
    plot->replot(QCustomPlot::rpQueuedReplot);
}

// Any suffix other than .pdf, in either case, gives PNG data, even under a name such as a.jpg.
bool HistoryWindow::savePicture(const QString &path)
{
    if (path.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
        return plot->savePdf(path);
    return plot->savePng(path);
}

bool HistoryWindow::saveVisibleRows(const QString &path, QString *error)
{
    if (saver) {
        *error = tr("Es werden schon Zeilen gespeichert.");
        return false;
    }
    const QFileInfo target(path);
    for (const QString &read : qAsConst(lastReport.read)) {
        // Canonical paths also match a recording reached through a link or another spelling;
        // saving over it would replace it with an excerpt of itself. A missing file has an empty
        // canonical path, hence the test for existence.
        if (target.exists() && QFileInfo(read).canonicalFilePath() == target.canonicalFilePath()) {
            *error = tr("%1 ist eine der geöffneten Aufzeichnungen.").arg(target.fileName());
            return false;
        }
    }
    const QCPRange range = plot->xAxis->range();
    const qint64 from = PlotHistory::toMilliseconds(range.lower);
    const qint64 to = PlotHistory::toMilliseconds(range.upper);
    // The worker gets copies of the list and the bounds, so zooming or opening other recordings
    // meanwhile does not change what is saved.
    const QStringList files = lastReport.read;
    cancelSaving = false;
    savedPath = path;
    saver = QThread::create([this, files, from, to, path] {
        savedError.clear();
        savedOk = writeRows(files, from, to, path, cancelSaving, &savedError);
    });
    connect(saver, &QThread::finished, this, &HistoryWindow::savingDone);
    saveRowsButton->setEnabled(false);
    summary->setText(tr("Speichere die Zeilen in %1 ...").arg(target.fileName()));
    saver->start();
    return true;
}

void HistoryWindow::savingDone()
{
    if (!deleteFinished(saver))
        return;
    // Asks the plot again, as another read may have ended while the rows were being saved.
    saveRowsButton->setEnabled(temperatures->history().size() > 0);
    if (savedOk)
        summary->setText(tr("Zeilen gespeichert in %1.").arg(QDir::toNativeSeparators(savedPath)));
    else
        summary->setText(tr("Die Zeilen konnten nicht gespeichert werden: %1").arg(savedError));
    emit rowsSaved(savedOk, savedError);
}

void HistoryWindow::savePictureAs()
{
    QString filter;
    const QString path = withFilterSuffix(
        saveChooser(tr("Bild speichern"), tr("PNG-Bild (*.png);;PDF (*.pdf)"), &filter), filter);
    // An empty path means that the dialog was cancelled.
    if (path.isEmpty())
        return;
    const QString shown = QDir::toNativeSeparators(path);
    if (savePicture(path))
        summary->setText(tr("Bild gespeichert in %1.").arg(shown));
    else
        summary->setText(tr("Das Bild konnte nicht gespeichert werden: %1").arg(shown));
}

void HistoryWindow::saveRowsAs()
{
    QString filter;
    const QString path = withFilterSuffix(
        saveChooser(tr("Zeilen speichern"), tr("Aufzeichnung (*.CSV)"), &filter), filter);
    QString error;
    // Reports only a save that could not start; how a started one ended is told by savingDone().
    if (!path.isEmpty() && !saveVisibleRows(path, &error))
        summary->setText(tr("Die Zeilen konnten nicht gespeichert werden: %1").arg(error));
}
