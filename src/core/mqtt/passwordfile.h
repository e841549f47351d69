#pragma once

#include "base/problem.h"

#include <QByteArray>
#include <QString>

// What came of reading a small file of secrets (a password, a TLS key): the
// reader says what went wrong, each caller words it.
struct SecretFile
{
    enum class Problem { None, CannotOpen, NotRegular, ReadableByOthers, TooLarge, CannotRead };
    Problem problem = Problem::None;
    int error = 0;     // errno, for CannotOpen and CannotRead
    unsigned mode = 0; // the permission bits, for ReadableByOthers
    QByteArray content;
};

// Reads a regular file of at most `largest` bytes, checking the opened file,
// so that the file read is the file checked. With `mustBePrivate` neither
// its group nor others may read it.
SecretFile readSecretFile(const QString &path, qint64 largest, bool mustBePrivate);

// Reads the MQTT password from a file of its own, so that it need not stand in
// a configuration file that others may read. The file must be a regular file
// that neither its group nor others can read; its first line is the password
// (a line end after it is not part of it). On failure, `error` says why,
// without any of the file's content, for the front end to word.
//
// A systemd credential is read with `mustBePrivate` false: systemd made the
// copy for this process alone, and what its mode bits show depends on how it
// granted that.
// `owner` names what the password is for in the messages.
bool readPasswordFile(const QString &path, QString *password, Problem *error,
                      bool mustBePrivate = true, const QString &owner = QStringLiteral("MQTT"));

// The name under which the unit hands the MQTT password to the service
// (LoadCredential=, found in /etc/credstore and the other credential stores).
inline const QString mqttPasswordCredential = QStringLiteral("velsor-busd.mqtt-password");

// The file of the credential `name` that systemd passed to this process
// ($CREDENTIALS_DIRECTORY), or an empty string when it passed none by that
// name.
QString credentialPath(const QString &name);
