#include "sync/syncdiffhandler.h"

#include <algorithm>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSet>

#include "core/mainlog.h"
#include "core/stopflag.h"
#include "download/filedownloader.h"
#include "storage/filehash.h"
#include "storage/filesystem.h"
#include "storage/imgarchive.h"
#include "storage/packagearchive.h"
#include "storage/safepath.h"
#include "sync/syncdriver.h"
#include "sync/unsafepaths.h"

namespace {

// The fields a scanned file carries into the local state.
FileEntry copyOfScanned(const FileEntry &scannedEntry)
{
    FileEntry entry;
    entry.kind = scannedEntry.kind;
    entry.name = scannedEntry.name;
    entry.path = scannedEntry.path;
    entry.size = scannedEntry.size;
    entry.md5 = scannedEntry.md5;
    entry.mtime = scannedEntry.mtime;
    entry.blockCount = scannedEntry.blockCount;
    entry.blockSize = scannedEntry.blockSize;
    return entry;
}

FileEntry copyOfImgMember(const FileEntry &member)
{
    FileEntry entry;
    entry.name = member.name;
    entry.size = member.size;
    entry.md5 = member.md5;
    return entry;
}

// An empty expected hash accepts any content; anything else must match.
bool hashDiffers(const QString &expected, const QString &actual)
{
    return !expected.isEmpty() && expected != actual;
}

bool isClassicProtectedFile(const FileEntry &entry)
{
    return entry.path.contains(QLatin1String("compressed/"), Qt::CaseInsensitive) ||
           entry.name == QLatin1String("d3d9.dll") || entry.name == QLatin1String("d3d9.disabled");
}

bool isProtectedDirectory(const QString &path)
{
    return path == QLatin1String("enbseries") || path == QLatin1String("compressed");
}

QHash<QString, FileEntry *> namedEntriesByPath(FileSystem &model)
{
    QHash<QString, FileEntry *> index;
    index.reserve(int(model.entries.size()));
    for (const auto &entry : model.entries) {
        if (!entry->name.isEmpty() && !index.contains(entry->path))
            index.insert(entry->path, entry.get());
    }
    return index;
}

// IMG members are known by name, package members by their path inside the
// package.
const QString &memberKey(const FileEntry &member, bool img)
{
    return img ? member.name : member.path;
}

// Members by their key; first one wins.
QHash<QString, FileEntry *> membersByKey(FileSystem::MemberMap &map, qint32 archiveId, bool img)
{
    QHash<QString, FileEntry *> index;
    const auto it = map.find(archiveId);
    if (archiveId < 0 || it == map.end())
        return index;
    index.reserve(int(it->second.size()));
    for (const auto &member : it->second) {
        if (member->name.isEmpty())
            continue;
        const QString &key = memberKey(*member, img);
        if (!index.contains(key))
            index.insert(key, member.get());
    }
    return index;
}

const FileSystem::EntryList *memberList(const FileSystem::MemberMap &map, qint32 archiveId)
{
    const auto it = map.find(archiveId);
    return (archiveId < 0 || it == map.end()) ? nullptr : &it->second;
}

FileSystem::MemberMap &membersOf(FileSystem &model, bool img)
{
    return img ? model.imgMembers : model.rpakMembers;
}

bool hasExtraMember(const SyncDiffHandler::MemberGroup &group)
{
    return std::any_of(group.members.cbegin(), group.members.cend(), [](const SyncDiffHandler::FileAction &member) {
        return member.action == SyncDiffHandler::Extra;
    });
}

QString md5Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

} // namespace

SyncDiffHandler::SyncDiffHandler(const QString &gameDirectory, SyncDriver *owner, QObject *parent)
    : QObject(parent), gameDirectory(gameDirectory), owner(owner)
{
}

SyncDiffHandler::~SyncDiffHandler() = default;

void SyncDiffHandler::setModels(FileSystem *scannedTree, FileSystem *localState, FileSystem *remoteList)
{
    QMutexLocker lock(&mutex);
    scanned = scannedTree;
    local = localState;
    remote = remoteList;
    m_remoteIndexed = false;
    invalidateLocal();
}

bool SyncDiffHandler::stop() const
{
    return shouldStop();
}

void SyncDiffHandler::clearActions()
{
    directoryActions.clear();
    fileActions.clear();
    imgMemberActions.clear();
    packageMemberActions.clear();
}

bool SyncDiffHandler::hasWork() const
{
    return !directoryActions.isEmpty() || !fileActions.isEmpty() || !imgMemberActions.isEmpty() ||
           !packageMemberActions.isEmpty();
}

QString SyncDiffHandler::diskPath(const QString &relativePath, const char *what) const
{
    const QString full = safeJoin(gameDirectory, relativePath);
    if (full.isEmpty())
        writeMainLog("[SyncDiffHandler] refused unsafe %s path: %s", what, qUtf8Printable(relativePath));
    return full;
}

// ---------------------------------------------------------------------------
// Comparison

bool SyncDiffHandler::quickExit(bool stateJustBuilt)
{
    QMutexLocker lock(&mutex);
    // Everything that acts on a path goes through the models, so a path that
    // could leave the game directory is dropped here once for all steps.
    dropUnsafePaths(*remote, "remote list");
    dropUnsafePaths(*local, "local state");
    dropUnsafePaths(*scanned, "scanned tree");
    scanned->normalize();
    local->normalize();
    remote->normalize();
    m_remoteIndexed = false;
    invalidateLocal();
    if (stateJustBuilt)
        return false;
    // Sizes and modification times tell whether the disk changed since the
    // state was saved; hashes tell whether the state is what the server lists.
    return local->digest(true) == scanned->digest(true) && remote->digest(false) == local->digest(false);
}

