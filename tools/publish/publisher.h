#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include "core/edition.h"

class FileSystem;
class FileEntry;

// Turns a game directory into the content-delivery tree of one edition:
// sync.lst, sync.lst.hash and filesystem/ with every remote name the
// launcher asks for. Work files (a staging tree of hard links with the names
// the launcher uses on disk, and the hashes of the last run) live in a work
// directory beside the output, so a re-run on an unchanged tree hashes and
// writes nothing.
class Publisher final
{
public:
    struct Report
    {
        int entries = 0;
        int written = 0;   // remote files written
        int unchanged = 0; // remote files kept as they were
        int removed = 0;   // stale remote files deleted
        quint64 bytesWritten = 0;
        QStringList warnings;
    };

    // `edition` is one of Edition's own values, which live as long as the
    // program.
    Publisher(const QString &sourceDir, const QString &outputDir, const Edition &edition);

    // Where the staging tree and the previous run's hashes live; defaults to
    // a hidden sibling of the output directory.
    void setWorkDir(const QString &dir) { m_workDir = dir; }

    // Prints one line per written remote file when set.
    void setVerbose(bool verbose) { m_verbose = verbose; }

    [[nodiscard]] bool run();
    QString errorString() const { return m_error; }
    const Report &report() const { return m_report; }

private:
    struct CacheLine
    {
        quint64 size = 0;
        qint64 mtime = 0;
        QString md5;
    };

    bool stageSource();
    bool stageFile(const QString &sourcePath, const QString &normal);
    bool convertImgArchives();
    bool scanStage(FileSystem &fs);
    void carryHashes(FileSystem &fs, const FileSystem &previous);
    bool hashPackages(FileSystem &fs);
    bool writeRemoteFiles(const FileSystem &fs, const FileSystem &previous);
    bool writePlainFile(const FileEntry &entry, const QString &remote);
    bool writeRawParts(const QString &stagedPath, const QString &remoteBase, quint64 partSize, quint32 partCount,
                       quint64 totalSize);
    bool writeImgParts(const QString &stagedPath, const QString &remoteBase, quint32 blockCount);
    bool writeImgMembers(const FileSystem &fs, const FileEntry &archive, const FileSystem &previous);
    bool writePackageMembers(const FileSystem &fs, const FileEntry &archive, const FileSystem &previous);
    bool writeIfDifferent(const QString &path, const QByteArray &content);
    bool commitBytes(const QString &remote, const QByteArray &content);
    bool isCurrent(const QString &remote, const QString &md5Now, const QString &md5Before, qint64 expectedSize = -1);
    void removeStaleFiles();
    QByteArray listText(const FileSystem &fs) const;
    bool readsBack(const FileSystem &fs, const QByteArray &list);
    bool loadCache();
    bool saveCache(const FileSystem &fs);
    void warn(const QString &text);
    // The channel's tree of remote names inside the output.
    [[nodiscard]] QString treeRoot() const;

    QString m_source;
    QString m_output;
    QString m_workDir;
    QString m_stage;
    const Edition &m_edition;
    bool m_verbose = false;
    QString m_error;
    Report m_report;

    // Staged paths (lower case) of IMG archives copied afresh this run.
    QSet<QString> m_freshImg;
    // Normal (staged) relative path -> the source's relative path.
    QHash<QString, QString> m_sourceOf;
    // Source size and mtime of each staged IMG copy, and whole-package MD5s,
    // from the previous run and this one.
    QHash<QString, CacheLine> m_imgSources;
    QHash<QString, CacheLine> m_packageHashes;
    QHash<QString, QString> m_previousPackageMd5;
    // Every remote file (relative to filesystem/) this run wants to exist,
    // with the path of the entry it belongs to.
    QHash<QString, QString> m_wanted;
    QString m_currentOwner;
    QString m_collision;
};
