/*
 * Tests how a byte stream is cut into checksummed packets, how a data packet's body becomes a
 * Measurement, and how status codes, decimals and typed integers turn into text and back. The
 * stream tests build packets with the simulator's encoder, damage or nest them, feed them to a
 * FrameSync and compare what the handler saw together with the final counters. The decoding tests
 * work on bodies alone, without the two marker bytes. Most expectations sit in _data tables of
 * rows, which Qt Test feeds to the function of the same name. main() must set up a German locale
 * before anything reads it, because the number tests check that no comma or grouping gets in.
 */
#include "bus/framesync.h"
#include "bus/measurement.h"
#include "bus/numberformat.h"
#include "bus/packetkinds.h"
#include "bus/statustext.h"
#include "simulator/packetencoder.h"

#include <QCoreApplication>
#include <QLocale>
#include <QSet>
#include <QtTest>
#include <functional>
#include <initializer_list>
#include <limits>
#include <vector>

namespace {

// Only for markers that have a packet kind, since the pointer from the lookup is dereferenced
// directly.
const PacketKind &kindOf(quint16 marker)
{
    return *packetKindForMarker(marker);
}

// Takes ints so that a row can list values such as 0xFC without a cast; each one is narrowed to a
// char here.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray result;
    for (const int value : values)
        result.append(static_cast<char>(value));
    return result;
}

// Body bytes from 0x40 to 0x7F: none of them is the first byte of a marker, so
// they never form one, whatever stands around them.
QByteArray filler(int size, int seed)
{
    QByteArray result;
    // Steps of 11 visit all 64 values before one repeats, because 11 and 64 share no factor, so
    // neighbouring bytes differ. filler(3, 1) gives 41 4C 57. The seed keeps the bodies within one
    // row apart.
    for (int i = 0; i < size; ++i)
        result.append(static_cast<char>(0x40 + (seed + 11 * i) % 64));
    return result;
}

// A packet with a good checksum whose body ends in the given bytes, the checksum
// byte being the last of them. The byte before them is chosen to make the sum
// come out right.
QByteArray goodPacketEndingIn(const PacketKind &kind, const QByteArray &tail)
{
    // The encoder adds the checksum itself, so the body built here is one byte short and takes the
    // tail without its last byte. For a three-byte 23 02 body and the tail FD 05 it is the chosen
    // byte followed by FD, and 05 has to come out as the checksum.
    QByteArray body = filler(kind.bodyLength - 1, 7);
    body.replace(body.size() - (tail.size() - 1), tail.size() - 1, tail.chopped(1));
    // The byte just before the tail. The tail must therefore be shorter than the kind's full body,
    // or this index would be negative.
    const int chosen = body.size() - tail.size();
    // Tries every value of the chosen byte until the encoder's checksum equals the last byte of
    // the tail. Should none fit, the empty result makes the rows built on it fail.
    for (int value = 0; value < 256; ++value) {
        body[chosen] = static_cast<char>(value);
        const QByteArray packet = encodePacket(kind, body);
        if (packet.endsWith(tail))
            return packet;
    }
    return {};
}

// Raw values as sent: temperatures and flow in tenths, so 235 stands for 23.5. The variant changes
// tsa alone, which is enough to tell two packets apart. The bytes of these fields form no marker
// pair, and the rows that expect a damaged packet to be counted as bad rely on that.
// decodeIgnoresUnusedBytes spells out the decoded values, so a change here has to be made there
// too.
DataFields sampleFields(int variant)
{
    DataFields fields;
    fields.tsa = static_cast<qint16>(235 + variant);
    fields.tw = 481;
    fields.tsv = 300;
    fields.tam = -45;
    fields.tse = 250;
    fields.flow = 52;
    fields.pwm = 64;
    fields.hour = 9;
    fields.minute = 5;
    fields.day = 3;
    fields.month = 6;
    fields.year = 25;
    fields.energyDay = 12;
    fields.energyTotal = 10000;
    return fields;
}

// One hand-on as text, so that a failing row shows what was seen: marker, report
// type, the counters as the handler saw them, and the body.
QString handOn(quint16 marker, int reportType, quint64 ok, quint64 bad, const QByteArray &body)
{
    // The marker is padded to four lower-case hex digits, so a good data packet reads "fc3e type 1
    // at 1/0:" followed by its body bytes. Both the expected and the observed lists are built by
    // this function, so its layout can change freely.
    return QStringLiteral("%1 type %2 at %3/%4: %5")
        .arg(marker, 4, 16, QLatin1Char('0'))
        .arg(reportType)
        .arg(ok)
        .arg(bad)
        .arg(QString::fromLatin1(body.toHex(' ')));
}

// All that can be observed of one run: the hand-ons in their order and the counters after the last
// byte. The counters inside the handedOn texts are those of the moment of each hand-on and may be
// lower.
struct Outcome
{
    QStringList handedOn;
    quint64 ok = 0;
    quint64 bad = 0;

    bool operator==(const Outcome &other) const
    {
        return handedOn == other.handedOn && ok == other.ok && bad == other.bad;
    }
};

QString describe(const Outcome &outcome)
{
    return QStringLiteral("ok %1, bad %2, handed on [%3]")
        .arg(outcome.ok)
        .arg(outcome.bad)
        .arg(outcome.handedOn.join(QStringLiteral("; ")));
}

// Feeds the pieces in order to a fresh FrameSync, so no state passes from one run to the next. An
// empty piece is allowed and must change nothing.
Outcome run(const QList<QByteArray> &pieces)
{
    Outcome outcome;
    FrameSync sync;
    // Set after construction because the handler reads the counters of the very object that calls
    // it. That is how a row can check that a counter was raised before the hand-on and not after
    // it.
    sync.setPacketHandler([&](const PacketKind &kind, const QByteArray &body) {
        outcome.handedOn << handOn(kind.marker, kind.reportType, sync.dataPacketsOk(),
                                   sync.dataPacketsBad(), body);
    });
    for (const QByteArray &piece : pieces)
        sync.feed(piece);
    outcome.ok = sync.dataPacketsOk();
    outcome.bad = sync.dataPacketsBad();
    return outcome;
}

