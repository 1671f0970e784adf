#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>

#include <memory>

#include "download/downloadsink.h"
#include "storage/fileentry.h"

class FileDownloader;
class FileSystem;
class SyncDriver;

// Decides what has to change in the game directory. One object per cycle of
// the driver: it brings the saved local state up to date with the scanned
// tree (hashing only what changed), compares it with the remote list, deletes
// what is extra, hands the rest to the download scheduler, and keeps the local
// state in step while the downloads report back.
//
// Every look-up by path or member name goes through a hash; the lists the game
// ships reach six figures, and a quadratic comparison would stall the player
// before any byte is downloaded.
class SyncDiffHandler final : public QObject, public DownloadSink
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SyncDiffHandler)

public:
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
        FileEntry entry;
        Action action = Missing;
    };

    struct MemberGroup
    {
        QString archivePath;
        QList<FileAction> members;
    };

    // owner is the driver of this cycle: progress receiver, edition, the set of
    // IMG archives to rebuild and the writer of the state file.
    SyncDiffHandler(const QString &gameDirectory, SyncDriver *owner, QObject *parent = nullptr);
    ~SyncDiffHandler() override;

    // The three models stay owned by the driver and outlive this object.
    void setModels(FileSystem *scanned, FileSystem *local, FileSystem *remote);

    void compareClassic(bool stateJustBuilt);
    void compareVelora(bool stateJustBuilt);
    [[nodiscard]] bool hasWork() const;

    // Runs the classic or the new-engine variant, by the owner's edition.
    void deleteExtraFiles();
    void deleteExtraFilesClassic();
    void deleteExtraFilesVelora();

    // Takes ownership of the scheduler; it lives until releaseScheduler() or
    // until this object is deleted.
    void setScheduler(FileDownloader *scheduler);
    [[nodiscard]] FileDownloader *downloader() const { return scheduler.get(); }
    // Deletes the scheduler, which closes the IMG editors and saves the
    // package indexes it kept open; archives must be closed before a rebuild.
    void releaseScheduler();

    void prepareDownloads();
    void rebuildImgArchives();

    // Guards the local state against the download tasks' notices.
    [[nodiscard]] QRecursiveMutex &stateMutex() { return mutex; }
    // The driver calls this (holding stateMutex()) after it normalised the
    // local state: normalising may delete duplicate entries.
    void localStateReordered();

    // DownloadSink
    QString expectedMd5(const QString &path) override;
    QString expectedImgMemberMd5(const QString &archivePath, const QString &memberName) override;
    void fileSaved(const QString &path, const QString &md5OnDisk) override;
    void imgMemberSaved(const QString &archivePath, const QString &memberName) override;
    void imgArchiveSaved(const QString &path) override;
    void packageMemberSaved(const QString &archivePath, const QString &memberPath) override;
    void packageArchiveSaved(const QString &path) override;
    void directoryCreated(const QString &path) override;

    QList<DirectoryAction> directoryActions;
    QList<FileAction> fileActions;
    QList<MemberGroup> imgMemberActions;
    QList<MemberGroup> packageMemberActions;

private:
    [[nodiscard]] bool stop() const;
    void clearActions();
    [[nodiscard]] bool quickExit(bool stateJustBuilt);
    void compare(bool stateJustBuilt, bool velora);
    [[nodiscard]] bool classicUpdateLocal();
    // The three parts of the classic state update, under the caller's lock:
    // directories, then files (collecting the IMG archives on both sides),
    // then those archives' members.
    void takeOverScannedDirectories();
    void takeOverScannedFiles(QHash<QString, FileEntry *> &localByPath,
                              const QHash<QString, FileEntry *> &scannedByPath, QStringList *imgTwins);
    void takeOverScannedMembers(const QStringList &imgTwins, const QHash<QString, FileEntry *> &localByPath,
                                const QHash<QString, FileEntry *> &scannedByPath);
    void classicCompare();
    [[nodiscard]] bool veloraUpdateLocal(bool stateJustBuilt);
    void veloraCompare();
    void compareDirectories();
    // Compares the member lists of an IMG (`img`) or package archive present
    // on both sides and appends the archive's actions, if any, to its list.
    void compareMembers(const FileEntry &remoteArchive, const FileEntry &localArchive, bool img);
    [[nodiscard]] bool hashLocalFiles();
    [[nodiscard]] bool hashLocalImgMembers(const QStringList &archivePaths);

    // Full path of a relative path from one of the models, or empty when the
    // path could leave the game directory (logged).
    [[nodiscard]] QString diskPath(const QString &relativePath, const char *what) const;
    [[nodiscard]] bool removeFileInside(const QString &relativePath) const;
    [[nodiscard]] bool removeDirectoryInside(const QString &relativePath) const;
    void deleteLocalFile(const QString &path, bool removeEntry);
    // False when a stop ended the deletion.
    [[nodiscard]] bool deleteExtraFileActions(bool removeEntries);
    void deleteExtraDirectories();
    // Hands the non-`Extra` members of a group to the scheduler.
    void handOverMembers(const MemberGroup &group, bool img);

    // Indexes over the models; the remote ones are built once per cycle, the
    // local ones again whenever the local state may have been reordered.
    void buildRemoteIndex();
    void buildLocalIndex();
    void invalidateLocal();
    FileEntry *localEntry(const QString &path);
    FileEntry *localArchiveEntry(const QString &path, qint32 kind);
    // A member by name (IMG, `img` set) or by member path (package).
    FileEntry *localMember(qint32 archiveId, const QString &key, bool img);
    QHash<qint32, QHash<QString, FileEntry *>> &localMemberIndex(bool img);
    void insertLocalMember(qint32 archiveId, bool img, const FileEntry &member);
    qint32 freshArchiveId(bool img) const;
    // Makes the local entry of an archive mirror the remote one; keeps the
    // local member list when `keepMembers` is set, else takes the remote one.
    FileEntry *adoptRemoteArchive(const FileEntry &remoteEntry, bool keepMembers);
    // The completion notices for archives and their members; false when
    // nothing was recorded (the remote list does not know what was saved).
    bool recordSavedMember(const QString &archivePath, const QString &key, bool img);
    bool recordSavedArchive(const QString &path);

    QRecursiveMutex mutex;
    const QString gameDirectory;
    SyncDriver *const owner;
    std::unique_ptr<FileDownloader> scheduler;
    FileSystem *scanned = nullptr;
    FileSystem *local = nullptr;
    FileSystem *remote = nullptr;

    bool m_remoteIndexed = false;
    QHash<QString, const FileEntry *> m_remoteByPath;
    // archive path -> member name -> remote member
    QHash<QString, QHash<QString, const FileEntry *>> m_remoteImgMembers;
    QHash<QString, QHash<QString, const FileEntry *>> m_remotePackageMembers;

    bool m_localIndexed = false;
    QHash<QString, FileEntry *> m_localByPath;
    QHash<qint32, QHash<QString, FileEntry *>> m_localImgMembers;
    QHash<qint32, QHash<QString, FileEntry *>> m_localPackageMembers;
    bool m_directoriesSorted = false;
};
