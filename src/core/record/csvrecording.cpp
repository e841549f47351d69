#include "record/csvrecording.h"

#include "base/settingskeys.h"
#include "bus/numberformat.h"

#include <QLocale>
#include <QStringList>

QString csvHeader()
{
    QStringList titles;
    for (const CsvColumnInfo &column : csvColumns)
        titles.append(QString::fromUtf8(column.title));
    return titles.join(QLatin1Char(';')) + QLatin1Char('\n');
}

QString csvRow(const Measurement &m, const QDateTime &now)
{
    // Qt 5 names days and months in Qt::TextDate after the system's language,
    // so the column would change with the machine ("Sa. Juni 21 ...") and
    // names outside Latin-1 would reach the file as "?". The C locale gives
    // the text date form the same everywhere.
    QString row;
    for (const CsvColumnInfo &column : csvColumns) {
        switch (column.kind) {
        case CsvColumnInfo::Time:
            row += QLocale::c().toString(now, QStringLiteral("ddd MMM d hh:mm:ss yyyy"));
            break;
        case CsvColumnInfo::Decimal:
            row += formatDecimal(m.*column.decimal);
            break;
        case CsvColumnInfo::Integer:
            row += QString::number(m.*column.integer);
            break;
        case CsvColumnInfo::Text:
            row += m.status;
            break;
        }
        row += QLatin1Char(';');
    }
    return row + QLatin1Char('\n');
}

QString csvSuffix(int number)
{
    return QStringLiteral("_%1.CSV").arg(number);
}

QString dayFileName(const QString &baseName, const QDate &day)
{
    return baseName + QLatin1Char('_') + day.toString(QStringLiteral("yyyy-MM-dd")) +
           QStringLiteral(".CSV");
}

QDate dayOfFileName(const QString &fileName, const QString &baseName)
{
    const int prefix = baseName.size() + 1;
    if (fileName.size() != prefix + 14)
        return QDate();
    const QDate day = QDate::fromString(fileName.mid(prefix, 10), QStringLiteral("yyyy-MM-dd"));
    // Only the name written for that day: no other case, no other digits.
    if (!day.isValid() || dayFileName(baseName, day) != fileName)
        return QDate();
    return day;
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
