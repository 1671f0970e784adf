#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include "sync/syncplan.h"

class FileDownloader;
class FileSystem;
struct Edition;

// Carries out a plan before the downloads: deletes what is extra (files,
// directories, archive members through their editors) and hands everything
// else to the scheduler. Runs on the driver's thread while no download runs,
// so it changes the local state without a lock.
class PlanExecutor final
{
public:
    // The models stay owned by the caller and outlive this object.
    PlanExecutor(const QString &gameDirectory, const Edition &edition, FileSystem &local,
                 const QStringList &brokenPackages);

    // Deletes on disk and in the local state. An archive that cannot be
    // opened drops its member groups from the plan, or the scheduler would
    // fail on it and end the run with nothing downloaded, cycle after cycle.
    void deleteExtras(SyncPlan &plan);
    // Reads only the plan and the remote list, so it needs no executor.
    static void fillScheduler(const SyncPlan &plan, const FileSystem &remote, const QStringList &brokenPackages,
                              FileDownloader &scheduler);

private:
    void deleteImgMembers(SyncPlan &plan);
    void deletePackageMembers(SyncPlan &plan);
    // False when a stop ended the deletion.
    [[nodiscard]] bool deleteFiles(const SyncPlan &plan, bool removeEntries);
    void deleteDirectories(const SyncPlan &plan);
    [[nodiscard]] bool removeFileInside(const QString &relativePath) const;
    // Full path of a relative path from one of the models, or empty when the
    // path could leave the game directory (logged).
    [[nodiscard]] QString diskPath(const QString &relativePath, const char *what) const;
    [[nodiscard]] FileEntry *localArchive(const QString &path, FileEntry::Kind kind) const;
    // Hands the non-`Extra` members of a group to the scheduler.
    static void handOverMembers(const SyncPlan::MemberGroup &group, bool img, FileDownloader &scheduler,
                                const QHash<QString, const FileEntry *> &remoteByPath);

    const QString m_gameDirectory;
    const Edition &m_edition;
    FileSystem &m_local;
    const QStringList m_brokenPackages;
};