void SyncDiffHandler::compareClassic(bool stateJustBuilt)
{
    compare(stateJustBuilt, false);
}

void SyncDiffHandler::compareVelora(bool stateJustBuilt)
{
    compare(stateJustBuilt, true);
}

void SyncDiffHandler::compare(bool stateJustBuilt, bool velora)
{
    clearActions();
    if (!scanned || !local || !remote)
        return;
    if (quickExit(stateJustBuilt))
        return;
    const bool upToDate = velora ? veloraUpdateLocal(stateJustBuilt) : classicUpdateLocal();
    if (!upToDate) {
        clearActions();
        return;
    }
    {
        QMutexLocker lock(&mutex);
        // Directories are compared alike in both editions.
        compareDirectories();
        if (!stop()) {
            if (velora)
                veloraCompare();
            else
                classicCompare();
        }
    }
    if (stop())
        clearActions();
}

bool SyncDiffHandler::classicUpdateLocal()
{
    QMutexLocker lock(&mutex);
    takeOverScannedDirectories();
    if (stop())
        return false;

    QHash<QString, FileEntry *> localByPath = namedEntriesByPath(*local);
    const QHash<QString, FileEntry *> scannedByPath = namedEntriesByPath(*scanned);
    QStringList imgTwins;
    takeOverScannedFiles(localByPath, scannedByPath, &imgTwins);
    invalidateLocal();
    if (stop())
        return false;

    takeOverScannedMembers(imgTwins, localByPath, scannedByPath);
    local->normalize();
    invalidateLocal();
    if (stop())
        return false;

    if (!hashLocalFiles())
        return false;
    if (!hashLocalImgMembers(imgTwins))
        return false;
    owner->saveLocalState();
    return !stop();
}

void SyncDiffHandler::takeOverScannedDirectories()
{
    // Directories: the disk is the truth for the local state.
    QSet<QString> localDirs;
    for (const QString &dir : qAsConst(local->directories))
        localDirs.insert(dir);
    QSet<QString> scannedDirs;
    for (const QString &dir : qAsConst(scanned->directories)) {
        if (dir.isEmpty())
            continue;
        scannedDirs.insert(dir);
        if (!localDirs.contains(dir)) {
            local->directories.append(dir);
            localDirs.insert(dir);
        }
    }
    for (QString &dir : local->directories) {
        if (!scannedDirs.contains(dir))
            dir.clear();
    }
}

void SyncDiffHandler::takeOverScannedFiles(QHash<QString, FileEntry *> &localByPath,
                                           const QHash<QString, FileEntry *> &scannedByPath, QStringList *imgTwins)
{
    // Files: a changed modification time puts a file in doubt (hashed after the update);
    // files new on disk are taken over as they are.
    qint32 nextImgId = local->imgMembers.empty() ? 0 : local->imgMembers.rbegin()->first + 1;
    std::vector<std::unique_ptr<FileEntry>> appended;
    // A package the scan could not open is treated as changed whatever its
    // modification time says: its hash decides, and it cannot match the list.
    QSet<QString> broken;
    for (const QString &path : qAsConst(scanned->brokenPackages))
        broken.insert(path);
    for (const auto &scannedEntry : scanned->entries) {
        if (scannedEntry->name.isEmpty() || scannedByPath.value(scannedEntry->path) != scannedEntry.get())
            continue;
        FileEntry *localEntry = localByPath.value(scannedEntry->path);
        if (localEntry) {
            if (localEntry->kind != FileEntry::KindImgArchive) {
                if (localEntry->mtime == 0 || scannedEntry->mtime == 0 || localEntry->mtime != scannedEntry->mtime ||
                    broken.contains(scannedEntry->path)) {
                    localEntry->md5.clear();
                    localEntry->mtime = scannedEntry->mtime;
                }
            } else if (scannedEntry->kind == FileEntry::KindImgArchive) {
                imgTwins->append(scannedEntry->path);
            }
            continue;
        }
        auto copy = std::make_unique<FileEntry>(copyOfScanned(*scannedEntry));
        if (scannedEntry->kind == FileEntry::KindImgArchive) {
            copy->archiveId = nextImgId++;
            FileSystem::EntryList &members = local->imgMembers[copy->archiveId];
            members.clear();
            if (const FileSystem::EntryList *source = memberList(scanned->imgMembers, scannedEntry->archiveId)) {
                for (const auto &member : *source)
                    members.push_back(std::make_unique<FileEntry>(copyOfImgMember(*member)));
            }
            imgTwins->append(scannedEntry->path);
        }
        appended.push_back(std::move(copy));
    }
    for (const auto &entry : local->entries) {
        if (!entry->name.isEmpty() && !scannedByPath.contains(entry->path))
            entry->name.clear();
    }
    for (auto &entry : appended) {
        localByPath.insert(entry->path, entry.get());
        local->entries.push_back(std::move(entry));
    }
}

