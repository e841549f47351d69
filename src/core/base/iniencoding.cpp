/*
 * Passes the caller's settings object straight to setIniUtf8, keeping no state.
 */
#include "base/iniencoding.h"

#include "base/qtcompat.h"

void useUtf8Ini(QSettings &ini)
{
    setIniUtf8(ini);
}
