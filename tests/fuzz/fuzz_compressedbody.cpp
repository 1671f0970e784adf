// The ".compressed" bodies a server sends: unpacked in one piece and in the
// pieces a network delivers, under a size limit. Both ways must agree, and
// nothing may come out beyond the limit.

#include "download/compressedbody.h"
#include "tests/fuzz/fuzzsupport.h"

#include <QBuffer>
#include <QCryptographicHash>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    constexpr qint64 maxSize = 1 << 20;
    // The first byte picks the piece length, the rest is the body.
    const qint64 piece = 1 + data[0] % 64;
    const QByteArray body(reinterpret_cast<const char *>(data + 1), int(size - 1));

    QBuffer in;
    in.setData(body);
    in.open(QIODevice::ReadOnly);
    QByteArray whole;
    QBuffer out(&whole);
    out.open(QIODevice::WriteOnly);
    qint64 produced = 0;
    const CompressedBody::Result once = CompressedBody::unpack(in, &out, {-1, maxSize}, nullptr, nullptr, &produced);
    if (whole.size() > maxSize)
        Fuzz::broken("unpacked past the limit", whole.size(), maxSize);

    CompressedBody::Inflater inflater({-1, maxSize});
    QByteArray pieces;
    QBuffer piecesOut(&pieces);
    piecesOut.open(QIODevice::WriteOnly);
    CompressedBody::Result fed = CompressedBody::Result::Ok;
    for (qint64 at = 0; at < body.size() && fed == CompressedBody::Result::Ok; at += piece)
        fed = inflater.feed(body.constData() + at, qMin(piece, body.size() - at), &piecesOut, nullptr, nullptr);
    if (fed == CompressedBody::Result::Ok)
        fed = inflater.finish();
    if ((once == CompressedBody::Result::Ok) != (fed == CompressedBody::Result::Ok) ||
        (once == CompressedBody::Result::Ok && pieces != whole))
        Fuzz::broken("pieces and whole body disagree", pieces.size(), whole.size());
    return 0;
}
