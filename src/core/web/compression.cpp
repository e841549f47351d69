/*
 * Decides whether a client takes gzip and packs bytes into that format. acceptsGzip() splits the
 * header into codings and weights and lets a named gzip outrank the wildcard; gzipCompressed()
 * makes one zlib pass into a buffer sized beforehand. Neither calls the other, so asking before
 * packing is up to the caller.
 */
#include "web/compression.h"

#include <QList>
#include <algorithm>
#include <zlib.h>

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t';
}

QByteArray trimmed(const QByteArray &text)
{
    int begin = 0;
    int end = text.size();
    while (begin < end && isSpace(text[begin]))
        ++begin;
    while (end > begin && isSpace(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

// A qvalue as HTTP writes it: 0 to 1 with at most three decimals. Anything
// else is -1.
int weightInThousandths(const QByteArray &text)
{
    if (text.isEmpty() || (text[0] != '0' && text[0] != '1'))
        return -1;
    // Whole thousandths avoid rounding: "0.25" gives 0 + 200 + 50 = 250. "1.001" adds up to 1001
    // and is refused at the end.
    int value = (text[0] - '0') * 1000;
    if (text.size() == 1)
        return value;
    if (text[1] != '.' || text.size() > 5)
        return -1;
    int scale = 100;
    for (int i = 2; i < text.size(); ++i, scale /= 10) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value += (text[i] - '0') * scale;
    }
    return value > 1000 ? -1 : value;
}

} // namespace

bool acceptsGzip(const QByteArray &acceptEncoding)
{
    int gzipWeight = -1; // not named
    int anyWeight = -1;
    for (const QByteArray &item : acceptEncoding.split(',')) {
        const QList<QByteArray> parts = item.split(';');
        const QByteArray coding = trimmed(parts.first()).toLower();
        if (coding.isEmpty())
            continue;
        int weight = 1000;
        for (int i = 1; i < parts.size(); ++i) {
            const QByteArray parameter = trimmed(parts[i]);
            const int equals = parameter.indexOf('=');
            if (equals < 0 || trimmed(parameter.left(equals)).toLower() != "q")
                continue;
            // The -1 of a garbled weight must become 0 here, because -1 in a slot means "not
            // named" and would let "*" decide in its place.
            weight = std::max(0, weightInThousandths(trimmed(parameter.mid(equals + 1))));
        }
        // Named twice, the stricter weight holds.
        int *slot = coding == "gzip" || coding == "x-gzip" ? &gzipWeight
                    : coding == "*"                        ? &anyWeight
                                                           : nullptr;
        if (slot)
            *slot = *slot < 0 ? weight : std::min(*slot, weight);
    }
    // A gzip entry decides alone: "gzip;q=0, *" gives 0 and 1000 and is refused.
    return gzipWeight >= 0 ? gzipWeight > 0 : anyWeight > 0;
}

QByteArray gzipCompressed(const QByteArray &plain, int level)
{
    z_stream stream{};
    // 15 + 16: the largest window, written with a gzip header and trailer.
    if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    QByteArray packed;
    // deflateBound covers the worst case, so a single deflate call with Z_FINISH can complete the
    // stream without a loop.
    packed.resize(int(deflateBound(&stream, uLong(plain.size()))));
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.constData()));
    stream.avail_in = uInt(plain.size());
    stream.next_out = reinterpret_cast<Bytef *>(packed.data());
    stream.avail_out = uInt(packed.size());
    const int result = deflate(&stream, Z_FINISH);
    const uLong written = stream.total_out;
    deflateEnd(&stream);
    // Other results mean an incomplete stream. Empty input still yields a header and trailer, so
    // an empty return value means failure and not empty input.
    if (result != Z_STREAM_END)
        return {};
    packed.resize(int(written));
    return packed;
}
