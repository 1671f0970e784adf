#include "download/compressedbody.h"

#include "core/stopflag.h"

#include <QCryptographicHash>
#include <QIODevice>
#include <QtEndian>

#include <zlib.h>

#include <memory>

namespace CompressedBody {

namespace {
constexpr qint64 kChunk = 256 * 1024;

struct InflateGuard
{
    z_stream stream{};
    bool ready = false;
    ~InflateGuard()
    {
        if (ready)
            inflateEnd(&stream);
    }
};
} // namespace

qint64 maxBodySize(qint64 unpackedSize)
{
    const qint64 n = qMax<qint64>(0, unpackedSize);
    // zlib's compressBound() in 64 bits, plus the length prefix.
    return n + (n >> 12) + (n >> 14) + (n >> 25) + 13 + 4;
}

Result unpack(QIODevice &in, QIODevice *out, const Limits &limits, QCryptographicHash *hash, QString *error,
              qint64 *produced)
{
    qint64 total = 0;
    if (produced)
        *produced = 0;

    uchar prefix[4];
    const qint64 got = in.read(reinterpret_cast<char *>(prefix), 4);
    if (got < 0)
        return Result::ReadError;
    if (got < 4)
        return Result::BadData;
    const qint64 announced = qFromBigEndian<quint32>(prefix);
    if (limits.expectedSize >= 0 && announced != limits.expectedSize)
        return Result::BadData;
    if (limits.expectedSize < 0 && limits.maxSize >= 0 && announced > limits.maxSize)
        return Result::BadData;

    std::unique_ptr<char[]> input(new char[kChunk]);
    std::unique_ptr<char[]> output(new char[kChunk]);

    InflateGuard guard;
    if (inflateInit(&guard.stream) != Z_OK)
        return Result::BadData;
    guard.ready = true;
    z_stream &zs = guard.stream;

    bool sawInput = false;
    for (;;) {
        if (stopRequested.load(std::memory_order_relaxed))
            return Result::Stopped;
        if (zs.avail_in == 0) {
            const qint64 n = in.read(input.get(), kChunk);
            if (n < 0)
                return Result::ReadError;
            if (n == 0) {
                // qCompress writes the bare prefix for empty content.
                if (!sawInput && announced == 0)
                    return Result::Ok;
                return Result::BadData;
            }
            sawInput = true;
            zs.next_in = reinterpret_cast<Bytef *>(input.get());
            zs.avail_in = static_cast<uInt>(n);
        }
        zs.next_out = reinterpret_cast<Bytef *>(output.get());
        zs.avail_out = static_cast<uInt>(kChunk);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            return Result::BadData;
        // With input left and a whole empty output chunk, no progress means
        // the stream cannot go on.
        if (rc == Z_BUF_ERROR && zs.avail_in > 0)
            return Result::BadData;
        const qint64 chunk = kChunk - zs.avail_out;
        total += chunk;
        if (total > announced)
            return Result::BadData;
        if (chunk > 0) {
            if (hash)
                hash->addData(output.get(), static_cast<int>(chunk));
            if (out) {
                const qint64 written = out->write(output.get(), chunk);
                if (written != chunk) {
                    if (error)
                        *error = out->errorString();
                    return Result::WriteError;
                }
            }
            if (produced)
                *produced = total;
        }
        if (rc == Z_STREAM_END)
            break;
    }
    return total == announced ? Result::Ok : Result::BadData;
}

} // namespace CompressedBody
