#pragma once

#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

// A fresh P-256 key and a self-signed certificate for 127.0.0.1 and
// localhost, valid from a day ago for a year. Made at every start, so nothing
// secret is ever committed.
class SelfSignedCert final
{
public:
    SelfSignedCert();
    ~SelfSignedCert();
    SelfSignedCert(const SelfSignedCert &) = delete;
    SelfSignedCert &operator=(const SelfSignedCert &) = delete;

    bool isValid() const { return m_cert && m_key; }
    X509 *cert() const { return m_cert; }
    EVP_PKEY *key() const { return m_key; }
    std::string certificatePem() const;

private:
    X509 *m_cert = nullptr;
    EVP_PKEY *m_key = nullptr;
};
