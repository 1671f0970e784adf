/*
 * Builds a SyncPlan by comparing a local model with a remote list under one PlanRules set. The
 * Planner in the anonymous namespace indexes entries by path and archive members by key, then
 * appends Missing, Extra and Changed actions in a fixed order: directories first, then whole
 * files, then member groups of archives compared member by member. PlanRules::forEdition and
 * contentCheck choose the rule sets. fingerprint condenses a finished plan so that repeated work
 * can be recognised across cycles.
 */
#include "sync/syncplan.h"

#include <QCryptographicHash>
#include <QHash>
#include <QSet>

#include "core/edition.h"
#include "storage/filesystem.h"

namespace {

using EntryIndex = QHash<QString, const FileEntry *>;

// Named entries by path; the first of a repeated path wins.
EntryIndex entriesByPath(const FileSystem &model)
{
    // Entries with an empty name are left out. Testing contains before insert keeps the first
    // entry of a repeated path, because insert alone would keep the last.
    EntryIndex index;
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
    // The key must match how fingerprint names members: by name for IMG archives, by path for
    // packages.
    return img ? member.name : member.path;
}

const FileSystem::EntryList *memberList(const FileSystem &model, bool img, qint32 archiveId)
{
    const FileSystem::MemberMap &map = img ? model.imgMembers : model.rpakMembers;
    const auto it = map.find(archiveId);
    // A negative id, or an id without a list, yields null, and callers treat that as an archive
    // with no members.
    return (archiveId < 0 || it == map.end()) ? nullptr : &it->second;
}

EntryIndex membersByKey(const FileSystem::EntryList *members, bool img)
{
    // A null list gives an empty index. As in entriesByPath, unnamed members are skipped and the
    // first member of a repeated key wins.
    EntryIndex index;
    if (!members)
        return index;
    index.reserve(int(members->size()));
    for (const auto &member : *members) {
        if (member->name.isEmpty())
            continue;
        const QString &key = memberKey(*member, img);
        if (!index.contains(key))
            index.insert(key, member.get());
    }
    return index;
}

bool isPlayerRendererFile(const FileEntry &entry)
{
    // The folder test is case-insensitive and matches anywhere in the path. The two file names
    // must match exactly, case included.
    return entry.path.contains(QLatin1String("compressed/"), Qt::CaseInsensitive) ||
           entry.name == QLatin1String("d3d9.dll") || entry.name == QLatin1String("d3d9.disabled");
}

// Folders of graphics mods and the client's cache: the player's, in every
// edition, though not what lies below them.
bool isKeptDirectory(const QString &path)
{
    // Only exact paths match. For example "compressed/cache" is not kept here, so it is still
    // planned as Extra when the list lacks it.
    return path == QLatin1String("enbseries") || path == QLatin1String("compressed");
}

class Planner final
{
public:
    // The broken list becomes a set for constant-time lookups, and duplicate paths collapse into
    // one.
    Planner(const FileSystem &local, const FileSystem &remote, const QStringList &broken, const PlanRules &rules)
        : m_local(local), m_remote(remote), m_broken(broken.cbegin(), broken.cend()), m_rules(rules)
    {
    }

    SyncPlan run()
    {
        // Directories are compared before files, so directory actions come first in the plan and
        // in its fingerprint.
        compareDirectories();
        compareFiles();
        // The plan is moved out, which leaves m_plan moved-from; a Planner is therefore meant to
        // run once, as planSync uses it.
        return std::move(m_plan);
    }

private:
    bool byMembers(FileEntry::Kind kind) const
    {
        return (kind == FileEntry::KindImgArchive && m_rules.imgByMembers) ||
               (kind == FileEntry::KindPackageArchive && m_rules.packagesByMembers);
    }

    bool differs(const FileEntry &wanted, const FileEntry &have) const
    {
        // Strict comparison: an empty remote hash against a filled local one counts as a
        // difference, and so does a size mismatch alone. For example, remote ("", 10) against
        // local ("ab", 10) differs here but not below.
        if (m_rules.strictContent)
            return wanted.md5 != have.md5 || wanted.size != have.size;
        // Lenient comparison: an empty remote hash accepts any local content, and size is ignored.
        return !wanted.md5.isEmpty() && wanted.md5 != have.md5;
    }

    bool memberDiffers(const FileEntry &wanted, const FileEntry &have) const
    {
        // Members are compared by hash only, even when the comparison is strict.
        if (m_rules.strictContent)
            return wanted.md5 != have.md5;
        return !wanted.md5.isEmpty() && wanted.md5 != have.md5;
    }

