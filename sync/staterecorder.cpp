/*
 * Records in the local FileSystem model what the downloads put on disk, so that the saved state
 * matches the game directory. The remote model is indexed once in the constructor and then only
 * read, without the lock. The local model, its lazily rebuilt path and member indexes, the set of
 * IMG archives to rebuild and the directory sort flag are all guarded by m_mutex. The
 * notifications copy remote entries or members into the local model, taking modification times
 * and, where needed, MD5 hashes from disk, read before the lock is taken. save() normalises and
 * writes the state; after takeState() the model is null and every notification returns without
 * effect.
 */
#include "sync/staterecorder.h"

#include <algorithm>

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QMutexLocker>
#include <QPair>

#include "core/mainlog.h"
#include "storage/binarylist.h"
#include "storage/filehash.h"
#include "storage/filesystem.h"
#include "storage/safepath.h"

namespace {

const QString &memberKey(const FileEntry &member, bool img)
{
    // IMG members are matched by name, package members by path.
    return img ? member.name : member.path;
}

FileSystem::MemberMap &membersOf(FileSystem &model, bool img)
{
    return img ? model.imgMembers : model.rpakMembers;
}

const FileSystem::MemberMap &membersOf(const FileSystem &model, bool img)
{
    return img ? model.imgMembers : model.rpakMembers;
}

FileEntry::Kind archiveKind(bool img)
{
    return img ? FileEntry::KindImgArchive : FileEntry::KindPackageArchive;
}

quint32 modificationTime(const QString &full)
{
    return quint32(QFileInfo(full).lastModified().toSecsSinceEpoch());
}

// The members of an IMG archive on disk as the scan sees them, hashed: by
// lower-case name (as the comparison matches them), size and MD5.
QHash<QString, QPair<quint32, QString>> hashedImgMembers(const QString &gameDirectory, const QString &path)
{
    // Builds a throwaway model with one archive entry at path, rooted at the game directory, and
    // runs the same scan and hashing a full scan would. Keys are lower-cased and the first member
    // wins, so "Car.dff" and "car.dff" count as one member.
    FileSystem probe;
    probe.setRoot(gameDirectory);
    auto entry = std::make_unique<FileEntry>();
    entry->kind = FileEntry::KindImgArchive;
    entry->path = path;
    entry->name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    probe.entries.push_back(std::move(entry));
    probe.scanImgArchives();
    probe.hashImgMembers();
    QHash<QString, QPair<quint32, QString>> members;
    for (const auto &[id, list] : probe.imgMembers) {
        for (const auto &member : list) {
            const QString key = member->name.toLower();
            if (!members.contains(key))
                members.insert(key, {member->size, member->md5});
        }
    }
    return members;
}

} // namespace

StateRecorder::StateRecorder(std::unique_ptr<FileSystem> local, const FileSystem &remote, const QString &gameDirectory,
                             const QString &stateFile)
    : m_local(std::move(local)), m_remote(remote), m_gameDirectory(gameDirectory), m_stateFile(stateFile)
{
    buildRemoteIndex();
}

StateRecorder::~StateRecorder() = default;

void StateRecorder::buildRemoteIndex()
{
    // First named entry per path wins, for paths and for members alike.
    for (const auto &entry : m_remote.entries) {
        if (entry->name.isEmpty() || m_remoteByPath.contains(entry->path))
            continue;
        m_remoteByPath.insert(entry->path, entry.get());
        const bool img = entry->kind == FileEntry::KindImgArchive;
        if (!img && entry->kind != FileEntry::KindPackageArchive)
            continue;
        // operator[] creates the archive's member index before the id check, so an archive with a
        // negative id or no section still has an empty index, and member lookups find the archive
        // but no member.
        QHash<QString, const FileEntry *> &index =
            img ? m_remoteImgMembers[entry->path] : m_remotePackageMembers[entry->path];
        const FileSystem::MemberMap &map = membersOf(m_remote, img);
        const auto members = map.find(entry->archiveId);
        if (entry->archiveId < 0 || members == map.end())
            continue;
        for (const auto &member : members->second) {
            const QString &key = memberKey(*member, img);
            if (!member->name.isEmpty() && !index.contains(key))
                index.insert(key, member.get());
        }
    }
}

void StateRecorder::save()
{
    QByteArray text;
    {
        // Only serialising holds the lock; the file is written after it is released, so
        // notifications do not wait on the disk.
        QMutexLocker lock(&m_mutex);
        if (!m_local)
            return;
        // Normalising may delete duplicate entries the indexes point to.
        m_local->normalize();
        // Normalising can move or drop entries, so both the indexes and the directory order must
        // be rebuilt afterwards.
        invalidateLocalLocked();
        m_local->serialize(text, true);
    }
    if (!writeBinaryList(m_stateFile, text))
        writeMainLog("[StateRecorder] cannot write the state file");
}

