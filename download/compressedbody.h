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

// Unpacks in to out (out may be null to check the body only). The unpacked
// bytes are fed to hash when given; *produced receives their count.
Result unpack(QIODevice &in, QIODevice *out, const Limits &limits, QCryptographicHash *hash, QString *error,
              qint64 *produced = nullptr);

// Upper bound of a zlib stream's length for content of the given length, plus
// the 4-byte prefix; a body longer than this cannot be valid.
qint64 maxBodySize(qint64 unpackedSize);

} // namespace CompressedBody
