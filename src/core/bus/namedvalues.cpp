/*
 * Lists a measurement's values as texts in a fixed order. Only Status is flagged as not a number,
 * and controllerClock and receivedAt are left out.
 */
#include "bus/namedvalues.h"

#include "bus/numberformat.h"

std::array<NamedValue, 11> namedValues(const Measurement &m)
{
    // Integers bypass formatDecimal, whose six significant digits would turn 1234567 into
    // 1.23457e+06.
    return {{
        {QLatin1String("TSA"), formatDecimal(m.tsa), true},
        {QLatin1String("TW"), formatDecimal(m.tw), true},
        {QLatin1String("TSV"), formatDecimal(m.tsv), true},
        {QLatin1String("TAM"), formatDecimal(m.tam), true},
        {QLatin1String("TSE"), formatDecimal(m.tse), true},
        {QLatin1String("FLOW"), formatDecimal(m.flow), true},
        {QLatin1String("PWM"), QString::number(m.pwm), true},
        {QLatin1String("EnergyDay"), QString::number(m.energyDay), true},
        {QLatin1String("EnergyTotal"), QString::number(m.energyTotal), true},
        {QLatin1String("Status"), m.status, false},
        {QLatin1String("ErrorCode"), QString::number(m.errorCode), true},
    }};
}
