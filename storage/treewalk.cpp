/*
 * Lists every directory and wanted file below a root and hands each to the callback as a path
 * relative to that root. classifyTreeEntry makes the decision for each entry on both platforms. On
 * Unix, walkDirectory recurses through directory descriptors, reading the entry type from readdir
 * and calling fstatat only when it must. Elsewhere a single QDirIterator walks the tree. Size and
 * time are passed only when fileDetails is set.
 */
#include "storage/treewalk.h"

#include <QDateTime>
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

TreeWalkEntry classifyTreeEntry(const QString &name, bool isDirectory, bool isRegularFile, bool isLink,
                                const TreeWalkOptions &options)
{
    // A link with a name that linksNamed accepts becomes a File, but only when files are wanted.
    // For example, a link "x.tmp" is a File when linksNamed accepts "x.tmp", and Skip otherwise.
    if (options.files && options.linksNamed && (isLink || isRegularFile) && options.linksNamed(name))
        return TreeWalkEntry::File;
    if (isLink)
        return TreeWalkEntry::Skip;
    if (isDirectory)
        return TreeWalkEntry::Directory;
    if (isRegularFile && options.files)
        return TreeWalkEntry::File;
    return TreeWalkEntry::Skip;
}

namespace {
#ifdef Q_OS_UNIX
// Takes ownership of dirFd. fdopendir adopts it and closedir releases it, and it is closed here if
// fdopendir fails. Recursion goes as deep as the tree does.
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
        bool isLink = ent->d_type == DT_LNK;
        struct stat st
        {
        };
        const bool linksWanted = options.files && options.linksNamed;
        // With AT_SYMLINK_NOFOLLOW a link reports itself rather than its target. An entry that
        // cannot be stat'ed is silently skipped.
        if (ent->d_type == DT_UNKNOWN ||
            (options.files && options.fileDetails && (isFile || (isLink && linksWanted)))) {
            if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            isDir = S_ISDIR(st.st_mode);
            isFile = S_ISREG(st.st_mode);
            isLink = S_ISLNK(st.st_mode);
        }
        // Most entries are decided by their type alone; the name is decoded
        // only where it matters.
        if (!isDir && !(isFile && options.files) && !(isLink && linksWanted))
            continue;
        const QString fileName = QFile::decodeName(name);
        const TreeWalkEntry kind = classifyTreeEntry(fileName, isDir, isFile, isLink, options);
        if (kind == TreeWalkEntry::Skip)
            continue;
        const QString child = relative.isEmpty() ? fileName : relative + QLatin1Char('/') + fileName;
        if (kind == TreeWalkEntry::Directory) {
            if (options.directories)
                callback(child, true, 0, 0);
            // O_NOFOLLOW refuses to open a directory that was swapped for a link after readdir.
            // The recursive call takes ownership of childFd and closes it.
            const int childFd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (childFd >= 0)
                walkDirectory(childFd, child, options, callback);
        } else if (options.fileDetails) {
            // Whenever fileDetails is set and the entry is a File, st has already been filled by
            // the fstatat above.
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
    // The root itself is opened without O_NOFOLLOW, so a root that is a link is still walked. If
    // the open fails, nothing is listed and no error is reported.
    const int rootFd = ::open(QFile::encodeName(absoluteRoot).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd >= 0)
        walkDirectory(rootFd, QString(), options, callback);
#else
    // Links are listed and judged one by one (classifyTreeEntry); without
    // FollowSymlinks the iterator never descends into a linked directory.
    // Qt lists ".lnk" shortcuts only with System, so only a walk that wants
    // links by name asks for it.
    QDir::Filters filters = QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden;
    if (options.files)
        filters |= QDir::Files;
    if (options.files && options.linksNamed)
        filters |= QDir::System;
    // The prefix length strips the root and its slash. For example, with root "/g" the prefix is
    // 3, so "/g/a/b" becomes "a/b".
    const int prefix = absoluteRoot.endsWith(QLatin1Char('/')) ? absoluteRoot.size() : absoluteRoot.size() + 1;
    QDirIterator it(absoluteRoot, filters, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = it.next().mid(prefix);
        const QFileInfo info = it.fileInfo();
        const TreeWalkEntry kind =
            classifyTreeEntry(info.fileName(), info.isDir(), info.isFile(), info.isSymLink(), options);
        if (kind == TreeWalkEntry::Directory) {
            if (options.directories)
                callback(relative, true, 0, 0);
        } else if (kind == TreeWalkEntry::File) {
            if (options.fileDetails)
                callback(relative, false, info.size(), static_cast<quint32>(info.lastModified().toSecsSinceEpoch()));
            else
                callback(relative, false, 0, 0);
        }
    }
#endif
}
