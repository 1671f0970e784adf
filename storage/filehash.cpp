/*
 * Streams a device through a hash chunk by chunk, reusing one buffer. feed is the loop.
 * addWholeFile adds a check that nothing went missing, and md5OfFile opens a file and runs both.
 */
#include "storage/filehash.h"

#include <QCryptographicHash>
#include <QFile>

#include "core/stopflag.h"

namespace FileHash {

Result feed(QIODevice &in, QCryptographicHash &hash, QByteArray &buffer, qint64 *bytes, QIODevice *copyTo, qint64 limit)
{
    if (buffer.isEmpty())
        buffer.resize(int(ChunkSize));
    qint64 total = 0;
    Result result = Result::Complete;
    // The stop flag is checked before each chunk, so a stop ends the loop after at most one more
    // read.
    while (limit < 0 || total < limit) {
        if (isStopRequested()) {
            result = Result::Stopped;
            break;
        }
        const qint64 want = limit < 0 ? buffer.size() : qMin<qint64>(buffer.size(), limit - total);
        const qint64 got = in.read(buffer.data(), want);
        if (got < 0) {
            result = Result::ReadError;
            break;
        }
        if (got == 0)
            break;
        // A short write ends the loop before that chunk is hashed, so the hash covers only what
        // was copied.
        if (copyTo && copyTo->write(buffer.constData(), got) != got) {
            result = Result::WriteError;
            break;
        }
        hash.addData(buffer.constData(), int(got));
        total += got;
    }
    // The count is reported on every outcome, including errors and stops.
    if (bytes)
        *bytes = total;
    return result;
}

Result addWholeFile(QFileDevice &file, QCryptographicHash &hash, QByteArray &buffer)
{
    // The size before reading sets both the buffer and the minimum. An empty file gets a one-byte
    // buffer and a 10 MiB file gets 4 MiB. A file that shrank while being read gives ReadError;
    // one that grew is still Complete.
    const qint64 expected = file.size();
    // A small file needs no 4 MiB of scratch space.
    if (buffer.isEmpty())
        buffer.resize(int(qBound<qint64>(1, expected, ChunkSize)));
    qint64 read = 0;
    const Result result = feed(file, hash, buffer, &read);
    if (result == Result::Complete && read < expected)
        return Result::ReadError;
    return result;
}

Result md5OfFile(const QString &path, QString *md5)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return Result::ReadError;
    QByteArray buffer;
    QCryptographicHash hash(QCryptographicHash::Md5);
    const Result result = addWholeFile(file, hash, buffer);
    // *md5 is written only for a complete read.
    if (result == Result::Complete)
        *md5 = hex(hash);
    return result;
}

QString hex(const QCryptographicHash &hash)
{
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace FileHash