// Puts every field into one line, so that two measurements can be compared at once and a failure
// shows both. QString::arg formats numbers in the C locale unless the placeholder asks otherwise,
// so 23.5 keeps its point under the German locale. The two texts go in with one call, so a percent
// sign in the first could not be taken for a placeholder.
QString describe(const Measurement &m)
{
    return QStringLiteral("%1 %2 %3 %4 %5 %6 | %7 %8 %9 %10 %11 | %12 | %13")
        .arg(m.tsa)
        .arg(m.tw)
        .arg(m.tsv)
        .arg(m.tam)
        .arg(m.tse)
        .arg(m.flow)
        .arg(m.pwm)
        .arg(m.errorCode)
        .arg(m.energyDay)
        .arg(m.energyTotal)
        .arg(m.receivedAt)
        .arg(m.status, m.controllerClock);
}

// Lets a table row name the field it checks. A name that is not listed gives an invalid QVariant,
// which equals none of the expected values, so a misspelt row fails instead of passing unnoticed.
QVariant fieldValue(const Measurement &m, const QString &name)
{
    const std::vector<std::pair<QString, QVariant>> fields{
        {QStringLiteral("tsa"), m.tsa},
        {QStringLiteral("tw"), m.tw},
        {QStringLiteral("tsv"), m.tsv},
        {QStringLiteral("tam"), m.tam},
        {QStringLiteral("tse"), m.tse},
        {QStringLiteral("flow"), m.flow},
        {QStringLiteral("pwm"), m.pwm},
        {QStringLiteral("errorCode"), m.errorCode},
        {QStringLiteral("status"), m.status},
        {QStringLiteral("energyDay"), m.energyDay},
        {QStringLiteral("energyTotal"), m.energyTotal},
        {QStringLiteral("controllerClock"), m.controllerClock},
    };
    for (const auto &[fieldName, value] : fields) {
        if (fieldName == name)
            return value;
    }
    return {};
}

} // namespace

// Qt Test finds the private slots through the meta-object and calls them in the order of
// declaration, initTestCase first. A slot X with a partner X_data runs once for each row the
// partner adds, so the two names must stay in step. The columns are fetched by name and type, so a
// QFETCH must match its addColumn exactly. A new test has to be declared among the private slots,
// or it will not run.
class TestBus : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void frameSync_data();
    void frameSync();
    void handOnMoments_data();
    void handOnMoments();
    void countsWithoutHandler();
    void bodyOutlivesLaterPackets();

    void decode_data();
    void decode();
    void decodeIgnoresUnusedBytes();
    void decodeNeedsWholeBody_data();
    void decodeNeedsWholeBody();

    void statusTexts_data();
    void statusTexts();
    void statusFallbackForEveryUnlistedCode();

    void formatDecimal_data();
    void formatDecimal();
    void userInteger_data();
    void userInteger();
};

void TestBus::initTestCase()
{
    // main() gives the process a German locale; without it the number format
    // tests below would prove nothing.
    QCOMPARE(QLocale().decimalPoint(), QLatin1Char(','));
    // QLocale() is the default locale set by setDefault, while QLocale::system() follows the
    // environment, so each needs its own check. If either fails here, Qt Test runs none of the
    // other tests.
    QCOMPARE(QLocale::system().decimalPoint(), QLatin1Char(','));
}

