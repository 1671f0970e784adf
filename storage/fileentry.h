#pragma once

#include <QString>

// One file of a game tree, or one member of an archive inside it. A plain
// record: the FileSystem that lists it owns it, and the synchronisation code
// copies it freely.
struct FileEntry final
{
    enum Kind : qint32 {
        KindFile = 0,
        KindImgArchive = 1,
        KindAudioFile = 2,
        KindPackageArchive = 3,
    };

    // Archive members are always plain files.
    Kind kind = KindFile;
    // Last path component; an IMG member's directory name; a package member's full member path.
    QString name;
    // Relative to the tree root, "/"-separated; empty for IMG members; a package member's full member path.
    QString path;
    // Low 32 bits of the size; a package member's uncompressed size.
    quint32 size = 0;
    // 32 lower-case hex digits, or empty when not computed yet.
    QString md5;
    // Seconds since the epoch (low 32 bits); 0 when not read.
    quint32 mtime = 0;
    // IMG and package archives: key of the member list in FileSystem; -1 otherwise.
    qint32 archiveId = -1;
    // IMG member: first sector inside its archive.
    quint32 sectorOffset = 0;
    // Audio file: number of parts; archives: 16 MiB blocks the archive takes.
    quint32 blockCount = 0;
    // Audio file: size of one part; package archive: 300 MiB.
    quint32 blockSize = 0;
    // Package member: length of its stored block; IMG archive: carried over from the list text.
    quint32 extra = 0;

    bool operator==(const FileEntry &other) const
    {
        return kind == other.kind && name == other.name && path == other.path && size == other.size &&
               md5 == other.md5 && mtime == other.mtime && archiveId == other.archiveId &&
               sectorOffset == other.sectorOffset && blockCount == other.blockCount && blockSize == other.blockSize &&
               extra == other.extra;
    }
    bool operator!=(const FileEntry &other) const { return !(*this == other); }
};
