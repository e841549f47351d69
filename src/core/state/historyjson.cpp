/*
 * Appends both JSON answers piece by piece to a byte array. historyJson() gathers a series'
 * buckets through the callback, then writes them out as three parallel lists; yieldsJson() sums
 * the months in the same pass that writes the days.
 */
#include "state/historyjson.h"

#include <cmath>

const char *const historySeriesNames[historySeriesCount] = {"TSA", "TW",   "TSV", "TAM",
                                                            "TSE", "FLOW", "PWM"};

namespace {

// 21.456 becomes 21.46, and 21.50 is written as 21.5, since the 'g' format drops trailing zeros.
QByteArray number(double value)
{
    // The recordings hold tenths; a mean gets one digit more.
    return QByteArray::number(std::round(value * 100.0) / 100.0, 'g', 10);
}

} // namespace

QByteArray historyJson(qint64 from, qint64 to, qint64 step, qint64 count, const BucketOf &bucketOf)
{
    QByteArray json;
    // Only an estimate to spare reallocations: 100 buckets reserve 100 * 7 * 3 * 8 + 64 = 16864
    // bytes, and the array still grows if the text is longer.
    json.reserve(int(count) * historySeriesCount * 3 * 8 + 64);
    json += "{\"from\":" + QByteArray::number(from) + ",\"to\":" + QByteArray::number(to) +
            ",\"step\":" + QByteArray::number(step) + ",\"time\":[";
    for (qint64 i = 0; i < count; ++i) {
        if (i)
            json += ',';
        json += QByteArray::number(from + i * step);
    }
    json += ']';
    // One vector serves all series in turn. A negative count gives an empty one, matching the
    // loops, which then do not run.
    std::vector<std::optional<BucketSummary>> buckets(size_t(std::max<qint64>(0, count)));
    for (int s = 0; s < historySeriesCount; ++s) {
        // Each bucket is asked for once per series and kept, because min, max and mean are written
        // as separate lists from the same summary.
        for (qint64 i = 0; i < count; ++i)
            buckets[size_t(i)] = bucketOf(s, i);
        json += ",\"";
        json += historySeriesNames[s];
        json += "\":{";
        const char *const parts[] = {"min", "max", "mean"};
        for (int p = 0; p < 3; ++p) {
            if (p)
                json += ',';
            json += '"';
            json += parts[p];
            json += "\":[";
            for (qint64 i = 0; i < count; ++i) {
                if (i)
                    json += ',';
                const std::optional<BucketSummary> &b = buckets[size_t(i)];
                // The null holds the bucket's place: entry i of every list belongs to entry i of
                // "time".
                if (!b) {
                    json += "null";
                    continue;
                }
                json += number(p == 0 ? b->min : p == 1 ? b->max : b->mean);
            }
            json += ']';
        }
        json += '}';
    }
    return json + '}';
}

QByteArray yieldsJson(const QMap<QString, int> &days)
{
    QByteArray json = "{\"days\":[";
    QMap<QString, int> months;
    bool first = true;
    for (auto it = days.cbegin(); it != days.cend(); ++it) {
        if (!first)
            json += ',';
        first = false;
        json += "{\"date\":\"" + it.key().toLatin1() +
                "\",\"kWh\":" + QByteArray::number(it.value()) + '}';
        // "2025-06-21" adds to "2025-06". The map creates a missing month at 0 and sorts by key,
        // so the months come out in date order.
        months[it.key().left(7)] += it.value();
    }
    json += "],\"months\":[";
    first = true;
    for (auto it = months.cbegin(); it != months.cend(); ++it) {
        if (!first)
            json += ',';
        first = false;
        json += "{\"month\":\"" + it.key().toLatin1() +
                "\",\"kWh\":" + QByteArray::number(it.value()) + '}';
    }
    return json + "]}";
}
