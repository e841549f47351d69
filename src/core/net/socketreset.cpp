/*
 * Sets a socket option on Unix and leaves the closing to the caller.
 */
#include "net/socketreset.h"

#include <QTcpSocket>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

void resetOnClose(QTcpSocket *socket)
{
#ifdef Q_OS_UNIX
    const linger reset{1, 0};
    // Must run before abort(), while the descriptor is still open.
    setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset,
               sizeof reset);
#else
    Q_UNUSED(socket)
#endif
}
