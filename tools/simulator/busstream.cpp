/*
 * Produces the simulated byte stream chunk by chunk and turns its totals into a line of text and
 * back. Each call of next() reads the controller model, puts a data packet first and may add
 * another packet and a run of garbage around it. Pieces reach the chunk through appendPiece, which
 * also keeps the totals and the last byte sent, so marker checks reach across chunk borders. Time
 * stands still here: the caller advances the model between chunks, as makeSeedCorpus does.
 */
#include "simulator/busstream.h"

#include <QRegularExpression>
#include <algorithm>

namespace {

// A candidate piece is clean if, read after `before`, it holds no marker but
// its own start.
bool cleanAfter(quint8 before, const QByteArray &piece, bool isPacket)
{
    // The byte before goes in front, so a marker split across the border is found at position 0. A
    // packet's own marker then sits at position 1, the one place allowed; garbage has none.
    const QByteArray window = QByteArray(1, static_cast<char>(before)) + piece;
    return !hasStrayMarker(window, isPacket ? QVector<int>{1} : QVector<int>{});
}

constexpr int attempts = 1000;

} // namespace

// Garbage has no counter of its own and shows only in the byte total.
void StreamCounts::add(const StreamPiece &piece)
{
    switch (piece.kind) {
    case StreamPiece::DataGood:
        ++dataGood;
        break;
    case StreamPiece::DataBad:
        ++dataBad;
        break;
    case StreamPiece::Other:
        ++other;
        break;
    case StreamPiece::Garbage:
        break;
    }
    bytes += quint64(piece.end - piece.begin);
}

BusStream::BusStream(const BusStreamOptions &options)
    : opts(options)
    , random(options.seed)
    , controller(
          ModelOptions{modelSeed(options.seed), options.start, options.clearSky, options.faults})
{
}

// A share of 0 or less draws no random number, so a switched-off feature doesn't shift the later
// draws. A share of 1 always succeeds, as generateDouble stays below 1.
bool BusStream::chance(double share)
{
    return share > 0 && random.generateDouble() < share;
}

double BusStream::expectedChunkBytes(const BusStreamOptions &o)
{
    double otherBytes = 0;
    for (const PacketKind &kind : packetKinds) {
        if (!kind.isData)
            otherBytes += 2 + kind.bodyLength;
    }
    // The divisor takes packetKinds to hold exactly one data kind, and at least one other.
    otherBytes /= packetKinds.size() - 1;
    // Lengths run evenly from 1 to the maximum, so a maximum of 8 averages 4.5 bytes.
    const double garbageBytes = (1 + std::max(1, o.maxGarbageLength)) / 2.0;
    return 2 + dataBodyLength + std::clamp(o.otherShare, 0.0, 1.0) * otherBytes +
           std::clamp(o.garbageShare, 0.0, 1.0) * garbageBytes;
}

// On refusal the chunk, the totals and lastByte stay untouched, so the caller can simply try again
// with other bytes. The piece must not be empty, because its last byte is kept for the next check.
bool BusStream::appendPiece(StreamChunk &chunk, StreamPiece::Kind kind, const QByteArray &bytes,
                            quint16 marker, bool mustBeClean)
{
    if (mustBeClean && !cleanAfter(lastByte, bytes, marker != 0))
        return false;
    // Offsets count from the start of the chunk, with the end exclusive, so they must be taken
    // before the bytes are appended.
    StreamPiece piece{kind, int(chunk.bytes.size()), int(chunk.bytes.size() + bytes.size()),
                      marker};
    chunk.bytes.append(bytes);
    chunk.pieces.append(piece);
    produced.add(piece);
    lastByte = static_cast<quint8>(bytes.back());
    return true;
}

void BusStream::appendData(StreamChunk &chunk)
{
    chunk.readings = controller.readings();
    DataFields fields = controller.fields();
    if (!opts.errorCodes.isEmpty()) {
        const quint64 hold = quint64(std::max(1, opts.errorHold));
        // Each code stays for `hold` data packets, then the list repeats: with codes {0, 5} and a
        // hold of 3, packets 0 to 2 carry 0, 3 to 5 carry 5, and packet 6 carries 0 again.
        const int code =
            opts.errorCodes.at(int((dataIndex / hold) % quint64(opts.errorCodes.size())));
        fields.errorCode = static_cast<quint8>(code);
    }
    // Counted before the packet's fate is drawn, so bad packets use up the hold too.
    ++dataIndex;

    // No byte completes a marker with a marker's first byte, so a good packet
    // may follow anything, and its body is its own.
    if (!chance(opts.corruptShare)) {
        chunk.data = fields;
        appendPiece(chunk, StreamPiece::DataGood, encodeDataPacket(fields), dataMarker, false);
        return;
    }
    // A marker pair inside a bad packet keeps a receiver from counting it and
    // starts a reading of its own. Nobody sees a bad packet's values, so they
    // may move off such pairs.
    if (opts.guardMarkers)
        fields = markerSafeFields(fields);
    // These are the values before the corruption, but after any move off marker pairs.
    chunk.data = fields;
    const QByteArray packet = encodeDataPacket(fields);
    for (int i = 0; i < attempts; ++i) {
        const int offset = int(random.bounded(dataBodyLength));
        // Runs from 1 to 255; a delta of zero would change nothing.
        const auto delta = static_cast<quint8>(1 + random.bounded(255));
        if (appendPiece(chunk, StreamPiece::DataBad, corruptBodyByte(packet, offset, delta),
                        dataMarker, opts.guardMarkers))
            return;
    }
    // The last byte follows a free zero byte; any other value is clean.
    appendPiece(chunk, StreamPiece::DataBad, corruptBodyByte(packet, dataBodyLength - 1, 1),
                dataMarker, false);
}

