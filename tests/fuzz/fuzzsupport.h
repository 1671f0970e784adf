#pragma once

// What every fuzz target shares: a scratch folder that is the working
// directory (so the launcher's log lands there and is kept small), files
// written from the input, and a way to stop on a broken promise that no
// sanitizer would see, such as a file that grew far beyond its input.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace Fuzz {

inline QTemporaryDir &scratch()
{
    static QTemporaryDir dir;
    static const bool entered = dir.isValid() && QDir::setCurrent(dir.path());
    if (!entered)
        std::abort();
    return dir;
}

inline QString path(const QString &name)
{
    return scratch().filePath(name);
}

// The log is appended to on every refused record; a long run must not fill
// the disk with it.
inline void trimLog()
{
    const QString log = path(QStringLiteral("mainLog.log"));
    if (QFileInfo(log).size() > 1024 * 1024)
        QFile::remove(log);
}

inline bool writeInput(const QString &file, const uint8_t *data, size_t size)
{
    QFile out(file);
    return out.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           out.write(reinterpret_cast<const char *>(data), qint64(size)) == qint64(size);
}

[[noreturn]] inline void broken(const char *what, qint64 have, qint64 limit)
{
    std::fprintf(stderr, "fuzz: %s: %lld bytes, at most %lld expected\n", what, static_cast<long long>(have),
                 static_cast<long long>(limit));
    std::abort();
}

} // namespace Fuzz
