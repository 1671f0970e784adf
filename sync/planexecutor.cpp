/*
 * Carries out a sync plan in two phases: deleteExtras() removes Extra files, directories and
 * archive members from disk and from the local FileSystem model, and fillScheduler() hands
 * everything that is not Extra to a FileDownloader. Deletion follows one of two paths by edition.
 * IMG editions blank entry names and leave them for normalising to drop, while package editions
 * first delete broken packages and then remove entries outright. Member groups of archives that
 * cannot be opened are dropped from the plan while deleting, so fillScheduler() has to run after
 * deleteExtras() to leave them out. Every disk path here comes from diskPath().
 */
#include "sync/planexecutor.h"

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include "core/edition.h"
#include "core/mainlog.h"
#include "core/stopflag.h"
#include "download/filedownloader.h"
#include "storage/filesystem.h"
#include "storage/imgarchive.h"
#include "storage/packagearchive.h"
#include "storage/safepath.h"

namespace {

bool hasExtraMember(const SyncPlan::MemberGroup &group)
{
    // A group without an Extra member only needs its archive opened, not edited.
    return std::any_of(group.members.cbegin(), group.members.cend(),
                       [](const SyncPlan::FileAction &member) { return member.action == SyncPlan::Extra; });
}

} // namespace

PlanExecutor::PlanExecutor(const QString &gameDirectory, const Edition &edition, FileSystem &local,
                           const QStringList &brokenPackages)
    : m_gameDirectory(gameDirectory), m_edition(edition), m_local(local), m_brokenPackages(brokenPackages)
{
}

QString PlanExecutor::diskPath(const QString &relativePath, const char *what) const
{
    // safeJoin gives an empty string for a path that would leave the game directory. Every caller
    // checks for empty before touching the disk, and the refusal is logged here once, naming the
    // kind of path.
    const QString full = safeJoin(m_gameDirectory, relativePath);
    if (full.isEmpty())
        writeMainLog("[PlanExecutor] refused unsafe %s path: %s", what, qUtf8Printable(relativePath));
    return full;
}

