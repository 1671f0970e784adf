/*
 * Keeps news pictures enciphered on disk, each under its URL's MD5 hex name. read() refuses
 * oversized files, stamps the file's modification time as a use, and deciphers. write() enciphers,
 * refuses cipher text the whole bound could not hold, and lets makeRoom() evict by that time stamp
 * before QSaveFile commits.
 */
#include "backend/picturecache.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "backend/newspicture.h"
#include "core/mainlog.h"
#include "storage/binarylist.h"

PictureCache::PictureCache(const QString &directory, qint64 maxSize) : m_directory(directory), m_maxSize(maxSize) {}

QString PictureCache::filePath(const QString &directory, const QString &url)
{
    const QByteArray hash = QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Md5).toHex();
    return directory + QLatin1Char('/') + QString::fromLatin1(hash);
}

qint64 PictureCache::sealedSizeBound(qint64 plainSize)
{
    // zlib's compressBound(), the 4-byte length qCompress() puts first, the
    // cipher's version and flags bytes, its random byte and the SHA-1.
    const qint64 deflated = plainSize + (plainSize >> 12) + (plainSize >> 14) + (plainSize >> 25) + 13;
    // For a 4 MiB picture: 4194304 + 1024 + 256 + 0 + 13 = 4195597 deflated, plus 27 gives 4195624
    // bytes.
    return deflated + 4 + 2 + 1 + 20;
}

QByteArray PictureCache::read(const QString &url) const
{
    if (!QDir().mkpath(m_directory))
        return QByteArray();
    QFile cached(filePath(m_directory, url));
    // The size is checked before anything is read, so a huge file never enters memory; it is
    // opened for writing too, so its time stamp can be set.
    if (!cached.exists() || cached.size() > sealedSizeBound(NewsPictureMaxSize) || !cached.open(QIODevice::ReadWrite))
        return QByteArray();
    // The time stamp is the use that eviction goes by.
    (void)cached.setFileTime(QDateTime::currentDateTimeUtc(), QFileDevice::FileModificationTime);
    TextCipher cipher = cacheCipher();
    return cipher.decrypt(cached.readAll());
}

bool PictureCache::write(const QString &url, const QByteArray &picture) const
{
    if (!QDir().mkpath(m_directory))
        return false;
    TextCipher cipher = cacheCipher();
    const QByteArray sealed = cipher.encrypt(picture);
    // A picture larger than the whole bound would empty the cache and still not fit, so it is
    // refused before anything is evicted.
    if (sealed.isEmpty() || sealed.size() > m_maxSize)
        return false;
    const QString path = filePath(m_directory, url);
    makeRoom(sealed.size(), path);
    QSaveFile out(path);
    // QSaveFile renames only on commit(), so a failed write leaves any earlier file for this URL
    // as it was.
    return out.open(QIODevice::WriteOnly) && out.write(sealed) == sealed.size() && out.commit();
}

qint64 PictureCache::size() const
{
    qint64 total = 0;
    const QFileInfoList files = QDir(m_directory).entryInfoList(QDir::Files | QDir::Hidden);
    for (const QFileInfo &file : files)
        total += file.size();
    return total;
}

void PictureCache::makeRoom(qint64 incoming, const QString &replaced) const
{
    // Oldest use last, so the loop takes them from the back.
    QFileInfoList files = QDir(m_directory).entryInfoList(QDir::Files | QDir::Hidden, QDir::Time);
    qint64 total = 0;
    for (const QFileInfo &file : qAsConst(files)) {
        // The file about to be replaced no longer counts.
        if (file.absoluteFilePath() != QFileInfo(replaced).absoluteFilePath())
            total += file.size();
    }
    int evicted = 0;
    // Ends when nothing is left to remove even if still over the bound; a file that cannot be
    // removed leaves the total unchanged.
    while (total + incoming > m_maxSize && !files.isEmpty()) {
        const QFileInfo oldest = files.takeLast();
        if (oldest.absoluteFilePath() == QFileInfo(replaced).absoluteFilePath())
            continue;
        if (QFile::remove(oldest.absoluteFilePath())) {
            total -= oldest.size();
            ++evicted;
        }
    }
    if (evicted > 0)
        writeMainLog("[PictureCache] %d pictures used least recently removed to stay within %lld bytes.", evicted,
                     static_cast<long long>(m_maxSize));
}
