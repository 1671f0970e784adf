/*
 * Compares the scanned game tree, the saved local state and the remote list to plan a
 * synchronisation. compare normalises all three models, two of them on worker threads, and stops
 * early when digests show the disk and the state unchanged. Otherwise it brings the local state in
 * line with the disk: IMG editions merge the scan into it, and the others replace it with the
 * hashed scan. It then saves the state through the driver and calls planSync. Hashing fills only
 * empty MD5s, so the hashes of unchanged files are kept. Removed entries and members have their
 * name cleared, and lookups skip nameless ones.
 */
#include "sync/syncdiffhandler.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHash>
#include <QSet>

#include <future>
#include <memory>
#include <vector>

#include "core/edition.h"
#include "core/mainlog.h"
#include "core/stopflag.h"
#include "storage/filehash.h"
#include "storage/filesystem.h"
#include "storage/imgarchive.h"
#include "storage/safepath.h"
#include "sync/syncdriver.h"
#include "sync/unsafepaths.h"

namespace {

using EntryIndex = QHash<QString, FileEntry *>;

// The fields a scanned file carries into the local state.
FileEntry copyOfScanned(const FileEntry &scannedEntry)
{
    // archiveId is not copied; the caller gives each new IMG archive an id in the local model's
    // own numbering.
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
    // Only a member's name, size and MD5 carry over.
    FileEntry entry;
    entry.name = member.name;
    entry.size = member.size;
    entry.md5 = member.md5;
    return entry;
}

EntryIndex namedEntriesByPath(FileSystem &model)
{
    EntryIndex index;
    index.reserve(int(model.entries.size()));
    for (const auto &entry : model.entries) {
        // Nameless entries count as removed. For a duplicated path the first entry wins, and the
        // scan loops rely on this when they compare against the index.
        if (!entry->name.isEmpty() && !index.contains(entry->path))
            index.insert(entry->path, entry.get());
    }
    return index;
}

// IMG members by name; first one wins.
EntryIndex imgMembersByName(FileSystem &model, qint32 archiveId)
{
    EntryIndex index;
    const auto it = model.imgMembers.find(archiveId);
    // A negative id, or an id with no member list, gives an empty index.
    if (archiveId < 0 || it == model.imgMembers.end())
        return index;
    index.reserve(int(it->second.size()));
    for (const auto &member : it->second) {
        if (!member->name.isEmpty() && !index.contains(member->name))
            index.insert(member->name, member.get());
    }
    return index;
}

const FileSystem::EntryList *imgMemberList(const FileSystem &model, qint32 archiveId)
{
    const auto it = model.imgMembers.find(archiveId);
    return (archiveId < 0 || it == model.imgMembers.end()) ? nullptr : &it->second;
}

// The hashes `from` recorded for the members of an archive, given to the
// members of the same name in `to`.
void carryOverImgMemberHashes(FileSystem &from, qint32 fromId, FileSystem &to, qint32 toId)
{
    const EntryIndex hashed = imgMembersByName(from, fromId);
    const auto it = to.imgMembers.find(toId);
    if (hashed.isEmpty() || toId < 0 || it == to.imgMembers.end())
        return;
    for (const auto &member : it->second) {
        const FileEntry *known = hashed.value(member->name);
        // A hash carries over only when the size also agrees. A member with the same name but a
        // new size keeps whatever hash the scan gave it.
        if (known && known->size == member->size)
            member->md5 = known->md5;
    }
}

// Directories: the disk is the truth for the local state.
void takeOverScannedDirectories(const FileSystem &scanned, FileSystem &local)
{
    // The local directories are gathered first, so each scanned directory is appended once even if
    // the scan lists it twice.
    QSet<QString> localDirs;
    for (const QString &dir : qAsConst(local.directories))
        localDirs.insert(dir);
    QSet<QString> scannedDirs;
    for (const QString &dir : scanned.directories) {
        if (dir.isEmpty())
            continue;
        scannedDirs.insert(dir);
        if (!localDirs.contains(dir)) {
            local.directories.append(dir);
            localDirs.insert(dir);
        }
    }
    // Directories missing on disk are cleared in place, not erased. Example: local [a, b] and
    // scanned [b, c] give local ["", b, c].
    for (QString &dir : local.directories) {
        if (!scannedDirs.contains(dir))
            dir.clear();
    }
}

// Files: a changed modification time puts a file in doubt (hashed after the
// update); files new on disk are taken over as they are. Collects the IMG
// archives present on both sides in `imgTwins`.
void takeOverScannedFiles(const FileSystem &scanned, FileSystem &local, EntryIndex &localByPath,
                          const EntryIndex &scannedByPath, QStringList *imgTwins)
{
    // New archive ids start above the highest key in local.imgMembers. Example: keys 0 and 3 give
    // 4 next; no keys give 0.
    qint32 nextImgId = local.imgMembers.empty() ? 0 : local.imgMembers.rbegin()->first + 1;
    std::vector<std::unique_ptr<FileEntry>> appended;
    // A package the scan could not open is treated as changed whatever its
    // modification time says: its hash decides, and it cannot match the list.
    const QSet<QString> broken(scanned.brokenPackages.cbegin(), scanned.brokenPackages.cend());
    for (const auto &scannedEntry : scanned.entries) {
        // Skips removed entries and later duplicates of a path, because only the first entry of a
        // path is in scannedByPath.
        if (scannedEntry->name.isEmpty() || scannedByPath.value(scannedEntry->path) != scannedEntry.get())
            continue;
        FileEntry *localEntry = localByPath.value(scannedEntry->path);
        if (localEntry) {
            // A local IMG archive keeps its entry hash; its members are compared instead, through
            // imgTwins, but only when the scan also sees an IMG archive there.
            if (localEntry->kind != FileEntry::KindImgArchive) {
                // A modification time of 0 is never taken as a match. Clearing the MD5 leaves the
                // file for hashLocalFiles, and the new time is stored for the next cycle's
                // comparison. Example: saved 100 and scanned 120 clears the hash and stores 120.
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
            // The scanned archiveId belongs to the scan's numbering, so the copy gets a local id,
            // and its members are copied under it.
            copy->archiveId = nextImgId++;
            FileSystem::EntryList &members = local.imgMembers[copy->archiveId];
            members.clear();
            if (const FileSystem::EntryList *source = imgMemberList(scanned, scannedEntry->archiveId)) {
                for (const auto &member : *source)
                    members.push_back(std::make_unique<FileEntry>(copyOfImgMember(*member)));
            }
            // New archives also go into imgTwins, so hashLocalImgMembers hashes those of their
            // members that arrive without an MD5.
            imgTwins->append(scannedEntry->path);
        }
        appended.push_back(std::move(copy));
    }
    // Runs before the new entries are appended, so it only walks entries the state already had.
    // Those missing on disk are dropped by clearing their name.
    for (const auto &entry : local.entries) {
        if (!entry->name.isEmpty() && !scannedByPath.contains(entry->path))
            entry->name.clear();
    }
    for (auto &entry : appended) {
        // localByPath learns the new entries, so takeOverScannedMembers and the later passes find
        // the new archives.
        localByPath.insert(entry->path, entry.get());
        local.entries.push_back(std::move(entry));
    }
}

// Members of archives on both sides: new members are taken over, vanished
// ones dropped, the rest keep their hashes.
void takeOverScannedMembers(FileSystem &scanned, FileSystem &local, const QStringList &imgTwins,
                            const EntryIndex &localByPath, const EntryIndex &scannedByPath)
{
    for (const QString &path : imgTwins) {
        FileEntry *scannedArchive = scannedByPath.value(path);
        FileEntry *localArchive = localByPath.value(path);
        // A local entry without an archive id has no member list to merge into.
        if (!scannedArchive || !localArchive || localArchive->archiveId < 0)
            continue;
        FileSystem::EntryList &localMembers = local.imgMembers[localArchive->archiveId];
        EntryIndex localByName = imgMembersByName(local, localArchive->archiveId);
        const EntryIndex scannedByName = imgMembersByName(scanned, scannedArchive->archiveId);
        if (const FileSystem::EntryList *source = imgMemberList(scanned, scannedArchive->archiveId)) {
            for (const auto &member : *source) {
                // Members already known locally keep their entry and hash. Only names new to the
                // state are copied from the scan.
                if (member->name.isEmpty() || localByName.contains(member->name))
                    continue;
                localMembers.push_back(std::make_unique<FileEntry>(copyOfImgMember(*member)));
                // Indexed at once, so a name the scan lists twice is added only once.
                localByName.insert(member->name, localMembers.back().get());
            }
        }
        // Local members the scan no longer has are dropped by clearing the name. Members just
        // copied are in scannedByName, so they stay.
        for (const auto &member : localMembers) {
            if (!member->name.isEmpty() && !scannedByName.contains(member->name))
                member->name.clear();
        }
    }
}

QString md5Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

} // namespace

SyncDiffHandler::SyncDiffHandler(const QString &gameDirectory, const Edition &edition, SyncDriver &driver)
    : m_gameDirectory(gameDirectory), m_edition(edition), m_driver(driver)
{
}

QString SyncDiffHandler::diskPath(const QString &relativePath, const char *what) const
{
    // An empty result means the join was refused. It is logged here, and every caller treats it as
    // a failure to read.
    const QString full = safeJoin(m_gameDirectory, relativePath);
    if (full.isEmpty())
        writeMainLog("[SyncDiffHandler] refused unsafe %s path: %s", what, qUtf8Printable(relativePath));
    return full;
}

SyncPlan SyncDiffHandler::compare(FileSystem &scanned, FileSystem &local, FileSystem &remote, bool stateJustBuilt)
{
    // Nothing changed on either side, so there is nothing to plan.
    if (quickExit(scanned, local, remote, stateJustBuilt))
        return {};
    // Editions whose member archives are IMG merge the scan into the state; the others rebuild the
    // state from the scan.
    const bool upToDate = m_edition.memberArchives == Edition::MemberArchives::Img
                              ? classicUpdateLocal(scanned, local)
                              : veloraUpdateLocal(scanned, local, remote, stateJustBuilt);
    if (!upToDate)
        return {};
    SyncPlan plan = planSync(local, remote, scanned.brokenPackages, m_edition);
    // A stop during planning discards the plan instead of returning part of one.
    if (shouldStop())
        return {};
    return plan;
}

bool SyncDiffHandler::quickExit(FileSystem &scanned, FileSystem &local, FileSystem &remote, bool stateJustBuilt)
{
    // Everything that acts on a path goes through the models, so a path that
    // could leave the game directory is dropped here once for all steps.
    // The three models share nothing, and on a large tree each one's passes
    // cost as much as a walk of the tree: two of them are prepared on
    // threads of their own meanwhile.
    const auto prepared = [stateJustBuilt](FileSystem &model, const char *what, bool withModificationTimes) {
        // The worker captures the model by reference. Every return path below waits on both
        // futures, so no thread outlives its use of the model.
        return std::async(std::launch::async, [&model, what, withModificationTimes, stateJustBuilt] {
            dropUnsafePaths(model, what);
            model.normalize();
            // Right after the state was built there is nothing to compare, so no digest is
            // computed.
            return stateJustBuilt ? QString() : model.digest(withModificationTimes);
        });
    };
    std::future<QString> remoteHashes = prepared(remote, "remote list", false);
    std::future<QString> scannedTimes = prepared(scanned, "scanned tree", true);
    dropUnsafePaths(local, "local state");
    local.normalize();
    if (stateJustBuilt) {
        // Both models must be fully normalised before the caller goes on with them.
        remoteHashes.wait();
        scannedTimes.wait();
        return false;
    }
    // Sizes and modification times tell whether the disk changed since the
    // state was saved; hashes tell whether the state is what the server lists.
    const QString localTimes = local.digest(true);
    const QString localHashes = local.digest(false);
    // get() also waits for the worker. Example: equal times but a remote hash that differs returns
    // false, and the state is updated and a plan is made.
    const bool diskUnchanged = scannedTimes.get() == localTimes;
    return remoteHashes.get() == localHashes && diskUnchanged;
}

bool SyncDiffHandler::classicUpdateLocal(FileSystem &scanned, FileSystem &local)
{
    // A stop between steps returns before saveLocalState, so a half-merged state is never written.
    takeOverScannedDirectories(scanned, local);
    if (shouldStop())
        return false;

    EntryIndex localByPath = namedEntriesByPath(local);
    const EntryIndex scannedByPath = namedEntriesByPath(scanned);
    QStringList imgTwins;
    takeOverScannedFiles(scanned, local, localByPath, scannedByPath, &imgTwins);
    if (shouldStop())
        return false;

    // This needs localByPath as takeOverScannedFiles left it, with the newly appended archives in
    // it.
    takeOverScannedMembers(scanned, local, imgTwins, localByPath, scannedByPath);
    local.normalize();
    if (shouldStop())
        return false;

    // Files are hashed first, then the members of the twin archives. Any failure ends the update
    // without saving.
    if (!hashLocalFiles(local) || !hashLocalImgMembers(local, imgTwins))
        return false;
    // The state is saved before planning, so the new hashes are kept even if planning is stopped.
    m_driver.saveLocalState();
    return !shouldStop();
}

bool SyncDiffHandler::hashLocalFiles(FileSystem &local)
{
    for (const auto &entry : local.entries) {
        // Skips removed entries, IMG archives (their members are hashed instead) and files whose
        // hash survived the merge.
        if (entry->name.isEmpty() || entry->kind == FileEntry::KindImgArchive || !entry->md5.isEmpty())
            continue;
        if (shouldStop())
            return false;
        m_driver.updateCurrentFile(entry->path, QString());
        const QString full = diskPath(entry->path, "local");
        QString md5;
        // An unsafe path, an unreadable file or an incomplete hash fails the whole update. No
        // message is logged when a stop caused it.
        if (full.isEmpty() || FileHash::md5OfFile(full, &md5) != FileHash::Result::Complete) {
            if (!shouldStop())
                writeMainLog("[SyncDiffHandler] cannot read %s", qUtf8Printable(entry->path));
            return false;
        }
        entry->md5 = md5;
    }
    return true;
}

bool SyncDiffHandler::hashLocalImgMembers(FileSystem &local, const QStringList &archivePaths)
{
    if (archivePaths.isEmpty())
        return true;
    // Index of the IMG archives only; the first entry of each path wins.
    QHash<QString, FileEntry *> localByPath;
    for (const auto &entry : local.entries) {
        if (!entry->name.isEmpty() && entry->kind == FileEntry::KindImgArchive && !localByPath.contains(entry->path))
            localByPath.insert(entry->path, entry.get());
    }
    // A first pass counts the members still without a hash, to give the progress bar its total.
    // When there are none, no archive is opened.
    quint64 count = 0;
    for (const QString &path : archivePaths) {
        const FileEntry *archive = localByPath.value(path);
        if (!archive)
            continue;
        if (const FileSystem::EntryList *members = imgMemberList(local, archive->archiveId)) {
            for (const auto &member : *members)
                count += (!member->name.isEmpty() && member->md5.isEmpty()) ? 1 : 0;
        }
    }
    if (count == 0)
        return true;

    m_driver.updateProgressBar(count, 0);
    quint64 done = 0;
    for (const QString &path : archivePaths) {
        const FileEntry *archive = localByPath.value(path);
        if (!archive)
            continue;
        const auto it = local.imgMembers.find(archive->archiveId);
        if (it == local.imgMembers.end())
            continue;
        // Archives whose members all have a hash are not opened.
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
            // Skips nameless records, placeholders and records the directory does not hold. Names
            // are matched in lower case, and the first record of a name wins.
            if (record.name.isEmpty() || record.isPlaceholder() || !directory.holds(record))
                continue;
            const QString key = QString::fromUtf8(record.name).toLower();
            if (!recordByName.contains(key))
                recordByName.insert(key, i);
        }
        for (const auto &member : it->second) {
            if (member->name.isEmpty() || !member->md5.isEmpty())
                continue;
            if (shouldStop())
                return false;
            // A member without a matching record keeps an empty hash and is not counted as done.
            const int index = recordByName.value(member->name.toLower(), -1);
            if (index < 0)
                continue;
            const ImgArchive::DirectoryRecord &record = directory.records.at(index);
            m_driver.updateCurrentFile(path, QString());
            QByteArray data;
            // The hash covers whole sectors, so the padding in the last sector counts too.
            // Example: a 3-sector record hashes 3 * SectorSize bytes.
            const qint64 length = qint64(record.sectors()) * ImgArchive::SectorSize;
            // When the seek fails, data stays empty and the member gets the MD5 of no bytes.
            if (file.seek(qint64(record.offset) * ImgArchive::SectorSize))
                data = file.read(length);
            member->md5 = md5Hex(data);
            ++done;
            m_driver.updateProgressBar(count, done);
        }
    }
    // Clears the current-file display once hashing is over.
    m_driver.updateCurrentFile(QString(), QString());
    m_driver.updateProgressBar(0, 1);
    return true;
}