// Every row is fed whole, byte by byte and in two pieces split at every point,
// so each marker of each row also arrives with its two bytes in two feeds.
void TestBus::frameSync_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QStringList>("handedOn");
    QTest::addColumn<quint64>("ok");
    QTest::addColumn<quint64>("bad");

    const PacketKind &data = dataPacketKind();
    const PacketKind &long2 = kindOf(0xFC1F);
    const PacketKind &short4 = kindOf(0x2302);
    const PacketKind &short4b = kindOf(0xFD05);

    const QByteArray d1 = encodeDataPacket(sampleFields(0));
    const QByteArray d2 = encodeDataPacket(sampleFields(1));
    const QByteArray p2 = encodePacket(long2, filler(31, 1));
    const QByteArray p3 = encodePacket(short4, filler(2, 2));
    const QByteArray p4 = encodePacket(short4b, filler(5, 3));
    // Marker halves in every order that does not make a marker.
    const QByteArray garbage =
        bytes({0x00, 0x3E, 0x1F, 0x02, 0x05, 0xFC, 0x00, 0x23, 0xFD, 0xFC, 0x23, 0x23, 0xFF, 0xFD});

    QTest::newRow("good data packet")
        << d1 << QStringList{handOn(0xFC3E, 1, 1, 0, d1.mid(2))} << quint64(1) << quint64(0);
    QTest::newRow("data packet, bad checksum")
        << corruptPacket(d1) << QStringList{} << quint64(0) << quint64(1);
    QByteArray changed = d1;
    // Index 2 + 4 skips the marker and lands on body offset 4, the low byte of tw. 481 is sent as
    // E1 01, so E1 becomes E2 and the checksum no longer fits.
    changed[2 + 4] = static_cast<char>(changed.at(2 + 4) + 1);
    QTest::newRow("data packet, one body byte changed")
        << changed << QStringList{} << quint64(0) << quint64(1);
    QByteArray topBitFlipped = d1;
    // E1 becomes 61. The row makes sure that the checksum covers all eight bits of a byte.
    topBitFlipped[2 + 4] = static_cast<char>(topBitFlipped.at(2 + 4) ^ 0x80);
    QTest::newRow("data packet, top bit of one body byte flipped")
        << topBitFlipped << QStringList{} << quint64(0) << quint64(1);

    // The counters are for data packets alone. A good packet of another kind is handed on with
    // both at zero, and a bad one leaves no trace at all.
    QTest::newRow("good FC 1F packet")
        << p2 << QStringList{handOn(0xFC1F, 2, 0, 0, p2.mid(2))} << quint64(0) << quint64(0);
    QTest::newRow("FC 1F packet, bad checksum")
        << corruptPacket(p2) << QStringList{} << quint64(0) << quint64(0);
    QTest::newRow("good 23 02 packet")
        << p3 << QStringList{handOn(0x2302, 4, 0, 0, p3.mid(2))} << quint64(0) << quint64(0);
    QTest::newRow("23 02 packet, bad checksum")
        << corruptPacket(p3) << QStringList{} << quint64(0) << quint64(0);
    QTest::newRow("good FD 05 packet")
        << p4 << QStringList{handOn(0xFD05, 4, 0, 0, p4.mid(2))} << quint64(0) << quint64(0);
    QTest::newRow("FD 05 packet, bad checksum")
        << corruptPacket(p4) << QStringList{} << quint64(0) << quint64(0);

    QTest::newRow("four kinds in a row")
        << d1 + p2 + p3 + p4
        << QStringList{handOn(0xFC3E, 1, 1, 0, d1.mid(2)), handOn(0xFC1F, 2, 1, 0, p2.mid(2)),
                       handOn(0x2302, 4, 1, 0, p3.mid(2)), handOn(0xFD05, 4, 1, 0, p4.mid(2))}
        << quint64(1) << quint64(0);
    QTest::newRow("only garbage") << garbage + garbage << QStringList{} << quint64(0) << quint64(0);
    QTest::newRow("garbage between packets")
        << garbage + d1 + garbage + p3 + garbage + p2 + garbage
        << QStringList{handOn(0xFC3E, 1, 1, 0, d1.mid(2)), handOn(0x2302, 4, 1, 0, p3.mid(2)),
                       handOn(0xFC1F, 2, 1, 0, p2.mid(2))}
        << quint64(1) << quint64(0);

    // The handler runs after the counters have been raised for its own packet.
    QTest::newRow("counters, data packets only")
        << d1 + corruptPacket(d1) + p2 + corruptPacket(p2) + corruptPacket(p3) + d2 +
               corruptPacket(p4) + corruptPacket(d2) + corruptPacket(d1) + p4
        << QStringList{handOn(0xFC3E, 1, 1, 0, d1.mid(2)), handOn(0xFC1F, 2, 1, 1, p2.mid(2)),
                       handOn(0xFC3E, 1, 2, 1, d2.mid(2)), handOn(0xFD05, 4, 2, 3, p4.mid(2))}
        << quint64(2) << quint64(3);

    // A reading that never gets its full body has no verdict: it is neither handed on nor counted
    // as bad.
    QTest::newRow("packet cut off by the end of the stream")
        << d1.left(40) << QStringList{} << quint64(0) << quint64(0);
    // The first reading takes its missing 25 body bytes from d2, marker included, and fails.
    // Because a marker lies inside, it does not count as bad, and the search goes back to that
    // marker and finds d2 complete.
    QTest::newRow("packet cut off by the next marker")
        << d1.left(40) + d2 << QStringList{handOn(0xFC3E, 1, 1, 0, d2.mid(2))} << quint64(1)
        << quint64(0);

    // Marker pairs inside good bodies are body bytes and start nothing; the
    // packet after such a packet is found as usual.
    const auto dataWith = [](const std::function<void(DataFields &)> &change) {
        DataFields fields = sampleFields(0);
        change(fields);
        return encodeDataPacket(fields);
    };
    // Adds a row for a good packet with p4 behind it. If a marker inside the packet started a
    // reading, or the packet were consumed to the wrong length, extra hand-ons would show up or p4
    // would be missed.
    const auto goodRow = [&](const char *name, const QByteArray &packet) {
        // The marker number has the first byte sent as its high byte, so FC 3E is 0xFC3E. The
        // fields in the body go the other way round, low byte first.
        const PacketKind &kind = *packetKindForMarker(
            static_cast<quint16>((quint8(packet.at(0)) << 8) | quint8(packet.at(1))));
        const quint64 ok = kind.isData ? 1 : 0;
        QTest::newRow(name) << packet + p4
                            << QStringList{handOn(kind.marker, kind.reportType, ok, 0,
                                                  packet.mid(2)),
                                           handOn(0xFD05, 4, ok, 0, p4.mid(2))}
                            << ok << quint64(0);
    };
    // A collector at 54.7 degrees sends 23 02, and the three bytes after it
    // fail as a 23 02 body; in the second row they would pass.
    const QByteArray at547 = dataWith([](DataFields &f) { f.tsa = 547; });
    goodRow("23 02 in tsa", at547);
    // tw 200 is sent as C8 00 and tsv 19 as 13 00, so C8 00 13 follows the 23 02 of tsa. 23 + 02 +
    // C8 + 00 + 13 makes 100 in hex, with a low byte of zero. The sample values in the row above
    // give 133 instead.
    const QByteArray at547GoodShort = dataWith([](DataFields &f) {
        f.tsa = 547;
        f.tw = 200;
        f.tsv = 19; // makes C8 00 13 a good 23 02 body
    });
    goodRow("23 02 in tsa, a good 23 02 body after it", at547GoodShort);
    // 1533 is 05FD in hex and is sent low byte first, as FD 05.
    goodRow("FD 05 in tsa", dataWith([](DataFields &f) { f.tsa = 1533; }));
    // Two neighbouring fields share the marker: -1020 is sent as 04 FC and 318 as 3E 01, so FC and
    // 3E meet at the border.
    goodRow("FC 3E across tsa and tw", dataWith([](DataFields &f) {
                f.tsa = -1020; // high byte FC
                f.tw = 318;    // low byte 3E
            }));
    goodRow("FC 1F across flow and pwm", dataWith([](DataFields &f) {
                f.flow = -1000; // high byte FC
                f.pwm = 0x1F;
            }));
    // The clock bytes are sent as hour, minute, day, month, year, and minute 35 is 23 in hex, so
    // an ordinary time of day contains 23 02.
    goodRow("clock at minute 35 on the 2nd", dataWith([](DataFields &f) {
                f.minute = 35;
                f.day = 2;
            }));
    // The four bytes of 547 are 23 02 00 00, so the total passes through a marker in normal use.
    goodRow("energy total 547 kWh", dataWith([](DataFields &f) { f.energyTotal = 547; }));
    goodRow("a marker of every kind in one body", dataWith([](DataFields &f) {
                f.tsa = -1020;
                f.tw = 318;
                f.tam = 1533;
                f.flow = -1000;
                f.pwm = 0x1F;
                f.minute = 35;
                f.day = 2;
                f.energyTotal = 547;
            }));
    const QByteArray inner = encodePacket(long2, filler(31, 4));
    // The pieces must add up to the 62 bytes a data body has before its checksum: 2 + 34 + 26,
    // where 34 is the whole FC 1F packet with its marker. The two leading zeros fill unused body
    // bytes.
    const QByteArray aroundInner = encodePacket(data, QByteArray(2, '\0') + inner + filler(26, 5));
    goodRow("good FC 1F packet inside a good data packet", aroundInner);
    goodRow("FC 1F packet with FC 3E inside",
            encodePacket(long2, filler(10, 6) + bytes({0xFC, 0x3E}) + filler(19, 7)));
    goodRow("FD 05 packet with 23 02 inside",
            encodePacket(short4b, bytes({0x41, 0x23, 0x02, 0xFD, 0x05})));
    goodRow("23 02 packet with FD 05 inside", encodePacket(short4, bytes({0xFD, 0x05})));

    // A failing reading with a marker pair inside is not counted; the search
    // goes on from that marker.
    QTest::newRow("bad data packet with 23 02 inside, then a good one")
        << corruptPacket(at547) + d2 << QStringList{handOn(0xFC3E, 1, 1, 0, d2.mid(2))}
        << quint64(1) << quint64(0);
    // The data reading fails first. The search then resumes at the 23 02 in tsa, whose body C8 00
    // 13 passes, so it is handed on with both counters still at zero, and d2 follows. The same
    // bytes inside a good data packet give no hand-on of their own.
    QTest::newRow("good 23 02 packet inside a failing data reading")
        << corruptPacket(at547GoodShort) + d2
        << QStringList{handOn(0x2302, 4, 0, 0, bytes({0xC8, 0, 0x13})),
                       handOn(0xFC3E, 1, 1, 0, d2.mid(2))}
        << quint64(1) << quint64(0);
    // The inner packet is handed on, and the outer one still does not count as bad, because a
    // marker was found in it.
    QTest::newRow("good FC 1F packet inside a failing data reading")
        << corruptPacket(aroundInner) << QStringList{handOn(0xFC1F, 2, 0, 0, inner.mid(2))}
        << quint64(0) << quint64(0);
    // Here both verdicts are negative and the counters stay at zero: the outer reading has a
    // marker inside, and the inner one is no data packet.
    QTest::newRow("bad FC 1F packet inside a failing data reading")
        << corruptPacket(
               encodePacket(data, QByteArray(2, '\0') + corruptPacket(inner) + filler(26, 5)))
        << QStringList{} << quint64(0) << quint64(0);
    QByteArray everyThird;
    for (int i = 0; i < 30; ++i)
        everyThird += bytes({0xFC, 0x3E, 0x00});
    // Each of the 30 stray markers opens a reading that fails with further markers inside. The
    // search has to step through them one at a time without dropping bytes it has already taken
    // in, or d1 would be lost.
    QTest::newRow("a data marker every three bytes, then a data packet")
        << everyThird + d1 << QStringList{handOn(0xFC3E, 1, 1, 0, d1.mid(2))} << quint64(1)
        << quint64(0);
    QByteArray mixedMarkers;
    for (int i = 0; i < 20; ++i)
        mixedMarkers += bytes({0x23, 0x02, 0xFC, 0x1F, 0x00, 0xFD, 0x05, 0xFC, 0x3E});
    // Even the shortest reading holds another marker: the three bytes after 23 02 are FC 1F 00. So
    // each failure leads on to the next pair, until the marker of d1 is reached.
    QTest::newRow("markers of all kinds close together, then a data packet")
        << mixedMarkers + d1 << QStringList{handOn(0xFC3E, 1, 1, 0, d1.mid(2))} << quint64(1)
        << quint64(0);

    // Both bytes of a pair must lie in the body for it to be inside: a pair
    // begun by the last body byte starts the next reading, whatever the verdict.
    const QByteArray endsInFC = goodPacketEndingIn(short4, bytes({0xFC}));
    // The FC serves twice, as the checksum of the 23 02 packet and as the first half of the data
    // marker. That is why d1 is appended without its own FC.
    QTest::newRow("marker begun by the last byte of a good packet")
        << endsInFC + d1.mid(1)
        << QStringList{handOn(0x2302, 4, 0, 0, endsInFC.mid(2)), handOn(0xFC3E, 1, 1, 0, d1.mid(2))}
        << quint64(1) << quint64(0);
    // The same inside a failing reading, where both packets wait for its verdict.
    const QByteArray aroundTwo = corruptPacket(
        encodePacket(data, QByteArray(2, '\0') + endsInFC + p2.mid(1) + filler(22, 8)));
    // The body is 2 + 5 + 33 + 22 bytes, with p2 lacking its FC because the byte before supplies
    // it. Once the outer reading has failed, both inner packets must come out in the order of the
    // stream.
    QTest::newRow("marker begun by the last byte of a packet inside a failing reading")
        << aroundTwo
        << QStringList{handOn(0x2302, 4, 0, 0, endsInFC.mid(2)), handOn(0xFC1F, 2, 0, 0, p2.mid(2))}
        << quint64(0) << quint64(0);
    const QByteArray dataEndsInFC = goodPacketEndingIn(data, bytes({0xFC}));
    // The pair FC 3E lies only half inside the failing body, so the reading counts as bad, and d1
    // is handed on at 1/1. The damage goes to a byte in the middle, because the final FC has to
    // stay as it is.
    QTest::newRow("marker begun by the last byte of a bad data packet")
        << corruptBodyByte(dataEndsInFC, 10, 1) + d1.mid(1)
        << QStringList{handOn(0xFC3E, 1, 1, 1, d1.mid(2))} << quint64(1) << quint64(1);
    // FC FC 3E: the first FC forms no marker with the second, so nothing lies
    // inside the body that ends with them.
    const QByteArray dataEndsInFCFC = goodPacketEndingIn(data, bytes({0xFC, 0xFC}));
    QTest::newRow("body ending in FC FC before 3E")
        << dataEndsInFCFC + d1.mid(1)
        << QStringList{handOn(0xFC3E, 1, 1, 0, dataEndsInFCFC.mid(2)),
                       handOn(0xFC3E, 1, 2, 0, d1.mid(2))}
        << quint64(2) << quint64(0);
    // As in the good case, the last FC and the 3E start the next packet. With no whole marker
    // inside, the failure counts as bad.
    QTest::newRow("bad body ending in FC FC before 3E")
        << corruptBodyByte(dataEndsInFCFC, 10, 1) + d1.mid(1)
        << QStringList{handOn(0xFC3E, 1, 1, 1, d1.mid(2))} << quint64(1) << quint64(1);
    // A pair of the last two body bytes is inside.
    const QByteArray dataEndingInMarker = goodPacketEndingIn(data, bytes({0xFC, 0x3E}));
    // The bytes after the packet are a data body without a marker. Since the FC 3E belongs to a
    // good body it starts nothing, and they are passed over.
    QTest::newRow("last two body bytes form FC 3E")
        << dataEndingInMarker + d1.mid(2)
        << QStringList{handOn(0xFC3E, 1, 1, 0, dataEndingInMarker.mid(2))} << quint64(1)
        << quint64(0);
    // The same stream with the first reading failing: now the FC 3E is the marker of the next
    // packet and the bytes behind it are its body. One good packet results, and no bad one is
    // counted.
    QTest::newRow("last two body bytes form FC 3E, bad checksum")
        << corruptBodyByte(dataEndingInMarker, 10, 1) + d1.mid(2)
        << QStringList{handOn(0xFC3E, 1, 1, 0, d1.mid(2))} << quint64(1) << quint64(0);
    const QByteArray shortEndingInMarker = goodPacketEndingIn(short4, bytes({0xFD, 0x05}));
    QTest::newRow("last two 23 02 body bytes form FD 05")
        << shortEndingInMarker + p4.mid(2)
        << QStringList{handOn(0x2302, 4, 0, 0, shortEndingInMarker.mid(2))} << quint64(0)
        << quint64(0);
    // Changes the first body byte, the one goodPacketEndingIn had chosen, so that FD 05 stays
    // whole. The pair then opens a reading, which p4's body completes.
    QTest::newRow("last two 23 02 body bytes form FD 05, bad checksum")
        << corruptBodyByte(shortEndingInMarker, 0, 1) + p4.mid(2)
        << QStringList{handOn(0xFD05, 4, 0, 0, p4.mid(2))} << quint64(0) << quint64(0);
}

