#include "storage/binarylist.h"

#include "core/launcherdir.h"

#include <QFile>
#include <QSaveFile>

namespace {
// The two halves of the cache key, joined at run time where they are used.
constexpr quint32 CacheKeyLow = 0x6B3E1F29u;
constexpr quint32 CacheKeyHigh = 0xA4C75D08u;
} // namespace

quint64 cacheKey()
{
    return TextCipher::makeKey(CacheKeyLow, CacheKeyHigh);
}

TextCipher cacheCipher()
{
    TextCipher cipher(cacheKey());
    cipher.setCompressionMode(TextCipher::CompressionAlways);
    cipher.setIntegrityProtection(TextCipher::ProtectionHash);
    return cipher;
}

QByteArray readBinaryList(const QString &name)
{
    QFile file(launcherPath(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray magic = file.read(BinaryListMagicLength);
    if (magic != QByteArray::fromRawData(BinaryListMagic, BinaryListMagicLength))
        return {};
    const QByteArray cipherText = file.readAll();
    TextCipher cipher = cacheCipher();
    return cipher.decrypt(cipherText);
}

bool writeBinaryList(const QString &name, const QByteArray &plaintext)
{
    TextCipher cipher = cacheCipher();
    const QByteArray cipherText = cipher.encrypt(plaintext);
    if (cipherText.isEmpty())
        return false;

    // Written beside the target and renamed over it on commit, so a crash or
    // a full disk never leaves a half-written state file behind.
    QSaveFile file(launcherPath(name));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(BinaryListMagic, BinaryListMagicLength) != BinaryListMagicLength ||
        file.write(cipherText) != cipherText.size())
        return false;
    return file.commit();
}
