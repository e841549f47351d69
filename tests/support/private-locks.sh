#!/bin/sh
# Runs a test program with serial lock directories of its own. QSerialPort
# takes a lock file in /run/lock (/var/lock) for every port it opens, and that
# directory belongs to the whole machine: a program elsewhere that holds a
# pseudo-terminal of the same number, or left its lock behind, would make a
# test's port "in use". In a mount namespace of the test's own, with a tmpfs
# there, only the test's own programs take locks. Without the right to mount
# (not root) the program runs as it is.
# Usage: private-locks.sh PROGRAM [ARGUMENT...]
if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
    exec unshare --mount --propagation private sh -c '
        for dir in /run/lock /var/lock; do
            # /var/lock is mostly a link to /run/lock, which then has its tmpfs.
            if [ -d "$dir" ] && [ ! -L "$dir" ]; then
                mount -t tmpfs -o mode=1777,size=1m velsor-test-locks "$dir" ||
                    echo "private-locks: $dir stays the machine'\''s" >&2
            fi
        done
        exec "$@"' sh "$@"
fi
exec "$@"
