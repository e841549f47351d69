#pragma once

#include <QByteArray>
#include <QString>

// The names under which the unit hands the HTTPS certificate and key to the
// service (LoadCredential=, as the passwords).
inline const QString webCertCredential = QStringLiteral("velsor-busd.web-cert");
inline const QString webKeyCredential = QStringLiteral("velsor-busd.web-key");

// What is wrong with a certificate and key, checked by GnuTLS, the library
// libmicrohttpd speaks TLS with, so that what passes here is what the server
// then loads.
struct TlsPairCheck
{
    enum class Fault { None, Certificate, Key, Mismatch };
    Fault fault = Fault::None;
    QString reason; // GnuTLS's words, in English
};

// Both PEM texts as read from their files. An encrypted key is refused:
// nobody would be there to type its passphrase.
TlsPairCheck checkTlsPair(const QByteArray &certPem, const QByteArray &keyPem);
