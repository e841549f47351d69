#pragma once

#include "store/minutesummary.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVector>

// The minutes as the InfluxDB line protocol has them, one line each:
//
//   velsor,site=Haus\ Süd TSA_min=41.5,TSA_max=43,TSA_mean=42.1,...,EnergyDay=3i,rows=60i
//   1798977600
//
// measurement `velsor`, the tag `site`, for each measured value its `_min`,
// `_max` and `_mean` (left out where no row of the minute measured it), the
// confirmed counters `EnergyDay` and `EnergyTotal` (left out when not
// confirmed), `rows`, and the minute's start in seconds. InfluxDB 1.x and
// 2.x, VictoriaMetrics and Telegraf read this as it is.

// A tag key, tag value or field key with the protocol's escapes: a comma, an
// equals sign and a space get a backslash.
QByteArray escapeLineKey(const QString &text);

// One line without its line end.
QByteArray minuteLine(const MinuteSummary &minute, const QByteArray &escapedSite);

// The lines of a batch, each ending in a line feed.
QByteArray minuteLines(const QVector<MinuteSummary> &minutes, const QString &site);

// The URL the lines go to: the configured one with `precision=s` added,
// unless it names a precision already.
QUrl writeUrl(const QUrl &configured);

// The configured URL without its query, as the log names it: a token may
// stand in a query (`?u=…&p=…` of InfluxDB 1.x).
QString shownUrl(const QUrl &configured);
