#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include "storage/fileentry.h"

// The model of one game-file tree: directories, files, IMG members and package
// members. Its scans live in filesystem.cpp, the list text in
// filesystemtext.cpp, the digest in filesystemdigest.cpp and the hashing
// passes in filesystemhash.cpp. The same model describes the remote list ("sync.lst"), the saved
// local state and the tree scanned from disk; the list text describes the
// first two (the state variant also carries modification times).
//
// Has no locks: one owner at a time uses it. During the downloads that is the
// StateRecorder, which guards the local state for the scheduler's threads.
class FileSystem final : public QObject
{
    Q_OBJECT

public:
    using EntryList = std::vector<std::unique_ptr<FileEntry>>;
    // Member lists by archiveId, ascending.
    using MemberMap = std::map<qint32, EntryList>;

    explicit FileSystem(QObject *parent = nullptr);
    ~FileSystem() override;

    // Deep copy: new entries with equal fields. The roots stay as they are.
    FileSystem &operator=(const FileSystem &other);
    FileSystem(const FileSystem &) = delete;

    void setRoot(const QString &root);
    void setTargetRoot(const QString &targetRoot);
    QString root() const { return m_root; }
    QString targetRoot() const { return m_targetRoot; }

    // The whole scan of the tree below root: directories, files, modification
    // times, IMG and package archives with their members. Files for which
    // `skipFile` (given the lower-cased relative path) is true are left out.
    void scanTree(const std::function<bool(const QString &path)> &skipFile = {});

    // Scans of the tree below root. Paths are stored lower-cased.
    void scanDirectories();
    void scanFiles();
    void readModificationTimes();
    void scanImgArchives();
    void scanPackageArchives();

    // Creates every listed directory below targetRoot; failures are ignored.
    void createDirectories();

    // Hashing passes. hashFiles and hashImgMembers end early (without the
    // closing reset signals) when a file cannot be opened or a stop is requested.
    void hashFiles();
    void hashImgMembers();
    void hashFilesWithoutMd5(const std::function<void(const QString &)> &progressSink, const QString &baseDirectory);

    FileEntry *findEntry(const QString &path);
    const FileEntry *findEntry(const QString &path) const;
    void removeEntry(const QString &path);
    FileEntry *findPackageMember(const FileEntry &archiveEntry, const QString &memberPath);
    void removePackageMember(qint32 archiveId, const QString &memberPath);
    // 409,600 bytes of directory area plus the sizes of the archive's members.
    quint32 expectedImgSize(const FileEntry &archiveEntry) const;

    void normalize();
    void serialize(QByteArray &out, bool withModificationTimes) const;
    // Adds what the text describes to the model. Lines that cannot be read
    // are skipped; numbers that cannot be read are 0.
    void parse(const QByteArray &bytes, bool withModificationTimes);
    QString digest(bool withModificationTimes) const;

    // Deletes all entries and members.
    void clear();

    QStringList directories;
    EntryList entries;
    MemberMap imgMembers;
    MemberMap rpakMembers;
    // Relative paths of package archives that the last scan could not open.
    QStringList brokenPackages;
    qint32 currentImgId = 0;
    qint32 currentRpakId = 0;

signals:
    void updateProgressBar(quint64 maxValue, quint64 currentValue);
    void resetProgressBar();
    void updateCurrentFile(const QString &currentFile);
    void resetCurrentFile();

private:
    // One log line for a pass that skipped unsafe paths (none when count is 0).
    static void logSkippedPaths(const char *pass, int count, const QString &first);
    void addScannedFile(const QString &relative, qint64 size);
    // base + "/" + path, or an empty string when path could leave base.
    QString diskPath(const QString &base, const QString &path) const;
    // The walk behind scanDirectories() and scanFiles(), or both at once.
    void walkScan(bool withDirectories, bool withFiles);

    QString m_root;
    QString m_targetRoot;
    // Scans store lower-cased paths; on a case-sensitive file system the
    // files are still opened under the names they have on disk. Only paths
    // that differ from their lower-cased form are kept.
    QHash<QString, QString> m_diskNames;
    // Modification times seen by the last scanFiles(), by lower-case path, so
    // readModificationTimes() right after it does not look at every file again.
    QHash<QString, quint32> m_scannedTimes;
};
