/*
 * Picks the day's file for each measurement from the clock's date and hands path and row to the
 * CsvWriter, whose signals are passed on as this object's own.
 */
#include "record/dayrecorder.h"

#include "record/csvrecording.h"

#include <QDir>

DayRecorder::DayRecorder(const Clock &clock, QObject *parent)
    : QObject(parent)
    , clock(clock)
{
    connect(&writer, &CsvWriter::opened, this, &DayRecorder::fileOpened);
    connect(&writer, &CsvWriter::failed, this, &DayRecorder::failed);
    connect(&writer, &CsvWriter::resumed, this, &DayRecorder::resumed);
}

DayRecorder::~DayRecorder() = default;

QString DayRecorder::pathFor(const QDate &day) const
{
    return QDir(dir).filePath(dayFileName(base, day));
}

void DayRecorder::setTarget(const QString &directory, const QString &baseName)
{
    // Setting the same target again leaves the writer running; only a real change stops it.
    if (directory == dir && baseName == base)
        return;
    writer.stop();
    dir = directory;
    base = baseName;
}

void DayRecorder::reopen()
{
    writer.close();
}

void DayRecorder::close()
{
    writer.close();
}

bool DayRecorder::write(const Measurement &m)
{
    if (dir.isEmpty())
        return false;
    // Read once, so that the row's stamp and the day of its file agree even around midnight.
    const QDateTime now = clock.now();
    writer.setPath(pathFor(now.date()));
    if (base.isEmpty() || !isSafeBaseName(base)) {
        writer.skipRow(
            QStringLiteral("the base name \"%1\" is empty or names another directory").arg(base));
        return false;
    }
    return writer.writeRow(m, now);
}