void SyncDiffHandler::takeOverScannedMembers(const QStringList &imgTwins,
                                             const QHash<QString, FileEntry *> &localByPath,
                                             const QHash<QString, FileEntry *> &scannedByPath)
{
    // Members of archives on both sides: new members are taken over, vanished
    // ones dropped, the rest keep their hashes.
    for (const QString &path : qAsConst(imgTwins)) {
        FileEntry *scannedArchive = scannedByPath.value(path);
        FileEntry *localArchive = localByPath.value(path);
        if (!scannedArchive || !localArchive || localArchive->archiveId < 0)
            continue;
        FileSystem::EntryList &localMembers = local->imgMembers[localArchive->archiveId];
        QHash<QString, FileEntry *> localByName = membersByKey(local->imgMembers, localArchive->archiveId, true);
        const QHash<QString, FileEntry *> scannedByName =
            membersByKey(scanned->imgMembers, scannedArchive->archiveId, true);
        if (const FileSystem::EntryList *source = memberList(scanned->imgMembers, scannedArchive->archiveId)) {
            for (const auto &member : *source) {
                if (member->name.isEmpty() || localByName.contains(member->name))
                    continue;
                localMembers.push_back(std::make_unique<FileEntry>(copyOfImgMember(*member)));
                localByName.insert(member->name, localMembers.back().get());
            }
        }
        for (const auto &member : localMembers) {
            if (!member->name.isEmpty() && !scannedByName.contains(member->name))
                member->name.clear();
        }
    }
}

bool SyncDiffHandler::hashLocalFiles()
{
    for (const auto &entry : local->entries) {
        if (entry->name.isEmpty() || entry->kind == FileEntry::KindImgArchive || !entry->md5.isEmpty())
            continue;
        if (stop())
            return false;
        owner->updateCurrentFile(entry->path, QString());
        const QString full = diskPath(entry->path, "local");
        QString md5;
        if (full.isEmpty() || FileHash::md5OfFile(full, &md5) != FileHash::Result::Complete) {
            if (!stop())
                writeMainLog("[SyncDiffHandler] cannot read %s", qUtf8Printable(entry->path));
            return false;
        }
        entry->md5 = md5;
    }
    return true;
}

bool SyncDiffHandler::hashLocalImgMembers(const QStringList &archivePaths)
{
    if (archivePaths.isEmpty())
        return true;
    QHash<QString, FileEntry *> localByPath;
    for (const auto &entry : local->entries) {
        if (!entry->name.isEmpty() && entry->kind == FileEntry::KindImgArchive && !localByPath.contains(entry->path))
            localByPath.insert(entry->path, entry.get());
    }
    quint64 count = 0;
    for (const QString &path : archivePaths) {
        const FileEntry *archive = localByPath.value(path);
        if (!archive)
            continue;
        if (const FileSystem::EntryList *members = memberList(local->imgMembers, archive->archiveId)) {
            for (const auto &member : *members)
                count += (!member->name.isEmpty() && member->md5.isEmpty()) ? 1 : 0;
        }
    }
    if (count == 0)
        return true;

    owner->updateProgressBar(count, 0);
    quint64 done = 0;
    for (const QString &path : archivePaths) {
        const FileEntry *archive = localByPath.value(path);
        if (!archive)
            continue;
        const auto it = local->imgMembers.find(archive->archiveId);
        if (it == local->imgMembers.end())
            continue;
        bool needed = false;
        for (const auto &member : it->second)
            needed = needed || (!member->name.isEmpty() && member->md5.isEmpty());
        if (!needed)
            continue;

        // Members are read straight from the directory instead of through an
        // editor: an editor writes the directory back when it closes, and
        // hashing must not change the archive.
        const QString full = diskPath(path, "IMG archive");
        QFile file(full);
        ImgArchive::Directory directory;
        if (full.isEmpty() || !file.open(QIODevice::ReadOnly) || !ImgArchive::readDirectory(file, directory)) {
            writeMainLog("[SyncDiffHandler] cannot open IMG archive %s", qUtf8Printable(path));
            return false;
        }
        QHash<QString, int> recordByName;
        for (int i = 0; i < directory.records.size(); ++i) {
            const ImgArchive::DirectoryRecord &record = directory.records.at(i);
            if (record.name.isEmpty() || record.isPlaceholder() || !directory.holds(record))
                continue;
            const QString key = QString::fromUtf8(record.name).toLower();
            if (!recordByName.contains(key))
                recordByName.insert(key, i);
        }
        for (const auto &member : it->second) {
            if (member->name.isEmpty() || !member->md5.isEmpty())
                continue;
            if (stop())
                return false;
            const int index = recordByName.value(member->name.toLower(), -1);
            if (index < 0)
                continue;
            const ImgArchive::DirectoryRecord &record = directory.records.at(index);
            owner->updateCurrentFile(path, QString());
            QByteArray data;
            const qint64 length = qint64(record.sectors()) * ImgArchive::SectorSize;
            if (file.seek(qint64(record.offset) * ImgArchive::SectorSize))
                data = file.read(length);
            member->md5 = md5Hex(data);
            ++done;
            owner->updateProgressBar(count, done);
        }
    }
    owner->updateCurrentFile(QString(), QString());
    owner->updateProgressBar(0, 1);
    return true;
}

