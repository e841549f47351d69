/*
 * Builds a small chain of trust on disk by running openssl step by step in one directory. Two
 * self-signed authorities come first, then a key and signing request for the server, which the
 * first authority signs. Each step goes through the same bounded runner, and the first failure
 * ends the sequence with its reason in the caller's string. Files made before a failure stay in
 * the directory.
 */
#pragma once

// A certificate authority and a server certificate for 127.0.0.1 made with
// openssl for one test, and a second authority that signed nothing, for
// servers the tests start with TLS.

#include "support/processsignal.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace support {

// Runs a tool in `directory` and waits for it (bounded); false, with its
// output in `error`, when it fails.
inline bool runTool(const QString &program, const QStringList &arguments, const QString &directory,
                    QString *error)
{
    QProcess tool;
    tool.setWorkingDirectory(directory);
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    // A program that could not start also ends up here, because waitForFinished returns false for
    // it. The exit status is checked before the code, since the code means nothing after a crash.
    if (!tool.waitForFinished(30000) || tool.exitStatus() != QProcess::NormalExit ||
        tool.exitCode() != 0) {
        // After a timeout the tool may still be running, so it is ended and waited for before its
        // output is collected.
        killProcess(tool);
        tool.waitForFinished(2000);
        *error = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) +
                 QStringLiteral(" failed: ") + QString::fromLocal8Bit(tool.readAll());
        return false;
    }
    return true;
}

// Writes ca.crt, other-ca.crt, server.crt and server.key (with their keys
// and requests) into `directory`.
inline bool makeTestCertificates(const QString &directory, QString *error)
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty()) {
        *error = QStringLiteral("openssl not found");
        return false;
    }
    // Shared by the authorities and the server request. -nodes leaves the keys unencrypted, so
    // openssl never stops to ask for a passphrase.
    const QStringList key = {
        QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
        QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // For "other-ca" this gives other-ca.key, other-ca.crt and the subject "/CN=Test other-ca".
    for (const QString &ca : {QStringLiteral("ca"), QStringLiteral("other-ca")}) {
        if (!runTool(openssl,
                     QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + key +
                         QStringList{QStringLiteral("-keyout"), ca + QStringLiteral(".key"),
                                     QStringLiteral("-out"), ca + QStringLiteral(".crt"),
                                     QStringLiteral("-days"), QStringLiteral("2"),
                                     QStringLiteral("-subj"), QStringLiteral("/CN=Test ") + ca},
                     directory, error))
            return false;
    }
    QFile extensions(directory + QStringLiteral("/server.ext"));
    if (!extensions.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        extensions.write("subjectAltName=IP:127.0.0.1\n") < 0) {
        *error = QStringLiteral("cannot write server.ext");
        return false;
    }
    // Closing flushes the buffered line to disk before openssl, a separate process, reads it.
    extensions.close();
    // The order matters: signing reads the server.csr that the first command writes, and && skips
    // it if that failed.
    return runTool(openssl,
                   QStringList{QStringLiteral("req")} + key +
                       QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"),
                                   QStringLiteral("-out"), QStringLiteral("server.csr"),
                                   QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")},
                   directory, error) &&
           runTool(openssl,
                   {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                    QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.crt"),
                    QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                    QStringLiteral("-CAcreateserial"), QStringLiteral("-out"),
                    QStringLiteral("server.crt"), QStringLiteral("-days"), QStringLiteral("2"),
                    QStringLiteral("-extfile"), QStringLiteral("server.ext")},
                   directory, error);
}

} // namespace support
