#include "net/forwardingline.h"

#include "bus/numberformat.h"

#include <utility>

QString forwardingLine(const Measurement &m)
{
    // Concatenated rather than filled in with arg(), so that nothing inside a
    // value can ever be taken for a placeholder.
    const std::pair<const char *, QString> fields[] = {
        {"TSA", formatDecimal(m.tsa)},
        {"TW", formatDecimal(m.tw)},
        {"TSV", formatDecimal(m.tsv)},
        {"TAM", formatDecimal(m.tam)},
        {"TSE", formatDecimal(m.tse)},
        {"FLOW", formatDecimal(m.flow)},
        {"PWM", QString::number(m.pwm)},
        {"EnergyDay", QString::number(m.energyDay)},
        {"EnergyTotal", QString::number(m.energyTotal)},
        {"Status", m.status},
        {"ErrorCode", QString::number(m.errorCode)},
    };
    QString line;
    for (const auto &[key, value] : fields)
        line += QLatin1String(key) + QLatin1Char(':') + value + QLatin1Char(';');
    return line;
}
