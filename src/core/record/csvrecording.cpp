#include "record/csvrecording.h"

#include "base/settingskeys.h"
#include "bus/numberformat.h"

#include <QLocale>
#include <QStringList>

QString csvHeader()
{
    return QStringLiteral("Zeit;TSA (°C);TW (°C);TSV (°C);TAM (°C);TSE (°C);Fluss (l/min);PWM (%);"
                          "Tagesleistung (kWh);Gesamtleistung (kWh);Status\n");
}

QString csvRow(const Measurement &m, const QDateTime &now)
{
    // Qt 5 names days and months in Qt::TextDate after the system's language,
    // so the column would change with the machine ("Sa. Juni 21 ...") and
    // names outside Latin-1 would reach the file as "?". The C locale gives
    // the text date form the same everywhere.
    const QStringList values{
        QLocale::c().toString(now, QStringLiteral("ddd MMM d hh:mm:ss yyyy")),
        formatDecimal(m.tsa),
        formatDecimal(m.tw),
        formatDecimal(m.tsv),
        formatDecimal(m.tam),
        formatDecimal(m.tse),
        formatDecimal(m.flow),
        QString::number(m.pwm),
        QString::number(m.energyDay),
        QString::number(m.energyTotal),
        m.status,
    };
    QString row;
    for (const QString &value : values)
        row += value + QLatin1Char(';');
    return row + QLatin1Char('\n');
}

QString csvSuffix(int number)
{
    return QStringLiteral("_%1.CSV").arg(number);
}

bool isSafeBaseName(const QString &baseName)
{
    return isPlainFileName(baseName);
}

bool openNewRecording(QFile &file, const QString &dir, const QString &baseName, int &number,
                      QIODevice::OpenMode mode)
{
    if (!isSafeBaseName(baseName))
        return false;
    for (int n = number; n > 0; ++n) {
        file.setFileName(dir + QLatin1Char('/') + baseName + csvSuffix(n));
        // NewOnly refuses an existing file even if it appeared after we looked.
        if (file.open(mode | QIODevice::NewOnly)) {
            number = n;
            return true;
        }
        if (!file.exists())
            return false;
    }
    return false;
}