void BusStream::appendOther(StreamChunk &chunk)
{
    // Index 0 is never drawn; that place in the table belongs to the data packet.
    const PacketKind &kind = packetKinds[1 + random.bounded(int(packetKinds.size()) - 1)];
    QByteArray body(kind.bodyLength - 1, '\0');
    for (char &c : body)
        c = static_cast<char>(random.bounded(256));
    appendPiece(chunk, StreamPiece::Other, encodePacket(kind, body), kind.marker, false);
}

void BusStream::appendGarbage(StreamChunk &chunk)
{
    // A maximum below 1 still gives one byte.
    const int length = 1 + int(random.bounded(std::max(1, opts.maxGarbageLength)));
    for (int i = 0; i < attempts; ++i) {
        QByteArray bytes(length, '\0');
        for (char &c : bytes)
            c = static_cast<char>(random.bounded(256));
        // Garbage must not leave the receiver with half a marker either.
        if (opts.guardMarkers && isMarkerFirstByte(static_cast<quint8>(bytes.back())))
            continue;
        // A refused run is drawn afresh as a whole. Without guardMarkers the first draw is always
        // taken.
        if (appendPiece(chunk, StreamPiece::Garbage, bytes, 0, opts.guardMarkers))
            return;
    }
    Q_UNREACHABLE();
}

StreamChunk BusStream::next()
{
    StreamChunk chunk;
    chunk.readings = controller.readings();
    // A silent controller yields readings but no bytes, and neither dataIndex nor the random
    // sequence moves.
    if (chunk.readings.silent)
        return chunk;
    appendData(chunk);
    const bool other = chance(opts.otherShare);
    const bool garbage = chance(opts.garbageShare);
    // The coin is tossed only when both extras are present; adding a draw here would change every
    // later chunk for the same seed.
    const bool garbageFirst = garbage && other && random.bounded(2) == 0;
    if (garbageFirst)
        appendGarbage(chunk);
    if (other)
        appendOther(chunk);
    if (garbage && !garbageFirst)
        appendGarbage(chunk);
    return chunk;
}

// The same count and seed give the same corpus, since every choice comes from this one generator.
QVector<QByteArray> makeSeedCorpus(int files, quint32 seed)
{
    QVector<QByteArray> corpus;
    QRandomGenerator random(seed);
    for (int i = 0; i < files; ++i) {
        BusStreamOptions o;
        o.seed = random.generate();
        o.otherShare = random.bounded(1.0);
        // The remainders mix the cases: file 0 has neither corruption nor garbage, file 3 may have
        // garbage only, file 4 corruption only.
        o.corruptShare = i % 3 == 0 ? 0.0 : random.bounded(0.5);
        o.garbageShare = i % 4 == 0 ? 0.0 : random.bounded(0.5);
        // Files 4, 9, 14 and so on may hold stray markers.
        o.guardMarkers = i % 5 != 4;
        o.errorCodes = {0, int(random.bounded(256))};
        o.errorHold = 1 + int(random.bounded(4));
        // Spread the files over the day, so that cool mornings, hot collectors
        // and tank limits all appear.
        o.start = ControllerModel::defaultStart().addSecs(qint64(random.bounded(24 * 3600)));
        BusStream stream(o);
        QByteArray bytes;
        const int chunks = 1 + int(random.bounded(24));
        // With at most 24 chunks under 600 seconds apart, a file spans less than four hours.
        const double secondsPerChunk = random.bounded(600.0);
        for (int c = 0; c < chunks; ++c) {
            bytes.append(stream.next().bytes);
            stream.model().advance(secondsPerChunk);
        }
        // Some files end in the middle of a packet, as a capture may.
        if (i % 7 == 6 && bytes.size() > 3)
            bytes.chop(1 + int(random.bounded(bytes.size() / 2)));
        corpus.append(bytes);
    }
    return corpus;
}

// parseStatsLine expects exactly this wording and order, so change both together.
QByteArray statsLine(const StreamCounts &counts)
{
    return QStringLiteral("sent data_ok=%1 data_bad=%2 other=%3 bytes=%4\n")
        .arg(counts.dataGood)
        .arg(counts.dataBad)
        .arg(counts.other)
        .arg(counts.bytes)
        .toLatin1();
}

// Finds the first such line even among other output, but it must fill its line entirely; without
// one the result is empty.
std::optional<StreamCounts> parseStatsLine(const QByteArray &text)
{
    static const QRegularExpression line(
        QStringLiteral("^sent data_ok=(\\d+) data_bad=(\\d+) other=(\\d+) bytes=(\\d+)$"),
        QRegularExpression::MultilineOption);
    const auto match = line.match(QString::fromLatin1(text));
    if (!match.hasMatch())
        return std::nullopt;
    // The captures fill the fields by position, so the order in StreamCounts matters. A number too
    // large for 64 bits becomes 0.
    return StreamCounts{match.captured(1).toULongLong(), match.captured(2).toULongLong(),
                        match.captured(3).toULongLong(), match.captured(4).toULongLong()};
}
