/*
 * Produces the flood backend's data. apiReply() builds the JSON array for a "servers" or "news"
 * request, and each news item names a picture URL under /flood/. picture() later parses that URL
 * back into a size and a seed to render the PNG. The generation and item index in the URL choose
 * the noise, so the same URL always yields the same bytes and a new generation yields new ones.
 */
#include "flooddata.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace Flood {
namespace {
constexpr int PictureWidth = 256;
constexpr int MaxPictureKb = 8192;
} // namespace

std::optional<std::string> apiReply(const QString &operation, const std::string &base, const Shape &shape,
                                    int generation)
{
    QJsonArray list;
    if (operation == QLatin1String("servers") && shape.servers > 0) {
        for (int i = 0; i < shape.servers; ++i) {
            QJsonObject server;
            server.insert(QStringLiteral("new_name"),
                          QStringLiteral("<b>Flood</b> %1 <img src='http://127.0.0.1:1/x.png'>").arg(i));
            server.insert(QStringLiteral("addr"), QStringLiteral("127.0.0.1"));
            // Ports cycle through 7771 to 7774; for example, server 5 gets 7772.
            server.insert(QStringLiteral("port"), 7771 + i % 4);
            list.append(server);
        }
    } else if (operation == QLatin1String("news") && shape.news > 0) {
        const QString root = QString::fromStdString(base) + QStringLiteral("/flood/%1/").arg(shape.pictureKb);
        for (int i = 0; i < shape.news; ++i) {
            QJsonObject item;
            item.insert(QStringLiteral("caption"), QStringLiteral("<h1>News %1</h1>").arg(i));
            item.insert(QStringLiteral("text"), QStringLiteral("<a href='http://x'>Text</a> of news %1").arg(i));
            item.insert(QStringLiteral("date"), QStringLiteral("13.12.2026"));
            item.insert(QStringLiteral("link"), QStringLiteral("https://example.invalid/news/%1").arg(i));
            // Example: pictureKb 200, generation 3 and item 7 give <base>/flood/200/3-7.png, which
            // the regex in picture() accepts.
            item.insert(QStringLiteral("image"), root + QStringLiteral("%1-%2.png").arg(generation).arg(i));
            list.append(item);
        }
    } else {
        return std::nullopt;
    }
    return QJsonDocument(list).toJson(QJsonDocument::Compact).toStdString();
}

std::optional<QByteArray> picture(const QString &path)
{
    static const QRegularExpression name(QStringLiteral("^/flood/(\\d{1,4})/(\\d{1,6})-(\\d{1,6})\\.png$"));
    const QRegularExpressionMatch match = name.match(path);
    if (!match.hasMatch())
        return std::nullopt;
    // KB is clamped to 1..8192, so "/flood/0/1-1.png" still yields a one-row picture.
    const int kb = qBound(1, match.captured(1).toInt(), MaxPictureKb);
    const quint32 seed = match.captured(2).toUInt() * 1000003u + match.captured(3).toUInt();
    // Noise does not compress, so the file is about as large as its pixels.
    QImage image(PictureWidth, qMax(1, kb * 1024 / (PictureWidth * 3)), QImage::Format_RGB888);
    // Height follows from three bytes per pixel: 200 KB gives 204800 / 768 = 266 rows. Seeding
    // from the path's numbers makes the noise repeatable.
    QRandomGenerator random(seed);
    for (int y = 0; y < image.height(); ++y) {
        uchar *line = image.scanLine(y);
        for (int x = 0; x < PictureWidth * 3; ++x)
            line[x] = uchar(random.generate());
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // Stored, not deflated: quick to make, and noise would not shrink anyway.
    writer.setQuality(100);
    // An encoding failure gives nothing, just like an unknown path.
    if (!writer.write(image))
        return std::nullopt;
    return bytes;
}

} // namespace Flood