// The same stream must give the same outcome however it is cut, since a serial port or socket may
// deliver it in any portions. On a mismatch the test prints both outcomes in full.
void TestBus::frameSync()
{
    QFETCH(QByteArray, stream);
    QFETCH(QStringList, handedOn);
    QFETCH(quint64, ok);
    QFETCH(quint64, bad);
    const Outcome expected{handedOn, ok, bad};

    const Outcome whole = run({stream});
    QVERIFY2(
        whole == expected,
        qPrintable(
            QStringLiteral("whole: %1\nexpected: %2").arg(describe(whole), describe(expected))));

    QList<QByteArray> single;
    for (const char byte : stream)
        single << QByteArray(1, byte);
    const Outcome byByte = run(single);
    QVERIFY2(byByte == expected, qPrintable(QStringLiteral("byte by byte: %1\nexpected: %2")
                                                .arg(describe(byByte), describe(expected))));

    // Runs up to and including the full size, so the first and the last split feed one empty
    // piece. A single data packet of 65 bytes gives 66 runs.
    for (int split = 0; split <= stream.size(); ++split) {
        const Outcome twoPieces = run({stream.left(split), stream.mid(split)});
        QVERIFY2(twoPieces == expected,
                 qPrintable(QStringLiteral("split at %1: %2\nexpected: %3")
                                .arg(split)
                                .arg(describe(twoPieces), describe(expected))));
    }
}