void SyncDiffHandler::compareDirectories()
{
    QSet<QString> remoteDirs;
    for (const QString &dir : qAsConst(remote->directories)) {
        if (!dir.isEmpty())
            remoteDirs.insert(dir);
    }
    QSet<QString> localDirs;
    for (const QString &dir : qAsConst(local->directories)) {
        if (dir.isEmpty())
            continue;
        localDirs.insert(dir);
        if (!remoteDirs.contains(dir) && !isProtectedDirectory(dir))
            directoryActions.append({dir, Extra});
    }
    for (const QString &dir : qAsConst(remote->directories)) {
        if (!dir.isEmpty() && !localDirs.contains(dir)) {
            directoryActions.append({dir, Missing});
            localDirs.insert(dir); // a repeated line asks once
        }
    }
}

void SyncDiffHandler::classicCompare()
{
    QMutexLocker lock(&mutex);
    const QHash<QString, FileEntry *> localByPath = namedEntriesByPath(*local);
    const QHash<QString, FileEntry *> remoteByPath = namedEntriesByPath(*remote);
    bool hasDisabledRenderer = false;
    for (const auto &entry : local->entries) {
        if (entry->name.isEmpty())
            continue;
        hasDisabledRenderer = hasDisabledRenderer || entry->name == QLatin1String("d3d9.disabled");
        if (!remoteByPath.contains(entry->path) && !isClassicProtectedFile(*entry))
            fileActions.append({*entry, Extra});
    }
    if (stop())
        return;

    for (const auto &entry : remote->entries) {
        if (entry->name.isEmpty())
            continue;
        const FileEntry *localEntry = localByPath.value(entry->path);
        if (localEntry) {
            if (entry->kind != FileEntry::KindImgArchive && hashDiffers(entry->md5, localEntry->md5))
                fileActions.append({*entry, Changed});
        } else if (!(entry->name == QLatin1String("d3d9.dll") && hasDisabledRenderer)) {
            fileActions.append({*entry, Missing});
        }
    }
    if (stop())
        return;

    for (const auto &entry : remote->entries) {
        if (entry->name.isEmpty() || entry->kind != FileEntry::KindImgArchive)
            continue;
        if (const FileEntry *localEntry = localByPath.value(entry->path))
            compareMembers(*entry, *localEntry, true);
    }
}

void SyncDiffHandler::compareMembers(const FileEntry &remoteArchive, const FileEntry &localArchive, bool img)
{
    FileSystem::MemberMap &remoteMembers = membersOf(*remote, img);
    FileSystem::MemberMap &localMembers = membersOf(*local, img);
    MemberGroup group;
    group.archivePath = remoteArchive.path;
    const QHash<QString, FileEntry *> remoteByKey = membersByKey(remoteMembers, remoteArchive.archiveId, img);
    const QHash<QString, FileEntry *> localByKey = membersByKey(localMembers, localArchive.archiveId, img);
    if (const FileSystem::EntryList *members = memberList(localMembers, localArchive.archiveId)) {
        for (const auto &member : *members) {
            const QString &key = memberKey(*member, img);
            if (!member->name.isEmpty() && localByKey.value(key) == member.get() && !remoteByKey.contains(key))
                group.members.append({*member, Extra});
        }
    }
    if (const FileSystem::EntryList *members = memberList(remoteMembers, remoteArchive.archiveId)) {
        for (const auto &member : *members) {
            const QString &key = memberKey(*member, img);
            if (member->name.isEmpty() || remoteByKey.value(key) != member.get())
                continue;
            const FileEntry *twin = localByKey.value(key);
            if (!twin)
                group.members.append({*member, Missing});
            else if (hashDiffers(member->md5, twin->md5))
                group.members.append({*member, Changed});
        }
    }
    if (!group.members.isEmpty())
        (img ? imgMemberActions : packageMemberActions).append(group);
}

bool SyncDiffHandler::veloraUpdateLocal(bool stateJustBuilt)
{
    QMutexLocker lock(&mutex);
    const QHash<QString, FileEntry *> localByPath = namedEntriesByPath(*local);
    const QHash<QString, FileEntry *> remoteByPath = namedEntriesByPath(*remote);
    for (const auto &scannedEntry : scanned->entries) {
        const FileEntry *localEntry = localByPath.value(scannedEntry->path);
        if (!localEntry)
            continue;
        const FileEntry *source = localEntry;
        if (stateJustBuilt) {
            if (const FileEntry *remoteEntry = remoteByPath.value(scannedEntry->path))
                source = remoteEntry;
        }
        // A package the scan could not open is listed as a plain file; the
        // saved state (or the list) knows what it is meant to be.
        if (scannedEntry->kind != source->kind) {
            scannedEntry->kind = source->kind;
            scannedEntry->blockCount = source->blockCount;
            scannedEntry->blockSize = source->blockSize;
            scannedEntry->size = source->size;
        }
        if (scannedEntry->kind == FileEntry::KindPackageArchive ||
            (localEntry->mtime != 0 && localEntry->mtime == scannedEntry->mtime))
            scannedEntry->md5 = localEntry->md5;
        else
            scannedEntry->md5.clear();
    }
    if (stop())
        return false;

    scanned->hashFilesWithoutMd5([this](const QString &path) { owner->updateCurrentFile(path, QString()); },
                                 gameDirectory);
    scanned->normalize();
    *local = *scanned;
    invalidateLocal();
    if (stop())
        return false;
    owner->saveLocalState();
    return !stop();
}

