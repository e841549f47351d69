#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <functional>
#include <optional>

// The JSON forms of the history and the yields that the web page reads,
// whoever keeps them (the store of the history, or the day files read
// directly).

// The series of the history, in their order in the answer.
constexpr int historySeriesCount = 7;
extern const char *const historySeriesNames[historySeriesCount]; // TSA … PWM

// One series in one bucket, over the rows that measured it.
struct BucketSummary
{
    double min = 0;
    double max = 0;
    double mean = 0;
};
// The bucket `bucket` (0 to count - 1) of series `series`; none where no row
// measured it, which the answer gives as null.
using BucketOf = std::function<std::optional<BucketSummary>(int series, qint64 bucket)>;

// {"from":…,"to":…,"step":…,"time":[…],"TSA":{"min":[…],"max":[…],"mean":[…]},…}
// with `count` buckets of `step` seconds from `from` on; the values in the
// recordings' tenths, a mean with a digit more.
QByteArray historyJson(qint64 from, qint64 to, qint64 step, qint64 count, const BucketOf &bucketOf);

// {"days":[{"date":"…","kWh":…},…],"months":[{"month":"…","kWh":…},…]}: the
// days ("yyyy-MM-dd", in date order) with their yields, and each month as the
// sum of its days.
QByteArray yieldsJson(const QMap<QString, int> &days);
