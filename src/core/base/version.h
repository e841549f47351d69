/*
 * Supplies the version number as text fixed at compile time.
 */
#pragma once

#include <QString>

inline QString versionText()
{
    return QStringLiteral("0.1.3.5");
}
