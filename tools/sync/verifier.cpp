/*
 * Compares a game directory with a remote file list without writing anything. run parses the list
 * and blanks remote entries whose paths would leave the directory. It then scans and hashes the
 * disk's files, IMG members and package members, and hands both sides to planSync under the
 * content-check rules. The plan's directory, file and member actions are flattened into Difference
 * records sorted by path, and DiskIndex looks up the on-disk size of each changed file or member.
 * The stop flag is polled between stages, and run returns false once it is set.
 */
#include "tools/sync/verifier.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QHash>

#include <algorithm>

#include "core/stopflag.h"
#include "storage/filesystem.h"
#include "storage/packagearchive.h"
#include "storage/safepath.h"
#include "sync/syncplan.h"

namespace {

// A remote path that could leave the game directory names nothing on disk;
// it is left out of the comparison without a word, as verifying writes
// nothing, not even a log.
void blankUnsafePaths(FileSystem &remote)
{
    for (QString &dir : remote.directories) {
        if (!dir.isEmpty() && !isSafeRelativePath(dir))
            dir.clear();
    }
    for (const auto &entry : remote.entries) {
        if (!entry->name.isEmpty() && !isSafeRelativePath(entry->path))
            entry->name.clear();
    }
}

// The scan's own member hashes of a package are what its index claims; the
// bytes are read here so that a damaged member shows as changed. False when
// a stop was requested.
bool hashPackageMembers(FileSystem &disk, const QString &gameDirectory)
{
    // rpakMembers maps an archive id to its members; the id is matched to the disk entry of
    // package-archive kind with the same archiveId to find the file to open.
    for (auto &[archiveId, members] : disk.rpakMembers) {
        const auto archive = std::find_if(disk.entries.begin(), disk.entries.end(), [id = archiveId](const auto &e) {
            return e->kind == FileEntry::KindPackageArchive && e->archiveId == id;
        });
        // A member group whose archive entry is absent, or whose package fails to open, keeps the
        // hashes the scan gave it.
        if (archive == disk.entries.end())
            continue;
        auto package = Package::Archive::open(gameDirectory + QLatin1Char('/') + (*archive)->path, false);
        if (!package)
            continue;
        for (auto &member : members) {
            // Checked per member, so a large package can be abandoned midway; members already
            // hashed keep their new values.
            if (shouldStop())
                return false;
            Package::Entry *record = package->findFile(member->path.toUtf8());
            bool ok = false;
            const QByteArray content = record ? package->readContent(record, &ok) : QByteArray();
            // A member that is not found or cannot be read gets an empty hash instead of the one
            // its index claims.
            member->md5 = ok ? QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex())
                             : QString();
        }
    }
    return true;
}

// The disk's side of a changed file or member, for its size.
class DiskIndex final
{
public:
    // Keyed by relative path; the first entry for a path wins, and entries with an empty name are
    // skipped, so such paths look up as size 0.
    explicit DiskIndex(const FileSystem &disk) : m_disk(disk)
    {
        for (const auto &entry : disk.entries) {
            if (!entry->name.isEmpty() && !m_byPath.contains(entry->path))
                m_byPath.insert(entry->path, entry.get());
        }
    }

    quint32 fileSize(const QString &path) const
    {
        const FileEntry *entry = m_byPath.value(path);
        return entry ? entry->size : 0;
    }

    quint32 memberSize(const QString &archivePath, const QString &name) const
    {
        const FileEntry *archive = m_byPath.value(archivePath);
        if (!archive)
            return 0;
        // IMG and package members sit in separate maps, both keyed by the archive's id; a member
        // is found by a linear search on its name, and any miss yields 0.
        const bool img = archive->kind == FileEntry::KindImgArchive;
        const FileSystem::MemberMap &map = img ? m_disk.imgMembers : m_disk.rpakMembers;
        const auto it = map.find(archive->archiveId);
        if (it == map.end())
            return 0;
        for (const auto &member : it->second) {
            if (member->name == name)
                return member->size;
        }
        return 0;
    }

private:
    const FileSystem &m_disk;
    QHash<QString, const FileEntry *> m_byPath;
};

// Extra, and any action not listed, maps to Kind::Extra.
Verifier::Kind kindOf(SyncPlan::Action action)
{
    switch (action) {
    case SyncPlan::Missing:
        return Verifier::Kind::Missing;
    case SyncPlan::Changed:
        return Verifier::Kind::Changed;
    case SyncPlan::Extra:
        break;
    }
    return Verifier::Kind::Extra;
}

} // namespace

Verifier::Verifier(const QString &gameDirectory, const Edition &edition)
    : m_gameDirectory(gameDirectory), m_edition(edition)
{
}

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
    blankUnsafePaths(remote);

    FileSystem disk;
    disk.setRoot(m_gameDirectory);
    // A missing game directory leaves the disk side empty rather than failing, so every remote
    // entry can only come out as missing.
    if (QFileInfo(m_gameDirectory).isDir()) {
        disk.scanTree();
        // A stop after any hashing stage skips the comparison entirely and leaves m_differences
        // empty.
        disk.hashFiles();
        if (shouldStop())
            return false;
        disk.hashImgMembers();
        if (shouldStop() || !hashPackageMembers(disk, m_gameDirectory))
            return false;
    }

    // The scan lists a package it cannot open as a plain file, which the
    // content check's rules already count as changed.
    const SyncPlan plan = planSync(disk, remote, QStringList(), PlanRules::contentCheck(m_edition));
    const DiskIndex onDisk(disk);
    for (const SyncPlan::DirectoryAction &action : plan.directories)
        m_differences.append({kindOf(action.action), action.path, 0, 0, true});
    for (const SyncPlan::FileAction &action : plan.files) {
        // The disk size is looked up only for a changed file; missing and extra files report 0
        // there.
        const quint32 sizeOnDisk = action.action == SyncPlan::Changed ? onDisk.fileSize(action.entry.path) : 0;
        m_differences.append({kindOf(action.action), action.entry.path, action.entry.size, sizeOnDisk, false});
    }
    // IMG and package groups are flattened alike; a member's path is its archive path, a colon and
    // its name, for example "a/b.img:c.dff".
    for (const QList<SyncPlan::MemberGroup> *groups : {&plan.imgMembers, &plan.packageMembers}) {
        for (const SyncPlan::MemberGroup &group : *groups) {
            for (const SyncPlan::FileAction &member : group.members) {
                const quint32 sizeOnDisk =
                    member.action == SyncPlan::Changed ? onDisk.memberSize(group.archivePath, member.entry.name) : 0;
                m_differences.append({kindOf(member.action), group.archivePath + QLatin1Char(':') + member.entry.name,
                                      member.entry.size, sizeOnDisk, false});
            }
        }
    }

    // Ordered by path alone; stable, so equal paths keep their append order: directories, files,
    // IMG members, then package members.
    std::stable_sort(m_differences.begin(), m_differences.end(),
                     [](const Difference &a, const Difference &b) { return a.path < b.path; });
    // A stop requested after hashing still makes run return false, even though m_differences is
    // already filled.
    return !shouldStop();
}
