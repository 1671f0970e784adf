#pragma once

#include <QByteArray>
#include <QString>

class QCryptographicHash;
class QFileDevice;
class QIODevice;

// The one way the launcher and the publisher read a file into a hash: in
// fixed chunks, so memory stays bounded whatever the size, with a stop
// request seen between chunks, so closing never waits for a large file.
namespace FileHash {

inline constexpr qint64 ChunkSize = 4 * 1024 * 1024;

enum class Result { Complete, Stopped, ReadError, WriteError };

// Adds what `in` holds from its position to its end (or the next `limit`
// bytes when limit >= 0) to hash. When copyTo is given every chunk is
// written there too, so joining parts and hashing them is one pass. buffer
// is scratch space kept by the caller between files; it is grown on first
// use. *bytes receives the count read. A source that ends before `limit`
// is Complete: the caller compares the count with what it expected.
[[nodiscard]] Result feed(QIODevice &in, QCryptographicHash &hash, QByteArray &buffer, qint64 *bytes = nullptr,
                          QIODevice *copyTo = nullptr, qint64 limit = -1);

// Adds the rest of an open file to hash. Complete only when at least the
// size the file had before reading was read. An empty buffer is sized to the
// file, up to ChunkSize.
[[nodiscard]] Result addWholeFile(QFileDevice &file, QCryptographicHash &hash, QByteArray &buffer);

// The lower-case hex MD5 of a whole file. Complete only when the file could
// be opened and every byte it held when opened was read.
[[nodiscard]] Result md5OfFile(const QString &path, QString *md5);

[[nodiscard]] QString hex(const QCryptographicHash &hash);

} // namespace FileHash
