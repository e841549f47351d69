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

void PlotRun::Extremes::merge(const Extremes &other)
{
    for (int s = 0; s < seriesCount; ++s) {
        min[size_t(s)] = std::min(min[size_t(s)], other.min[size_t(s)]);
        max[size_t(s)] = std::max(max[size_t(s)], other.max[size_t(s)]);
    }
}

qint16 PlotHistory::toTenths(double celsius)
{
    constexpr double lowest = PlotRun::noValue + 1;
    constexpr double highest = std::numeric_limits<qint16>::max();
    if (std::isnan(celsius))
        return PlotRun::noValue;
    const double tenths = std::round(celsius * 10);
    if (tenths < lowest)
        return qint16(lowest);
    if (tenths > highest)
        return qint16(highest);
    return qint16(tenths);
}

qint64 PlotHistory::toMilliseconds(double key)
{
    return qint64(std::llround(key * 1000));
}

void PlotRun::append(qint64 milliseconds, const Row &tenths)
{
    keys.push_back(milliseconds);
    values.push_back(tenths);
    if (size() % bucketRows == 0)
        completeBucket(size() / bucketRows - 1);
}

// Level 0 gains bucket `index`, which is complete; each level that thereby
// completes a pair passes its merge one level up.
void PlotRun::completeBucket(qint64 index)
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

qint64 PlotRun::lowerBound(double key) const
{
    return partitionPoint(0, size(), [&](qint64 i) { return this->key(i) >= key; });
}

qint64 PlotRun::upperBound(double key) const
{
    return partitionPoint(0, size(), [&](qint64 i) { return this->key(i) > key; });
}

PlotRun::Extremes PlotRun::extremes(qint64 from, qint64 to) const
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

int PlotHistory::append(double key, const Values &celsius)
{
    PlotRun::Row row;
    for (int s = 0; s < seriesCount; ++s)
        row[size_t(s)] = toTenths(celsius[size_t(s)]);
    const qint64 milliseconds = toMilliseconds(key);

    // The run whose last row is the latest not after this one: after a
    // clock set back, rows of the time it was set to go on in their run of
    // their own, and those of the later time in theirs.
    int chosen = -1;
    qint64 latest = std::numeric_limits<qint64>::min();
    for (int r = 0; r < runCount(); ++r) {
        const PlotRun &candidate = run(r);
        const qint64 end = candidate.keyMilliseconds(candidate.size() - 1);
        if (end <= milliseconds && end >= latest) {
            chosen = r;
            latest = end;
        }
    }
    if (chosen < 0) {
        if (runCount() == mostRuns)
            mergeShortestRuns();
        runs.emplace_back();
        chosen = runCount() - 1;
        ++changes;
    }
    runs[size_t(chosen)].append(milliseconds, row);
    ++rowCount;
    return chosen;
}

void PlotHistory::mergeShortestRuns()
{
    std::vector<int> order(runs.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = int(i);
    std::partial_sort(order.begin(), order.begin() + 2, order.end(),
                      [&](int a, int b) { return run(a).size() < run(b).size(); });
    const PlotRun &a = run(std::min(order[0], order[1]));
    const PlotRun &b = run(std::max(order[0], order[1]));
    PlotRun merged;
    qint64 i = 0;
    qint64 j = 0;
    while (i < a.size() || j < b.size()) {
        // Of the same time, the row of the older run first, as it came first.
        if (j == b.size() || (i < a.size() && a.keyMilliseconds(i) <= b.keyMilliseconds(j))) {
            merged.append(a.keyMilliseconds(i), a.tenths(i));
            ++i;
        } else {
            merged.append(b.keyMilliseconds(j), b.tenths(j));
            ++j;
        }
    }
    runs[size_t(std::min(order[0], order[1]))] = std::move(merged);
    runs.erase(runs.begin() + std::max(order[0], order[1]));
}

PlotHistory::Extremes PlotHistory::extremes() const
{
    Extremes result{};
    bool any = false;
    for (const PlotRun &r : runs) {
        if (r.size() == 0)
            continue;
        const Extremes e = r.extremes(0, r.size());
        if (any)
            result.merge(e);
        else
            result = e;
        any = true;
    }
    return result;
}
