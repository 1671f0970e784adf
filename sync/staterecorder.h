#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QSet>
#include <QString>

#include <memory>

#include "download/downloadsink.h"

class FileSystem;
struct FileEntry;

// Owns the local state while the downloads run and keeps it in step with
// what they report. Notices come from the scheduler's pool thread and from
// its own thread, so the model is touched only under m_mutex; the
// `*Locked` helpers expect it held. It also saves the state, so that a save
// never reads a model another thread is changing.
class StateRecorder final : public DownloadSink
{
    Q_DISABLE_COPY_MOVE(StateRecorder)

public:
    // `remote` stays unchanged and outlives this object. `stateFile` is the
    // name writeBinaryList takes.
    StateRecorder(std::unique_ptr<FileSystem> local, const FileSystem &remote, const QString &gameDirectory,
                  const QString &stateFile);
    ~StateRecorder() override;

    // Normalises the state and writes it to the state file.
    void save();
    // Hands the state back once no download can report any more.
    [[nodiscard]] std::unique_ptr<FileSystem> takeState();
    // IMG archives (relative paths, UTF-8) that received members or were
    // saved whole, sorted; the set is empty afterwards.
    [[nodiscard]] QList<QByteArray> takeImgToRebuild();

    // DownloadSink
    QString expectedMd5(const QString &path) override;
    QString expectedImgMemberMd5(const QString &archivePath, const QString &memberName) override;
    void archiveOpened(const QString &path) override;
    void fileSaved(const QString &path, const QString &md5OnDisk) override;
    void imgMemberSaved(const QString &archivePath, const QString &memberName) override;
    void imgArchiveSaved(const QString &path) override;
    void checkedImgArchiveSaved(const QString &path,
                                const QHash<QString, QPair<quint32, QString>> &membersOnDisk) override;
    void packageMemberSaved(const QString &archivePath, const QString &memberPath) override;
    void packageArchiveSaved(const QString &path) override;
    void directoryCreated(const QString &path) override;

private:
    using MemberIndex = QHash<QString, FileEntry *>;

    void buildRemoteIndex();
    // A whole IMG archive is in place at `full`: its entry and members follow
    // the list, with the members' hashes taken from onDisk (by lower-case
    // name: size and MD5), where the size agrees.
    void recordWholeImgArchive(const QString &path, const QString &full,
                               const QHash<QString, QPair<quint32, QString>> &onDisk);
    void invalidateLocalLocked();
    FileEntry *localEntryLocked(const QString &path);
    FileEntry *localArchiveEntryLocked(const QString &path, bool img);
    // A member by name (IMG) or by member path (package).
    FileEntry *localMemberLocked(qint32 archiveId, const QString &key, bool img);
    void insertLocalMemberLocked(qint32 archiveId, bool img, const FileEntry &member);
    [[nodiscard]] qint32 freshArchiveIdLocked(bool img) const;
    // Makes the local entry of an archive mirror the remote one; keeps the
    // local member list when `keepMembers` is set, else takes the remote one.
    FileEntry *adoptRemoteArchiveLocked(const FileEntry &remoteEntry, bool keepMembers);
    // False when nothing was recorded (the remote list does not know what
    // was saved).
    bool recordSavedMemberLocked(const QString &archivePath, const QString &key, bool img);
    bool recordSavedArchiveLocked(const QString &path);

    QMutex m_mutex;
    std::unique_ptr<FileSystem> m_local;
    const FileSystem &m_remote;
    const QString m_gameDirectory;
    const QString m_stateFile;
    QSet<QByteArray> m_imgToRebuild;

    // Built once: the remote list does not change during the downloads.
    QHash<QString, const FileEntry *> m_remoteByPath;
    // archive path -> member key -> remote member
    QHash<QString, QHash<QString, const FileEntry *>> m_remoteImgMembers;
    QHash<QString, QHash<QString, const FileEntry *>> m_remotePackageMembers;

    // Built again after a save normalised (and so reordered) the state.
    bool m_localIndexed = false;
    QHash<QString, FileEntry *> m_localByPath;
    QHash<qint32, MemberIndex> m_localImgMembers;
    QHash<qint32, MemberIndex> m_localPackageMembers;
    bool m_directoriesSorted = false;
};
