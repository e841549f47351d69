#pragma once

#include <QString>

// Opens `path` for reading, but only a regular file, and never waiting: the
// name was looked at before, and by the time it is opened a FIFO may stand in
// its place (rename(2) swaps it in at once), where a plain open() would wait
// for a writer for ever. So the name is opened without blocking and without
// following a link in its last part, the descriptor (not the name) is checked
// to be a regular file, and only then made blocking again for reading.
//
// Returns the descriptor, close-on-exec, which the caller closes; or -1, with
// `notRegular` (if given) set when the name held something other than a
// regular file (a link, a FIFO, a device, a folder), else errno saying why.
int openRegularFile(const QString &path, bool *notRegular = nullptr);
