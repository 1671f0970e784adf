#include "download/compressedbody.h"

#include "core/stopflag.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QIODevice>
#include <QtEndian>

#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <memory>

namespace CompressedBody {

namespace {
constexpr qint64 kChunk = 256 * 1024;
// Two bits can code a 258-byte copy, so no deflate stream unpacks to more
// than this many bytes per byte it holds.
constexpr qint64 kMaxRatio = 1032;

// libdeflate accepts a few constructs zlib refuses: more than 286 length or
// 30 distance codes in a block's header, and the two reserved length and
// distance symbols of the fixed codes. A body must not be taken here and
// refused by the streamed path (or by the readers of a package, which use
// zlib), so a stream libdeflate has unpacked is walked once more for what
// zlib would refuse. Anything this walk does not expect counts as refused:
// the streamed path then decides.
class StreamCheck
{
public:
    StreamCheck(const uchar *data, qint64 size) : m_begin(data), m_at(data), m_end(data + size) {}

    // True when zlib takes every block; *used receives the stream's length in
    // whole bytes.
    bool run(qint64 *used)
    {
        bool last = false;
        while (!last) {
            refill();
            last = take(1);
            const quint32 type = take(2);
            bool ok = false;
            if (type == 0)
                ok = stored();
            else if (type == 1)
                ok = codes(fixedLengths(), fixedDistances(), true);
            else if (type == 2)
                ok = dynamic();
            if (!ok || m_overrun)
                return false;
        }
        const qint64 bits = (m_at - m_begin) * 8 - m_count + m_pastEnd * 8;
        *used = (bits + 7) / 8;
        return true;
    }

private:
    static constexpr int kFastBits = 10;

    struct Code
    {
        quint16 fast[1 << kFastBits]; // symbol << 4 | length, 0 for longer codes and holes
        quint16 count[16];
        quint16 symbols[320];
    };

    // Follows zlib's rules for a set of code lengths: never over-subscribed,
    // and incomplete only as a single one-bit code (and never for the code
    // lengths' own code). An empty set passes; any use of it fails.
    static bool build(Code &code, const quint8 *lengths, int n, bool lengthCode)
    {
        std::memset(code.count, 0, sizeof code.count);
        for (int i = 0; i < n; ++i)
            ++code.count[lengths[i]];
        code.count[0] = 0;
        int left = 1;
        int longest = 0;
        for (int len = 1; len < 16; ++len) {
            left = (left << 1) - code.count[len];
            if (left < 0)
                return false;
            if (code.count[len])
                longest = len;
        }
        if (left > 0 && longest != 0 && (lengthCode || longest != 1))
            return false;
        quint16 offsets[16];
        offsets[1] = 0;
        for (int len = 1; len < 15; ++len)
            offsets[len + 1] = quint16(offsets[len] + code.count[len]);
        std::memset(code.fast, 0, sizeof code.fast);
        quint32 next[16];
        quint32 canonical = 0;
        for (int len = 1; len < 16; ++len) {
            canonical = (canonical + (len > 1 ? code.count[len - 1] : 0)) << 1;
            next[len] = canonical;
        }
        for (int symbol = 0; symbol < n; ++symbol) {
            const int len = lengths[symbol];
            if (len == 0)
                continue;
            code.symbols[offsets[len]++] = quint16(symbol);
            const quint32 value = next[len]++;
            if (len > kFastBits)
                continue;
            quint32 reversed = 0;
            for (int bit = 0; bit < len; ++bit)
                reversed |= ((value >> bit) & 1u) << (len - 1 - bit);
            for (quint32 index = reversed; index < (1u << kFastBits); index += 1u << len)
                code.fast[index] = quint16(symbol << 4 | len);
        }
        return true;
    }

    static const Code &fixedLengths()
    {
        static const Code code = [] {
            quint8 lengths[288];
            std::memset(lengths, 8, 144);
            std::memset(lengths + 144, 9, 112);
            std::memset(lengths + 256, 7, 24);
            std::memset(lengths + 280, 8, 8);
            Code c;
            build(c, lengths, 288, false);
            return c;
        }();
        return code;
    }
    static const Code &fixedDistances()
    {
        static const Code code = [] {
            quint8 lengths[32];
            std::memset(lengths, 5, sizeof lengths);
            Code c;
            build(c, lengths, 32, false);
            return c;
        }();
        return code;
    }