std::unique_ptr<FileSystem> StateRecorder::takeState()
{
    QMutexLocker lock(&m_mutex);
    // Afterwards m_local is null, and save() and every notification return without effect.
    invalidateLocalLocked();
    return std::move(m_local);
}

QList<QByteArray> StateRecorder::takeImgToRebuild()
{
    QMutexLocker lock(&m_mutex);
    // Sorted so the caller gets a fixed order; clearing makes each path come out once.
    QList<QByteArray> paths = m_imgToRebuild.values();
    std::sort(paths.begin(), paths.end());
    m_imgToRebuild.clear();
    return paths;
}

void StateRecorder::invalidateLocalLocked()
{
    m_localIndexed = false;
    m_directoriesSorted = false;
}

FileEntry *StateRecorder::localEntryLocked(const QString &path)
{
    // Rebuilt lazily after invalidation. The member indexes are dropped too, since they point into
    // the same model and are rebuilt per archive on demand.
    if (!m_localIndexed) {
        m_localByPath.clear();
        m_localByPath.reserve(int(m_local->entries.size()));
        for (const auto &entry : m_local->entries) {
            if (!entry->name.isEmpty() && !m_localByPath.contains(entry->path))
                m_localByPath.insert(entry->path, entry.get());
        }
        m_localImgMembers.clear();
        m_localPackageMembers.clear();
        m_localIndexed = true;
    }
    return m_localByPath.value(path);
}

FileEntry *StateRecorder::localArchiveEntryLocked(const QString &path, bool img)
{
    FileEntry *entry = localEntryLocked(path);
    return (entry && entry->kind == archiveKind(img) && entry->archiveId >= 0) ? entry : nullptr;
}

FileEntry *StateRecorder::localMemberLocked(qint32 archiveId, const QString &key, bool img)
{
    // Called only for its side effect; the result for the empty path is ignored.
    localEntryLocked(QString()); // builds the index, which the member index hangs on
    QHash<qint32, MemberIndex> &indexes = img ? m_localImgMembers : m_localPackageMembers;
    auto it = indexes.find(archiveId);
    if (it == indexes.end()) {
        MemberIndex index;
        FileSystem::MemberMap &map = membersOf(*m_local, img);
        const auto list = map.find(archiveId);
        if (archiveId >= 0 && list != map.end()) {
            for (const auto &member : list->second) {
                const QString &memberName = memberKey(*member, img);
                if (!member->name.isEmpty() && !index.contains(memberName))
                    index.insert(memberName, member.get());
            }
        }
        // Cached even when empty: later inserts go through insertLocalMemberLocked(), which keeps
        // the cached index in step.
        it = indexes.insert(archiveId, index);
    }
    return it->value(key);
}

void StateRecorder::insertLocalMemberLocked(qint32 archiveId, bool img, const FileEntry &member)
{
    const QString &key = memberKey(member, img);
    // An existing member is overwritten in place; otherwise a copy is appended, with operator[]
    // creating the archive's list when it is missing.
    if (FileEntry *existing = localMemberLocked(archiveId, key, img)) {
        *existing = member;
        return;
    }
    FileSystem::EntryList &list = membersOf(*m_local, img)[archiveId];
    list.push_back(std::make_unique<FileEntry>(member));
    (img ? m_localImgMembers : m_localPackageMembers)[archiveId].insert(key, list.back().get());
}

qint32 StateRecorder::freshArchiveIdLocked(bool img) const
{
    const FileSystem::MemberMap &map = membersOf(*m_local, img);
    // The member map is ordered, so rbegin() gives the highest id. For example, sections {0, 3}
    // start at 4, and an IMG entry naming id 7 then raises it to 8; ids of the other archive kind
    // are ignored because each kind has its own map.
    qint32 id = map.empty() ? 0 : map.rbegin()->first + 1;
    // Entries can name ids whose member lists were dropped; never share one.
    for (const auto &entry : m_local->entries) {
        if (entry->kind == archiveKind(img) && entry->archiveId >= id)
            id = entry->archiveId + 1;
    }
    return id;
}

