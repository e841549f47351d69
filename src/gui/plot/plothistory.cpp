#include "plot/plothistory.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// The first index in [from, to) for which `after` holds, `after` being false
// up to some index and true from there on.
template<typename Predicate>
qint64 partitionPoint(qint64 from, qint64 to, Predicate after)
{
    while (from < to) {
        const qint64 middle = from + (to - from) / 2;
        if (after(middle))
            to = middle;
        else
            from = middle + 1;
    }
    return from;
}

} // namespace

void PlotHistory::Extremes::merge(const Extremes &other)
{
    for (int s = 0; s < seriesCount; ++s) {
        min[size_t(s)] = std::min(min[size_t(s)], other.min[size_t(s)]);
        max[size_t(s)] = std::max(max[size_t(s)], other.max[size_t(s)]);
    }
}

qint16 PlotHistory::toTenths(double celsius)
{
    constexpr double lowest = std::numeric_limits<qint16>::min();
    constexpr double highest = std::numeric_limits<qint16>::max();
    const double tenths = std::round(celsius * 10);
    // Written so that NaN, which the bus cannot send, ends up at the low end
    // rather than in an undefined conversion.
    if (!(tenths >= lowest))
        return qint16(lowest);
    if (tenths > highest)
        return qint16(highest);
    return qint16(tenths);
}

qint64 PlotHistory::toMilliseconds(double key)
{
    return qint64(std::llround(key * 1000));
}

void PlotHistory::append(double key, const Values &celsius)
{
    Row row;
    for (int s = 0; s < seriesCount; ++s)
        row[size_t(s)] = toTenths(celsius[size_t(s)]);
    const qint64 milliseconds = toMilliseconds(key);

    const qint64 count = size();
    if (count == 0 || keys[count - 1] <= milliseconds) {
        keys.push_back(milliseconds);
        values.push_back(row);
        if (size() % bucketRows == 0)
            completeBuckets(size() / bucketRows - 1);
        return;
    }

    const qint64 at = partitionPoint(0, count, [&](qint64 i) { return keys[i] > milliseconds; });
    keys.push_back(keys[count - 1]);
    values.push_back(values[count - 1]);
    for (qint64 i = count - 1; i > at; --i) {
        keys[i] = keys[i - 1];
        values[i] = values[i - 1];
    }
    keys[at] = milliseconds;
    values[at] = row;

    // Every bucket from the one holding the new row on has changed.
    qint64 fromBucket = at / bucketRows;
    for (auto &level : levels) {
        level.truncate(fromBucket);
        fromBucket /= 2;
    }
    for (qint64 b = at / bucketRows; b < size() / bucketRows; ++b)
        completeBuckets(b);
}

// Level 0 gains bucket `index`, which is complete; each level that thereby
// completes a pair passes its merge one level up.
void PlotHistory::completeBuckets(qint64 index)
{
    Bucket bucket{keys[index * bucketRows], rowExtremes(index * bucketRows)};
    for (qint64 row = index * bucketRows + 1; row < (index + 1) * bucketRows; ++row)
        bucket.extremes.merge(rowExtremes(row));

    for (size_t level = 0;; ++level) {
        if (level == levels.size())
            levels.emplace_back();
        levels[level].push_back(bucket);
        const qint64 count = levels[level].size();
        if (count % 2 != 0)
            return;
        bucket = levels[level][count - 2];
        bucket.extremes.merge(levels[level][count - 1].extremes);
    }
}

qint64 PlotHistory::lowerBound(double key) const
{
    return partitionPoint(0, size(), [&](qint64 i) { return this->key(i) >= key; });
}

qint64 PlotHistory::upperBound(double key) const
{
    return partitionPoint(0, size(), [&](qint64 i) { return this->key(i) > key; });
}

PlotHistory::Extremes PlotHistory::extremes(qint64 from, qint64 to) const
{
    Extremes result = rowExtremes(from++);
    while (from < to && from % bucketRows != 0)
        result.merge(rowExtremes(from++));
    while (to > from && to % bucketRows != 0)
        result.merge(rowExtremes(--to));

    // What is left is whole buckets of level 0; climb as long as a range of
    // whole buckets remains, taking the odd one out at either end.
    qint64 low = from / bucketRows;
    qint64 high = to / bucketRows;
    for (size_t level = 0; low < high; ++level, low /= 2, high /= 2) {
        if (low % 2 != 0)
            result.merge(levels[level][low++].extremes);
        if (high % 2 != 0)
            result.merge(levels[level][--high].extremes);
    }
    return result;
}
