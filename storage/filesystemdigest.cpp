// FileSystem's digest: one MD5 over the model's content, independent of its
// order, so the driver can tell an unchanged tree without comparing it.

#include "storage/filesystem.h"

#include <algorithm>
#include <vector>

#include <QCryptographicHash>

#include "storage/filehash.h"

QString FileSystem::digest(bool withModificationTimes) const
{
    std::vector<QByteArray> dirLines, entryLines, imgLines, rpakLines;
    dirLines.reserve(directories.size());
    for (const QString &directory : directories) {
        if (!directory.isEmpty())
            dirLines.push_back(directory.toUtf8());
    }
    entryLines.reserve(entries.size());
    for (const auto &e : entries) {
        if (e->name.isEmpty())
            continue;
        QByteArray line = e->path.toUtf8();
        const QByteArray hashOrTime = withModificationTimes ? QByteArray::number(e->mtime) : e->md5.toUtf8();
        switch (e->kind) {
        case FileEntry::KindImgArchive:
            line.append(" ia");
            break;
        case FileEntry::KindPackageArchive:
            line.append(" ra");
            break;
        case FileEntry::KindAudioFile:
            line.append(" af ").append(QByteArray::number(e->size)).append(' ');
            line.append(QByteArray::number(e->blockCount)).append(' ').append(QByteArray::number(e->blockSize));
            line.append(' ').append(hashOrTime);
            break;
        default:
            line.append(" f ").append(QByteArray::number(e->size)).append(' ').append(hashOrTime);
            break;
        }
        entryLines.push_back(line);
    }
    for (const auto &e : entries) {
        if (e->name.isEmpty() || (e->kind != FileEntry::KindImgArchive && e->kind != FileEntry::KindPackageArchive))
            continue;
        const bool img = e->kind == FileEntry::KindImgArchive;
        const MemberMap &map = img ? imgMembers : rpakMembers;
        const auto list = map.find(e->archiveId);
        if (list == map.end())
            continue;
        const QByteArray prefix = e->path.toUtf8() + ':';
        for (const auto &m : list->second) {
            if (m->name.isEmpty())
                continue;
            if (img) {
                QByteArray line = prefix + m->name.toUtf8() + ' ' + QByteArray::number(m->size);
                if (!withModificationTimes)
                    line.append(' ').append(m->md5.toUtf8());
                imgLines.push_back(line);
            } else {
                rpakLines.push_back(prefix + m->path.toUtf8() + ' ' + m->md5.toUtf8());
            }
        }
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    for (auto *lines : {&dirLines, &entryLines, &imgLines, &rpakLines}) {
        // Lines of a normalised model are mostly in order already; sorting
        // them anyway costs n log n comparisons.
        if (!std::is_sorted(lines->begin(), lines->end()))
            std::sort(lines->begin(), lines->end());
        // Each line ends with a line feed: without a terminator, "a" + "bc"
        // and "ab" + "c" would be the same content.
        for (const QByteArray &line : *lines) {
            hash.addData(line);
            hash.addData("\n", 1);
        }
    }
    return FileHash::hex(hash);
}
