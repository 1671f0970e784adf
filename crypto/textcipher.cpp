#include "crypto/textcipher.h"

#include "crypto/inflatebound.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QtEndian>

namespace {

// One generator for the whole process, reseeded by every cipher that is
// constructed. It only supplies the random first byte of a block, so the weak
// seed costs nothing but variety.
QMutex g_randomMutex;
QRandomGenerator g_random;

void reseedRandom()
{
    QMutexLocker lock(&g_randomMutex);
    g_random.seed(quint32(QDateTime::currentMSecsSinceEpoch() & 0xFFFF));
}

constexpr int ChecksumLength = 2;
constexpr int HashLength = 20;

bool uncompressPayload(const QByteArray &payload, QByteArray &out)
{
    if (payload.size() < 4)
        return false;
    const quint32 claimed = qFromBigEndian<quint32>(payload.constData());
    if (payload.size() == 4)
        return claimed == 0 ? (out.clear(), true) : false;
    // A claim the stream cannot hold is damage; trusting it would make
    // qUncompress try to allocate up to 4 GiB.
    if (qint64(claimed) > Inflate::maxUnpackedSize(payload.size() - 4))
        return false;
    out = qUncompress(payload);
    // An empty result from a non-empty claim means the stream was damaged.
    return !out.isEmpty() || claimed == 0;
}

} // namespace

TextCipher::TextCipher()
{
    reseedRandom();
}

TextCipher::TextCipher(quint64 key)
{
    setKey(key);
    reseedRandom();
}

void TextCipher::setKey(quint64 key)
{
    m_key = key;
    m_keyBytes.resize(8);
    for (int i = 0; i < 8; ++i)
        m_keyBytes[i] = char((key >> (8 * i)) & 0xFF);
}

quint8 TextCipher::nextRandomByte() const
{
    if (m_fixedRandomByte)
        return *m_fixedRandomByte;
    QMutexLocker lock(&g_randomMutex);
    return quint8(g_random.generate() & 0xFF);
}

QByteArray TextCipher::encrypt(const QByteArray &plain)
{
    if (m_keyBytes.isEmpty()) {
        qWarning("No key set.");
        m_lastError = ErrorNoKeySet;
        return {};
    }

    QByteArray data = plain;
    CryptoFlags flags = CryptoFlagNone;

    if (m_compression == CompressionAlways) {
        data = qCompress(data, 9);
        flags |= CryptoFlagCompression;
    } else if (m_compression == CompressionAuto) {
        QByteArray candidate = qCompress(data, 9);
        if (candidate.size() < data.size()) {
            data = candidate;
            flags |= CryptoFlagCompression;
        }
    }

    QByteArray prefix;
    if (m_integrity == ProtectionChecksum) {
        flags |= CryptoFlagChecksum;
        const quint16 sum = qChecksum(data.constData(), uint(data.size()));
        prefix.append(char(sum >> 8));
        prefix.append(char(sum & 0xFF));
    } else if (m_integrity == ProtectionHash) {
        flags |= CryptoFlagHash;
        prefix = QCryptographicHash::hash(data, QCryptographicHash::Sha1);
    }

    QByteArray block;
    block.reserve(1 + prefix.size() + data.size());
    block.append(char(nextRandomByte()));
    block.append(prefix);
    block.append(data);

    // Each byte also depends on the cipher byte before it, so a different
    // random first byte changes every byte that follows.
    const auto *key = reinterpret_cast<const quint8 *>(m_keyBytes.constData());
    auto *bytes = reinterpret_cast<quint8 *>(block.data());
    quint8 last = 0;
    for (int i = 0; i < block.size(); ++i) {
        bytes[i] = quint8(bytes[i] ^ key[i % 8] ^ last);
        last = bytes[i];
    }

    QByteArray result;
    result.reserve(2 + block.size());
    result.append(Version);
    result.append(char(int(flags)));
    result.append(block);
    m_lastError = ErrorNoError;
    return result;
}

QByteArray TextCipher::decrypt(const QByteArray &cipher)
{
    if (m_keyBytes.isEmpty()) {
        qWarning("No key set.");
        m_lastError = ErrorNoKeySet;
        return {};
    }
    if (cipher.size() <= 2)
        return {};
    if (cipher.at(0) != Version) {
        m_lastError = ErrorUnknownVersion;
        qWarning("Invalid version or not a cyphertext.");
        return {};
    }

    const CryptoFlags flags(quint8(cipher.at(1)));
    QByteArray block = cipher.mid(2);

    const auto *key = reinterpret_cast<const quint8 *>(m_keyBytes.constData());
    auto *bytes = reinterpret_cast<quint8 *>(block.data());
    quint8 last = 0;
    for (int i = 0; i < block.size(); ++i) {
        const quint8 enc = bytes[i];
        bytes[i] = quint8(enc ^ key[i % 8] ^ last);
        last = enc;
    }

    block.remove(0, 1);

    if (flags.testFlag(CryptoFlagChecksum)) {
        if (block.size() < ChecksumLength) {
            m_lastError = ErrorIntegrityFailed;
            return {};
        }
        const quint16 stored = qFromBigEndian<quint16>(block.constData());
        block.remove(0, ChecksumLength);
        if (stored != qChecksum(block.constData(), uint(block.size()))) {
            m_lastError = ErrorIntegrityFailed;
            return {};
        }
    } else if (flags.testFlag(CryptoFlagHash)) {
        if (block.size() < HashLength) {
            m_lastError = ErrorIntegrityFailed;
            return {};
        }
        const QByteArray stored = block.left(HashLength);
        block.remove(0, HashLength);
        if (stored != QCryptographicHash::hash(block, QCryptographicHash::Sha1)) {
            m_lastError = ErrorIntegrityFailed;
            return {};
        }
    }

    if (flags.testFlag(CryptoFlagCompression)) {
        QByteArray plain;
        if (!uncompressPayload(block, plain)) {
            // Unprotected or unlucky damage inside the compressed stream: an
            // empty result must not pass for a successfully deciphered text.
            m_lastError = ErrorIntegrityFailed;
            return {};
        }
        block = plain;
    }

    m_lastError = ErrorNoError;
    return block;
}
