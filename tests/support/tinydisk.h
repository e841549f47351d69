#pragma once

#include <QString>
#include <QTemporaryDir>
#include <sys/resource.h>

// A small tmpfs of the test's own, to run a disk full for real: writes that
// do not fit fail with ENOSPC, a write that fits in part is cut short.
//
// It is mounted in a mount namespace of this process (made on first use), so
// that no other process sees it and nothing stays mounted if the test dies;
// processes the test starts inherit the namespace and see it. Mounting needs
// root (CAP_SYS_ADMIN); elsewhere isMounted() is false and errorString() says
// why.
class TinyDisk
{
public:
    explicit TinyDisk(int sizeBytes = 16 * 1024);
    ~TinyDisk();

    TinyDisk(const TinyDisk &) = delete;
    TinyDisk &operator=(const TinyDisk &) = delete;

    bool isMounted() const { return mounted; }
    QString errorString() const { return error; }
    QString path() const { return dir.path(); }
    QString filePath(const QString &name) const { return dir.filePath(name); }

    // Takes every free byte of the disk into the file `name`; false when the
    // disk did not end up full.
    bool fill(const QString &name);

private:
    QTemporaryDir dir;
    bool mounted = false;
    QString error;
};

// A file that may not be written, not even by root: read-only by its mode,
// and for root a read-only bind mount of itself, in the mount namespace of
// this process, as TinyDisk's. Writable again when the object goes.
class ReadOnlyFile
{
public:
    explicit ReadOnlyFile(const QString &path);
    ~ReadOnlyFile();

    ReadOnlyFile(const ReadOnlyFile &) = delete;
    ReadOnlyFile &operator=(const ReadOnlyFile &) = delete;

    bool isSet() const { return set; }
    QString errorString() const { return error; }

private:
    QString file;
    bool mounted = false;
    bool set = false;
    QString error;
};

// A lower limit on the size of every file this process writes (RLIMIT_FSIZE)
// while it lives: a write that would cross it is cut short or fails with
// EFBIG. SIGXFSZ must be ignored, or the first such write ends the process.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(qint64 bytes);
    ~FileSizeLimit();

    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    bool isSet() const { return set; }
    // Lifts the limit before the end of the scope.
    void lift();

private:
    rlimit before = {};
    bool set = false;
};
