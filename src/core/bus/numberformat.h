#pragma once

#include <QString>

// The one number format of everything the program shows, records or forwards:
// general format, 6 significant digits, "." whatever the locale, no trailing
// zeros, no grouping. 23.5, 60, -0.5, 0.
QString formatDecimal(double value);

// A number typed by the user: a decimal integer, or 0 for any other text.
int userInteger(const QString &text);
