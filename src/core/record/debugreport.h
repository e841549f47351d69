#pragma once

#include <QByteArray>

// One packet of the debug dump: the header "Sync<type> (<ms> msec):" and the
// first `length` body bytes, ten to a line as two lowercase hex digits and a
// blank each. Every line ends in "\r\n". Latin-1 bytes, ready for the file.
QByteArray syncReport(int type, qint64 elapsedMs, const QByteArray &body, int length);
