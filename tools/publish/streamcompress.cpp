/*
 * Writes the ".compressed" layout, a 4-byte big-endian content length followed by a zlib stream.
 * compressStream writes the prefix itself and then deflates the input in 4 MiB chunks, checking
 * that the number of bytes read matches the declared size. compressBuffer leaves the work to
 * qCompress, which produces the same layout.
 */
#include "tools/publish/streamcompress.h"

#include <QIODevice>
#include <QtEndian>

#include <zlib.h>

namespace {
constexpr qint64 kChunk = 4 * 1024 * 1024;
}

bool compressStream(QIODevice &in, quint32 contentSize, QIODevice &out, QString *error)
{
    uchar prefix[4];
    qToBigEndian<quint32>(contentSize, prefix);
    if (out.write(reinterpret_cast<const char *>(prefix), 4) != 4) {
        *error = out.errorString();
        return false;
    }

    z_stream zs{};
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) {
        *error = QStringLiteral("zlib could not be initialised");
        return false;
    }
    QByteArray input;
    QByteArray output(kChunk, Qt::Uninitialized);
    quint64 total = 0;
    bool ok = true;
    int flush = Z_NO_FLUSH;
    while (ok && flush != Z_FINISH) {
        input = in.read(kChunk);
        // An empty read while bytes are still reported as available counts as a read error; any
        // other empty read means end of input.
        if (input.isEmpty() && !in.atEnd() && in.bytesAvailable() > 0) {
            *error = in.errorString();
            ok = false;
            break;
        }
        total += static_cast<quint64>(input.size());
        // The pass with empty input uses Z_FINISH, which flushes zlib's remaining output and ends
        // the outer loop.
        flush = input.isEmpty() ? Z_FINISH : Z_NO_FLUSH;
        zs.next_in = reinterpret_cast<Bytef *>(input.data());
        zs.avail_in = static_cast<uInt>(input.size());
        // deflate is called again as long as it fills the whole output chunk, because more output
        // may be pending.
        do {
            zs.next_out = reinterpret_cast<Bytef *>(output.data());
            zs.avail_out = static_cast<uInt>(output.size());
            const int rc = deflate(&zs, flush);
            if (rc == Z_STREAM_ERROR) {
                *error = QStringLiteral("zlib stream error");
                ok = false;
                break;
            }
            const qint64 produced = output.size() - static_cast<qint64>(zs.avail_out);
            if (produced > 0 && out.write(output.constData(), produced) != produced) {
                *error = out.errorString();
                ok = false;
                break;
            }
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    // A file that grew from 1000 to 1200 bytes while it was read gives "1200 of 1000 bytes".
    if (ok && total != contentSize) {
        *error = QStringLiteral("the file changed while it was read (%1 of %2 bytes)").arg(total).arg(contentSize);
        ok = false;
    }
    return ok;
}

QByteArray compressBuffer(const QByteArray &content)
{
    // qCompress writes exactly the layout the launcher expects.
    return qCompress(content);
}