void SyncDiffHandler::veloraCompare()
{
    QMutexLocker lock(&mutex);
    const QHash<QString, FileEntry *> localByPath = namedEntriesByPath(*local);
    const QHash<QString, FileEntry *> remoteByPath = namedEntriesByPath(*remote);
    QSet<QString> broken;
    for (const QString &path : qAsConst(scanned->brokenPackages))
        broken.insert(path);

    for (const auto &entry : local->entries) {
        if (!entry->name.isEmpty() && !remoteByPath.contains(entry->path))
            fileActions.append({*entry, Extra});
    }
    for (const auto &entry : remote->entries) {
        if (entry->name.isEmpty())
            continue;
        const FileEntry *localEntry = localByPath.value(entry->path);
        if (!localEntry) {
            fileActions.append({*entry, Missing});
        } else if (localEntry->kind != entry->kind) {
            fileActions.append({*entry, Changed});
        } else if (entry->kind == FileEntry::KindPackageArchive) {
            if (broken.contains(entry->path))
                fileActions.append({*entry, Changed});
        } else if (hashDiffers(entry->md5, localEntry->md5) || broken.contains(entry->path)) {
            fileActions.append({*entry, Changed});
        }
    }
    if (stop())
        return;

    for (const auto &entry : remote->entries) {
        if (entry->name.isEmpty() || entry->kind != FileEntry::KindPackageArchive)
            continue;
        const FileEntry *localEntry = localByPath.value(entry->path);
        if (localEntry && localEntry->kind == FileEntry::KindPackageArchive)
            compareMembers(*entry, *localEntry, false);
    }
}

// ---------------------------------------------------------------------------
// Deleting

bool SyncDiffHandler::removeFileInside(const QString &relativePath) const
{
    const QString full = diskPath(relativePath, "file");
    if (full.isEmpty())
        return false;
    const QFileInfo info(full);
    if (!info.exists() && !info.isSymLink())
        return true;
    if (info.isDir() && !info.isSymLink())
        return false;
    return QFile::remove(full);
}

bool SyncDiffHandler::removeDirectoryInside(const QString &relativePath) const
{
    const QString full = diskPath(relativePath, "directory");
    if (full.isEmpty())
        return false;
    const QFileInfo info(full);
    // A link is removed as a link: following it would empty whatever folder
    // it points to, inside the game directory or not.
    if (info.isSymLink())
        return QFile::remove(full);
    if (!info.exists())
        return true;
    if (!info.isDir())
        return false;
    return QDir(full).removeRecursively();
}

// The classic state blanks the entry (normalising drops it); the new engine
// removes it at once.
void SyncDiffHandler::deleteLocalFile(const QString &path, bool removeEntry)
{
    if (!removeFileInside(path))
        writeMainLog("[SyncDiffHandler] cannot delete %s", qUtf8Printable(path));
    if (removeEntry) {
        local->removeEntry(path);
        invalidateLocal();
    } else if (FileEntry *entry = localEntry(path)) {
        entry->name.clear();
    }
}

bool SyncDiffHandler::deleteExtraFileActions(bool removeEntries)
{
    for (const FileAction &action : qAsConst(fileActions)) {
        if (action.action != Extra)
            continue;
        if (stop())
            return false;
        deleteLocalFile(action.entry.path, removeEntries);
    }
    return true;
}

void SyncDiffHandler::deleteExtraDirectories()
{
    for (const DirectoryAction &action : qAsConst(directoryActions)) {
        if (action.action != Extra)
            continue;
        if (stop())
            return;
        if (!removeDirectoryInside(action.path))
            writeMainLog("[SyncDiffHandler] cannot delete directory %s", qUtf8Printable(action.path));
        for (QString &dir : local->directories) {
            if (dir == action.path)
                dir.clear();
        }
        m_directoriesSorted = false;
    }
}

void SyncDiffHandler::deleteExtraFiles()
{
    if (owner && owner->isVelora())
        deleteExtraFilesVelora();
    else
        deleteExtraFilesClassic();
}

void SyncDiffHandler::deleteExtraFilesClassic()
{
    QMutexLocker lock(&mutex);
    buildLocalIndex();
    // Every archive of the list is opened, not only those with members to
    // remove: one that cannot be opened (read-only, locked, damaged) drops
    // its member actions, or the scheduler would fail on it and end the run
    // with nothing downloaded, cycle after cycle.
    for (int g = 0; g < imgMemberActions.size();) {
        if (stop())
            return;
        const MemberGroup &group = imgMemberActions.at(g);
        const QString full = diskPath(group.archivePath, "IMG archive");
        ImgArchive::ArchiveEditor editor(full);
        if (full.isEmpty() || !editor.open()) {
            writeMainLog("[SyncDiffHandler] cannot open IMG archive %s; its members are left as they are",
                         qUtf8Printable(group.archivePath));
            imgMemberActions.removeAt(g);
            continue;
        }
        ++g;
        if (!hasExtraMember(group))
            continue; // closing writes the directory as it was read
        FileEntry *archive = localArchiveEntry(group.archivePath, FileEntry::KindImgArchive);
        for (const FileAction &member : group.members) {
            if (member.action != Extra)
                continue;
            const int index = editor.indexOf(member.entry.name);
            if (index >= 0)
                editor.remove(index);
            // Blanked even when the editor does not find it (a name it decodes
            // differently): a member the state keeps but the archive lacks
            // would come back as extra in every cycle.
            if (archive) {
                if (FileEntry *stateMember = localMember(archive->archiveId, member.entry.name, true))
                    stateMember->name.clear();
            }
        }
        if (!editor.close())
            writeMainLog("[SyncDiffHandler] cannot write IMG archive %s", qUtf8Printable(group.archivePath));
        invalidateLocal();
    }

    if (!deleteExtraFileActions(false))
        return;
    invalidateLocal();
    deleteExtraDirectories();
}