// When each packet is handed on, fed one byte at a time: a data packet always
// at its own last byte; a short packet found inside a longer reading only once
// that reading has failed.
void TestBus::handOnMoments_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QList<int>>("moments"); // bytes fed at each hand-on

    const QByteArray d1 = encodeDataPacket(sampleFields(0));
    DataFields at547 = sampleFields(0);
    at547.tsa = 547;
    at547.tw = 200;
    at547.tsv = 19; // makes C8 00 13 a good 23 02 body
    const QByteArray withShortInside = encodeDataPacket(at547);
    const QByteArray inner = encodePacket(kindOf(0x2302), filler(2, 3));

    // A data packet is 2 marker bytes and 63 body bytes, so it is handed on at byte 65.
    QTest::newRow("good data packet") << d1 << QList<int>{65};
    QTest::newRow("data packet with 23 02 inside") << withShortInside << QList<int>{65};
    // The short packet is complete early in the stream, but it must wait until byte 65 shows that
    // the data reading around it has failed. The good packet then ends at 65 + 65.
    QTest::newRow("23 02 packet inside a failing data reading")
        << corruptPacket(withShortInside) + d1 << QList<int>{65, 130};
    // The FC 1F reading is 2 + 32 bytes long, and the inner packet is handed on when byte 34 makes
    // it fail.
    QTest::newRow("23 02 packet inside a failing FC 1F reading")
        << corruptPacket(encodePacket(kindOf(0xFC1F), filler(10, 1) + inner + filler(16, 2)))
        << QList<int>{34};
    // The stray reading fills up at byte 65 and fails. Of d1, which begins after 12 bytes, 53
    // bytes are in by then and must be kept, so that it is handed on at its own last byte, 12 +
    // 65, and not later.
    QTest::newRow("data packet after a stray data marker")
        << bytes({0xFC, 0x3E}) + filler(10, 4) + d1 << QList<int>{77};
    QTest::newRow("data packet after a stray FC 1F marker")
        << bytes({0xFC, 0x1F}) + filler(5, 4) + d1 << QList<int>{72};
    // The nine bytes before d1 open readings of different lengths, yet none may delay the hand-on
    // beyond 9 + 65.
    QTest::newRow("data packet after stray markers of every kind")
        << bytes({0xFC, 0x3E, 0x40, 0xFC, 0x1F, 0x23, 0x02, 0xFD, 0x05}) + d1 << QList<int>{74};
}