    // Keeps at least 56 bits at hand; past the end they read as zeros, which
    // counts as a failure once they are used.
    void refill()
    {
        if (m_end - m_at >= 8) {
            m_bits |= qFromLittleEndian<quint64>(m_at) << m_count;
            m_at += (63 - m_count) >> 3;
            m_count |= 56;
            return;
        }
        while (m_count <= 56) {
            if (m_at < m_end)
                m_bits |= quint64(*m_at++) << m_count;
            else
                ++m_pastEnd;
            m_count += 8;
        }
    }
    quint32 take(int n)
    {
        const quint32 value = quint32(m_bits & ((quint64(1) << n) - 1));
        m_bits >>= n;
        m_count -= n;
        // Bits made up past the end are the last ones in the buffer.
        if (m_pastEnd > 0 && m_count < m_pastEnd * 8)
            m_overrun = true;
        return value;
    }
    // A symbol, or -1 for a code the set does not hold.
    int decode(const Code &code)
    {
        const quint16 entry = code.fast[m_bits & ((1u << kFastBits) - 1)];
        if (entry != 0) {
            take(entry & 15);
            return entry >> 4;
        }
        int value = 0;
        int first = 0;
        int index = 0;
        for (int len = 1; len < 16; ++len) {
            value |= int(take(1));
            const int count = code.count[len];
            if (value - count < first)
                return code.symbols[index + (value - first)];
            index += count;
            first = (first + count) << 1;
            value <<= 1;
        }
        return -1;
    }

    bool stored()
    {
        take(m_count & 7);
        if (m_overrun)
            return false;
        // Back to whole bytes: what the buffer holds is unread input.
        const uchar *at = m_at - m_count / 8 + m_pastEnd;
        m_bits = 0;
        m_count = 0;
        m_pastEnd = 0;
        if (m_end - at < 4)
            return false;
        const quint16 length = qFromLittleEndian<quint16>(at);
        const quint16 complement = qFromLittleEndian<quint16>(at + 2);
        if (length != quint16(~complement) || m_end - at - 4 < length)
            return false;
        m_at = at + 4 + length;
        return true;
    }

    bool dynamic()
    {
        const int lengthCount = int(take(5)) + 257;
        const int distanceCount = int(take(5)) + 1;
        const int codeLengthCount = int(take(4)) + 4;
        if (lengthCount > 286 || distanceCount > 30)
            return false;
        static constexpr quint8 kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        quint8 lengths[320] = {};
        for (int i = 0; i < codeLengthCount; ++i) {
            refill();
            lengths[kOrder[i]] = quint8(take(3));
        }
        if (!build(m_lengths, lengths, 19, true))
            return false;
        const int total = lengthCount + distanceCount;
        std::memset(lengths, 0, sizeof lengths);
        for (int i = 0; i < total;) {
            refill();
            const int symbol = decode(m_lengths);
            if (symbol < 0)
                return false;
            if (symbol < 16) {
                lengths[i++] = quint8(symbol);
                continue;
            }
            int repeat = 0;
            quint8 value = 0;
            if (symbol == 16) {
                if (i == 0)
                    return false;
                value = lengths[i - 1];
                repeat = 3 + int(take(2));
            } else if (symbol == 17) {
                repeat = 3 + int(take(3));
            } else {
                repeat = 11 + int(take(7));
            }
            if (i + repeat > total)
                return false;
            while (repeat-- > 0)
                lengths[i++] = value;
        }
        if (lengths[256] == 0)
            return false;
        if (!build(m_literals, lengths, lengthCount, false) ||
            !build(m_distances, lengths + lengthCount, distanceCount, false))
            return false;
        return codes(m_literals, m_distances, false);
    }

    bool codes(const Code &literals, const Code &distances, bool fixed)
    {
        for (;;) {
            refill();
            const int symbol = decode(literals);
            if (symbol < 0 || m_overrun)
                return false;
            if (symbol < 256)
                continue;
            if (symbol == 256)
                return true;
            if (fixed && symbol > 285)
                return false;
            if (symbol >= 265 && symbol < 285)
                take((symbol - 261) >> 2);
            const int distance = decode(distances);
            if (distance < 0 || (fixed && distance > 29))
                return false;
            if (distance >= 4)
                take((distance >> 1) - 1);
        }
    }

