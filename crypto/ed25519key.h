#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

typedef struct evp_pkey_st EVP_PKEY;

// One Ed25519 key, public or private, held by OpenSSL. Everything here is a
// thin call of OpenSSL's EVP interface: the signature scheme itself is
// OpenSSL's, never ours. A key is a plain value used by one thread at a time.
class Ed25519Key final
{
public:
    static constexpr int PublicKeySize = 32;
    static constexpr int SignatureSize = 64;

    Ed25519Key();
    ~Ed25519Key();
    Ed25519Key(Ed25519Key &&other) noexcept;
    Ed25519Key &operator=(Ed25519Key &&other) noexcept;
    Q_DISABLE_COPY(Ed25519Key)

    // A private key in PEM, as `openssl genpkey -algorithm ed25519` writes it.
    // A null key (see isNull) and *error on failure.
    static Ed25519Key fromPrivatePem(const QByteArray &pem, QString *error = nullptr);
    // The 32 raw bytes of a public key.
    static Ed25519Key fromPublicKey(const QByteArray &raw, QString *error = nullptr);
    // A fresh private key from OpenSSL's random generator.
    static Ed25519Key generate();

    [[nodiscard]] bool isNull() const { return !m_key; }
    [[nodiscard]] bool isPrivate() const { return m_private; }
    // The 32 raw bytes of the public half; empty for a null key.
    [[nodiscard]] QByteArray publicKey() const;
    // The private half in PEM (PKCS#8), as openssl writes it; empty for a
    // public or null key.
    [[nodiscard]] QByteArray privatePem() const;

    // The 64-byte signature of message; empty when this is not a private key
    // or OpenSSL fails.
    [[nodiscard]] QByteArray sign(const QByteArray &message) const;
    // True only when signature is this key's signature of message.
    [[nodiscard]] bool verify(const QByteArray &message, const QByteArray &signature) const;

private:
    struct Free
    {
        void operator()(EVP_PKEY *key) const;
    };
    Ed25519Key(EVP_PKEY *key, bool isPrivate);

    std::unique_ptr<EVP_PKEY, Free> m_key;
    bool m_private = false;
};
