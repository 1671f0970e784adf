/*
 * Builds, at construction, an EC key and a self-signed X.509 certificate in OpenSSL objects the
 * class owns, and can export the certificate as PEM. Each step's success feeds ok. If any step
 * fails, the certificate is freed and left null so isValid() reports false, while the key may
 * still be set.
 */
#include "selfsignedcert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

SelfSignedCert::SelfSignedCert()
{
    m_key = EVP_EC_gen("P-256");
    if (!m_key)
        return;
    X509 *cert = X509_new();
    if (!cert)
        return;
    // The version value 2 means X.509 v3, which the subjectAltName extension added below requires.
    bool ok = X509_set_version(cert, 2) == 1;
    unsigned char serial[8] = {};
    ok = ok && RAND_bytes(serial, sizeof serial) == 1;
    // Clearing the top bit keeps the DER-encoded serial positive.
    serial[0] &= 0x7F;
    BIGNUM *serialNumber = BN_bin2bn(serial, sizeof serial, nullptr);
    ok = ok && serialNumber && BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(cert));
    BN_free(serialNumber);
    // Sets validity from one day back to 365 days ahead, in seconds relative to now.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), -24L * 3600);
    ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
    ok = ok && X509_set_pubkey(cert, m_key) == 1;
    X509_NAME *name = X509_get_subject_name(cert);
    ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char *>("kestrin-devserver"), -1, -1, 0);
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
    // Making the issuer equal to the subject is what makes the certificate self-signed.
    ok = ok && X509_set_issuer_name(cert, name) == 1;
    if (ok) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        // The certificate serves as both issuer and subject for the extension context.
        X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION *names =
            X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        ok = names && X509_add_ext(cert, names, -1) == 1;
        X509_EXTENSION_free(names);
    }
    // Signs with its own key using SHA-256.
    ok = ok && X509_sign(cert, m_key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(cert);
        return;
    }
    m_cert = cert;
}

SelfSignedCert::~SelfSignedCert()
{
    // After a failed constructor, either pointer may be null.
    X509_free(m_cert);
    EVP_PKEY_free(m_key);
}

std::string SelfSignedCert::certificatePem() const
{
    if (!m_cert)
        return std::string();
    // Writes into a memory BIO; returns an empty string when there is no certificate or any step
    // fails.
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio)
        return std::string();
    std::string pem;
    if (PEM_write_bio_X509(bio, m_cert) == 1) {
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        if (size > 0)
            pem.assign(data, static_cast<size_t>(size));
    }
    BIO_free(bio);
    return pem;
}
