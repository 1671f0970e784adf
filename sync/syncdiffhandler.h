#pragma once

#include <QString>
#include <QStringList>

#include "sync/syncplan.h"

class FileSystem;
class SyncDriver;
struct Edition;

// The comparison of one cycle. It brings the saved local state up to date
// with the scanned tree (hashing only what changed, then saving it through
// the driver) and plans with planSync. Runs on the driver's thread before any
// download starts, so nothing else touches the models and nothing is locked.
class SyncDiffHandler final
{
public:
    SyncDiffHandler(const QString &gameDirectory, const Edition &edition, SyncDriver &driver);

    // An empty plan when nothing is to do, and when a stop or a file that
    // cannot be read ended the comparison early.
    [[nodiscard]] SyncPlan compare(FileSystem &scanned, FileSystem &local, FileSystem &remote, bool stateJustBuilt);

private:
    [[nodiscard]] bool quickExit(FileSystem &scanned, FileSystem &local, FileSystem &remote, bool stateJustBuilt);
    // The classic state keeps its own entries and member hashes and takes
    // over what the scan changed; the new engine's state is the scan, with
    // the hashes of unchanged files and IMG members carried over and the
    // rest hashed.
    [[nodiscard]] bool classicUpdateLocal(FileSystem &scanned, FileSystem &local);
    [[nodiscard]] bool veloraUpdateLocal(FileSystem &scanned, FileSystem &local, const FileSystem &remote,
                                         bool stateJustBuilt);
    [[nodiscard]] bool hashLocalFiles(FileSystem &local);
    // Hashes the members without a hash of the IMG archives at these paths.
    [[nodiscard]] bool hashLocalImgMembers(FileSystem &model, const QStringList &archivePaths);
    // Full path of a relative path from one of the models, or empty when the
    // path could leave the game directory (logged).
    [[nodiscard]] QString diskPath(const QString &relativePath, const char *what) const;

    const QString m_gameDirectory;
    const Edition &m_edition;
    SyncDriver &m_driver;
};
