#pragma once

class QTcpSocket;

// Qt's abort() drops its own buffer but closes the descriptor gently, so the
// kernel goes on feeding what it already holds to a client that hardly reads,
// for minutes, before the end reaches it. A zero linger time makes the close
// reset the connection: the client learns at once, the kernel lets go.
void resetOnClose(QTcpSocket *socket);
