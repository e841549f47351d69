#pragma once

#include <QByteArray>

// Answers smaller than this go out as they are: below a packet or two, gzip's
// header and the time to pack win nothing on the wire.
constexpr int compressFromBytes = 1024;

// Whether a request's Accept-Encoding (all its headers joined by commas)
// takes a gzip body: "gzip" or "x-gzip" with a weight above 0, or else "*"
// with one. An explicit "gzip;q=0" refuses it whatever "*" says; a weight that
// is no weight counts as 0, so a garbled header gets the plain answer.
bool acceptsGzip(const QByteArray &acceptEncoding);

// zlib's levels: its default for answers packed per request, its most for
// the page's files, packed once.
constexpr int gzipDefault = 6;
constexpr int gzipSmallest = 9;

// The bytes as a gzip member (header and CRC-32 trailer, not zlib's own
// format), or an empty array if zlib fails.
QByteArray gzipCompressed(const QByteArray &plain, int level = gzipDefault);
