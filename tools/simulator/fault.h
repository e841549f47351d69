#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

// The faults the simulated system can have, each producing on the bus the
// condition an owner would want to be told of:
//
// HeatLoss     the pump runs at 35 % whatever the temperatures (a relay stuck,
//              the controller left in manual mode): at night it carries the
//              tank's heat to the roof, the collector colder than the tank.
// NoFlow       the flow meter reads 0 while the pump runs; heat still flows,
//              but the controller's energy counts stand still. The pump runs
//              when the sun warms the collector, so start it in sunshine.
// CollectorHot the pump stops and the collector stands at stagnation, 130 °C
//              or more, at once, at any hour.
// TankHot      the tank stands at 92 °C or more, at once (a heater whose
//              thermostat stuck, a tank limit set too high); the solar loop
//              goes on loading. When the fault ends, hot water is drawn until
//              the tank is back where it was.
// SensorTsa,   the sensor reads open: its value on the bus is the fault
// SensorTw     value 0x7FFF (3276.7 °C). The controller goes on working with
//              the true temperature and shows no error code, so that nothing
//              else changes.
// Silence      no bytes at all on the bus.
// Clock        the controller's clock runs off by clockOffsetSeconds (3 h
//              ahead unless set); its day, and with it the day's energy, ends
//              at the wrong hour.
enum class FaultKind {
    HeatLoss,
    NoFlow,
    CollectorHot,
    TankHot,
    SensorTsa,
    SensorTw,
    Silence,
    Clock,
};

struct Fault
{
    FaultKind kind = FaultKind::HeatLoss;
    // On the simulated wall clock (the host's local time); only date and time
    // count, its time zone is ignored.
    QDateTime start;
    // 0: until the end of the run.
    qint64 durationSeconds = 0;
    qint64 clockOffsetSeconds = 3 * 3600;
};

// The names of the command line: heat-loss, no-flow, collector-hot, tank-hot,
// sensor-TSA, sensor-TW, silence, clock.
QString faultName(FaultKind kind);
std::optional<FaultKind> faultKindFromName(const QString &name);
QStringList faultNames();

// A duration as given on the command line: seconds, or a number followed by
// s, m, h or d. Nothing for anything else or a negative value.
std::optional<qint64> parseDuration(const QString &text);
