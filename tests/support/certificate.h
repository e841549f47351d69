#pragma once

// A self-signed certificate and its key made by openssl for a test, as PEM
// files in a directory the test owns.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace support {

struct Certificate
{
    QString cert;
    QString key;
};

// An EC key: made in milliseconds where RSA takes a while under an emulator.
// `name` tells two pairs in one directory apart. Empty paths when openssl
// failed.
inline Certificate makeCertificate(const QString &directory,
                                   const QString &name = QStringLiteral("web"))
{
    Certificate made{directory + QLatin1Char('/') + name + QStringLiteral("-cert.pem"),
                     directory + QLatin1Char('/') + name + QStringLiteral("-key.pem")};
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                   QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-subj"), QStringLiteral("/CN=localhost"),
                   QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                   QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-keyout"),
                   made.key, QStringLiteral("-out"), made.cert});
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0)
        return {};
    return made;
}

} // namespace support
