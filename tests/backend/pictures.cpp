/*
 * Makes PNG bytes for the decoder tests. pngPicture encodes a one-colour QImage through Qt, while
 * pngBomb assembles the signature and the IHDR, IDAT and IEND chunks by hand, so its header can
 * claim a size whose pixel data is never fully present. chunk frames every hand-made chunk.
 */
#include "pictures.h"

#include <QBuffer>
#include <QImage>
#include <QtEndian>

#include <zlib.h>

namespace {
// Lays out one chunk: the data length as 4 big-endian bytes, the 4-byte type, the data, then the
// CRC-32 of type and data, also big-endian.
QByteArray chunk(const char type[4], const QByteArray &data)
{
    QByteArray out;
    quint32 length = qToBigEndian(static_cast<quint32>(data.size()));
    out.append(reinterpret_cast<const char *>(&length), 4);
    const QByteArray body = QByteArray(type, 4) + data;
    out.append(body);
    quint32 crc = qToBigEndian(static_cast<quint32>(
        crc32(0, reinterpret_cast<const Bytef *>(body.constData()), static_cast<uInt>(body.size()))));
    out.append(reinterpret_cast<const char *>(&crc), 4);
    return out;
}
} // namespace

QByteArray pngPicture(int width, int height, QColor colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray pngBomb(quint32 width, quint32 height, bool complete)
{
    QByteArray header;
    const quint32 w = qToBigEndian(width);
    const quint32 h = qToBigEndian(height);
    header.append(reinterpret_cast<const char *>(&w), 4);
    header.append(reinterpret_cast<const char *>(&h), 4);
    header.append(char(8)); // bit depth
    header.append(char(0)); // greyscale
    // Compression method, filter method and interlace are all 0.
    header.append(3, char(0));

    // Every row is a filter byte and its pixels, all zero.
    const qint64 all = qint64(height) * (qint64(width) + 1);
    // A complete picture holds every row's bytes up to 64 MiB; for example, 4096 x 4096 gives 4096
    // * 4097 = 16,781,312 bytes, which is under the cap. An incomplete one holds 64 KiB, so the
    // picture is short of its claimed rows.
    QByteArray rows(int(complete ? qMin<qint64>(all, 64 * 1024 * 1024) : 64 * 1024), '\0');
    uLongf size = compressBound(static_cast<uLong>(rows.size()));
    QByteArray packed(static_cast<int>(size), '\0');
    // Level 9 squeezes the all-zero rows down to a few kilobytes.
    compress2(reinterpret_cast<Bytef *>(packed.data()), &size, reinterpret_cast<const Bytef *>(rows.constData()),
              static_cast<uLong>(rows.size()), 9);
    // Shrinks the buffer from compressBound to the size compress2 actually wrote.
    packed.resize(static_cast<int>(size));

    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", {});
}