FileEntry *StateRecorder::adoptRemoteArchiveLocked(const FileEntry &remoteEntry, bool keepMembers)
{
    const bool img = remoteEntry.kind == FileEntry::KindImgArchive;
    FileEntry *entry = localEntryLocked(remoteEntry.path);
    qint32 archiveId = -1;
    // The local id is reused only when the local entry has the same kind and a valid id; otherwise
    // a fresh one is taken.
    if (entry && entry->kind == remoteEntry.kind && entry->archiveId >= 0)
        archiveId = entry->archiveId;
    if (archiveId < 0)
        archiveId = freshArchiveIdLocked(img);
    if (!entry) {
        m_local->entries.push_back(std::make_unique<FileEntry>());
        entry = m_local->entries.back().get();
        m_localByPath.insert(remoteEntry.path, entry);
    }
    *entry = remoteEntry;
    // The remote id numbers the remote list's sections; the local state has
    // its own numbering, and sharing an id would merge two member lists.
    entry->archiveId = archiveId;

    // operator[] creates an empty member list for a fresh id, so with keepMembers the archive
    // starts with no members.
    FileSystem::EntryList &members = membersOf(*m_local, img)[archiveId];
    // The old members are replaced by copies of the remote section, and the cached member index is
    // dropped because it pointed at the destroyed entries.
    if (!keepMembers) {
        members.clear();
        const FileSystem::MemberMap &remoteMap = membersOf(m_remote, img);
        const auto source = remoteMap.find(remoteEntry.archiveId);
        if (remoteEntry.archiveId >= 0 && source != remoteMap.end()) {
            for (const auto &member : source->second)
                members.push_back(std::make_unique<FileEntry>(*member));
        }
        (img ? m_localImgMembers : m_localPackageMembers).remove(archiveId);
    }
    return entry;
}

QString StateRecorder::expectedMd5(const QString &path)
{
    // The remote index never changes after construction; no lock needed.
    const FileEntry *entry = m_remoteByPath.value(path);
    // Empty for a path the remote list does not name.
    return entry ? entry->md5 : QString();
}

QString StateRecorder::expectedImgMemberMd5(const QString &archivePath, const QString &memberName)
{
    // memberName must match the remote index key exactly; there is no lower-casing here.
    const auto it = m_remoteImgMembers.constFind(archivePath);
    if (it == m_remoteImgMembers.constEnd())
        return QString();
    const FileEntry *member = it->value(memberName);
    return member ? member->md5 : QString();
}

void StateRecorder::archiveOpened(const QString &path)
{
    const FileEntry *remoteEntry = m_remoteByPath.value(path);
    if (!remoteEntry ||
        (remoteEntry->kind != FileEntry::KindImgArchive && remoteEntry->kind != FileEntry::KindPackageArchive))
        return;
    const QString full = safeJoin(m_gameDirectory, path);
    if (full.isEmpty())
        return;
    // The archive keeps its local id and member list: its members are what
    // the comparison checks, never the archive's hash, and reading a whole
    // archive back here would cost as much as downloading it.
    const quint32 mtime = modificationTime(full);
    QMutexLocker lock(&m_mutex);
    if (!m_local)
        return;
    FileEntry *entry = adoptRemoteArchiveLocked(*remoteEntry, true);
    entry->md5.clear();
    entry->mtime = mtime;
}

// Only the listed fields are copied from the remote entry; the hash describes the bytes on disk,
// not the list.
void StateRecorder::fileSaved(const QString &path, const QString &md5OnDisk)
{
    const FileEntry *remoteEntry = m_remoteByPath.value(path);
    if (!remoteEntry)
        return;
    const QString full = safeJoin(m_gameDirectory, path);
    if (full.isEmpty())
        return;
    FileEntry updated;
    updated.kind = remoteEntry->kind;
    updated.name = remoteEntry->name;
    updated.path = remoteEntry->path;
    updated.size = remoteEntry->size;
    updated.blockCount = remoteEntry->blockCount;
    updated.blockSize = remoteEntry->blockSize;
    updated.mtime = modificationTime(full);
    // Read outside the lock: the driver's saves need not wait for a hash.
    QString md5 = md5OnDisk;
    // A hash given by the caller is used as it is. Otherwise the file is hashed, and an incomplete
    // read leaves the hash empty, which cannot match the list's hash.
    if (md5.isEmpty() && FileHash::md5OfFile(full, &md5) != FileHash::Result::Complete)
        md5.clear();
    updated.md5 = md5;

    QMutexLocker lock(&m_mutex);
    if (!m_local)
        return;
    FileEntry *entry = localEntryLocked(path);
    // A new entry is appended and indexed so later notifications for this path find it.
    if (!entry) {
        m_local->entries.push_back(std::make_unique<FileEntry>());
        entry = m_local->entries.back().get();
        m_localByPath.insert(path, entry);
    }
    *entry = updated;
}