void TestBus::handOnMoments()
{
    QFETCH(QByteArray, stream);
    QFETCH(QList<int>, moments);

    int fed = 0;
    QList<int> seen;
    FrameSync sync([&](const PacketKind &, const QByteArray &) { seen << fed; });
    for (const char byte : stream) {
        // Raised before the feed, because the handler runs inside it. The recorded number then
        // includes the byte that triggered the hand-on.
        ++fed;
        sync.feed(&byte, 1);
    }
    QCOMPARE(seen, moments);
}

// A FrameSync with no handler set must still judge packets and count them. The FD 05 packet in the
// stream adds to neither counter.
void TestBus::countsWithoutHandler()
{
    const QByteArray d1 = encodeDataPacket(sampleFields(0));
    FrameSync sync;
    sync.feed(d1 + encodePacket(kindOf(0xFD05), filler(5, 1)) + corruptPacket(d1) + d1);
    QCOMPARE(sync.dataPacketsOk(), quint64(2));
    QCOMPARE(sync.dataPacketsBad(), quint64(1));
}

// A handler may keep the body it is given; later packets must not change it.
void TestBus::bodyOutlivesLaterPackets()
{
    const QByteArray d1 = encodeDataPacket(sampleFields(0));
    const QByteArray d2 = encodeDataPacket(sampleFields(7));
    QList<QByteArray> kept;
    // Appending a QByteArray shares its data and copies nothing. If the body merely pointed into a
    // buffer that is used again, the first entry would change when the second packet arrives.
    FrameSync sync([&](const PacketKind &, const QByteArray &body) { kept << body; });
    sync.feed(d1);
    // Split in the middle of the packet, so that the second body has to be put together from two
    // feeds.
    sync.feed(d2.left(30));
    sync.feed(d2.mid(30));
    QCOMPARE(kept, (QList<QByteArray>{d1.mid(2), d2.mid(2)}));
}

void TestBus::decode_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("expected");

    // The offset counts from the start of the body, without the marker. Multi-byte values are
    // signed and low byte first: D3 FF is FFD3, or -45, and in tenths -4.5.
    auto row = [](const char *name, int offset, const QByteArray &patch, const char *field,
                  const QVariant &expected) {
        QTest::newRow(name) << offset << patch << QString::fromLatin1(field) << expected;
    };
    row("tsa EB 00", 2, bytes({0xEB, 0x00}), "tsa", 23.5);
    row("tsa D3 FF", 2, bytes({0xD3, 0xFF}), "tsa", -4.5);
    row("tsa 00 80", 2, bytes({0x00, 0x80}), "tsa", -3276.8);
    row("tsa FF 7F", 2, bytes({0xFF, 0x7F}), "tsa", 3276.7);
    row("tw", 4, bytes({0xE1, 0x01}), "tw", 48.1);
    row("tsv", 6, bytes({0x2C, 0x01}), "tsv", 30.0);
    row("tam", 8, bytes({0xD3, 0xFF}), "tam", -4.5);
    row("tse", 12, bytes({0xFA, 0x00}), "tse", 25.0);
    row("flow", 14, bytes({0x34, 0x00}), "flow", 5.2);
    row("pwm C8", 16, bytes({0xC8}), "pwm", 200);
    row("pwm FF", 16, bytes({0xFF}), "pwm", 255);
    row("errorCode FF", 20, bytes({0xFF}), "errorCode", 255);
    row("status of code 50", 20, bytes({50}), "status", QStringLiteral("Frostgefahr"));
    row("status of code FF", 20, bytes({0xFF}), "status", QStringLiteral("Fehler unbekannt (255)"));
    row("energyDay 10 27", 31, bytes({0x10, 0x27}), "energyDay", 10000);
    // The energy counters are signed as well, so a field of all FF reads as -1 and not as 65535.
    row("energyDay FF FF", 31, bytes({0xFF, 0xFF}), "energyDay", -1);
    row("energyDay 00 80", 31, bytes({0x00, 0x80}), "energyDay", -32768);
    row("energyTotal 10 27 00 00", 35, bytes({0x10, 0x27, 0, 0}), "energyTotal", 10000);
    row("energyTotal FF FF FF FF", 35, bytes({0xFF, 0xFF, 0xFF, 0xFF}), "energyTotal", -1);
    row("energyTotal 00 00 00 80", 35, bytes({0, 0, 0, 0x80}), "energyTotal",
        std::numeric_limits<qint32>::min());
    row("energyTotal FF FF FF 7F", 35, bytes({0xFF, 0xFF, 0xFF, 0x7F}), "energyTotal",
        std::numeric_limits<qint32>::max());
    row("clock 9 5 3 6 25", 24, bytes({9, 5, 3, 6, 25}), "controllerClock",
        QStringLiteral("9:05  3.6.2025"));
    row("clock 23 59 31 12 99", 24, bytes({23, 59, 31, 12, 99}), "controllerClock",
        QStringLiteral("23:59  31.12.2099"));
    row("clock minute 0", 24, bytes({7, 0, 15, 8, 24}), "controllerClock",
        QStringLiteral("7:00  15.8.2024"));
    // The year byte is the year within the century: 5 is 2005, not 205.
    row("clock year byte 5", 24, bytes({12, 30, 1, 1, 5}), "controllerClock",
        QStringLiteral("12:30  1.1.2005"));
    row("clock year byte 0", 24, bytes({0, 0, 1, 1, 0}), "controllerClock",
        QStringLiteral("0:00  1.1.2000"));
    row("clock year byte 10", 24, bytes({1, 2, 3, 4, 10}), "controllerClock",
        QStringLiteral("1:02  3.4.2010"));
    // Nothing is checked against the calendar: each byte is printed as its number. The year is
    // "20" followed by at least two digits, so 255 gives 20255.
    row("clock bytes FF", 24, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "controllerClock",
        QStringLiteral("255:255  255.255.20255"));
}

