/*
 * Makes the kernel itself refuse writes, by a small tmpfs, a read-only file or a lowered file size
 * limit. TinyDisk, and ReadOnlyFile when run as root, first go through enterPrivateMounts(), which
 * gives the process its own mount namespace once. Flags set along the way tell the destructors
 * which mount or limit to take back.
 */
#include "support/tinydisk.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// Once per process: a mount namespace of its own in which mounts do not
// travel back to the rest of the system.
QString enterPrivateMounts()
{
    // The static runs the lambda once; later calls get the same result, a failure included.
    static const QString failure = []() -> QString {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return QString::fromLocal8Bit(std::strerror(errno));
        return QString();
    }();
    return failure;
}

} // namespace

TinyDisk::TinyDisk(int sizeBytes)
{
    if (!dir.isValid()) {
        error = dir.errorString();
        return;
    }
    error = enterPrivateMounts();
    if (!error.isEmpty())
        return;
    const QByteArray options = "size=" + QByteArray::number(sizeBytes) + ",mode=0777";
    if (::mount("tmpfs", QFile::encodeName(dir.path()).constData(), "tmpfs", 0,
                options.constData()) != 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    mounted = true;
}

TinyDisk::~TinyDisk()
{
    // Runs before the member dir is destroyed, so the directory is no longer a mount point when
    // QTemporaryDir removes it. MNT_DETACH works even while files on it are open.
    if (mounted)
        ::umount2(QFile::encodeName(dir.path()).constData(), MNT_DETACH);
}

ReadOnlyFile::ReadOnlyFile(const QString &path)
    : file(path)
{
    if (!QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadGroup |
                                         QFileDevice::ReadOther)) {
        error = QStringLiteral("cannot change the mode of ") + path;
        return;
    }
    if (::geteuid() != 0) {
        set = true;
        return;
    }
    // Root writes whatever the mode says; a read-only mount stops it.
    error = enterPrivateMounts();
    if (!error.isEmpty())
        return;
    const QByteArray name = QFile::encodeName(path);
    if (::mount(name.constData(), name.constData(), nullptr, MS_BIND, nullptr) != 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    // Set before the remount, so that the destructor takes the bind mount away even if the remount
    // fails. Two calls are needed because the first bind ignores MS_RDONLY.
    mounted = true;
    if (::mount(nullptr, name.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
        0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    set = true;
}

ReadOnlyFile::~ReadOnlyFile()
{
    // The mount has to go first: a mode cannot be changed through a read-only mount.
    if (mounted)
        ::umount2(QFile::encodeName(file).constData(), MNT_DETACH);
    QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

bool TinyDisk::fill(const QString &name)
{
    QFile file(filePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return false;
    const QByteArray block(512, 'x');
    // A write cut short at the end of the last page is followed by one that
    // fails.
    for (int i = 0; i < 1 << 20; ++i) {
        if (::write(file.handle(), block.constData(), size_t(block.size())) < 0)
            return errno == ENOSPC;
    }
    // After 1 << 20 blocks of 512 bytes, 512 MiB, the disk counts as not filled.
    return false;
}

FileSizeLimit::FileSizeLimit(qint64 bytes)
{
    if (::getrlimit(RLIMIT_FSIZE, &before) != 0)
        return;
    rlimit lower = before;
    // Only the soft limit drops; with the hard limit untouched, lift() needs no privilege to raise
    // it again.
    lower.rlim_cur = rlim_t(bytes);
    set = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
}

FileSizeLimit::~FileSizeLimit()
{
    lift();
}

void FileSizeLimit::lift()
{
    if (set)
        ::setrlimit(RLIMIT_FSIZE, &before);
    set = false;
}
