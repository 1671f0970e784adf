#pragma once

#include <QByteArray>
#include <QString>

// Bytes the news picture cache may hold on disk, cipher text counted.
inline constexpr qint64 PictureCacheMaxSize = 64 * 1024 * 1024;

// The enciphered news pictures of earlier starts, one file per picture URL
// in one folder. It never holds more than its bound: before a picture is
// written, the pictures used least recently (read or written) go until the
// new one fits. A read counts as a use. Used by one thread at a time.
class PictureCache final
{
public:
    explicit PictureCache(const QString &directory, qint64 maxSize = PictureCacheMaxSize);

    // directory + "/" + the 32 lower-case hex digits of the MD5 of the URL's
    // UTF-8 bytes.
    static QString filePath(const QString &directory, const QString &url);
    // The largest cipher text a picture of `plainSize` bytes becomes: the
    // cipher compresses whatever it gets, and a picture's bytes do not
    // compress, so zlib's own worst case is added, and the cipher's header
    // and hash.
    static qint64 sealedSizeBound(qint64 plainSize);

    // The picture stored for `url`; empty when there is none, the file is
    // larger than any picture could be, or it does not decipher.
    [[nodiscard]] QByteArray read(const QString &url) const;
    // Stores `picture` for `url`, making room first; false when it could not
    // be written (the cache is then as it was, less what made room).
    bool write(const QString &url, const QByteArray &picture) const;
    // Bytes the folder's files hold now.
    [[nodiscard]] qint64 size() const;

private:
    void makeRoom(qint64 incoming, const QString &replaced) const;

    QString m_directory;
    qint64 m_maxSize;
};
