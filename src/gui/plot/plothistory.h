#pragma once

#include <QtGlobal>
#include <array>
#include <limits>
#include <memory>
#include <vector>

// An array that grows in fixed blocks: appending never moves what is stored,
// so a history of hundreds of megabytes grows without copying itself (which
// would stall the window for a moment and briefly need twice the memory),
// and a block's pages become resident only as rows are written into it.
template<typename T, int blockBits>
class BlockArray
{
public:
    qint64 size() const { return count; }
    const T &operator[](qint64 i) const { return blocks[size_t(i >> blockBits)][i & mask]; }
    T &operator[](qint64 i) { return blocks[size_t(i >> blockBits)][i & mask]; }

    void push_back(const T &value)
    {
        if (size_t(count >> blockBits) == blocks.size())
            blocks.emplace_back(new T[blockSize]); // left uninitialised on purpose
        (*this)[count++] = value;
    }

private:
    static constexpr qint64 blockSize = qint64(1) << blockBits;
    static constexpr qint64 mask = blockSize - 1;
    std::vector<std::unique_ptr<T[]>> blocks;
    qint64 count = 0;
};

// One run of rows in time order, appended at its end only: see PlotHistory.
//
// A row is the step's time in milliseconds since the epoch (the resolution of
// the host clock it was read from) and the five temperatures in tenths of a
// degree (the resolution and range of the bus, -3276.7 to 3276.7 °C; anything
// beyond is held at the nearest end), or noValue where none is known (a
// temperature given as NaN, as a recording read back gives the sensors the
// monitor does not vouch for). 18 bytes a row.
//
// Above the rows sit min/max envelopes: level 0 holds the extremes of each run
// of 16 rows, every further level those of two neighbouring buckets of the
// level below, each bucket with the time of its first row, so that a stretch
// of time is walked bucket by bucket without touching the rows. Only complete
// buckets are kept: another 4 bytes a row.
class PlotRun
{
public:
    static constexpr int seriesCount = 5;
    static constexpr int bucketBits = 4;
    static constexpr qint64 bucketRows = qint64(1) << bucketBits;
    using Values = std::array<double, seriesCount>;
    using Row = std::array<qint16, seriesCount>;

    // The bus's lowest raw value, -3276.8 °C, is a short-circuited sensor's,
    // no temperature: it stands for none.
    static constexpr qint16 noValue = std::numeric_limits<qint16>::min();

    // The extremes of each series over some rows, in tenths of a degree;
    // a series with no value there has min above max.
    struct Extremes
    {
        Row min;
        Row max;

        void merge(const Extremes &other);
    };

    struct Bucket
    {
        qint64 firstKey; // milliseconds, as keyMilliseconds()
        Extremes extremes;
    };

    // `milliseconds` must not lie before the last row's.
    void append(qint64 milliseconds, const Row &tenths);

    qint64 size() const { return keys.size(); }
    double key(qint64 row) const { return keys[row] / 1000.0; }
    // NaN where the row has no value of the series.
    double value(qint64 row, int series) const
    {
        const qint16 tenths = values[row][size_t(series)];
        return tenths == noValue ? std::numeric_limits<double>::quiet_NaN() : tenths / 10.0;
    }
    qint64 keyMilliseconds(qint64 row) const { return keys[row]; }
    const Row &tenths(qint64 row) const { return values[row]; }
    Extremes rowExtremes(qint64 row) const
    {
        Extremes extremes{values[row], values[row]};
        for (int s = 0; s < seriesCount; ++s) {
            if (extremes.min[size_t(s)] == noValue) {
                extremes.min[size_t(s)] = std::numeric_limits<qint16>::max();
                extremes.max[size_t(s)] = noValue;
            }
        }
        return extremes;
    }

    // The first row at or after `key`, and the first one after it.
    qint64 lowerBound(double key) const;
    qint64 upperBound(double key) const;

    // Extremes of each series over the rows [from, to), which must not be
    // empty: the rows at the two ragged ends and about two buckets a level in
    // between.
    Extremes extremes(qint64 from, qint64 to) const;

    // Level `level` holds bucketCount(level) buckets of bucketRows << level
    // rows each, bucket i starting at row i * (bucketRows << level).
    int levelCount() const { return int(levels.size()); }
    qint64 bucketCount(int level) const { return levels[size_t(level)].size(); }
    const Bucket &bucket(int level, qint64 index) const { return levels[size_t(level)][index]; }

private:
    void completeBucket(qint64 index);

    BlockArray<qint64, 16> keys;
    BlockArray<Row, 16> values;
    std::vector<BlockArray<Bucket, 12>> levels;
};

// Every point of the five temperature graphs for as long as the program runs,
// kept so that a year at one point a second fits in memory, and so that the
// extremes of any stretch of it are found without reading every point.
//
// The five graphs share one time line, since a paced step adds a point to
// each. Rows come in time order as long as the host clock only goes forward;
// one that is set back (by hand, or by a board without a battery-backed
// clock correcting itself) brings rows older than the newest, for as long as
// it then takes to pass its old time again: that may be a year. Putting each
// such row in its place would move every later row and rebuild their
// envelopes, on every point. So the rows lie in a few runs, each in time order
// and only ever appended to: a row goes to the end of the run whose last row
// is the latest not after it, and one older than every run's last starts a
// run of its own. Each clock step back thus opens one run. Past a handful of
// runs (a clock that jitters back and forth) the two shortest are merged into
// one, which is rare enough to cost little on the whole.
class PlotHistory
{
public:
    static constexpr int seriesCount = PlotRun::seriesCount;
    static constexpr int bucketBits = PlotRun::bucketBits;
    static constexpr qint64 bucketRows = PlotRun::bucketRows;
    static constexpr int mostRuns = 8;
    static constexpr qint16 noValue = PlotRun::noValue;
    using Values = PlotRun::Values;
    using Extremes = PlotRun::Extremes;
    using Bucket = PlotRun::Bucket;

    // Returns the index of the run the row went to.
    int append(double key, const Values &celsius);

    // Counts the runs opened (and merged on the way): as long as it stays
    // the same, each run is where it was and has only grown at its end.
    qint64 runChanges() const { return changes; }

    // Rows of all runs.
    qint64 size() const { return rowCount; }
    int runCount() const { return int(runs.size()); }
    const PlotRun &run(int index) const { return runs[size_t(index)]; }

    // Extremes of each series over every row; the history must not be empty.
    Extremes extremes() const;

    static qint16 toTenths(double celsius);
    static qint64 toMilliseconds(double key);

private:
    void mergeShortestRuns();

    std::vector<PlotRun> runs;
    qint64 rowCount = 0;
    qint64 changes = 0;
};
