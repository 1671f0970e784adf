#include "download/downloaditem.h"

#include "storage/imgarchive.h"
#include "storage/safepath.h"

quint64 DownloadItem::downloadSize(int memberIndex) const
{
    if (memberIndex >= 0 && !whole) {
        if (kind == PackageArchiveFile && memberIndex < packageMembers.size())
            return packageMembers.at(memberIndex).uncompressedSize;
        // The archive's own size would be counted once per member otherwise.
        if (kind == ImgArchiveFile && memberIndex < imgMembers.size())
            return static_cast<quint64>(qMax(0, imgMembers.at(memberIndex).size));
    }
    return size;
}

quint64 DownloadItem::diskSize(int memberIndex) const
{
    if (memberIndex >= 0 && !whole) {
        if (kind == ImgArchiveFile && memberIndex < imgMembers.size())
            return static_cast<quint64>(qMax(0, imgMembers.at(memberIndex).size));
        if (kind == PackageArchiveFile && memberIndex < packageMembers.size()) {
            const PackageMember &member = packageMembers.at(memberIndex);
            return member.storedSize != 0 ? member.storedSize : member.uncompressedSize;
        }
    }
    if (kind == ImgArchiveFile && whole) {
        constexpr quint64 sector = ImgArchive::SectorSize;
        quint64 total = ImgArchive::DirectoryAreaSize;
        for (const ImgMember &member : imgMembers) {
            const quint64 bytes = static_cast<quint64>(qMax(0, member.size));
            total += (bytes + sector - 1) / sector * sector;
        }
        return total;
    }
    return size;
}

bool DownloadItem::isSafe(QString *reason) const
{
    const auto refuse = [reason](const QString &what) {
        if (reason)
            *reason = what;
        return false;
    };
    if (!isSafeRelativePath(path))
        return refuse(QStringLiteral("path \"%1\"").arg(path));
    if (kind == ImgArchiveFile) {
        for (const ImgMember &member : imgMembers) {
            // A member name is one directory entry of the archive, never a path.
            if (member.name.contains(QLatin1Char('/')) || !isSafeRelativePath(member.name))
                return refuse(QStringLiteral("member name \"%1\" of %2").arg(member.name, path));
        }
    }
    if (kind == PackageArchiveFile) {
        for (const PackageMember &member : packageMembers) {
            if (!member.path.startsWith(QLatin1Char('/')) || !isSafeRelativePath(member.path.mid(1)))
                return refuse(QStringLiteral("member path \"%1\" of %2").arg(member.path, path));
        }
    }
    return true;
}
