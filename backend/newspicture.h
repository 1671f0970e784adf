#pragma once

#include <QByteArray>
#include <QImage>

// Largest news picture accepted as bytes on the wire, and the largest side a
// decoded picture keeps: well above what a news card shows.
inline constexpr qint64 NewsPictureMaxSize = 4 * 1024 * 1024;
inline constexpr int NewsPictureMaxSide = 2048;
// Pixels a picture's header may announce: a larger one is refused before
// anything is decoded, since some formats decode whole before they scale.
inline constexpr qint64 NewsPictureMaxPixels = qint64(4096) * 4096;

// A news picture from its bytes, scaled down while it is read to at most
// NewsPictureMaxSide pixels a side (aspect kept). A null image when the bytes
// are too many, not a picture, or the header announces more than
// NewsPictureMaxPixels.
QImage decodeNewsPicture(const QByteArray &data);
