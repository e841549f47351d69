#pragma once

#include <QString>

// Reads the MQTT password from a file of its own, so that it need not stand in
// a configuration file that others may read. The file must be a regular file
// that neither its group nor others can read; its first line is the password
// (a line end after it is not part of it). On failure, `error` says why in
// German, without any of the file's content.
bool readPasswordFile(const QString &path, QString *password, QString *error);
