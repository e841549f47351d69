#include "net/forwardingline.h"

#include "bus/namedvalues.h"

QString forwardingLine(const Measurement &m)
{
    // Concatenated rather than filled in with arg(), so that nothing inside a
    // value can ever be taken for a placeholder.
    QString line;
    for (const NamedValue &value : namedValues(m))
        line += value.name + QLatin1Char(':') + value.text + QLatin1Char(';');
    return line;
}
