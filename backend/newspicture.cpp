#include "backend/newspicture.h"

#include <QBuffer>
#include <QImageReader>

QImage decodeNewsPicture(const QByteArray &data)
{
    if (data.isEmpty() || data.size() > NewsPictureMaxSize)
        return QImage();
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly))
        return QImage();
    QImageReader reader(&buffer);
    // The header's claim first: a few hundred bytes can announce a picture
    // of gigabytes, and the decoder would allocate it before failing.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty() || qint64(size.width()) * size.height() > NewsPictureMaxPixels)
        return QImage();
    if (size.width() > NewsPictureMaxSide || size.height() > NewsPictureMaxSide)
        reader.setScaledSize(size.scaled(NewsPictureMaxSide, NewsPictureMaxSide, Qt::KeepAspectRatio));
    QImage image;
    if (!reader.read(&image))
        return QImage();
    return image;
}
