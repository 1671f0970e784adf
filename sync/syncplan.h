#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "storage/fileentry.h"

class FileSystem;
struct Edition;

// What one comparison decided: the directories, files and archive members
// that are missing, extra or changed. Plain values; the executor acts on
// them, the driver compares their fingerprints across cycles.
struct SyncPlan final
{
    enum Action : qint32 {
        Missing = 1,
        Extra = 2,
        Changed = 3,
    };

    struct DirectoryAction
    {
        QString path;
        Action action = Missing;
    };

    struct FileAction
    {
        // The remote entry (missing, changed) or the local one (extra).
        FileEntry entry;
        Action action = Missing;
    };

    struct MemberGroup
    {
        QString archivePath;
        QList<FileAction> members;
    };

    QList<DirectoryAction> directories;
    QList<FileAction> files;
    QList<MemberGroup> imgMembers;
    QList<MemberGroup> packageMembers;

    [[nodiscard]] bool hasWork() const;
    void clear();
    // Equal for two plans that order the same work; the driver gives up when
    // cycles keep finding it.
    [[nodiscard]] QByteArray fingerprint() const;
};

// How a comparison judges. Every rule that tells two trees apart is a field
// here and is applied in planSync alone; an edition picks its set, and the
// content check of `kestrin-sync --verify` picks a stricter one.
struct PlanRules final
{
    // Archives compared member by member; their own hash is never compared.
    bool imgByMembers = false;
    bool packagesByMembers = false;
    // An IMG archive fetched whole is listed with its members' hashes and
    // none of its own: it is fetched again when any member differs.
    bool imgWholeOnMemberChange = false;
    // d3d9.dll, d3d9.disabled and "compressed/" belong to the player.
    bool keepsPlayerRendererFiles = false;
    // A file whose kind differs on the two sides, or a package the scan
    // could not open, is fetched whole; members are compared only between
    // archives of one kind.
    bool wholeOnKindChange = false;
    // A hash the remote side lacks, or a different size, counts as a
    // difference; the synchronisation accepts any content for an empty hash.
    bool strictContent = false;

    static PlanRules forEdition(const Edition &edition);
    // Every archive by its members and every byte by its hash: what a copy
    // must hold to be identical, whatever the edition updates member-wise.
    static PlanRules contentCheck(const Edition &edition);
};

// The comparison of a local tree (saved state or scan) with a remote list.
// No I/O, no lock: a function of the two models, the packages the scan could
// not open and the rules. Paths are taken as they are; callers drop unsafe
// ones first.
[[nodiscard]] SyncPlan planSync(const FileSystem &local, const FileSystem &remote, const QStringList &broken,
                                const Edition &edition);
[[nodiscard]] SyncPlan planSync(const FileSystem &local, const FileSystem &remote, const QStringList &broken,
                                const PlanRules &rules);
