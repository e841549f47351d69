#pragma once

#include "plot/plothistory.h"
#include "record/recordingreader.h"

#include <QMainWindow>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>

class QCustomPlot;
class QLabel;
class QProgressBar;
class QPushButton;
class QThread;
class TemperaturePlot;

// A window of its own on recordings read back: the live plot's graphs over
// the rows of one or more files, on one time axis.
//
// The files are read on a thread of their own, with a progress bar and a way
// to cancel, while the live window goes on receiving. Rows more than 30 s
// apart (the service stopped, a night without the window) are not joined.
class HistoryWindow : public QMainWindow
{
    Q_OBJECT

public:
    static constexpr double breakAfterSeconds = 30;

    explicit HistoryWindow(QWidget *parent = nullptr);
    ~HistoryWindow() override;

    // The five temperatures of a row as the monitor vouches for them (NaN, a
    // gap in the line and nothing for the value axis, where the sensor
    // failed), as the window plots them.
    static PlotHistory::Values plotted(const Reading &reading);

    // Reads `paths` (files, or folders of them) in place of what it shows.
    void open(const QStringList &paths);
    bool isReading() const { return reader != nullptr; }
    const RecordingReport &report() const { return lastReport; }

    // The picture as PNG or PDF, after the file's suffix.
    bool savePicture(const QString &path);
    // Starts writing the rows of the time the plot shows to `path`, as a
    // recording, on a thread of its own (a year of files takes seconds to
    // read again, and the live window must not wait for it); rowsSaved()
    // tells how it ended. False, and in `error` why, when it cannot start:
    // `path` is one of the files read, or rows are being saved already.
    bool saveVisibleRows(const QString &path, QString *error);
    bool isSaving() const { return saver != nullptr; }

    // Asks for the name to save under, given the dialog's caption and
    // filters, and tells the filter chosen: the file dialog, unless a test
    // hands in another way.
    using SaveChooser = std::function<QString(const QString &caption, const QString &filters,
                                              QString *selectedFilter)>;
    void setSaveChooser(SaveChooser chooser) { saveChooser = std::move(chooser); }

signals:
    // Reading has ended: done, cancelled or refused.
    void readingFinished();
    // Saving rows has ended; `error` says why when it failed.
    void rowsSaved(bool ok, const QString &error);

private slots:
    void xFit();
    void yFit();
    void cancelReading();
    void savePictureAs();
    void saveRowsAs();

private:
    void showProgress(qint64 done, qint64 total);
    void readingDone();
    void savingDone();
    void showReport();
    QString titleFor(const RecordingReport &report) const;

    QCustomPlot *plot = nullptr;
    TemperaturePlot *temperatures = nullptr;
    QProgressBar *progress = nullptr;
    QPushButton *cancelButton = nullptr;
    SaveChooser saveChooser;
    QPushButton *savePictureButton = nullptr;
    QPushButton *saveRowsButton = nullptr;
    QLabel *summary = nullptr;

    // Filled by the reading thread, taken over when it ends.
    QThread *reader = nullptr;
    std::atomic<bool> cancel{false};
    std::unique_ptr<PlotHistory> loaded;
    RecordingReport loadedReport;

    // Writing rows, and how it ended.
    QThread *saver = nullptr;
    std::atomic<bool> cancelSaving{false};
    bool savedOk = false;
    QString savedPath;
    QString savedError;

    RecordingReport lastReport;
    double timeMin = 0;
    double timeMax = 0;
    double valueMin = 0;
    double valueMax = 15;
};
