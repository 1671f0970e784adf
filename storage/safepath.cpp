#include "storage/safepath.h"

#include <QStringList>

bool isSafeRelativePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        return false;
    for (const QChar c : path) {
        // A colon covers drive letters ("C:") and alternate data streams.
        if (c == QLatin1Char('\\') || c == QLatin1Char(':') || c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

QString safeJoin(const QString &root, const QString &path)
{
    if (!isSafeRelativePath(path))
        return QString();
    if (root.endsWith(QLatin1Char('/')))
        return root + path;
    return root + QLatin1Char('/') + path;
}