    const uchar *m_begin;
    const uchar *m_at;
    const uchar *m_end;
    quint64 m_bits = 0;
    int m_count = 0;
    int m_pastEnd = 0; // zero bytes added behind the input
    bool m_overrun = false;
    Code m_lengths;
    Code m_literals;
    Code m_distances;
};

struct DecompressorDeleter
{
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};
} // namespace

qint64 maxBodySize(qint64 unpackedSize)
{
    const qint64 n = qMax<qint64>(0, unpackedSize);
    // zlib's compressBound() in 64 bits, plus the length prefix.
    return n + (n >> 12) + (n >> 14) + (n >> 25) + 13 + 4;
}

Inflater::Inflater(const Limits &limits) : m_limits(limits) {}

Inflater::~Inflater()
{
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
    while (m_prefixBytes < 4 && size > 0) {
        m_prefix[m_prefixBytes++] = uchar(*data++);
        --size;
    }
    if (m_prefixBytes < 4)
        return Result::Ok;
    if (m_announced < 0) {
        // The server's number is judged before anything is set up for it.
        m_announced = qFromBigEndian<quint32>(m_prefix);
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
    m_sawStream = true;

    z_stream &zs = *static_cast<z_stream *>(m_stream);
    while (size > 0) {
        const uInt piece = static_cast<uInt>(qMin<qint64>(size, 1 << 30));
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
        zs.avail_in = piece;
        data += piece;
        size -= piece;
        do {
            zs.next_out = reinterpret_cast<Bytef *>(m_output);
            zs.avail_out = static_cast<uInt>(kChunk);
            const int rc = inflate(&zs, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                return fail(Result::BadData);
            const qint64 chunk = kChunk - zs.avail_out;
            // With input left and a whole empty output chunk, no progress
            // means the stream cannot go on.
            if (rc == Z_BUF_ERROR && chunk == 0 && zs.avail_in > 0)
                return fail(Result::BadData);
            m_total += chunk;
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
    return m_ended && m_total == m_announced ? Result::Ok : Result::BadData;
}

namespace Detail {

Result streamed(QIODevice &in, QIODevice *out, const Limits &limits, QCryptographicHash *hash, QString *error,
                qint64 *produced)
{
    if (produced)
        *produced = 0;
    Inflater inflater(limits);
    std::unique_ptr<char[]> input(new char[kChunk]);
    for (;;) {
        if (isStopRequested())
            return Result::Stopped;
        const qint64 n = in.read(input.get(), kChunk);
        if (n < 0)
            return Result::ReadError;
        if (n == 0)
            break;
        const Result result = inflater.feed(input.get(), n, out, hash, error);
        if (produced)
            *produced = inflater.produced();
        if (result != Result::Ok)
            return result;
    }
    return inflater.finish();
}

bool whole(const char *body, qint64 size, QIODevice *out, const Limits &limits, QCryptographicHash *hash,
           QString *error, qint64 *produced, Result *result)
{
    // Only a body the streamed path would unpack completely is taken here;
    // every refusal, with its exact timing and partial output, is left to it.
    if (size <= 4 || size > maxBodySize(WholeMaxSize))
        return false;
    const qint64 announced = qFromBigEndian<quint32>(body);
    if (limits.expectedSize >= 0 ? announced != limits.expectedSize : limits.maxSize >= 0 && announced > limits.maxSize)
        return false;
    // The announced length is allocated, so it has to fit what the body can
    // hold before anything is set aside for it.
    const qint64 streamSize = size - 4;
    if (announced == 0 || announced > WholeMaxSize || announced > streamSize * kMaxRatio)
        return false;
    const auto *stream = reinterpret_cast<const uchar *>(body + 4);
    // zlib's header rules: deflate, a window of at most 32 KiB, no preset
    // dictionary.
    if (streamSize < 6 || (stream[0] & 0x0f) != 8 || (stream[0] >> 4) > 7 || (stream[0] << 8 | stream[1]) % 31 != 0 ||
        (stream[1] & 0x20) != 0)
        return false;
    std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(libdeflate_alloc_decompressor());
    if (!decompressor)
        return false;
    std::unique_ptr<char[]> content(new (std::nothrow) char[size_t(announced)]);
    if (!content)
        return false;
    size_t usedIn = 0;
    size_t usedOut = 0;
    if (libdeflate_zlib_decompress_ex(decompressor.get(), stream, size_t(streamSize), content.get(), size_t(announced),
                                      &usedIn, &usedOut) != LIBDEFLATE_SUCCESS ||
        qint64(usedOut) != announced)
        return false;
    qint64 deflateUsed = 0;
    StreamCheck check(stream + 2, streamSize - 6);
    if (!check.run(&deflateUsed) || deflateUsed + 6 != qint64(usedIn))
        return false;

    if (isStopRequested()) {
        *result = Result::Stopped;
        return true;
    }
    if (produced)
        *produced = announced;
    if (hash)
        hash->addData(content.get(), int(announced));
    if (out && out->write(content.get(), announced) != announced) {
        if (error)
            *error = out->errorString();
        *result = Result::WriteError;
        return true;
    }
    *result = isStopRequested() ? Result::Stopped : Result::Ok;
    return true;
}

} // namespace Detail

Result unpack(QIODevice &in, QIODevice *out, const Limits &limits, QCryptographicHash *hash, QString *error,
              qint64 *produced)
{
    if (produced)
        *produced = 0;
    if (isStopRequested())
        return Result::Stopped;
    const qint64 start = in.pos();
    const qint64 size = in.isSequential() ? -1 : in.size() - start;
    if (size > 4 && size <= maxBodySize(Detail::WholeMaxSize)) {
        Result result = Result::Ok;
        if (auto *buffer = qobject_cast<QBuffer *>(&in)) {
            // The body is in memory already.
            if (Detail::whole(buffer->data().constData() + start, size, out, limits, hash, error, produced, &result)) {
                in.seek(in.size());
                return result;
            }
        } else {
            std::unique_ptr<char[]> body(new (std::nothrow) char[size_t(size)]);
            if (body && in.read(body.get(), size) == size) {
                if (Detail::whole(body.get(), size, out, limits, hash, error, produced, &result)) {
                    in.seek(in.size());
                    return result;
                }
            }
            // The streamed path reads the body again, and meets any read
            // error itself.
            if (!in.seek(start))
                return Result::ReadError;
        }
    }
    return Detail::streamed(in, out, limits, hash, error, produced);
}

} // namespace CompressedBody
