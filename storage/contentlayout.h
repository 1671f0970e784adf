#pragma once

#include <QString>
#include <QStringView>

// The shape of a published game tree as the publisher writes it and the
// launcher reads it: the channel's file names, part sizes and counts, the
// remote names below the tree, the name form on disk and the launcher's
// temporary names. Both sides include
// this header and nothing else for these facts, so they cannot drift apart.
namespace ContentLayout {

// What a channel holds: the file list, the MD5 of its bytes in hex, and the
// tree of remote names every unit is fetched from.
inline constexpr char ListName[] = "sync.lst";
inline constexpr char ListHashName[] = "sync.lst.hash";
inline constexpr char TreeName[] = "filesystem";
// The most a launcher reads of a list or its hash: a larger answer fails
// like a list that could not be fetched, so a hostile host cannot make it
// read without end. A 575 MB build's list is a few hundred KB.
inline constexpr qint64 MaxListSize = 64 * 1024 * 1024;
inline constexpr qint64 MaxListHashSize = 4096;
// A channel's file by its name above: channel + "/" + name.
[[nodiscard]] QString channelFile(const QString &channel, const char *name);

// An IMG archive published whole is cut into parts of this size, each packed
// on its own; the list counts its blocks in the same unit.
inline constexpr qint64 ImgPartSize = 16 * 1024 * 1024;
// A package archive published whole is stored as it is, in parts of this size.
inline constexpr quint32 PackagePartSize = 300 * 1024 * 1024;
// Audio files up to this size are one part; larger ones are cut into parts
// of AudioPartSize.
inline constexpr quint32 AudioSinglePartLimit = 60 * 1024 * 1024;
inline constexpr quint32 AudioPartSize = 40 * 1024 * 1024;

// How many parts a unit of `size` bytes is published in; never less than one
// for a unit that has a byte.
[[nodiscard]] constexpr quint32 partCount(quint64 size, quint64 partSize)
{
    return static_cast<quint32>((size + partSize - 1) / partSize);
}
// An audio file's part size and count: one part up to the limit.
[[nodiscard]] constexpr quint32 audioPartSize(quint32 size)
{
    return size <= AudioSinglePartLimit ? size : AudioPartSize;
}
[[nodiscard]] constexpr quint32 audioPartCount(quint32 size)
{
    return size <= AudioSinglePartLimit ? 1 : partCount(size, AudioPartSize);
}
// A package's part size: the list's, or the default when it names none.
[[nodiscard]] constexpr quint64 packagePartSize(quint32 listed)
{
    return listed != 0 ? listed : quint64(PackagePartSize);
}

// The game reads these IMG files itself, so they are listed as plain files,
// never as member lists. lowerName is a lower-cased file name without folder.
[[nodiscard]] bool isPlainImgName(QStringView lowerName);

// The name a file or folder gets on the players' disks: blanks collapsed and
// turned into "_", lower case.
[[nodiscard]] QString normalName(const QString &name);
// normalName(name) == name, without building the normal name for the plain
// ASCII names nearly every file has: a walk asks it of every file.
[[nodiscard]] bool isNormalName(const QString &name);

// Names the launcher deletes from the game tree and the publisher never
// publishes: its own leftovers and shell links.
[[nodiscard]] bool isTemporaryName(const QString &name);

// Where a unit is written before it replaces targetPath, and where part n of
// a unit that is joined from parts waits.
[[nodiscard]] QString temporaryPath(const QString &targetPath);
[[nodiscard]] QString partTemporaryPath(const QString &targetPath, int part);
// What a second request for the same unit makes its temporary names from
// (instead of targetPath): itself a temporary name, so it never meets another
// unit's names and a leftover is cleaned up like any other.
[[nodiscard]] QString secondRequestBase(const QString &targetPath);

// A published file's signed statement is the file's name with this suffix; a
// channel's list has its statement beside it.
inline constexpr char StatementSuffix[] = ".sig";
inline constexpr char ListStatementName[] = "sync.lst.sig";

// Remote names below the channel's "filesystem/" tree.
[[nodiscard]] QString compressedName(const QString &path);
[[nodiscard]] QString partName(const QString &path, int part);
[[nodiscard]] QString compressedPartName(const QString &path, int part);
[[nodiscard]] QString imgMemberName(const QString &archivePath, const QString &memberName);
[[nodiscard]] QString packageMemberName(const QString &archivePath, const QString &memberPath);

} // namespace ContentLayout
