#include "storage/safepath.h"

bool isSafeRelativePath(const QString &path)
{
    // One pass without allocating: the scans call this for every file.
    const int n = path.size();
    if (n == 0)
        return false;
    const QChar *data = path.constData();
    int componentStart = 0;
    for (int i = 0; i <= n; ++i) {
        const ushort c = i < n ? data[i].unicode() : ushort('/');
        if (c == '/') {
            const int length = i - componentStart;
            // Empty components also cover a leading or trailing "/".
            if (length == 0)
                return false;
            if (data[componentStart] == QLatin1Char('.') &&
                (length == 1 || (length == 2 && data[componentStart + 1] == QLatin1Char('.'))))
                return false;
            componentStart = i + 1;
            continue;
        }
        // A colon covers drive letters ("C:") and alternate data streams.
        if (c == '\\' || c == ':' || c < 0x20 || c == 0x7f)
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
