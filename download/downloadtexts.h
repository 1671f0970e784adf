#pragma once

#include <QString>

#include "download/downloadstate.h"

// The two texts of the download status line. Kept apart from the scheduler so
// the exact wording can be checked without a network.
namespace DownloadTexts {

// "%1/%2 Байт", "%1/%2 КБ" or "%1/%2 МБ", chosen by total.
QString sizeText(quint64 done, quint64 total);

// " (? МБ/с)" while the speed is unknown (-1), else the speed in the unit its
// size calls for.
QString speedText(qint32 speed);

// The left-hand text for a task in the given state. For a member of an archive
// fetched member by member, name is the member and archive the archive's path;
// for anything else archive is empty and name is the item's path.
QString mainText(DownloadState state, const QString &name, const QString &archive, int networkError, int retryDelay);

// Which byte counts the size text of a task in the given state shows: the
// bytes received of the bytes announced while the body is on its way or has
// failed (a finished body waiting for the check keeps its state, and so its
// counts, until the check starts), and the unit's size of itself while it is
// checked or saved; 0 of the unit's size before it starts.
struct SizeCounts
{
    quint64 done = 0;
    quint64 total = 0;
};
SizeCounts sizeCounts(DownloadState state, quint64 bytesDone, quint64 bytesTotal, quint64 unitSize);

// Smoothed speed: half the previous value plus half the rate of the last
// interval, truncated to whole bytes per second.
qint32 smoothSpeed(qint32 previous, quint64 bytes, quint32 elapsedMs);

} // namespace DownloadTexts