    void compareDirectories()
    {
        QSet<QString> remoteDirs;
        for (const QString &dir : m_remote.directories) {
            if (!dir.isEmpty())
                remoteDirs.insert(dir);
        }
        // Local directories that are missing from the list are planned as Extra unless they are
        // kept. The set collects every local directory for the Missing pass below.
        QSet<QString> localDirs;
        for (const QString &dir : m_local.directories) {
            if (dir.isEmpty())
                continue;
            localDirs.insert(dir);
            if (!remoteDirs.contains(dir) && !isKeptDirectory(dir))
                m_plan.directories.append({dir, SyncPlan::Extra});
        }
        for (const QString &dir : m_remote.directories) {
            if (!dir.isEmpty() && !localDirs.contains(dir)) {
                m_plan.directories.append({dir, SyncPlan::Missing});
                localDirs.insert(dir); // a repeated line asks once
            }
        }
    }

    void compareFiles()
    {
        const EntryIndex localByPath = entriesByPath(m_local);
        const EntryIndex remoteByPath = entriesByPath(m_remote);
        const bool keepPlayerFiles = m_rules.keepsPlayerRendererFiles;
        // This is set by a local d3d9.disabled at any path. It must be known before the remote
        // pass decides whether a missing d3d9.dll is fetched.
        bool rendererDisabled = false;
        for (const auto &entry : m_local.entries) {
            if (entry->name.isEmpty())
                continue;
            rendererDisabled = rendererDisabled || entry->name == QLatin1String("d3d9.disabled");
            // A local file is Extra when the list lacks its path, unless the edition leaves
            // renderer files to the player.
            if (!remoteByPath.contains(entry->path) && !(keepPlayerFiles && isPlayerRendererFile(*entry)))
                m_plan.files.append({*entry, SyncPlan::Extra});
        }

        for (const auto &entry : m_remote.entries) {
            if (entry->name.isEmpty())
                continue;
            // Only the first local entry of a path is compared, because of entriesByPath.
            const FileEntry *have = localByPath.value(entry->path);
            if (!have) {
                // The player switched the renderer off; it stays off.
                if (!(keepPlayerFiles && rendererDisabled && entry->name == QLatin1String("d3d9.dll")))
                    m_plan.files.append({*entry, SyncPlan::Missing});
                continue;
            }
            // A broken package counts only under wholeOnKindChange. For archives compared by
            // members, being broken is the only thing that fetches them whole; their own hash is
            // never checked.
            const bool broken = m_rules.wholeOnKindChange && m_broken.contains(entry->path);
            if (m_rules.wholeOnKindChange && have->kind != entry->kind)
                m_plan.files.append({*entry, SyncPlan::Changed});
            else if (byMembers(entry->kind) ? broken : (broken || differs(*entry, *have)))
                m_plan.files.append({*entry, SyncPlan::Changed});
            else if (entry->kind == FileEntry::KindImgArchive && m_rules.imgWholeOnMemberChange &&
                     have->kind == entry->kind && !memberActions(*entry, *have).members.isEmpty())
                m_plan.files.append({*entry, SyncPlan::Changed});
        }

        for (const auto &entry : m_remote.entries) {
            if (entry->name.isEmpty() || !byMembers(entry->kind))
                continue;
            const FileEntry *have = localByPath.value(entry->path);
            // Under wholeOnKindChange, an archive whose kind changed was already planned whole
            // above, so its members are not compared as well.
            if (have && (!m_rules.wholeOnKindChange || have->kind == entry->kind))
                compareMembers(*entry, *have);
        }
    }

    void compareMembers(const FileEntry &remoteArchive, const FileEntry &localArchive)
    {
        // Only non-empty groups are added. The remote archive's kind chooses the IMG list or the
        // package list.
        SyncPlan::MemberGroup group = memberActions(remoteArchive, localArchive);
        if (!group.members.isEmpty())
            (remoteArchive.kind == FileEntry::KindImgArchive ? m_plan.imgMembers : m_plan.packageMembers)
                .append(std::move(group));
    }

