#pragma once

#include <QByteArray>
#include <QFlags>
#include <QtGlobal>

#include <optional>

// The cipher of the launcher's private caches (server list, saved sync state,
// news pictures). It only keeps casual readers and editors out: the key is
// built into the program. Cipher text layout: version byte 0x1C, flags byte,
// then the chained-XOR block [random byte][integrity prefix][payload].
//
// A TextCipher is a plain value used by one thread at a time.
class TextCipher final
{
public:
    enum CompressionMode {
        CompressionAuto = 0,
        CompressionAlways = 1,
        CompressionNever = 2,
    };

    enum IntegrityProtection {
        ProtectionNone = 0,
        ProtectionChecksum = 1,
        ProtectionHash = 2,
    };

    enum Error {
        ErrorNoError = 0,
        ErrorNoKeySet = 1,
        ErrorUnknownVersion = 2,
        ErrorIntegrityFailed = 3,
    };

    enum CryptoFlag {
        CryptoFlagNone = 0x00,
        CryptoFlagCompression = 0x01,
        CryptoFlagChecksum = 0x02,
        CryptoFlagHash = 0x04,
    };
    Q_DECLARE_FLAGS(CryptoFlags, CryptoFlag)

    static constexpr char Version = 0x1C;

    // No key: encrypt and decrypt refuse with ErrorNoKeySet until setKey().
    TextCipher();
    explicit TextCipher(quint64 key);

    // The key of the launcher's caches is kept as two halves in the code that
    // uses it; this joins them.
    static constexpr quint64 makeKey(quint32 low, quint32 high) { return (quint64(high) << 32) | low; }

    void setKey(quint64 key);
    quint64 key() const { return m_key; }
    QByteArray keyBytes() const { return m_keyBytes; }

    void setCompressionMode(CompressionMode mode) { m_compression = mode; }
    CompressionMode compressionMode() const { return m_compression; }

    void setIntegrityProtection(IntegrityProtection protection) { m_integrity = protection; }
    IntegrityProtection integrityProtection() const { return m_integrity; }

    // Empty result on failure; lastError() says why.
    [[nodiscard]] QByteArray encrypt(const QByteArray &plain);
    [[nodiscard]] QByteArray decrypt(const QByteArray &cipher);

    Error lastError() const { return m_lastError; }

    // Fixes the otherwise random first byte of the block, so that tests can
    // compare cipher text byte for byte with a vector worked out by hand.
    void setRandomByteForTesting(quint8 value) { m_fixedRandomByte = value; }

private:
    quint8 nextRandomByte() const;

    quint64 m_key = 0;
    QByteArray m_keyBytes;
    CompressionMode m_compression = CompressionAuto;
    IntegrityProtection m_integrity = ProtectionChecksum;
    Error m_lastError = ErrorNoError;
    std::optional<quint8> m_fixedRandomByte;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(TextCipher::CryptoFlags)