void TestBus::decode()
{
    QFETCH(int, offset);
    QFETCH(QByteArray, patch);
    QFETCH(QString, field);
    QFETCH(QVariant, expected);

    // Starts from a body of default fields and overwrites only the bytes of the row. The size
    // check catches a row whose patch reaches past the end, where replace would make the body
    // longer.
    QByteArray body = encodeDataBody(DataFields{});
    body.replace(offset, patch.size(), patch);
    QCOMPARE(body.size(), dataBodyLength);

    const std::optional<Measurement> m = decodeMeasurement(body);
    QVERIFY(m.has_value());
    QCOMPARE(fieldValue(*m, field), expected);
    // The body carries no time of reception, so decodeMeasurement leaves this at zero.
    QCOMPARE(m->receivedAt, 0.0);
}

void TestBus::decodeIgnoresUnusedBytes()
{
    DataFields fields = sampleFields(0);
    fields.errorCode = 27;
    const QByteArray body = encodeDataBody(fields);
    QByteArray noisy = body;
    // These offsets are the gaps between the fields up to energyTotal, which ends at 38. A newly
    // decoded field has to be taken out of the list.
    for (const int offset : {0, 1, 10, 11, 17, 18, 19, 21, 22, 23, 29, 30, 33, 34})
        noisy[offset] = static_cast<char>(0xA5);
    // This includes the last body byte, the checksum. Decoding must still succeed, because the
    // checksum is judged while the stream is cut into packets and not here.
    for (int offset = 39; offset < dataBodyLength; ++offset)
        noisy[offset] = static_cast<char>(0x5A);

    const std::optional<Measurement> clean = decodeMeasurement(body);
    const std::optional<Measurement> decoded = decodeMeasurement(noisy);
    QVERIFY(clean.has_value());
    QVERIFY(decoded.has_value());
    QCOMPARE(describe(*decoded), describe(*clean));
    QCOMPARE(describe(*clean), QStringLiteral("23.5 48.1 30 -4.5 25 5.2 | 64 27 12 10000 0 | "
                                              "Ausfall Au\u00dfensensor (TWA) | 9:05  3.6.2025"));
}

// The length must match exactly, in both directions: the rows have 0, 62, 64 and 65 bytes instead
// of 63. The last one is the mistake of passing a packet with its marker.
void TestBus::decodeNeedsWholeBody_data()
{
    QTest::addColumn<QByteArray>("body");

    const QByteArray packet = encodeDataPacket(sampleFields(0));
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one byte short") << packet.mid(2).chopped(1);
    QTest::newRow("one byte more") << packet.mid(1);
    QTest::newRow("with the marker") << packet;
}

void TestBus::decodeNeedsWholeBody()
{
    QFETCH(QByteArray, body);
    QVERIFY(!decodeMeasurement(body).has_value());
}

void TestBus::statusTexts_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    // Umlauts are written as escapes, so that the expected texts do not depend on
    // how this file is read.
    QTest::newRow("0") << 0 << QStringLiteral("Ok");
    QTest::newRow("1") << 1
                       << QStringLiteral("Durchfluss im Solarkreis blockiert oder Pumpe defekt");
    QTest::newRow("4") << 4
                       << QStringLiteral("Vorlauf- und R\u00fccklauf des Kollektors vertauscht");
    QTest::newRow("5") << 5
                       << QStringLiteral(
                              "R\u00fcckschlagklappe undicht (Fehlzirkulation gegen Pumprichtung)");
    QTest::newRow("9") << 9
                       << QStringLiteral("Hydraulischer Anschluss fehlerhaft (Fehlzirkulation in "
                                         "Pumprichtung)");
    QTest::newRow("12") << 12
                        << QStringLiteral("Speicherf\u00fchler falsch gesetzt, ULV defekt oder "
                                          "W\u00e4rmetauscher verkalkt");
    QTest::newRow("14") << 14 << QStringLiteral("Speicher unterk\u00fchlt");
    QTest::newRow("22") << 22 << QStringLiteral("Ausfall Kollektorf\u00fchler (TSA)");
    QTest::newRow("26") << 26 << QStringLiteral("Ausfall F\u00fchler TW2");
    QTest::newRow("27") << 27 << QStringLiteral("Ausfall Au\u00dfensensor (TWA)");
    QTest::newRow("34") << 34 << QStringLiteral("Speicher \u00fcberhitzt");
    QTest::newRow("35") << 35 << QStringLiteral("Speicher 2 \u00fcberhitzt");
    QTest::newRow("50") << 50 << QStringLiteral("Frostgefahr");
    // 25 lies in the gap between the listed codes 24 and 26, while 49 and 51 stand on either side
    // of 50. The last two rows go beyond what one byte can hold.
    QTest::newRow("25") << 25 << QStringLiteral("Fehler unbekannt (25)");
    QTest::newRow("49") << 49 << QStringLiteral("Fehler unbekannt (49)");
    QTest::newRow("51") << 51 << QStringLiteral("Fehler unbekannt (51)");
    QTest::newRow("255") << 255 << QStringLiteral("Fehler unbekannt (255)");
    QTest::newRow("-1") << -1 << QStringLiteral("Fehler unbekannt (-1)");
    QTest::newRow("1000") << 1000 << QStringLiteral("Fehler unbekannt (1000)");
}

