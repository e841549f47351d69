#include "bus/numberformat.h"

QString formatDecimal(double value)
{
    // QString::number always uses the C locale, unlike QLocale::toString.
    return QString::number(value, 'g', 6);
}

int userInteger(const QString &text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}