void SyncDiffHandler::deleteExtraFilesVelora()
{
    QMutexLocker lock(&mutex);
    for (const QString &path : qAsConst(scanned->brokenPackages)) {
        if (stop())
            return;
        deleteLocalFile(path, true);
    }

    buildLocalIndex();
    // As in the classic edition: a package that cannot be opened drops its
    // member actions instead of ending the download run.
    for (int g = 0; g < packageMemberActions.size();) {
        if (stop())
            return;
        const MemberGroup &group = packageMemberActions.at(g);
        const QString full = diskPath(group.archivePath, "package");
        std::unique_ptr<Package::Archive> package = full.isEmpty() ? nullptr : Package::Archive::open(full, false);
        if (!package) {
            writeMainLog("[SyncDiffHandler] cannot open package %s; its members are left as they are",
                         qUtf8Printable(group.archivePath));
            packageMemberActions.removeAt(g);
            continue;
        }
        ++g;
        if (!hasExtraMember(group))
            continue;
        const FileEntry *archive = localArchiveEntry(group.archivePath, FileEntry::KindPackageArchive);
        const qint32 archiveId = archive ? archive->archiveId : -1;
        for (const FileAction &member : group.members) {
            if (member.action != Extra)
                continue;
            package->removeFile(member.entry.path.toUtf8());
            if (archiveId >= 0)
                local->removePackageMember(archiveId, member.entry.path);
        }
        if (!package->save())
            writeMainLog("[SyncDiffHandler] cannot save package %s", qUtf8Printable(group.archivePath));
        invalidateLocal();
        buildLocalIndex();
    }

    if (deleteExtraFileActions(true))
        deleteExtraDirectories();
}

// ---------------------------------------------------------------------------
// Scheduler, downloads and rebuild

void SyncDiffHandler::setScheduler(FileDownloader *downloader)
{
    scheduler.reset(downloader);
}

void SyncDiffHandler::releaseScheduler()
{
    scheduler.reset();
}

void SyncDiffHandler::prepareDownloads()
{
    if (!scheduler || !remote)
        return;
    QMutexLocker lock(&mutex);
    buildRemoteIndex();

    for (const DirectoryAction &action : qAsConst(directoryActions)) {
        if (action.action == Missing)
            scheduler->addDirectory(action.path);
    }
    if (stop())
        return;

    // A package that is downloaded whole brings its members with it.
    QSet<QString> wholePackages;
    for (const FileAction &action : qAsConst(fileActions)) {
        if (action.action != Extra && action.entry.kind == FileEntry::KindPackageArchive)
            wholePackages.insert(action.entry.path);
    }
    for (const QString &path : qAsConst(scanned->brokenPackages))
        wholePackages.insert(path);

    for (const MemberGroup &group : qAsConst(packageMemberActions)) {
        if (!wholePackages.contains(group.archivePath))
            handOverMembers(group, false);
    }

    for (const FileAction &action : qAsConst(fileActions)) {
        if (action.action == Extra)
            continue;
        const FileEntry &entry = action.entry;
        switch (entry.kind) {
        case FileEntry::KindAudioFile:
            scheduler->addAudioFile(entry);
            break;
        case FileEntry::KindImgArchive:
        case FileEntry::KindPackageArchive: {
            const bool img = entry.kind == FileEntry::KindImgArchive;
            QList<const FileEntry *> members;
            if (const FileSystem::EntryList *list = memberList(membersOf(*remote, img), entry.archiveId)) {
                for (const auto &member : *list) {
                    if (!member->name.isEmpty())
                        members.append(member.get());
                }
            }
            if (img)
                scheduler->addImgArchive(entry, members, true, true);
            else
                scheduler->addPackage(entry, members, true, true);
            break;
        }
        default:
            scheduler->addFile(entry);
            break;
        }
    }

    for (const MemberGroup &group : qAsConst(imgMemberActions))
        handOverMembers(group, true);
}

// Members are written one by one into the archive that is on disk, so neither
// `whole` nor `create` is set.
void SyncDiffHandler::handOverMembers(const MemberGroup &group, bool img)
{
    const FileEntry *archive = m_remoteByPath.value(group.archivePath);
    if (!archive || archive->kind != (img ? FileEntry::KindImgArchive : FileEntry::KindPackageArchive))
        return;
    QList<const FileEntry *> members;
    for (const FileAction &member : group.members) {
        if (member.action != Extra)
            members.append(&member.entry);
    }
    if (members.isEmpty())
        return;
    if (img)
        scheduler->addImgArchive(*archive, members, false, false);
    else
        scheduler->addPackage(*archive, members, false, false);
}

