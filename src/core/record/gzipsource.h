#pragma once

#include <QIODevice>
#include <QString>
#include <memory>

class QFile;

// The content of a gzip file (one member or several in a row), inflated as it
// is read: a sequential, read-only device over the compressed one. Memory
// stays at zlib's state and one input piece of 64 KiB, whatever the file.
//
// A file that is no gzip, ends before its last member is complete, fails its
// check sum or carries anything behind its members ends the content early:
// read() returns -1 and failed() and errorString() say why. So does a file
// that unpacks to more than `maxRatio` times its own size (plus a little for
// small files): a day file of text compresses some ten times, a gzip bomb a
// thousand, so the time spent on any file stays in proportion to its size.
class GzipSource : public QIODevice
{
    Q_OBJECT

public:
    static constexpr qint64 maxRatio = 100;

    // Reads `compressed` from where it stands; `compressedBytes` is its size,
    // which sets the bound on the content.
    GzipSource(QIODevice &compressed, qint64 compressedBytes);
    ~GzipSource() override;

    // Whether the path names a compressed file: it ends in ".gz".
    static bool isCompressedName(const QString &path);
    // A source over `file`, opened from `path`, when that name is
    // compressed, else none. The path is given apart, since a file opened
    // from a checked descriptor has no name of its own.
    static std::unique_ptr<GzipSource> forFile(QFile &file, const QString &path);

    bool isSequential() const override { return true; }
    bool failed() const { return broken; }
    // The content's size as the last member's trailer gives it (modulo
    // 2^32); for progress only, since nothing checks it before the end.
    // -1 when the file is too short to have one.
    static qint64 statedContentBytes(QFile &file);

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    qint64 fail(const QString &reason);

    struct Stream;
    std::unique_ptr<Stream> stream;
    QIODevice &compressed;
    const qint64 limit;
    qint64 produced = 0;
    bool broken = false;
    bool ended = false;
};
