#include "record/gzipsource.h"

#include <QFile>
#include <algorithm>
#include <climits>
#include <zlib.h>

namespace {

constexpr qint64 pieceBytes = 64 * 1024;
// A small file may be all header and a short text: it gets this much
// content on top of its ratio.
constexpr qint64 smallFileContent = 16 * 1024 * 1024;

} // namespace

struct GzipSource::Stream
{
    z_stream z{};
    bool initialised = false;
    bool inMember = false; // within a member, or between two (and at the start)
    int members = 0;
    char input[pieceBytes];
};

GzipSource::GzipSource(QIODevice &compressed, qint64 compressedBytes)
    : stream(new Stream)
    , compressed(compressed)
    , limit(std::max<qint64>(compressedBytes, 0) * maxRatio + smallFileContent)
{
    // 16 + the window bits: a gzip header and trailer around the deflate data.
    stream->initialised = inflateInit2(&stream->z, 16 + MAX_WBITS) == Z_OK;
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    if (!stream->initialised)
        fail(QStringLiteral("zlib nicht bereit"));
}

GzipSource::~GzipSource()
{
    if (stream->initialised)
        inflateEnd(&stream->z);
}

bool GzipSource::isCompressedName(const QString &path)
{
    return path.endsWith(QLatin1String(".gz"));
}

std::unique_ptr<GzipSource> GzipSource::forFile(QFile &file, const QString &path)
{
    if (!isCompressedName(path))
        return nullptr;
    return std::make_unique<GzipSource>(file, file.size());
}

qint64 GzipSource::statedContentBytes(QFile &file)
{
    const qint64 size = file.size();
    const qint64 at = file.pos();
    if (size < 18 || !file.seek(size - 4))
        return -1;
    unsigned char trailer[4];
    const bool got = file.read(reinterpret_cast<char *>(trailer), 4) == 4;
    file.seek(at);
    if (!got)
        return -1;
    return qint64(trailer[0]) | qint64(trailer[1]) << 8 | qint64(trailer[2]) << 16 |
           qint64(trailer[3]) << 24;
}

qint64 GzipSource::fail(const QString &reason)
{
    broken = true;
    ended = true;
    setErrorString(reason);
    return -1;
}

qint64 GzipSource::readData(char *data, qint64 maxSize)
{
    if (ended)
        return broken ? -1 : 0;
    z_stream &z = stream->z;
    const uInt room = uInt(std::min<qint64>(maxSize, UINT_MAX));
    z.next_out = reinterpret_cast<Bytef *>(data);
    z.avail_out = room;
    while (z.avail_out == room && room > 0) {
        if (z.avail_in == 0) {
            const qint64 got = compressed.read(stream->input, pieceBytes);
            if (got < 0)
                return fail(QStringLiteral("nicht lesbar (%1)").arg(compressed.errorString()));
            if (got == 0) {
                if (stream->inMember)
                    return fail(QStringLiteral("gzip verkürzt: endet mitten in seinen Daten"));
                if (stream->members == 0)
                    return fail(QStringLiteral("kein gzip: leer"));
                ended = true;
                return 0;
            }
            z.next_in = reinterpret_cast<Bytef *>(stream->input);
            z.avail_in = uInt(got);
        }
        if (!stream->inMember) {
            // Another member may follow one that ended, as `cat a.gz b.gz`
            // makes; anything else behind it is refused by its header check.
            if (stream->members > 0)
                inflateReset(&z);
            stream->inMember = true;
        }
        const int result = inflate(&z, Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
            stream->inMember = false;
            ++stream->members;
        } else if (result != Z_OK && result != Z_BUF_ERROR) {
            // What came before the fault is handed on first; the next read fails.
            fail(QStringLiteral("kein gzip oder beschädigt (%1)")
                     .arg(QString::fromLatin1(z.msg ? z.msg : "zlib")));
            break;
        }
    }
    const qint64 made = qint64(room - z.avail_out);
    if (broken && made == 0)
        return -1;
    produced += made;
    if (produced > limit)
        return fail(QStringLiteral("entpackt mehr als das %1-Fache seiner Größe").arg(maxRatio));
    return made;
}

qint64 GzipSource::writeData(const char *, qint64)
{
    return -1;
}
