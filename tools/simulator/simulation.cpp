/*
 * Runs the modelled controller in simulated time and turns its state into what a monitor would
 * receive. Time moves only through advance(); packet() then encodes the current fields and decodes
 * them again, so both forms in a result describe the same moment. The host time and both clock
 * readings come from the same model, which keeps file dates, row times and steady time in step.
 * writeDayFiles() drives this loop row by row into a recorder, after its checks on the options and
 * on existing files.
 */
#include "simulator/simulation.h"

#include "record/csvrecording.h"
#include "record/dayrecorder.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <cmath>

QDateTime localTimeOf(const QDateTime &wallTime)
{
    return QDateTime(wallTime.date(), wallTime.time(), Qt::LocalTime);
}

Simulation::Simulation(const SimulationOptions &options)
    : controller(
          ModelOptions{modelSeed(options.seed), options.start, options.clearSky, options.faults})
    , simulatedClock(*this)
{
}

void Simulation::advance(double seconds)
{
    controller.advance(seconds);
}

std::optional<SimulatedPacket> Simulation::packet() const
{
    if (controller.readings().silent)
        return std::nullopt;
    SimulatedPacket p;
    p.bytes = encodeDataPacket(controller.fields());
    // The decoder gets the body with its checksum, so the two marker bytes are cut off.
    const std::optional<Measurement> m = decodeMeasurement(p.bytes.mid(2));
    Q_ASSERT(m);
    p.measurement = *m;
    p.hostTime = hostTime();
    p.measurement.receivedAt = double(p.hostTime.toMSecsSinceEpoch()) / 1000.0;
    return p;
}

std::optional<SimulatedPacket> Simulation::step(double seconds)
{
    advance(seconds);
    return packet();
}

QDateTime Simulation::hostTime() const
{
    const QDateTime &wall = controller.readings().wallTime;
    const qint64 wallMs = wall.toMSecsSinceEpoch();
    // Division truncates towards zero, so a negative remainder needs one hour less: -1 ms gives 0
    // - 1 = -1, the hour before the epoch.
    const qint64 hour = wallMs / 3600000 - (wallMs % 3600000 < 0 ? 1 : 0);
    if (hour != offsetHour) {
        offsetHour = hour;
        // Zones change their offset on the hour.
        offset =
            localTimeOf(QDateTime::fromMSecsSinceEpoch(hour * 3600000, Qt::UTC)).offsetFromUtc();
    }
    // Wall time less offset is the UTC instant: 12:00 at +7200 s becomes 10:00 UTC, shown again as
    // 12:00.
    return QDateTime::fromMSecsSinceEpoch(wallMs - qint64(offset) * 1000, Qt::OffsetFromUTC,
                                          offset);
}

qint64 Simulation::SimulatedClock::steadyMs() const
{
    return qint64(std::llround(simulation.controller.elapsedSeconds() * 1000.0));
}

QDateTime Simulation::SimulatedClock::now() const
{
    return simulation.hostTime();
}

bool writeDayFiles(const DayFileOptions &options, DayFileReport *report)
{
    *report = {};
    // Written as a negation so that NaN is refused too.
    if (options.days < 1 || !(options.rowSeconds > 0)) {
        report->error = QStringLiteral("nothing to write: give at least one day and rows more "
                                       "than 0 s apart");
        return false;
    }
    if (!isSafeBaseName(options.baseName)) {
        report->error = QStringLiteral("the base name \"%1\" is empty or names another directory")
                            .arg(options.baseName);
        return false;
    }
    if (!QDir().mkpath(options.directory)) {
        report->error = QStringLiteral("cannot create %1").arg(options.directory);
        return false;
    }

    Simulation simulation(options.simulation);
    // The recorder works with the simulation's clock, so the simulation is declared first and
    // destroyed last.
    DayRecorder recorder(simulation.clock());
    recorder.setTarget(options.directory, options.baseName);

    const QDate first = simulation.hostTime().date();
    const double total = double(options.days) * 86400.0;
    // One millisecond less keeps the end exclusive: one day from 00:00 stays on its date, while
    // one from 06:00 reaches into the next and has two files checked.
    const QDate last =
        localTimeOf(simulation.model().readings().wallTime.addMSecs(qint64(total * 1000.0) - 1))
            .date();
    for (QDate d = first; d <= last; d = d.addDays(1)) {
        if (QFileInfo::exists(recorder.pathFor(d))) {
            report->error = QStringLiteral("%1 is there already; simulated rows go only into new "
                                           "files")
                                .arg(recorder.pathFor(d));
            return false;
        }
    }

    QString failure;
    QObject::connect(&recorder, &DayRecorder::failed,
                     [&failure](const QString &path, const QString &reason) {
                         if (failure.isEmpty())
                             failure = QStringLiteral("%1: %2").arg(path, reason);
                     });
    QObject::connect(&recorder, &DayRecorder::fileOpened,
                     [report](const QString &path, bool) { report->files.append(path); });

    // Row k at k * rowSeconds, counted as a whole so that long runs do not drift.
    const qint64 rows = qint64(std::ceil(total / options.rowSeconds - 1e-9));
    // Rounding up covers a partial last step: rows 7 s apart give 12343 a day, the last at 86394
    // s. The tiny subtraction keeps rounding noise from adding a row.
    for (qint64 k = 0; k < rows; ++k) {
        if (k > 0)
            simulation.advance(double(k) * options.rowSeconds -
                               simulation.model().elapsedSeconds());
        // A silent bus leaves a gap in the rows, but time still moves on.
        if (const std::optional<SimulatedPacket> p = simulation.packet()) {
            if (recorder.write(p->measurement))
                ++report->rows;
        }
        if (!failure.isEmpty()) {
            report->error = failure;
            return false;
        }
    }
    recorder.close();
    return true;
}