void TestBus::statusTexts()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(statusText(code), text);
}

// Goes through every value the error byte can take, so a code added to statusText must be added to
// the list here as well. toLatin1 cannot keep a character outside Latin-1, so such a text would
// come back changed and fail the comparison.
void TestBus::statusFallbackForEveryUnlistedCode()
{
    const QList<int> listed{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                            12, 13, 14, 22, 23, 24, 26, 27, 34, 35, 50};
    QSet<QString> texts;
    for (int code = 0; code <= 255; ++code) {
        const QString text = statusText(code);
        const QString fallback = QStringLiteral("Fehler unbekannt (%1)").arg(code);
        if (listed.contains(code)) {
            QVERIFY2(text != fallback && !text.isEmpty(), qPrintable(text));
            texts.insert(text);
        } else {
            QCOMPARE(text, fallback);
        }
        // The recorder writes the texts in Latin-1.
        QCOMPARE(QString::fromLatin1(text.toLatin1()), text);
    }
    // The set drops duplicates, so equal sizes prove that no two listed codes share a text.
    QCOMPARE(texts.size(), listed.size());
}

void TestBus::formatDecimal_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");

    QTest::newRow("23.5") << 23.5 << QStringLiteral("23.5");
    QTest::newRow("60") << 60.0 << QStringLiteral("60");
    QTest::newRow("-0.5") << -0.5 << QStringLiteral("-0.5");
    QTest::newRow("0") << 0.0 << QStringLiteral("0");
    QTest::newRow("1234.5") << 1234.5 << QStringLiteral("1234.5");
    QTest::newRow("-3276.8") << -3276.8 << QStringLiteral("-3276.8");
    QTest::newRow("3276.7") << 3276.7 << QStringLiteral("3276.7");
    QTest::newRow("tenths of -45") << -45 / 10.0 << QStringLiteral("-4.5");
    QTest::newRow("tenths of 1") << 1 / 10.0 << QStringLiteral("0.1");
    QTest::newRow("999999") << 999999.0 << QStringLiteral("999999");
    QTest::newRow("123456.7") << 123456.7 << QStringLiteral("123457");
    QTest::newRow("1234567") << 1234567.0 << QStringLiteral("1.23457e+06");
    QTest::newRow("0.0001") << 0.0001 << QStringLiteral("0.0001");
    QTest::newRow("0.00001") << 0.00001 << QStringLiteral("1e-05");
}

void TestBus::formatDecimal()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    // The leading :: picks the free function under test; without it the name would mean this test
    // method.
    QCOMPARE(::formatDecimal(value), text);
}

// Text that is not a whole decimal number in the range of int gives 0, without taking the digits
// at its start or clamping to the largest int. A caller cannot tell such a text from a typed "0".
void TestBus::userInteger_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value");

    QTest::newRow("10") << QStringLiteral("10") << 10;
    QTest::newRow("-1") << QStringLiteral("-1") << -1;
    QTest::newRow("leading zeros") << QStringLiteral("00012") << 12;
    QTest::newRow("largest int") << QStringLiteral("2147483647") << 2147483647;
    QTest::newRow("empty") << QString() << 0;
    QTest::newRow("abc") << QStringLiteral("abc") << 0;
    QTest::newRow("1.5") << QStringLiteral("1.5") << 0;
    QTest::newRow("trailing letters") << QStringLiteral("12abc") << 0;
    QTest::newRow("hex") << QStringLiteral("0x10") << 0;
    QTest::newRow("too large for int") << QStringLiteral("2147483648") << 0;
    // Under a German locale "1.000" would read as a thousand; a port number or an
    // interval never carries grouping.
    QTest::newRow("German grouping") << QStringLiteral("1.000") << 0;
    QTest::newRow("German decimal comma") << QStringLiteral("1,5") << 0;
    QTest::newRow("blank inside") << QStringLiteral("- 1") << 0;
    // Qt's conversion skips blanks around the number and takes a plus sign; a
    // value pasted with a blank into a settings field still counts.
    QTest::newRow("blanks around") << QStringLiteral(" 12 ") << 12;
    QTest::newRow("tab and newline around") << QStringLiteral("\t5\n") << 5;
    QTest::newRow("plus sign") << QStringLiteral("+7") << 7;
}

void TestBus::userInteger()
{
    QFETCH(QString, text);
    QFETCH(int, value);
    QCOMPARE(::userInteger(text), value);
}

int main(int argc, char *argv[])
{
    // A German desktop: Qt reads the system locale from these variables on its
    // first use, and the default locale is set as well, so that no number text may
    // follow either of them.
    qputenv("LC_ALL", "de_DE.UTF-8");
    // LC_ALL outranks LANG and single categories such as LC_NUMERIC, so settings inherited from
    // the shell cannot bring back another decimal sign.
    qputenv("LANG", "de_DE.UTF-8");
    QCoreApplication app(argc, argv);
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    TestBus test;
    // The result is nonzero when a test fails, which makes it fit as the exit code. The arguments
    // are passed on, so a single function or row can be chosen on the command line.
    return QTest::qExec(&test, argc, argv);
}

#include "test_bus.moc"