void SyncDiffHandler::rebuildImgArchives()
{
    const QList<QByteArray> paths = owner->takeImgToRebuild();
    const ImgArchive::RebuildProgress progress = owner->rebuildProgress();
    for (const QByteArray &path : paths) {
        const QString relative = QString::fromUtf8(path);
        const QString full = diskPath(relative, "IMG archive");
        if (full.isEmpty() || !QFileInfo::exists(full))
            continue;
        if (!ImgArchive::rebuild(full, progress))
            writeMainLog("[SyncDiffHandler] cannot rebuild IMG archive %s", qUtf8Printable(relative));
    }
}

// ---------------------------------------------------------------------------
// Completion sink

void SyncDiffHandler::buildRemoteIndex()
{
    if (m_remoteIndexed || !remote)
        return;
    m_remoteByPath.clear();
    m_remoteImgMembers.clear();
    m_remotePackageMembers.clear();
    for (const auto &entry : remote->entries) {
        if (entry->name.isEmpty() || m_remoteByPath.contains(entry->path))
            continue;
        m_remoteByPath.insert(entry->path, entry.get());
        const bool img = entry->kind == FileEntry::KindImgArchive;
        if (!img && entry->kind != FileEntry::KindPackageArchive)
            continue;
        const FileSystem::EntryList *members = memberList(membersOf(*remote, img), entry->archiveId);
        QHash<QString, const FileEntry *> &index =
            img ? m_remoteImgMembers[entry->path] : m_remotePackageMembers[entry->path];
        if (!members)
            continue;
        for (const auto &member : *members) {
            const QString &key = memberKey(*member, img);
            if (!member->name.isEmpty() && !index.contains(key))
                index.insert(key, member.get());
        }
    }
    m_remoteIndexed = true;
}

void SyncDiffHandler::buildLocalIndex()
{
    if (m_localIndexed || !local)
        return;
    m_localByPath = namedEntriesByPath(*local);
    m_localImgMembers.clear();
    m_localPackageMembers.clear();
    m_localIndexed = true;
}

void SyncDiffHandler::localStateReordered()
{
    QMutexLocker lock(&mutex);
    invalidateLocal();
}

void SyncDiffHandler::invalidateLocal()
{
    m_localIndexed = false;
    m_directoriesSorted = false;
}

FileEntry *SyncDiffHandler::localEntry(const QString &path)
{
    buildLocalIndex();
    return m_localByPath.value(path);
}

FileEntry *SyncDiffHandler::localArchiveEntry(const QString &path, qint32 kind)
{
    FileEntry *entry = localEntry(path);
    return (entry && entry->kind == kind && entry->archiveId >= 0) ? entry : nullptr;
}

QHash<qint32, QHash<QString, FileEntry *>> &SyncDiffHandler::localMemberIndex(bool img)
{
    return img ? m_localImgMembers : m_localPackageMembers;
}

FileEntry *SyncDiffHandler::localMember(qint32 archiveId, const QString &key, bool img)
{
    buildLocalIndex();
    QHash<qint32, QHash<QString, FileEntry *>> &index = localMemberIndex(img);
    auto it = index.find(archiveId);
    if (it == index.end())
        it = index.insert(archiveId, membersByKey(membersOf(*local, img), archiveId, img));
    return it->value(key);
}

void SyncDiffHandler::insertLocalMember(qint32 archiveId, bool img, const FileEntry &member)
{
    const QString &key = memberKey(member, img);
    if (FileEntry *existing = localMember(archiveId, key, img)) {
        *existing = member;
        return;
    }
    FileSystem::EntryList &list = membersOf(*local, img)[archiveId];
    list.push_back(std::make_unique<FileEntry>(member));
    localMemberIndex(img)[archiveId].insert(key, list.back().get());
}

qint32 SyncDiffHandler::freshArchiveId(bool img) const
{
    const FileSystem::MemberMap &map = membersOf(*local, img);
    qint32 id = map.empty() ? 0 : map.rbegin()->first + 1;
    // Entries can name ids whose member lists were dropped; never share one.
    for (const auto &entry : local->entries) {
        const bool sameFamily =
            img ? entry->kind == FileEntry::KindImgArchive : entry->kind == FileEntry::KindPackageArchive;
        if (sameFamily && entry->archiveId >= id)
            id = entry->archiveId + 1;
    }
    return id;
}

FileEntry *SyncDiffHandler::adoptRemoteArchive(const FileEntry &remoteEntry, bool keepMembers)
{
    const bool img = remoteEntry.kind == FileEntry::KindImgArchive;
    FileEntry *entry = localEntry(remoteEntry.path);
    qint32 archiveId = -1;
    if (entry && entry->kind == remoteEntry.kind && entry->archiveId >= 0)
        archiveId = entry->archiveId;
    if (archiveId < 0)
        archiveId = freshArchiveId(img);
    if (!entry) {
        local->entries.push_back(std::make_unique<FileEntry>());
        entry = local->entries.back().get();
        m_localByPath.insert(remoteEntry.path, entry);
    }
    *entry = remoteEntry;
    // The remote id numbers the remote list's sections; the local state has
    // its own numbering, and sharing an id would merge two member lists.
    entry->archiveId = archiveId;

    FileSystem::EntryList &members = membersOf(*local, img)[archiveId];
    if (!keepMembers) {
        members.clear();
        if (const FileSystem::EntryList *source = memberList(membersOf(*remote, img), remoteEntry.archiveId)) {
            for (const auto &member : *source)
                members.push_back(std::make_unique<FileEntry>(*member));
        }
        localMemberIndex(img).remove(archiveId);
    }
    return entry;
}