    SyncPlan::MemberGroup memberActions(const FileEntry &remoteArchive, const FileEntry &localArchive) const
    {
        // The remote kind decides how both member lists are looked up and keyed, so a local
        // archive's own kind plays no part here.
        const bool img = remoteArchive.kind == FileEntry::KindImgArchive;
        const FileSystem::EntryList *remoteMembers = memberList(m_remote, img, remoteArchive.archiveId);
        const FileSystem::EntryList *localMembers = memberList(m_local, img, localArchive.archiveId);
        const EntryIndex remoteByKey = membersByKey(remoteMembers, img);
        const EntryIndex localByKey = membersByKey(localMembers, img);
        SyncPlan::MemberGroup group;
        group.archivePath = remoteArchive.path;
        if (localMembers) {
            for (const auto &member : *localMembers) {
                const QString &key = memberKey(*member, img);
                // Checking the index against the member itself limits a repeated key to its first
                // member, so duplicates never produce a second action.
                if (!member->name.isEmpty() && localByKey.value(key) == member.get() && !remoteByKey.contains(key))
                    group.members.append({*member, SyncPlan::Extra});
            }
        }
        if (remoteMembers) {
            for (const auto &member : *remoteMembers) {
                const QString &key = memberKey(*member, img);
                if (member->name.isEmpty() || remoteByKey.value(key) != member.get())
                    continue;
                // When the local list is null, every remote member is Missing. Missing and Changed
                // actions carry the remote member, and Extra actions carry the local one.
                const FileEntry *twin = localByKey.value(key);
                if (!twin)
                    group.members.append({*member, SyncPlan::Missing});
                else if (memberDiffers(*member, *twin))
                    group.members.append({*member, SyncPlan::Changed});
            }
        }
        return group;
    }

    const FileSystem &m_local;
    const FileSystem &m_remote;
    const QSet<QString> m_broken;
    const PlanRules m_rules;
    SyncPlan m_plan;
};

} // namespace

bool SyncPlan::hasWork() const
{
    return !directories.isEmpty() || !files.isEmpty() || !imgMembers.isEmpty() || !packageMembers.isEmpty();
}

void SyncPlan::clear()
{
    directories.clear();
    files.clear();
    imgMembers.clear();
    packageMembers.clear();
}

QByteArray SyncPlan::fingerprint() const
{
    // The hash depends on order. Each action adds its text, its action number and a newline; for
    // example, directory "data" Missing adds "data1\n". The result is the 16-byte MD5 digest.
    QCryptographicHash hash(QCryptographicHash::Md5);
    auto add = [&hash](const QString &text, int action) {
        hash.addData(text.toUtf8());
        hash.addData(QByteArray::number(action));
        hash.addData("\n", 1);
    };
    for (const DirectoryAction &action : directories)
        add(action.path, action.action);
    for (const FileAction &action : files)
        add(action.entry.path + QLatin1Char(' ') + action.entry.md5, action.action);
    for (const MemberGroup &group : imgMembers) {
        for (const FileAction &member : group.members)
            add(group.archivePath + QLatin1Char(':') + member.entry.name + QLatin1Char(' ') + member.entry.md5,
                member.action);
    }
    for (const MemberGroup &group : packageMembers) {
        for (const FileAction &member : group.members)
            add(group.archivePath + QLatin1Char(':') + member.entry.path + QLatin1Char(' ') + member.entry.md5,
                member.action);
    }
    return hash.result();
}

PlanRules PlanRules::forEdition(const Edition &edition)
{
    PlanRules rules;
    // Package editions compare packages by members and fetch IMG archives whole when any member
    // differs. Other editions compare IMG archives by members and packages whole. strictContent
    // stays false in both.
    const bool packages = edition.memberArchives == Edition::MemberArchives::Package;
    rules.imgByMembers = !packages;
    rules.packagesByMembers = packages;
    rules.keepsPlayerRendererFiles = edition.keepsPlayerRendererFiles;
    // A package's members are read from its index; one the scan could not
    // open, or a file that changed kind, has nothing to update member-wise.
    rules.wholeOnKindChange = packages;
    // Where IMG members are not fetched one by one, the list still names
    // them: a member that differs is the only sign the archive changed.
    rules.imgWholeOnMemberChange = !rules.imgByMembers;
    return rules;
}

PlanRules PlanRules::contentCheck(const Edition &edition)
{
    PlanRules rules;
    // imgWholeOnMemberChange stays false here, because IMG archives are already compared by their
    // members.
    rules.imgByMembers = true;
    rules.packagesByMembers = true;
    rules.keepsPlayerRendererFiles = edition.keepsPlayerRendererFiles;
    rules.wholeOnKindChange = true;
    rules.strictContent = true;
    return rules;
}

SyncPlan planSync(const FileSystem &local, const FileSystem &remote, const QStringList &broken, const Edition &edition)
{
    return planSync(local, remote, broken, PlanRules::forEdition(edition));
}

SyncPlan planSync(const FileSystem &local, const FileSystem &remote, const QStringList &broken, const PlanRules &rules)
{
    // Builds a Planner for this call alone and runs it once.
    return Planner(local, remote, broken, rules).run();
}
