/*
 * Preloaded into the test programs of a cross build that run under qemu-user.
 *
 * qemu-user rejects clone(CLONE_PIDFD) with EINVAL but passes
 * waitid(P_PIDFD) through to the host. Qt's forkfd probes the latter only,
 * takes the pidfd path, and QProcess then believes its child started with pid
 * -1: killing that "child" signals every process the user may signal.
 * Answering the probe with EINVAL sends Qt down its plain fork path.
 *
 * qemu-user also answers the serial break ioctls with ENOSYS, which
 * QSerialPort reports as an unknown error; the kernel answers them with
 * ENOTTY on a device that has no break, and so does this.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

long syscall(long number, ...)
{
    static long (*real)(long, ...);
    va_list list;
    long a[6];
    int i;

    va_start(list, number);
    for (i = 0; i < 6; ++i)
        a[i] = va_arg(list, long);
    va_end(list);
    if (number == SYS_waitid && a[0] == P_PIDFD) {
        errno = EINVAL;
        return -1;
    }
    if (!real)
        real = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int waitid(idtype_t type, id_t id, siginfo_t *info, int options)
{
    static int (*real)(idtype_t, id_t, siginfo_t *, int);

    if ((int)type == P_PIDFD) {
        errno = EINVAL;
        return -1;
    }
    if (!real)
        real = (int (*)(idtype_t, id_t, siginfo_t *, int))dlsym(RTLD_NEXT, "waitid");
    return real(type, id, info, options);
}

int ioctl(int fd, unsigned long request, ...)
{
    static int (*real)(int, unsigned long, ...);
    va_list list;
    void *argument;
    int result;

    va_start(list, request);
    argument = va_arg(list, void *);
    va_end(list);
    if (!real)
        real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    result = real(fd, request, argument);
    if (result == -1 && errno == ENOSYS && (request == TIOCSBRK || request == TIOCCBRK))
        errno = ENOTTY;
    return result;
}
