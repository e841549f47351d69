/*
 * Builds the German display text from a measurement and from the packet counters.
 */
#include "record/displaylines.h"

#include "bus/numberformat.h"

QStringList valueLines(const Measurement &m)
{
    // Temperatures and flow pass through formatDecimal(), the other values go in as they are.
    // "TW:" has a second blank to line up with the three-letter labels.
    return {
        QStringLiteral("TSA: %1 °C").arg(formatDecimal(m.tsa)),
        QStringLiteral("TW:  %1 °C").arg(formatDecimal(m.tw)),
        QStringLiteral("TSV: %1 °C").arg(formatDecimal(m.tsv)),
        QStringLiteral("TAM: %1 °C").arg(formatDecimal(m.tam)),
        QStringLiteral("TSE: %1 °C").arg(formatDecimal(m.tse)),
        QStringLiteral("Fluss: %1 l/min").arg(formatDecimal(m.flow)),
        QStringLiteral("PWM: %1").arg(m.pwm),
        QStringLiteral("Tag: %1 kWh").arg(m.energyDay),
        QStringLiteral("Gesamt: %1 kWh").arg(m.energyTotal),
        QStringLiteral("Zeit: %1").arg(m.controllerClock),
        QStringLiteral("Status: %1").arg(m.status),
        QStringLiteral("ErrorCode: %1").arg(m.errorCode),
    };
}

QString statisticsLine(quint64 ok, quint64 bad)
{
    // 5 and 2 give "Pakete: 5 Ok / 2 Fehler" after the line break.
    return QStringLiteral("\nPakete: %1 Ok / %2 Fehler").arg(ok).arg(bad);
}
