/*
 * Unpacks a body in qCompress's layout, a 4-byte big-endian unpacked length followed by a zlib
 * stream, without holding it whole. Inflater takes input in pieces of any size through feed and
 * inflates it in 256 KiB output chunks that go to an optional hash and device. finish then judges
 * whether the stream ended at exactly the announced size. unpack drives one Inflater from a device
 * until input ends or a stop is requested. After any failure, feed answers BadData to every later
 * call.
 */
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
} // namespace

qint64 maxBodySize(qint64 unpackedSize)
{
    // Negative sizes count as 0, so the bound is never below 17. For 1048576: 1048576 + 256 + 64 +
    // 0 + 13 + 4 = 1048913.
    const qint64 n = qMax<qint64>(0, unpackedSize);
    // zlib's compressBound() in 64 bits, plus the length prefix.
    return n + (n >> 12) + (n >> 14) + (n >> 25) + 13 + 4;
}

Inflater::Inflater(const Limits &limits) : m_limits(limits) {}

Inflater::~Inflater()
{
    // m_stream is set only after inflateInit succeeded, so inflateEnd runs only on an initialised
    // stream.
    if (m_stream) {
        inflateEnd(static_cast<z_stream *>(m_stream));
        delete static_cast<z_stream *>(m_stream);
    }
    delete[] m_output;
}

Result Inflater::fail(Result result)
{
    m_failed = true;
    return result;
}

Result Inflater::feed(const char *data, qint64 size, QIODevice *out, QCryptographicHash *hash, QString *error)
{
    if (m_failed)
        return Result::BadData;
    // The prefix may arrive split, for example 3 bytes and then 5. Bytes are taken one at a time
    // until 4 are gathered, and the rest of that call's data goes on to the stream.
    while (m_prefixBytes < 4 && size > 0) {
        m_prefix[m_prefixBytes++] = uchar(*data++);
        --size;
    }
    if (m_prefixBytes < 4)
        return Result::Ok;
    // m_announced below zero means the prefix has not been judged yet; this block runs once.
    if (m_announced < 0) {
        // The server's number is judged before anything is set up for it.
        m_announced = qFromBigEndian<quint32>(m_prefix);
        // A non-negative expectedSize must be matched exactly. Otherwise a non-negative maxSize
        // caps the claim, and a negative limit is not checked.
        if (m_limits.expectedSize >= 0 && m_announced != m_limits.expectedSize)
            return fail(Result::BadData);
        if (m_limits.expectedSize < 0 && m_limits.maxSize >= 0 && m_announced > m_limits.maxSize)
            return fail(Result::BadData);
        auto *zs = new z_stream();
        if (inflateInit(zs) != Z_OK) {
            delete zs;
            return fail(Result::BadData);
        }
        m_stream = zs;
        m_output = new char[kChunk];
    }
    if (m_ended || size <= 0)
        return Result::Ok; // bytes behind the end of the stream are ignored, as qUncompress does
    // Stays false when only the prefix ever came, which finish takes as empty content.
    m_sawStream = true;

    z_stream &zs = *static_cast<z_stream *>(m_stream);
    while (size > 0) {
        // avail_in is a 32-bit uInt, so input goes to zlib in pieces of at most 1 GiB.
        const uInt piece = static_cast<uInt>(qMin<qint64>(size, 1 << 30));
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
        zs.avail_in = piece;
        data += piece;
        size -= piece;
        do {
            zs.next_out = reinterpret_cast<Bytef *>(m_output);
            zs.avail_out = static_cast<uInt>(kChunk);
            const int rc = inflate(&zs, Z_NO_FLUSH);
            // Z_BUF_ERROR only means no progress was possible this call; the check below separates
            // a real stall from that.
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                return fail(Result::BadData);
            const qint64 chunk = kChunk - zs.avail_out;
            // With input left and a whole empty output chunk, no progress
            // means the stream cannot go on.
            if (rc == Z_BUF_ERROR && chunk == 0 && zs.avail_in > 0)
                return fail(Result::BadData);
            m_total += chunk;
            // Output beyond the announced size fails at once, so a body that inflates far larger
            // than claimed stops within one chunk.
            if (m_total > m_announced)
                return fail(Result::BadData);
            if (chunk > 0) {
                if (hash)
                    hash->addData(m_output, static_cast<int>(chunk));
                if (out && out->write(m_output, chunk) != chunk) {
                    if (error)
                        *error = out->errorString();
                    return fail(Result::WriteError);
                }
            }
            if (rc == Z_STREAM_END) {
                m_ended = true;
                // Input left after the end of the stream is dropped.
                return Result::Ok;
            }
        } while (zs.avail_in > 0 || zs.avail_out == 0);
    }
    return Result::Ok;
}

Result Inflater::finish() const
{
    if (m_failed || m_prefixBytes < 4)
        return Result::BadData;
    // qCompress writes the bare prefix for empty content.
    if (!m_sawStream)
        return m_announced == 0 ? Result::Ok : Result::BadData;
    // A stream that zlib never saw end, or one whose total differs from the announced size, is
    // BadData.
    return m_ended && m_total == m_announced ? Result::Ok : Result::BadData;
}

Result unpack(QIODevice &in, QIODevice *out, const Limits &limits, QCryptographicHash *hash, QString *error,
              qint64 *produced)
{
    if (produced)
        *produced = 0;
    Inflater inflater(limits);
    std::unique_ptr<char[]> input(new char[kChunk]);
    for (;;) {
        // A stop is noticed between reads of up to 256 KiB, not during one.
        if (isStopRequested())
            return Result::Stopped;
        const qint64 n = in.read(input.get(), kChunk);
        if (n < 0)
            return Result::ReadError;
        if (n == 0)
            break;
        const Result result = inflater.feed(input.get(), n, out, hash, error);
        // Updated after every feed, failures included, so the caller learns how much was written
        // before an error.
        if (produced)
            *produced = inflater.produced();
        if (result != Result::Ok)
            return result;
    }
    // Input ended without error, so finish decides; input cut short ends as BadData.
    return inflater.finish();
}

} // namespace CompressedBody