QString SyncDiffHandler::expectedMd5(const QString &path)
{
    QMutexLocker lock(&mutex);
    buildRemoteIndex();
    const FileEntry *entry = m_remoteByPath.value(path);
    return entry ? entry->md5 : QString();
}

QString SyncDiffHandler::expectedImgMemberMd5(const QString &archivePath, const QString &memberName)
{
    QMutexLocker lock(&mutex);
    buildRemoteIndex();
    const auto it = m_remoteImgMembers.constFind(archivePath);
    if (it == m_remoteImgMembers.constEnd())
        return QString();
    const FileEntry *member = it->value(memberName);
    return member ? member->md5 : QString();
}

void SyncDiffHandler::fileSaved(const QString &path, const QString &md5OnDisk)
{
    QMutexLocker lock(&mutex);
    buildRemoteIndex();
    const FileEntry *remoteEntry = m_remoteByPath.value(path);
    if (!remoteEntry || !local)
        return;
    const QString full = diskPath(path, "saved");
    if (full.isEmpty())
        return;

    // The scheduler sends this notice for an archive it has opened for member
    // downloads, too. That archive keeps its local id and member list, and
    // reading a whole archive back here would cost as much as downloading it:
    // its members are what the comparison checks, never the archive's hash.
    if (remoteEntry->kind == FileEntry::KindImgArchive || remoteEntry->kind == FileEntry::KindPackageArchive) {
        FileEntry *entry = adoptRemoteArchive(*remoteEntry, true);
        entry->md5.clear();
        entry->mtime = quint32(QFileInfo(full).lastModified().toSecsSinceEpoch());
        return;
    }

    FileEntry *entry = localEntry(path);
    if (!entry) {
        local->entries.push_back(std::make_unique<FileEntry>());
        entry = local->entries.back().get();
        m_localByPath.insert(path, entry);
    }
    FileEntry updated;
    updated.kind = remoteEntry->kind;
    updated.name = remoteEntry->name;
    updated.path = remoteEntry->path;
    updated.size = remoteEntry->size;
    updated.blockCount = remoteEntry->blockCount;
    updated.blockSize = remoteEntry->blockSize;
    updated.mtime = quint32(QFileInfo(full).lastModified().toSecsSinceEpoch());
    QString md5 = md5OnDisk;
    if (md5.isEmpty() && FileHash::md5OfFile(full, &md5) != FileHash::Result::Complete)
        md5.clear();
    updated.md5 = md5;
    *entry = updated;
}

bool SyncDiffHandler::recordSavedMember(const QString &archivePath, const QString &key, bool img)
{
    buildRemoteIndex();
    const QHash<QString, QHash<QString, const FileEntry *>> &remoteMembers =
        img ? m_remoteImgMembers : m_remotePackageMembers;
    const FileEntry *remoteArchive = m_remoteByPath.value(archivePath);
    const auto members = remoteMembers.constFind(archivePath);
    if (!local || !remoteArchive || members == remoteMembers.constEnd())
        return false;
    const FileEntry *remoteMember = members->value(key);
    if (!remoteMember)
        return false;
    FileEntry *archive =
        localArchiveEntry(archivePath, img ? FileEntry::KindImgArchive : FileEntry::KindPackageArchive);
    if (!archive)
        archive = adoptRemoteArchive(*remoteArchive, true);
    insertLocalMember(archive->archiveId, img, *remoteMember);
    return true;
}

bool SyncDiffHandler::recordSavedArchive(const QString &path)
{
    buildRemoteIndex();
    const FileEntry *remoteEntry = m_remoteByPath.value(path);
    if (!local || !remoteEntry)
        return false;
    adoptRemoteArchive(*remoteEntry, false);
    return true;
}

void SyncDiffHandler::imgMemberSaved(const QString &archivePath, const QString &memberName)
{
    QMutexLocker lock(&mutex);
    if (recordSavedMember(archivePath, memberName, true))
        owner->addImgToRebuild(archivePath.toUtf8());
}

void SyncDiffHandler::imgArchiveSaved(const QString &path)
{
    QMutexLocker lock(&mutex);
    if (recordSavedArchive(path))
        owner->addImgToRebuild(path.toUtf8());
}

void SyncDiffHandler::packageMemberSaved(const QString &archivePath, const QString &memberPath)
{
    QMutexLocker lock(&mutex);
    recordSavedMember(archivePath, memberPath, false);
}

void SyncDiffHandler::packageArchiveSaved(const QString &path)
{
    QMutexLocker lock(&mutex);
    recordSavedArchive(path);
}

void SyncDiffHandler::directoryCreated(const QString &path)
{
    QMutexLocker lock(&mutex);
    if (!local || path.isEmpty())
        return;
    // Appending and sorting again for every one of thousands of directories
    // would be quadratic; inserting at the sorted place gives the same list.
    QStringList &dirs = local->directories;
    if (!m_directoriesSorted) {
        std::stable_sort(dirs.begin(), dirs.end());
        m_directoriesSorted = true;
    }
    const auto it = std::lower_bound(dirs.begin(), dirs.end(), path);
    if (it != dirs.end() && *it == path)
        return;
    dirs.insert(it, path);
}