FileEntry *PlanExecutor::localArchive(const QString &path, FileEntry::Kind kind) const
{
    // Stops at the first named entry with this path: if that entry has the wrong kind or no
    // archive id, the result is null, even when a later duplicate would match.
    for (const auto &entry : m_local.entries) {
        if (!entry->name.isEmpty() && entry->path == path)
            return (entry->kind == kind && entry->archiveId >= 0) ? entry.get() : nullptr;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Deleting

void PlanExecutor::deleteExtras(SyncPlan &plan)
{
    // The classic state blanks entries (normalising drops them); the new
    // engine's state removes them at once.
    if (m_edition.memberArchives == Edition::MemberArchives::Img) {
        // IMG order is members, then files, then directories; a stop during the file pass skips
        // the directories.
        deleteImgMembers(plan);
        // false: file entries are blanked here, not removed.
        if (shouldStop() || !deleteFiles(plan, false))
            return;
        deleteDirectories(plan);
        return;
    }
    // A broken package's entry is removed even when its file could not be deleted.
    for (const QString &path : m_brokenPackages) {
        if (shouldStop())
            return;
        if (!removeFileInside(path))
            writeMainLog("[PlanExecutor] cannot delete %s", qUtf8Printable(path));
        m_local.removeEntry(path);
    }
    deletePackageMembers(plan);
    if (shouldStop())
        return;
    // Directories are deleted only when the file pass ran to its end without a stop.
    if (deleteFiles(plan, true))
        deleteDirectories(plan);
}

void PlanExecutor::deleteImgMembers(SyncPlan &plan)
{
    // Every archive of the plan is opened, not only those with members to
    // remove: one that cannot be opened (read-only, locked, damaged) must be
    // found now.
    QList<SyncPlan::MemberGroup> &groups = plan.imgMembers;
    // g advances only when the group is kept: removeAt shifts the next group into slot g.
    for (int g = 0; g < groups.size();) {
        if (shouldStop())
            return;
        const SyncPlan::MemberGroup &group = groups.at(g);
        const QString full = diskPath(group.archivePath, "IMG archive");
        ImgArchive::ArchiveEditor editor(full);
        // The || means open() is never called for an unsafe path.
        if (full.isEmpty() || !editor.open()) {
            writeMainLog("[PlanExecutor] cannot open IMG archive %s; its members are left as they are",
                         qUtf8Printable(group.archivePath));
            // The dropped group's other actions go with it, so its missing members are not
            // downloaded either.
            groups.removeAt(g);
            continue;
        }
        ++g;
        if (!hasExtraMember(group))
            continue; // closing writes the directory as it was read
        const FileEntry *archive = localArchive(group.archivePath, FileEntry::KindImgArchive);
        // Only the first named state member per name is indexed, and take() removes it, so a name
        // that appears twice among the Extra members blanks at most one state entry.
        QHash<QString, FileEntry *> stateMembers;
        // With no local archive entry the index stays empty, and only the archive file is edited.
        const auto list = archive ? m_local.imgMembers.find(archive->archiveId) : m_local.imgMembers.end();
        if (list != m_local.imgMembers.end()) {
            for (const auto &member : list->second) {
                if (!member->name.isEmpty() && !stateMembers.contains(member->name))
                    stateMembers.insert(member->name, member.get());
            }
        }
        for (const SyncPlan::FileAction &member : group.members) {
            if (member.action != SyncPlan::Extra)
                continue;
            const int index = editor.indexOf(member.entry.name);
            if (index >= 0)
                editor.remove(index);
            // Blanked even when the editor does not find it (a name it decodes
            // differently): a member the state keeps but the archive lacks
            // would come back as extra in every cycle.
            if (FileEntry *stateMember = stateMembers.take(member.entry.name))
                stateMember->name.clear();
        }
        // A failed write is only logged; state members blanked above stay blanked.
        if (!editor.close())
            writeMainLog("[PlanExecutor] cannot write IMG archive %s", qUtf8Printable(group.archivePath));
    }
}

void PlanExecutor::deletePackageMembers(SyncPlan &plan)
{
    // As with IMG archives: a package that cannot be opened drops its member
    // actions instead of ending the download run.
    QList<SyncPlan::MemberGroup> &groups = plan.packageMembers;
    // Same index rule as the IMG loop: g moves on only past a kept group.
    for (int g = 0; g < groups.size();) {
        if (shouldStop())
            return;
        const SyncPlan::MemberGroup &group = groups.at(g);
        const QString full = diskPath(group.archivePath, "package");
        std::unique_ptr<Package::Archive> package = full.isEmpty() ? nullptr : Package::Archive::open(full, false);
        if (!package) {
            writeMainLog("[PlanExecutor] cannot open package %s; its members are left as they are",
                         qUtf8Printable(group.archivePath));
            groups.removeAt(g);
            continue;
        }
        ++g;
        if (!hasExtraMember(group))
            continue;
        const FileEntry *archive = localArchive(group.archivePath, FileEntry::KindPackageArchive);
        // -1 when the state has no entry for this package; members are then removed from the file
        // but not from the state.
        const qint32 archiveId = archive ? archive->archiveId : -1;
        for (const SyncPlan::FileAction &member : group.members) {
            if (member.action != SyncPlan::Extra)
                continue;
            package->removeFile(member.entry.path.toUtf8());
            if (archiveId >= 0)
                m_local.removePackageMember(archiveId, member.entry.path);
        }
        // A failed save is only logged; state members removed above stay removed.
        if (!package->save())
            writeMainLog("[PlanExecutor] cannot save package %s", qUtf8Printable(group.archivePath));
    }
}

bool PlanExecutor::removeFileInside(const QString &relativePath) const
{
    // Returns false for an unsafe path or a real directory and true when nothing exists there. A
    // symbolic link is removed as a link, even one that dangles or points to a directory: a
    // dangling link reports !exists() but isSymLink() and so passes the first test.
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

bool PlanExecutor::deleteFiles(const SyncPlan &plan, bool removeEntries)
{
    // Blanked entries are found through an index: a first install of a large
    // tree over an old one can have tens of thousands of extra files.
    QHash<QString, FileEntry *> byPath;
    // The path index is only needed for blanking (the IMG path), and holds the first named entry
    // per path.
    if (!removeEntries) {
        byPath.reserve(int(m_local.entries.size()));
        for (const auto &entry : m_local.entries) {
            if (!entry->name.isEmpty() && !byPath.contains(entry->path))
                byPath.insert(entry->path, entry.get());
        }
    }
    for (const SyncPlan::FileAction &action : plan.files) {
        if (action.action != SyncPlan::Extra)
            continue;
        // Checked before each Extra file; returning false tells deleteExtras() to skip the
        // directories.
        if (shouldStop())
            return false;
        if (!removeFileInside(action.entry.path))
            writeMainLog("[PlanExecutor] cannot delete %s", qUtf8Printable(action.entry.path));
        if (removeEntries)
            m_local.removeEntry(action.entry.path);
        else if (FileEntry *entry = byPath.take(action.entry.path))
            entry->name.clear();
    }
    return true;
}

void PlanExecutor::deleteDirectories(const SyncPlan &plan)
{
    for (const SyncPlan::DirectoryAction &action : plan.directories) {
        if (action.action != SyncPlan::Extra)
            continue;
        if (shouldStop())
            return;
        const QString full = diskPath(action.path, "directory");
        bool removed = false;
        // An unsafe path leaves removed false and is logged as a failed delete.
        if (!full.isEmpty()) {
            const QFileInfo info(full);
            // A link is removed as a link: following it would empty whatever
            // folder it points to, inside the game directory or not.
            if (info.isSymLink())
                removed = QFile::remove(full);
            else if (!info.exists())
                removed = true;
            else if (info.isDir())
                removed = QDir(full).removeRecursively();
        }
        if (!removed)
            writeMainLog("[PlanExecutor] cannot delete directory %s", qUtf8Printable(action.path));
        // Every matching directory entry, duplicates included, is blanked even when the removal
        // failed.
        for (QString &dir : m_local.directories) {
            if (dir == action.path)
                dir.clear();
        }
    }
}

// ---------------------------------------------------------------------------
// Filling the scheduler

void PlanExecutor::fillScheduler(const SyncPlan &plan, const FileSystem &remote, const QStringList &brokenPackages,
                                 FileDownloader &scheduler)
{
    // First named remote entry per path, as in the other indexes; handOverMembers() looks archives
    // up here.
    QHash<QString, const FileEntry *> remoteByPath;
    remoteByPath.reserve(int(remote.entries.size()));
    for (const auto &entry : remote.entries) {
        if (!entry->name.isEmpty() && !remoteByPath.contains(entry->path))
            remoteByPath.insert(entry->path, entry.get());
    }

    // Missing directories are queued before any file.
    for (const SyncPlan::DirectoryAction &action : plan.directories) {
        if (action.action == SyncPlan::Missing)
            scheduler.addDirectory(action.path);
    }
    if (shouldStop())
        return;

    // A package that is downloaded whole brings its members with it.
    QSet<QString> wholePackages(brokenPackages.cbegin(), brokenPackages.cend());
    // A package's member group is skipped when the package is broken or a non-Extra action covers
    // the whole file. For example, a package planned as missing is fetched with all its members by
    // addPackage() below, so its member group is not handed over as well.
    for (const SyncPlan::FileAction &action : plan.files) {
        if (action.action != SyncPlan::Extra && action.entry.kind == FileEntry::KindPackageArchive)
            wholePackages.insert(action.entry.path);
    }
    for (const SyncPlan::MemberGroup &group : plan.packageMembers) {
        if (!wholePackages.contains(group.archivePath))
            handOverMembers(group, false, scheduler, remoteByPath);
    }

    for (const SyncPlan::FileAction &action : plan.files) {
        if (action.action == SyncPlan::Extra)
            continue;
        const FileEntry &entry = action.entry;
        switch (entry.kind) {
        case FileEntry::KindAudioFile:
            scheduler.addAudioFile(entry);
            break;
        case FileEntry::KindImgArchive:
        case FileEntry::KindPackageArchive: {
            const bool img = entry.kind == FileEntry::KindImgArchive;
            QList<const FileEntry *> members;
            // The remote archive id selects the section of member entries; blanked members are
            // left out, and a negative id or absent section gives an empty list.
            const FileSystem::MemberMap &map = img ? remote.imgMembers : remote.rpakMembers;
            const auto list = map.find(entry.archiveId);
            if (entry.archiveId >= 0 && list != map.end()) {
                for (const auto &member : list->second) {
                    if (!member->name.isEmpty())
                        members.append(member.get());
                }
            }
            // Both flags are set here, unlike in handOverMembers(), because the whole archive
            // comes from the list.
            if (img)
                scheduler.addImgArchive(entry, members, true, true);
            else
                scheduler.addPackage(entry, members, true, true);
            break;
        }
        default:
            scheduler.addFile(entry);
            break;
        }
    }

    // IMG member groups are handed over last and, unlike package groups, are not skipped for
    // archives also queued whole above.
    for (const SyncPlan::MemberGroup &group : plan.imgMembers)
        handOverMembers(group, true, scheduler, remoteByPath);
}

// Members are written one by one into the archive that is on disk, so neither
// `whole` nor `create` is set.
void PlanExecutor::handOverMembers(const SyncPlan::MemberGroup &group, bool img, FileDownloader &scheduler,
                                   const QHash<QString, const FileEntry *> &remoteByPath)
{
    // The group is skipped when its archive is not in the remote list or has another kind there,
    // for example a path that is now a plain file.
    const FileEntry *archive = remoteByPath.value(group.archivePath);
    if (!archive || archive->kind != (img ? FileEntry::KindImgArchive : FileEntry::KindPackageArchive))
        return;
    QList<const FileEntry *> members;
    for (const SyncPlan::FileAction &member : group.members) {
        if (member.action != SyncPlan::Extra)
            members.append(&member.entry);
    }
    // A group made only of Extra members has nothing to download.
    if (members.isEmpty())
        return;
    if (img)
        scheduler.addImgArchive(*archive, members, false, false);
    else
        scheduler.addPackage(*archive, members, false, false);
}
