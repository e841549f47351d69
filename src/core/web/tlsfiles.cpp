/*
 * Checks a certificate and key by loading them into GnuTLS and throwing the result away, so that a
 * fault is known before a server is started with them. checkTlsPair() parses the certificates,
 * then the key, then both together, and returns at the first fault; nothing is kept between calls.
 */
#include "web/tlsfiles.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace {

gnutls_datum_t datumOf(const QByteArray &bytes)
{
    // The datum only points into the array, which must outlive it and stay unchanged; the cast is
    // there because the C type has no const.
    return {reinterpret_cast<unsigned char *>(const_cast<char *>(bytes.constData())),
            unsigned(bytes.size())};
}

QString gnutlsText(int code)
{
    return QString::fromUtf8(gnutls_strerror(code));
}

TlsPairCheck faultOf(TlsPairCheck::Fault fault, const QString &reason)
{
    return {fault, reason};
}

} // namespace

TlsPairCheck checkTlsPair(const QByteArray &certPem, const QByteArray &keyPem)
{
    using Fault = TlsPairCheck::Fault;
    // Each file alone first, so that the message can name the one at fault.
    {
        const gnutls_datum_t cert = datumOf(certPem);
        gnutls_x509_crt_t *list = nullptr;
        unsigned int count = 0;
        const int result =
            gnutls_x509_crt_list_import2(&list, &count, &cert, GNUTLS_X509_FMT_PEM, 0);
        // GnuTLS allocates the list and every certificate in it: each is released first, then the
        // list itself, before any return below.
        for (unsigned int i = 0; i < count; ++i)
            gnutls_x509_crt_deinit(list[i]);
        gnutls_free(list);
        // A text without a certificate may show up as this error or as a success with none found;
        // both get the same plain message.
        if (result == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE || (result >= 0 && count == 0))
            return faultOf(Fault::Certificate,
                           QStringLiteral("holds no \"-----BEGIN CERTIFICATE-----\" block"));
        if (result < 0)
            return faultOf(Fault::Certificate, gnutlsText(result));
    }
    {
        // GnuTLS's own words for that are "The requested data were not
        // available".
        if (!keyPem.contains("PRIVATE KEY-----"))
            return faultOf(Fault::Key,
                           QStringLiteral("holds no \"-----BEGIN ... PRIVATE KEY-----\" block"));
        const gnutls_datum_t key = datumOf(keyPem);
        gnutls_x509_privkey_t parsed = nullptr;
        if (gnutls_x509_privkey_init(&parsed) < 0)
            return faultOf(Fault::Key, QStringLiteral("out of memory"));
        // Given no password and told the key is plain, GnuTLS fails on an encrypted key; the text
        // then tells which failure it was.
        const int result = gnutls_x509_privkey_import2(parsed, &key, GNUTLS_X509_FMT_PEM, nullptr,
                                                       GNUTLS_PKCS_PLAIN);
        // Only the result code counts from here, so the key is released before the branches.
        gnutls_x509_privkey_deinit(parsed);
        // Both PKCS#8 ("ENCRYPTED PRIVATE KEY") and the older "Proc-Type:
        // 4,ENCRYPTED" say so in the text.
        if (result < 0 && keyPem.contains("ENCRYPTED"))
            return faultOf(Fault::Key, QStringLiteral("is encrypted; give the key without a "
                                                      "passphrase (openssl pkey -in KEY)"));
        if (result < 0)
            return faultOf(Fault::Key, gnutlsText(result));
    }
    // Then as the server loads them, which also matches the key to the
    // certificate.
    gnutls_certificate_credentials_t credentials = nullptr;
    if (gnutls_certificate_allocate_credentials(&credentials) < 0)
        return faultOf(Fault::Mismatch, QStringLiteral("out of memory"));
    const gnutls_datum_t cert = datumOf(certPem);
    const gnutls_datum_t key = datumOf(keyPem);
    // Both texts have parsed alone by now, so a failure here is put down to the pair. Only
    // negative codes are errors.
    const int result =
        gnutls_certificate_set_x509_key_mem(credentials, &cert, &key, GNUTLS_X509_FMT_PEM);
    gnutls_certificate_free_credentials(credentials);
    if (result < 0)
        return faultOf(Fault::Mismatch, gnutlsText(result));
    // The default value means no fault and an empty reason.
    return {};
}
