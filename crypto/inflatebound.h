#pragma once

#include <QtGlobal>

// Deflate cannot expand data by more than 1032:1 (a 258-byte match in two
// bits), so a zlib stream of n bytes never unpacks to more than about
// 1032 * n. Every length prefix read from a file is held against this before
// anything is allocated for it: a damaged prefix would otherwise make
// qUncompress reserve up to its full claim.
namespace Inflate {

inline constexpr qint64 MaxRatio = 1032;
// Room for the zlib header and trailer of a very short stream.
inline constexpr qint64 Slack = 1024;

[[nodiscard]] constexpr qint64 maxUnpackedSize(qint64 streamBytes)
{
    return streamBytes <= 0 ? 0 : streamBytes * MaxRatio + Slack;
}

} // namespace Inflate