bool StateRecorder::recordSavedMemberLocked(const QString &archivePath, const QString &key, bool img)
{
    const QHash<QString, QHash<QString, const FileEntry *>> &remoteMembers =
        img ? m_remoteImgMembers : m_remotePackageMembers;
    const FileEntry *remoteArchive = m_remoteByPath.value(archivePath);
    const auto members = remoteMembers.constFind(archivePath);
    // Returns false when the model was taken, the archive is not in the remote list, or it has no
    // member index.
    if (!m_local || !remoteArchive || members == remoteMembers.constEnd())
        return false;
    const FileEntry *remoteMember = members->value(key);
    if (!remoteMember)
        return false;
    FileEntry *archive = localArchiveEntryLocked(archivePath, img);
    // An archive missing from the state is adopted with keepMembers, so its existing members are
    // kept and only this one is added.
    if (!archive)
        archive = adoptRemoteArchiveLocked(*remoteArchive, true);
    insertLocalMemberLocked(archive->archiveId, img, *remoteMember);
    return true;
}

bool StateRecorder::recordSavedArchiveLocked(const QString &path)
{
    const FileEntry *remoteEntry = m_remoteByPath.value(path);
    if (!m_local || !remoteEntry)
        return false;
    // false: the archive's members are replaced with the remote list's, since the whole archive
    // was written.
    adoptRemoteArchiveLocked(*remoteEntry, false);
    return true;
}

void StateRecorder::imgMemberSaved(const QString &archivePath, const QString &memberName)
{
    QMutexLocker lock(&m_mutex);
    // Only a member actually recorded marks its archive for rebuilding.
    if (recordSavedMemberLocked(archivePath, memberName, true))
        m_imgToRebuild.insert(archivePath.toUtf8());
}

void StateRecorder::imgArchiveSaved(const QString &path)
{
    // Nobody read this archive back, so the state takes its members' hashes
    // from the disk, never from the list: a member that arrived damaged then
    // differs from the list in the next cycle and is fetched again. Read
    // outside the lock, as fileSaved does.
    const QString full = safeJoin(m_gameDirectory, path);
    if (full.isEmpty())
        return;
    recordWholeImgArchive(path, full, hashedImgMembers(m_gameDirectory, path));
}

void StateRecorder::checkedImgArchiveSaved(const QString &path,
                                           const QHash<QString, QPair<quint32, QString>> &membersOnDisk)
{
    // The check read these members from the bytes now in place: reading the
    // archive again would give the same hashes and cost a second pass over
    // it.
    const QString full = safeJoin(m_gameDirectory, path);
    if (full.isEmpty())
        return;
    recordWholeImgArchive(path, full, membersOnDisk);
}

void StateRecorder::recordWholeImgArchive(const QString &path, const QString &full,
                                          const QHash<QString, QPair<quint32, QString>> &onDisk)
{
    // With the archive's time recorded too, later cycles trust these hashes
    // while the archive is untouched instead of reading it all again.
    const quint32 mtime = modificationTime(full);
    QMutexLocker lock(&m_mutex);
    if (!recordSavedArchiveLocked(path))
        return;
    // Marked for rebuilding even if the archive lookup below fails.
    m_imgToRebuild.insert(path.toUtf8());
    FileEntry *archive = localArchiveEntryLocked(path, true);
    if (!archive)
        return;
    archive->mtime = mtime;
    const auto members = m_local->imgMembers.find(archive->archiveId);
    if (members == m_local->imgMembers.end())
        return;
    // Each member's hash is taken from disk only under its lower-cased name with the same size.
    // For example, a listed "A.txd" of 2048 bytes takes the hash of disk member "a.txd" of 2048
    // bytes, but gets an empty hash if the disk copy has 1024 bytes or is absent.
    for (const auto &member : members->second) {
        const auto disk = onDisk.constFind(member->name.toLower());
        member->md5 = disk != onDisk.constEnd() && disk->first == member->size ? disk->second : QString();
    }
}

void StateRecorder::packageMemberSaved(const QString &archivePath, const QString &memberPath)
{
    QMutexLocker lock(&m_mutex);
    // Package members are recorded but never added to the rebuild set.
    recordSavedMemberLocked(archivePath, memberPath, false);
}

void StateRecorder::packageArchiveSaved(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    recordSavedArchiveLocked(path);
}

void StateRecorder::directoryCreated(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    if (!m_local || path.isEmpty())
        return;
    // Appending and sorting again for every one of thousands of directories
    // would be quadratic; inserting at the sorted place gives the same list.
    QStringList &dirs = m_local->directories;
    // Sorted once after each invalidation; save() and takeState() reset the flag because
    // normalising can reorder the list.
    if (!m_directoriesSorted) {
        std::stable_sort(dirs.begin(), dirs.end());
        m_directoriesSorted = true;
    }
    const auto it = std::lower_bound(dirs.begin(), dirs.end(), path);
    // A directory already in the list is not added a second time.
    if (it != dirs.end() && *it == path)
        return;
    dirs.insert(it, path);
}
