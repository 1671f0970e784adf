#include "storage/treewalk.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
#ifdef Q_OS_UNIX
void walkDirectory(int dirFd, const QString &relative, const TreeWalkOptions &options, const TreeWalkCallback &callback)
{
    DIR *dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    while (const dirent *ent = ::readdir(dir)) {
        const char *name = ent->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        bool isDir = ent->d_type == DT_DIR;
        bool isFile = ent->d_type == DT_REG;
        struct stat st
        {
        };
        if (ent->d_type == DT_UNKNOWN || (isFile && options.files && options.fileDetails)) {
            if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            isDir = S_ISDIR(st.st_mode);
            isFile = S_ISREG(st.st_mode);
        }
        if (!isDir && !(isFile && options.files))
            continue;
        const QString child =
            relative.isEmpty() ? QFile::decodeName(name) : relative + QLatin1Char('/') + QFile::decodeName(name);
        if (isDir) {
            if (options.directories)
                callback(child, true, 0, 0);
            const int childFd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (childFd >= 0)
                walkDirectory(childFd, child, options, callback);
        } else if (options.fileDetails) {
            callback(child, false, qint64(st.st_size), static_cast<quint32>(st.st_mtime));
        } else {
            callback(child, false, 0, 0);
        }
    }
    ::closedir(dir);
}
#endif
} // namespace

void walkTree(const QString &root, const TreeWalkOptions &options, const TreeWalkCallback &callback)
{
    const QString absoluteRoot = QDir(root).absolutePath();
#ifdef Q_OS_UNIX
    const int rootFd = ::open(QFile::encodeName(absoluteRoot).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd >= 0)
        walkDirectory(rootFd, QString(), options, callback);
#else
    QDir::Filters filters = QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden;
    if (options.files)
        filters |= QDir::Files;
    const int prefix = absoluteRoot.endsWith(QLatin1Char('/')) ? absoluteRoot.size() : absoluteRoot.size() + 1;
    QDirIterator it(absoluteRoot, filters, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = it.next().mid(prefix);
        const QFileInfo info = it.fileInfo();
        if (info.isDir()) {
            if (options.directories)
                callback(relative, true, 0, 0);
        } else if (options.fileDetails) {
            callback(relative, false, info.size(), static_cast<quint32>(info.lastModified().toSecsSinceEpoch()));
        } else {
            callback(relative, false, 0, 0);
        }
    }
#endif
}
