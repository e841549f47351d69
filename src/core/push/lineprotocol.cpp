#include "push/lineprotocol.h"

#include <QUrlQuery>
#include <cmath>

namespace {

// The field names of the values, in the order of SummaryValue.
const char *const valueNames[] = {"TSA", "TW", "TSV", "TAM", "TSE", "FLOW", "PWM"};
static_assert(sizeof(valueNames) / sizeof(valueNames[0]) == SummaryValueCount,
              "a field name for every summarised value");

// A float field. Not a number and the infinities have no spelling in the
// protocol; a summary that holds one leaves the field out.
bool appendFloat(QByteArray &line, const char *name, const char *suffix, double value)
{
    if (!std::isfinite(value))
        return false;
    if (!line.endsWith(' '))
        line += ',';
    line += name;
    line += suffix;
    line += '=';
    // Enough digits that the mean reads back as it was computed.
    line += QByteArray::number(value, 'g', 15);
    return true;
}

void appendInteger(QByteArray &line, const char *name, qint64 value)
{
    if (!line.endsWith(' '))
        line += ',';
    line += name;
    line += '=';
    line += QByteArray::number(value);
    line += 'i';
}

} // namespace

QByteArray escapeLineKey(const QString &text)
{
    QByteArray out;
    const QByteArray utf8 = text.toUtf8();
    out.reserve(utf8.size() + 4);
    for (const char c : utf8) {
        if (c == ',' || c == '=' || c == ' ')
            out += '\\';
        out += c;
    }
    return out;
}

QByteArray minuteLine(const MinuteSummary &minute, const QByteArray &escapedSite)
{
    QByteArray line = "velsor,site=" + escapedSite + ' ';
    for (int i = 0; i < SummaryValueCount; ++i) {
        const auto &value = minute.values[size_t(i)];
        if (!value)
            continue;
        appendFloat(line, valueNames[i], "_min", value->min);
        appendFloat(line, valueNames[i], "_max", value->max);
        appendFloat(line, valueNames[i], "_mean", value->mean);
    }
    if (minute.energyDay)
        appendInteger(line, "EnergyDay", *minute.energyDay);
    if (minute.energyTotal)
        appendInteger(line, "EnergyTotal", *minute.energyTotal);
    // Always there, so that a line has a field even in a minute that measured
    // nothing.
    appendInteger(line, "rows", minute.rows);
    line += ' ';
    line += QByteArray::number(minute.start);
    return line;
}

QByteArray minuteLines(const QVector<MinuteSummary> &minutes, const QString &site)
{
    const QByteArray escapedSite = escapeLineKey(site);
    QByteArray out;
    out.reserve(minutes.size() * 400);
    for (const MinuteSummary &minute : minutes) {
        out += minuteLine(minute, escapedSite);
        out += '\n';
    }
    return out;
}

QUrl writeUrl(const QUrl &configured)
{
    QUrl url = configured;
    QUrlQuery query(url);
    if (!query.hasQueryItem(QStringLiteral("precision"))) {
        query.addQueryItem(QStringLiteral("precision"), QStringLiteral("s"));
        url.setQuery(query);
    }
    return url;
}

QString shownUrl(const QUrl &configured)
{
    return configured.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment);
}
