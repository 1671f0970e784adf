#include "tools/publish/publishcost.h"

#include <QFileInfo>
#include <QHash>

#include "download/downloaditem.h"
#include "download/downloadtask.h"
#include "storage/contentlayout.h"
#include "storage/filesystem.h"

namespace {

QHash<QString, const FileEntry *> byPath(const FileSystem &list)
{
    QHash<QString, const FileEntry *> index;
    for (const auto &entry : list.entries) {
        if (!entry->name.isEmpty() && !index.contains(entry->path))
            index.insert(entry->path, entry.get());
    }
    return index;
}

// Members of one archive by the key the launcher compares them by: an IMG
// member's name, a package member's path.
QHash<QString, const FileEntry *> membersByKey(const FileSystem &list, const FileEntry &archive)
{
    QHash<QString, const FileEntry *> index;
    const bool img = archive.kind == FileEntry::KindImgArchive;
    const FileSystem::MemberMap &map = img ? list.imgMembers : list.rpakMembers;
    const auto it = map.find(archive.archiveId);
    if (it == map.end())
        return index;
    for (const auto &member : it->second) {
        const QString &key = img ? member->name : member->path;
        if (!member->name.isEmpty() && !index.contains(key))
            index.insert(key, member.get());
    }
    return index;
}

} // namespace

PublishCost::PublishCost(const QString &channel, bool velora) : m_channel(channel), m_velora(velora) {}

void PublishCost::addRemote(Cost &cost, const QString &remoteName) const
{
    const QFileInfo file(m_channel + QStringLiteral("/filesystem/") + remoteName);
    ++cost.requests;
    if (file.isFile())
        cost.bytes += quint64(file.size());
    else
        ++cost.absent;
}

void PublishCost::addWhole(Cost &cost, const FileSystem &list, int entryIndex) const
{
    const FileEntry &entry = *list.entries[size_t(entryIndex)];
    DownloadItem item;
    item.kind = static_cast<DownloadItem::Kind>(entry.kind);
    item.path = entry.path;
    item.whole = true;
    quint32 parts = 1;
    if (entry.kind == FileEntry::KindAudioFile || entry.kind == FileEntry::KindImgArchive) {
        parts = entry.blockCount;
    } else if (entry.kind == FileEntry::KindPackageArchive) {
        const quint64 partSize = entry.blockSize != 0 ? entry.blockSize : quint64(ContentLayout::PackagePartSize);
        parts = quint32((quint64(entry.size) + partSize - 1) / partSize);
    }
    for (quint32 part = 0; part < parts; ++part)
        addRemote(cost, UnitSink::forItem(item, -1)->remoteName(int(part)));
}

void PublishCost::addLists(Cost &cost, bool downloads) const
{
    // A synchronisation that downloaded anything runs one more cycle, which
    // fetches the lists again and finds nothing left to do.
    for (int cycle = 0; cycle < (downloads ? 2 : 1); ++cycle) {
        for (const char *name : {"/sync.lst", "/sync.lst.hash"}) {
            ++cost.requests;
            cost.bytes += quint64(QFileInfo(m_channel + QLatin1String(name)).size());
        }
    }
}

PublishCost::Cost PublishCost::firstInstall(const FileSystem &list) const
{
    Cost cost;
    for (size_t i = 0; i < list.entries.size(); ++i) {
        if (!list.entries[i]->name.isEmpty())
            addWhole(cost, list, int(i));
    }
    addLists(cost, cost.requests != 0);
    return cost;
}

PublishCost::Cost PublishCost::update(const FileSystem &previous, const FileSystem &list) const
{
    Cost cost;
    const QHash<QString, const FileEntry *> before = byPath(previous);
    for (size_t i = 0; i < list.entries.size(); ++i) {
        const FileEntry &entry = *list.entries[i];
        if (entry.name.isEmpty())
            continue;
        const FileEntry *old = before.value(entry.path);
        // The classic edition updates IMG archives member by member, the new
        // engine package archives; every other change fetches the whole file.
        const bool memberWise =
            m_velora ? entry.kind == FileEntry::KindPackageArchive : entry.kind == FileEntry::KindImgArchive;
        if (!old || (m_velora && old->kind != entry.kind)) {
            addWhole(cost, list, int(i));
            continue;
        }
        if (!memberWise) {
            const bool packageKept = m_velora && entry.kind == FileEntry::KindPackageArchive;
            if (!packageKept && !entry.md5.isEmpty() && entry.md5 != old->md5)
                addWhole(cost, list, int(i));
            continue;
        }
        const QHash<QString, const FileEntry *> oldMembers = membersByKey(previous, *old);
        const QHash<QString, const FileEntry *> newMembers = membersByKey(list, entry);
        DownloadItem item;
        item.kind = static_cast<DownloadItem::Kind>(entry.kind);
        item.path = entry.path;
        for (auto it = newMembers.cbegin(); it != newMembers.cend(); ++it) {
            const FileEntry *was = oldMembers.value(it.key());
            if (was && (it.value()->md5.isEmpty() || it.value()->md5 == was->md5))
                continue;
            if (entry.kind == FileEntry::KindImgArchive)
                item.imgMembers = {{it.value()->name, qint32(it.value()->size)}};
            else
                item.packageMembers = {{it.value()->path, it.value()->size, it.value()->extra, it.value()->md5}};
            addRemote(cost, UnitSink::forItem(item, 0)->remoteName(0));
        }
    }
    addLists(cost, cost.requests != 0);
    return cost;
}