bool SyncDiffHandler::veloraUpdateLocal(FileSystem &scanned, FileSystem &local, const FileSystem &remote,
                                        bool stateJustBuilt)
{
    {
        // The scope ends the indices before the scan is hashed and assigned to the local state,
        // because localByPath points into the entries that assignment replaces.
        const EntryIndex localByPath = namedEntriesByPath(local);
        QHash<QString, const FileEntry *> remoteByPath;
        remoteByPath.reserve(int(remote.entries.size()));
        for (const auto &entry : remote.entries) {
            if (!entry->name.isEmpty() && !remoteByPath.contains(entry->path))
                remoteByPath.insert(entry->path, entry.get());
        }
        for (const auto &scannedEntry : scanned.entries) {
            const FileEntry *localEntry = localByPath.value(scannedEntry->path);
            if (!localEntry)
                continue;
            const FileEntry *source = localEntry;
            // Right after the state was built, the list's kind for a known path is preferred over
            // the state's.
            if (stateJustBuilt) {
                if (const FileEntry *remoteEntry = remoteByPath.value(scannedEntry->path))
                    source = remoteEntry;
            }
            // A package the scan could not open is listed as a plain file; the
            // saved state (or the list) knows what it is meant to be.
            if (scannedEntry->kind != source->kind) {
                // Size and block layout are taken along with the kind, so the scanned entry
                // describes the archive the state or the list expects.
                scannedEntry->kind = source->kind;
                scannedEntry->blockCount = source->blockCount;
                scannedEntry->blockSize = source->blockSize;
                scannedEntry->size = source->size;
            }
            // Unchanged needs a known modification time equal to the saved one. Example: a saved
            // time of 0 is never unchanged, so the file is hashed again.
            const bool unchanged = localEntry->mtime != 0 && localEntry->mtime == scannedEntry->mtime;
            // Package archives keep the state's hash whether or not they changed. Other files keep
            // it only when unchanged; otherwise they are cleared for hashFilesWithoutMd5.
            if (scannedEntry->kind == FileEntry::KindPackageArchive || unchanged)
                scannedEntry->md5 = localEntry->md5;
            else
                scannedEntry->md5.clear();
            // An IMG archive is told apart from the list's by its members'
            // hashes; those of an unchanged archive are not read again.
            if (unchanged && scannedEntry->kind == FileEntry::KindImgArchive &&
                localEntry->kind == FileEntry::KindImgArchive)
                carryOverImgMemberHashes(local, localEntry->archiveId, scanned, scannedEntry->archiveId);
        }
    }
    if (shouldStop())
        return false;

    // Hashes the scanned files left without an MD5 and shows each path to the driver.
    scanned.hashFilesWithoutMd5([this](const QString &path) { m_driver.updateCurrentFile(path, QString()); },
                                m_gameDirectory);
    // Every IMG archive in the scan is passed in. Members that kept a hash from the state are
    // skipped, so only changed or new ones are read.
    QStringList imgArchives;
    for (const auto &entry : scanned.entries) {
        if (!entry->name.isEmpty() && entry->kind == FileEntry::KindImgArchive)
            imgArchives << entry->path;
    }
    if (shouldStop() || !hashLocalImgMembers(scanned, imgArchives))
        return false;
    scanned.normalize();
    // The hashed scan becomes the local state, so files gone from disk leave it.
    local = scanned;
    if (shouldStop())
        return false;
    // Saved before planning, as in the classic path.
    m_driver.saveLocalState();
    return !shouldStop();
}
