#pragma once

#include <QHash>
#include <QPair>
#include <QString>

// What the download engine needs from the synchronisation that ordered the
// work (its StateRecorder): the hashes to check against and the notices that
// keep the local state in step with the disk. Hash look-ups and "saved" notices arrive on the
// scheduler's pool thread, the directory and "archive opened" notices on the
// scheduler's thread, so an implementation must serialise its own state.
class DownloadSink
{
public:
    virtual ~DownloadSink() = default;

    // Expected MD5 (32 lower-case hex digits) of a file by its relative path;
    // empty when the remote list has none, which accepts any content.
    virtual QString expectedMd5(const QString &path) = 0;
    // Expected MD5 of one IMG member; empty when unknown.
    virtual QString expectedImgMemberMd5(const QString &archivePath, const QString &memberName) = 0;

    // The scheduler has opened (or created) an archive to write members into.
    virtual void archiveOpened(const QString &path) = 0;

    // A plain or audio file was saved. `md5OnDisk` is the MD5 of the saved file when the sender has just read
    // the very file back from disk to check it (the check reads the
    // temporary file, which the save then renames into place); empty when
    // nobody did, and then the receiver reads the file back itself.
    virtual void fileSaved(const QString &path, const QString &md5OnDisk) = 0;
    virtual void imgMemberSaved(const QString &archivePath, const QString &memberName) = 0;
    virtual void imgArchiveSaved(const QString &path) = 0;
    // The same for an archive whose members the sender has just read back
    // from the very bytes the save renamed into place: `membersOnDisk` maps
    // each listed member's lower-case name to the size and MD5 of the
    // archive's first record of that name. A receiver that keeps hashes
    // takes these instead of reading the archive again; one that does not
    // gets the plain notice.
    virtual void checkedImgArchiveSaved(const QString &path,
                                        const QHash<QString, QPair<quint32, QString>> &membersOnDisk)
    {
        Q_UNUSED(membersOnDisk)
        imgArchiveSaved(path);
    }
    virtual void packageMemberSaved(const QString &archivePath, const QString &memberPath) = 0;
    virtual void packageArchiveSaved(const QString &path) = 0;

    // A directory of the remote list now exists below the game directory.
    virtual void directoryCreated(const QString &path) = 0;
};
