/*
 * Derives a missing file suffix from the first pattern in the filter's text.
 */
#include "history/savename.h"

#include <QFileInfo>
#include <QRegularExpression>

QString withFilterSuffix(const QString &path, const QString &filter)
{
    // An empty path stays empty rather than becoming a bare ".pdf".
    if (path.isEmpty() || !QFileInfo(path).suffix().isEmpty())
        return path;
    static const QRegularExpression pattern(QStringLiteral("\\*\\.(\\w+)"));
    const QRegularExpressionMatch match = pattern.match(filter);
    // A filter like "(*)" has no suffix to offer.
    if (!match.hasMatch())
        return path;
    return path + QLatin1Char('.') + match.captured(1);
}
