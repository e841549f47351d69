#pragma once

#include "base/clock.h"
#include "bus/measurement.h"
#include "simulator/controllermodel.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <limits>
#include <optional>

// One data packet of the simulated controller, as it leaves the wire and as
// the monitor decodes it.
struct SimulatedPacket
{
    QByteArray bytes;        // marker, body and checksum
    Measurement measurement; // decoded by the monitor's own decoder, receivedAt set
    QDateTime hostTime;      // the host's local time when it arrives
};

struct SimulationOptions
{
    quint32 seed = 1;
    // The wall clock at the start, which is the host's local time and the
    // controller's clock; only date and time count.
    QDateTime start = ControllerModel::defaultStart();
    bool clearSky = false;
    QVector<Fault> faults;
};

// The simulated controller and its surroundings for use within a program:
// weather from a seed, faults at given times, time stepped at will, the
// packets and measurements the monitor would see. No bytes other than data
// packets, no waiting, no output.
class Simulation
{
public:
    explicit Simulation(const SimulationOptions &options = {});
    // The clock refers to its simulation.
    Simulation(const Simulation &) = delete;
    Simulation &operator=(const Simulation &) = delete;

    // Lets simulated time pass.
    void advance(double seconds);
    // The data packet the controller sends now; nothing while the bus is
    // silent.
    std::optional<SimulatedPacket> packet() const;
    // advance() and then packet().
    std::optional<SimulatedPacket> step(double seconds);

    // The host's local time now, given with its offset from UTC.
    QDateTime hostTime() const;
    // The host's clocks as the simulation moves them: steady milliseconds
    // since the start, and the host time. Lives as long as the simulation.
    const Clock &clock() const { return simulatedClock; }

    ControllerModel &model() { return controller; }
    const ControllerModel &model() const { return controller; }

private:
    class SimulatedClock : public Clock
    {
    public:
        explicit SimulatedClock(const Simulation &simulation)
            : simulation(simulation)
        {
        }
        qint64 steadyMs() const override;
        QDateTime now() const override;

    private:
        const Simulation &simulation;
    };

    ControllerModel controller;
    SimulatedClock simulatedClock;
    // The host zone's offset from UTC in the wall clock's hour `offsetHour`:
    // asking the zone for every packet would cost more than the packet.
    mutable qint64 offsetHour = std::numeric_limits<qint64>::min();
    mutable int offset = 0;
};

// A wall-clock date and time (no zone) as the host's local time. Where the
// zone skips an hour in spring, a time within it comes out an hour later.
QDateTime localTimeOf(const QDateTime &wallTime);

struct DayFileOptions
{
    QString directory;
    QString baseName = QStringLiteral("velsor");
    int days = 1;
    double rowSeconds = 1; // one row a second, as the service writes
    SimulationOptions simulation;
};

struct DayFileReport
{
    quint64 rows = 0;
    QStringList files; // in the order written
    QString error;     // empty on success
};

// Writes `days` days of the service's day files, from the simulation's start
// on, with the service's own recorder. Refuses, before writing anything, a
// directory that already holds one of the files: simulated rows must never
// run on in a real recording.
bool writeDayFiles(const DayFileOptions &options, DayFileReport *report);
