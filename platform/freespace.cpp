/*
 * Reports the bytes free to the user at a folder, through the installed query when one is set and
 * through the volume's storage information otherwise.
 */
#include "platform/freespace.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStorageInfo>

namespace {
QMutex g_mutex;
std::function<qint64(const QString &)> g_query;
} // namespace

qint64 freeBytesForUser(const QString &dir)
{
    std::function<qint64(const QString &)> query;
    {
        QMutexLocker lock(&g_mutex);
        // The query is copied under the lock and called outside it, so a slow query does not hold
        // up setFreeSpaceQuery(), and replacing the query meanwhile does not touch the copy being
        // run.
        query = g_query;
    }
    if (query)
        return query(dir);
    const QStorageInfo info(dir);
    // -1 stands for unknown: a path whose volume is invalid or not ready.
    if (!info.isValid() || !info.isReady())
        return -1;
    return info.bytesAvailable();
}

// Setting an empty function brings back the storage lookup.
void setFreeSpaceQuery(std::function<qint64(const QString &dir)> query)
{
    QMutexLocker lock(&g_mutex);
    g_query = std::move(query);
}
