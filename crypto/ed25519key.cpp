/*
 * Wraps an OpenSSL key handle in a movable value that loads, generates, exports, signs and
 * verifies Ed25519 keys. Keys come from a PEM private key, 32 raw public bytes or generation, and
 * only those marked private can export PEM or sign. Each OpenSSL failure path clears the thread's
 * error queue before returning an empty result, so a later unrelated OpenSSL user finds no stale
 * entries.
 */
#include "crypto/ed25519key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>

namespace {

struct FreeBio
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
struct FreeDigestContext
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
using Bio = std::unique_ptr<BIO, FreeBio>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, FreeDigestContext>;

// Only the first queued code is reported, then the whole queue is emptied; with nothing queued the
// result is the caller's text alone.
QString openSslError(const char *what)
{
    // The queue may hold several entries; the first says what went wrong, and
    // none must be left behind for an unrelated later call (Qt's TLS reads it).
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QString::fromLatin1(what);
    char text[256];
    // ERR_error_string_n cuts the text to the 256-byte buffer and terminates it.
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(what) + QStringLiteral(" (") + QString::fromLatin1(text) + QLatin1Char(')');
}

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

} // namespace

void Ed25519Key::Free::operator()(EVP_PKEY *key) const
{
    EVP_PKEY_free(key);
}

Ed25519Key::Ed25519Key() = default;
Ed25519Key::~Ed25519Key() = default;
Ed25519Key::Ed25519Key(Ed25519Key &&other) noexcept = default;
Ed25519Key &Ed25519Key::operator=(Ed25519Key &&other) noexcept = default;

// Takes ownership of key; the Free deleter releases it when the value is destroyed or replaced.
Ed25519Key::Ed25519Key(EVP_PKEY *key, bool isPrivate) : m_key(key), m_private(isPrivate) {}

Ed25519Key Ed25519Key::fromPrivatePem(const QByteArray &pem, QString *error)
{
    // The 64 KiB cap keeps the size within the int that BIO_new_mem_buf takes and refuses an
    // oversized file before any parsing.
    if (pem.size() > 64 * 1024) {
        setError(error, QStringLiteral("the key file is far too large for an Ed25519 key"));
        return Ed25519Key();
    }
    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!bio) {
        setError(error, openSslError("cannot read the key"));
        return Ed25519Key();
    }
    // A null password callback with a null password: an encrypted key is
    // refused instead of prompting on the terminal.
    EVP_PKEY *key = PEM_read_bio_PrivateKey(
        bio.get(), nullptr, [](char *, int, int, void *) { return 0; }, nullptr);
    if (!key) {
        setError(error, openSslError("not a private key in PEM (an encrypted key needs its password removed)"));
        return Ed25519Key();
    }
    // PEM_read_bio_PrivateKey accepts any key type, so an RSA or EC key parses fine; it is freed
    // here because no Ed25519Key owns it yet.
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        setError(error, QStringLiteral("the key is not an Ed25519 key (openssl genpkey -algorithm ed25519)"));
        return Ed25519Key();
    }
    return Ed25519Key(key, true);
}

Ed25519Key Ed25519Key::fromPublicKey(const QByteArray &raw, QString *error)
{
    if (raw.size() != PublicKeySize) {
        setError(error, QStringLiteral("an Ed25519 public key has 32 bytes, not %1").arg(raw.size()));
        return Ed25519Key();
    }
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(raw.constData()), size_t(raw.size()));
    if (!key) {
        setError(error, openSslError("not an Ed25519 public key"));
        return Ed25519Key();
    }
    return Ed25519Key(key, false);
}

Ed25519Key Ed25519Key::generate()
{
    // On failure the result is a null key and no error text is kept, unlike the two loaders.
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key) {
        ERR_clear_error();
        return Ed25519Key();
    }
    return Ed25519Key(key, true);
}

QByteArray Ed25519Key::publicKey() const
{
    if (!m_key)
        return QByteArray();
    QByteArray raw(PublicKeySize, Qt::Uninitialized);
    size_t length = size_t(raw.size());
    // The length goes in as the buffer size and must come back as 32; any other count is treated
    // as a key without a public half.
    if (EVP_PKEY_get_raw_public_key(m_key.get(), reinterpret_cast<unsigned char *>(raw.data()), &length) != 1 ||
        length != size_t(PublicKeySize)) {
        ERR_clear_error();
        return QByteArray();
    }
    return raw;
}

QByteArray Ed25519Key::privatePem() const
{
    if (!m_key || !m_private)
        return QByteArray();
    Bio bio(BIO_new(BIO_s_mem()));
    // With no cipher and no password, the PEM is written unencrypted.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), m_key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ERR_clear_error();
        return QByteArray();
    }
    char *data = nullptr;
    // The data pointer points into the BIO's own buffer, so the bytes are copied into the
    // QByteArray before bio is freed on return.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? QByteArray(data, int(length)) : QByteArray();
}

QByteArray Ed25519Key::sign(const QByteArray &message) const
{
    if (!m_key || !m_private)
        return QByteArray();
    DigestContext context(EVP_MD_CTX_new());
    // The buffer is sized for a signature up front; OpenSSL reports the bytes it wrote in length,
    // and any count but 64 is refused.
    QByteArray signature(SignatureSize, Qt::Uninitialized);
    size_t length = size_t(signature.size());
    // Ed25519 hashes the message itself: no digest is named, and the message
    // goes in one call (it has no streaming form).
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                       reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size())) != 1 ||
        length != size_t(SignatureSize)) {
        ERR_clear_error();
        return QByteArray();
    }
    return signature;
}

bool Ed25519Key::verify(const QByteArray &message, const QByteArray &signature) const
{
    // A public-only key can verify; only the signature's size is checked here, everything else by
    // OpenSSL.
    if (!m_key || signature.size() != SignatureSize)
        return false;
    DigestContext context(EVP_MD_CTX_new());
    const bool good =
        context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, m_key.get()) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                         size_t(signature.size()), reinterpret_cast<const unsigned char *>(message.constData()),
                         size_t(message.size())) == 1;
    // Cleared on both outcomes, so a rejected signature leaves nothing queued.
    ERR_clear_error();
    return good;
}
