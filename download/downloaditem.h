#pragma once

#include <QString>
#include <QVector>

#include "storage/fileentry.h"

namespace ImgArchive {
class ArchiveEditor;
}
namespace Package {
class Archive;
}

// One unit of download work as the comparison hands it over. Tasks read it and
// never change it; the scheduler owns it together with the archive objects it
// opens for member downloads.
struct DownloadItem
{
    // A unit is of its list entry's kind: one enum, so an entry hands its
    // kind over as it is. The names read as what a unit fetches.
    using Kind = FileEntry::Kind;
    static constexpr Kind PlainFile = FileEntry::KindFile;
    static constexpr Kind ImgArchiveFile = FileEntry::KindImgArchive;
    static constexpr Kind AudioFile = FileEntry::KindAudioFile;
    static constexpr Kind PackageArchiveFile = FileEntry::KindPackageArchive;

    struct ImgMember
    {
        QString name;
        qint32 size = 0;
        QString md5; // as listed; empty when the list gives none
    };

    struct PackageMember
    {
        QString path; // full member path inside the package, beginning with "/"
        quint32 uncompressedSize = 0;
        quint32 storedSize = 0;
        QString md5;
    };

    Kind kind = PlainFile;
    QString path;
    quint32 size = 0;
    quint32 partCount = 0;
    quint32 partSize = 0;
    QString md5;
    QVector<ImgMember> imgMembers;
    QVector<PackageMember> packageMembers;
    ImgArchive::ArchiveEditor *archiveEditor = nullptr;
    Package::Archive *package = nullptr;
    bool whole = false;
    bool create = false;

    // Members of an IMG archive whole download are only counted, never fetched.
    [[nodiscard]] bool isMemberWise() const { return !whole && (kind == ImgArchiveFile || kind == PackageArchiveFile); }
    [[nodiscard]] bool isMultiPart() const
    {
        return kind == AudioFile || (whole && (kind == ImgArchiveFile || kind == PackageArchiveFile));
    }

    // Bytes the unit transfers as the progress bar counts them; memberIndex -1
    // for the item itself.
    [[nodiscard]] quint64 downloadSize(int memberIndex) const;
    // Bytes the unit occupies on disk once saved.
    [[nodiscard]] quint64 diskSize(int memberIndex) const;

    // True when nothing in the item can name a file outside the game
    // directory; otherwise *reason tells what was refused.
    [[nodiscard]] bool isSafe(QString *reason = nullptr) const;
};
