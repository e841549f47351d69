/*
 * Maps fault kinds to their command-line names and back, and turns duration texts into seconds.
 * Both lookups and the list of names walk one table, so they agree on spelling and order. Nothing
 * here prints or keeps state: a text that cannot be read comes back as an empty optional, and the
 * caller words the complaint.
 */
#include "simulator/fault.h"

#include <array>
#include <utility>

namespace {

const std::array<std::pair<FaultKind, const char *>, 8> names = {{
    {FaultKind::HeatLoss, "heat-loss"},
    {FaultKind::NoFlow, "no-flow"},
    {FaultKind::CollectorHot, "collector-hot"},
    {FaultKind::TankHot, "tank-hot"},
    {FaultKind::SensorTsa, "sensor-TSA"},
    {FaultKind::SensorTw, "sensor-TW"},
    {FaultKind::Silence, "silence"},
    {FaultKind::Clock, "clock"},
}};

} // namespace

QString faultName(FaultKind kind)
{
    for (const auto &entry : names) {
        if (entry.first == kind)
            return QString::fromLatin1(entry.second);
    }
    return {};
}

std::optional<FaultKind> faultKindFromName(const QString &name)
{
    for (const auto &entry : names) {
        if (name == QLatin1String(entry.second))
            return entry.first;
    }
    return std::nullopt;
}

QStringList faultNames()
{
    QStringList list;
    for (const auto &entry : names)
        list << QString::fromLatin1(entry.second);
    return list;
}

std::optional<qint64> parseDuration(const QString &text)
{
    QString number = text.trimmed();
    qint64 unit = 1;
    if (!number.isEmpty()) {
        switch (number.back().toLatin1()) {
        case 's':
            unit = 1;
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'd':
            unit = 86400;
            break;
        default:
            // Zero marks a last character that is no unit letter: the text stays whole and counts
            // as seconds. So 90 gives 90, 2h is cut to 2 and gives 7200, and a lone h leaves
            // nothing to convert and is refused.
            unit = 0;
        }
        if (unit != 0)
            number.chop(1);
        else
            unit = 1;
    }
    bool ok = false;
    const qint64 value = number.toLongLong(&ok);
    // A hundred years is more than any run; the bound keeps the product whole.
    if (!ok || value < 0 || value > 100LL * 366 * 86400 / unit)
        return std::nullopt;
    return value * unit;
}
