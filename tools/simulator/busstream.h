#pragma once

#include "simulator/controllermodel.h"
#include "simulator/packetencoder.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QVector>
#include <optional>

struct BusStreamOptions
{
    quint32 seed = 1;
    double otherShare = 0.3;   // share of gaps that carry one packet of another kind
    double corruptShare = 0.0; // share of data packets sent with a bad checksum
    double garbageShare = 0.0; // share of gaps that carry garbage bytes
    int maxGarbageLength = 12;
    QVector<int> errorCodes; // cycled; none means code 0
    int errorHold = 10;      // data packets per error code
    // Values go out as they are, marker pairs and all, as the controller sends
    // them: a good packet is taken whatever its body holds. What would upset
    // the count is a marker in garbage or in a bad packet, so these are chosen
    // to form none. Off: garbage and corruption fall as they may, as on a noisy
    // line, and what a receiver counts may differ from what was sent.
    bool guardMarkers = true;
    QDateTime start = ControllerModel::defaultStart();
    bool clearSky = false;
    QVector<Fault> faults;
};

// One piece of the stream: a packet or a run of garbage bytes.
struct StreamPiece
{
    enum Kind { DataGood, DataBad, Other, Garbage };
    Kind kind;
    int begin;      // offset of the first byte within the chunk
    int end;        // offset after the last byte
    quint16 marker; // 0 for garbage
};

struct StreamCounts
{
    quint64 dataGood = 0;
    quint64 dataBad = 0;
    quint64 other = 0;
    quint64 bytes = 0;

    void add(const StreamPiece &piece);
    bool operator==(const StreamCounts &o) const
    {
        return dataGood == o.dataGood && dataBad == o.dataBad && other == o.other &&
               bytes == o.bytes;
    }
};

// The summary the simulated controller prints at the end with --stats, and
// its reading back from a text that holds it, for whoever compares it with
// what a receiver counted.
QByteArray statsLine(const StreamCounts &counts);
std::optional<StreamCounts> parseStatsLine(const QByteArray &text);

// A data packet followed by its gap: maybe a packet of another kind, maybe
// garbage, in either order.
struct StreamChunk
{
    QByteArray bytes;
    QVector<StreamPiece> pieces;
    DataFields data;        // the fields the data packet carries
    ModelReadings readings; // the model's readings the fields came from
};

// Generates the controller's side of the bus: data packets from the model,
// interleaved with the other packet kinds, corruption and garbage as the
// options ask. With guardMarkers on, every marker in the output is a packet
// start or lies in the body of a good packet, so a correct receiver counts
// exactly what counts() reports.
class BusStream
{
public:
    explicit BusStream(const BusStreamOptions &options = {});

    ControllerModel &model() { return controller; }
    const BusStreamOptions &options() const { return opts; }

    // The next chunk, built from the model as it is now; empty while the bus
    // is silent.
    StreamChunk next();

    // Everything produced so far.
    const StreamCounts &counts() const { return produced; }

    // Average bytes per chunk under these options, for rate limits.
    static double expectedChunkBytes(const BusStreamOptions &options);

private:
    bool chance(double share);
    bool appendPiece(StreamChunk &chunk, StreamPiece::Kind kind, const QByteArray &bytes,
                     quint16 marker, bool mustBeClean);
    void appendData(StreamChunk &chunk);
    void appendOther(StreamChunk &chunk);
    void appendGarbage(StreamChunk &chunk);

    BusStreamOptions opts;
    QRandomGenerator random;
    ControllerModel controller;
    quint8 lastByte = 0; // the last byte sent; 0 starts no marker
    quint64 dataIndex = 0;
    StreamCounts produced;
};

// Streams for a fuzzer's seed corpus: mixed kinds, with and without
// corruption, garbage and stray markers, reproducible from the seed.
QVector<QByteArray> makeSeedCorpus(int files, quint32 seed);
