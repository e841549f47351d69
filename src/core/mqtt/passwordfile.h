#pragma once

#include "base/problem.h"

#include <QString>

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
