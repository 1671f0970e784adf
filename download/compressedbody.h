#pragma once

#include <QString>

class QCryptographicHash;
class QIODevice;

// The ".compressed" layout: a 4-byte big-endian length of the unpacked content
// followed by a zlib stream (what qCompress writes). Bodies are unpacked in
// bounded chunks straight into their destination, so a file of any size needs
// only a few hundred kilobytes of memory, and the length a server announces
// is checked before anything is allocated for it.
namespace CompressedBody {

enum class Result {
    Ok,
    BadData,    // wrong announced length, broken stream, truncated or too long
    ReadError,  // the source could not be read
    WriteError, // the destination refused bytes; *error holds its error text
    Stopped,    // the launcher is closing
};

struct Limits
{
    qint64 expectedSize = -1; // exact unpacked length required, or -1
    qint64 maxSize = -1;      // upper bound when expectedSize is -1
};

// Unpacks a body that arrives in pieces, as a network reply delivers it. The
// announced length is checked as soon as its 4 bytes are in.
class Inflater final
{
public:
    explicit Inflater(const Limits &limits);
    ~Inflater();
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    // Unpacks the next piece into out (may be null) and hash (may be null).
    // BadData and WriteError are final: later pieces are refused.
    Result feed(const char *data, qint64 size, QIODevice *out, QCryptographicHash *hash, QString *error);
    // After the last piece: Ok only for a complete stream of exactly the
    // announced length.
    Result finish() const;
    [[nodiscard]] qint64 produced() const { return m_total; }

private:
    Result fail(Result result);

    Limits m_limits;
    void *m_stream = nullptr; // z_stream, kept out of this header
    char *m_output = nullptr;
    uchar m_prefix[4] = {};
    int m_prefixBytes = 0;
    qint64 m_announced = -1;
    qint64 m_total = 0;
    bool m_sawStream = false;
    bool m_ended = false;
    bool m_failed = false;
};

// Unpacks in to out (out may be null to check the body only). The unpacked
// bytes are fed to hash when given; *produced receives their count.
Result unpack(QIODevice &in, QIODevice *out, const Limits &limits, QCryptographicHash *hash, QString *error,
              qint64 *produced = nullptr);

// Upper bound of a zlib stream's length for content of the given length, plus
// the 4-byte prefix; a body longer than this cannot be valid.
qint64 maxBodySize(qint64 unpackedSize);

} // namespace CompressedBody
