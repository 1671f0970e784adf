#include "tools/sync/verifier.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutexLocker>
#include <QSet>

#include <algorithm>

#include "core/stopflag.h"
#include "storage/filesystem.h"
#include "storage/packagearchive.h"
#include "storage/safepath.h"

namespace {

using MemberIndex = QHash<QString, const FileEntry *>;

// Members of one archive by name (IMG) or member path (package).
MemberIndex indexMembers(const FileSystem::MemberMap &map, qint32 archiveId)
{
    MemberIndex index;
    const auto it = map.find(archiveId);
    if (it == map.end())
        return index;
    for (const auto &member : it->second) {
        if (!member->name.isEmpty() && !index.contains(member->name))
            index.insert(member->name, member.get());
    }
    return index;
}

bool keptDirectory(const QString &path)
{
    return path == QLatin1String("enbseries") || path == QLatin1String("compressed");
}

} // namespace

Verifier::Verifier(const QString &gameDirectory, bool velora) : m_gameDirectory(gameDirectory), m_velora(velora) {}

QString Verifier::kindText(Kind kind)
{
    switch (kind) {
    case Kind::Missing:
        return QStringLiteral("missing");
    case Kind::Changed:
        return QStringLiteral("changed");
    case Kind::Extra:
        return QStringLiteral("extra");
    }
    return QString();
}

bool Verifier::run(const QByteArray &remoteList)
{
    m_differences.clear();
    FileSystem remote;
    remote.parse(remoteList, false);

    FileSystem disk;
    disk.setRoot(m_gameDirectory);
    if (QFileInfo(m_gameDirectory).isDir()) {
        disk.scanDirectories();
        disk.scanFiles();
        disk.scanImgArchives();
        disk.scanPackageArchives();
        disk.hashFiles();
        if (shouldStop())
            return false;
        disk.hashImgMembers();
        if (shouldStop())
            return false;
    }

    // The scan's own member hashes of a package are what its index claims;
    // the bytes are read here so that a damaged member shows as changed.
    for (auto &[archiveId, members] : disk.rpakMembers) {
        const auto archive = std::find_if(disk.entries.begin(), disk.entries.end(), [id = archiveId](const auto &e) {
            return e->kind == FileEntry::KindPackageArchive && e->archiveId == id;
        });
        if (archive == disk.entries.end())
            continue;
        auto package = Package::Archive::open(m_gameDirectory + QLatin1Char('/') + (*archive)->path, false);
        if (!package)
            continue;
        for (auto &member : members) {
            if (shouldStop())
                return false;
            Package::Entry *record = package->findFile(member->path.toUtf8());
            bool ok = false;
            const QByteArray content = record ? package->readContent(record, &ok) : QByteArray();
            member->md5 = ok ? QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex())
                             : QString();
        }
    }

    QHash<QString, const FileEntry *> onDisk;
    bool hasD3d9Disabled = false;
    for (const auto &entry : disk.entries) {
        if (entry->name.isEmpty())
            continue;
        onDisk.insert(entry->path, entry.get());
        hasD3d9Disabled = hasD3d9Disabled || entry->name == QLatin1String("d3d9.disabled");
    }

    const QSet<QString> diskDirs(disk.directories.cbegin(), disk.directories.cend());
    QSet<QString> remoteDirs;
    for (const QString &dir : qAsConst(remote.directories)) {
        if (dir.isEmpty() || !isSafeRelativePath(dir))
            continue;
        remoteDirs.insert(dir);
        if (!diskDirs.contains(dir))
            m_differences.append({Kind::Missing, dir, 0, 0, true});
    }

    QSet<QString> listed;
    for (const auto &wanted : remote.entries) {
        if (wanted->name.isEmpty() || !isSafeRelativePath(wanted->path))
            continue;
        listed.insert(wanted->path);
        const FileEntry *have = onDisk.value(wanted->path);
        if (!have) {
            if (!(m_velora || wanted->name != QLatin1String("d3d9.dll") || !hasD3d9Disabled))
                continue;
            m_differences.append({Kind::Missing, wanted->path, wanted->size, 0, false});
            continue;
        }
        const bool archive = wanted->kind == FileEntry::KindImgArchive || wanted->kind == FileEntry::KindPackageArchive;
        if (!archive) {
            // An archive on disk where the list has a plain file was never
            // hashed as a whole, so its empty hash already differs.
            if (have->size != wanted->size || have->md5 != wanted->md5)
                m_differences.append({Kind::Changed, wanted->path, wanted->size, have->size, false});
            continue;
        }
        // An archive that could not be read (or is empty) on disk is
        // changed as a whole: the synchronisation would fetch all of it.
        if (have->kind != wanted->kind) {
            m_differences.append({Kind::Changed, wanted->path, wanted->size, have->size, false});
            continue;
        }
        const bool img = wanted->kind == FileEntry::KindImgArchive;
        const FileSystem::MemberMap &remoteMap = img ? remote.imgMembers : remote.rpakMembers;
        const FileSystem::MemberMap &diskMap = img ? disk.imgMembers : disk.rpakMembers;
        const MemberIndex wantedMembers = indexMembers(remoteMap, wanted->archiveId);
        const MemberIndex haveMembers = indexMembers(diskMap, have->archiveId);
        QStringList names = wantedMembers.keys();
        names.sort();
        for (const QString &name : qAsConst(names)) {
            const FileEntry *want = wantedMembers.value(name);
            const FileEntry *got = haveMembers.value(name);
            const QString path = wanted->path + QLatin1Char(':') + name;
            if (!got)
                m_differences.append({Kind::Missing, path, want->size, 0, false});
            else if (got->md5 != want->md5)
                m_differences.append({Kind::Changed, path, want->size, got->size, false});
        }
        names = haveMembers.keys();
        names.sort();
        for (const QString &name : qAsConst(names)) {
            if (!wantedMembers.contains(name))
                m_differences.append(
                    {Kind::Extra, wanted->path + QLatin1Char(':') + name, haveMembers.value(name)->size, 0, false});
        }
    }

    for (const auto &entry : disk.entries) {
        if (entry->name.isEmpty() || listed.contains(entry->path))
            continue;
        if (!m_velora && (entry->path.contains(QLatin1String("compressed/"), Qt::CaseInsensitive) ||
                          entry->name == QLatin1String("d3d9.dll") || entry->name == QLatin1String("d3d9.disabled")))
            continue;
        m_differences.append({Kind::Extra, entry->path, entry->size, 0, false});
    }
    QStringList extraDirs;
    for (const QString &dir : qAsConst(disk.directories)) {
        if (!remoteDirs.contains(dir) && !keptDirectory(dir))
            extraDirs << dir;
    }
    extraDirs.sort();
    for (const QString &dir : qAsConst(extraDirs))
        m_differences.append({Kind::Extra, dir, 0, 0, true});

    std::stable_sort(m_differences.begin(), m_differences.end(),
                     [](const Difference &a, const Difference &b) { return a.path < b.path; });
    return !shouldStop();
}
