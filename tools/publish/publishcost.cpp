/*
 * Estimates what a player would download from a channel by running planSync and summing the
 * on-disk sizes of the files each planned request names. planned() drives it. Each non-Extra file
 * action is counted through addWhole, which asks UnitSink for the remote name of every part. Each
 * non-Extra archive member is a request of its own. addLists then adds the list files for one or
 * two cycles. A remote name that is missing from the tree counts as a request with no bytes.
 */
#include "tools/publish/publishcost.h"

#include <QFileInfo>

#include "core/edition.h"
#include "download/downloaditem.h"
#include "download/unitsink.h"
#include "storage/contentlayout.h"
#include "storage/filesystem.h"
#include "sync/syncplan.h"

PublishCost::PublishCost(const QString &channel, const Edition &edition) : m_channel(channel), m_edition(edition) {}

void PublishCost::addRemote(Cost &cost, const QString &remoteName) const
{
    const QFileInfo file(ContentLayout::channelFile(m_channel, ContentLayout::TreeName) + QLatin1Char('/') + remoteName);
    ++cost.requests;
    if (file.isFile())
        cost.bytes += quint64(file.size());
    else
        ++cost.absent;
}

void PublishCost::addWhole(Cost &cost, const FileEntry &entry) const
{
    DownloadItem item;
    item.kind = entry.kind;
    item.path = entry.path;
    item.whole = true;
    quint32 parts = 1;
    // Audio files and img archives cost one request per block, and package archives one per part,
    // with the part size derived from their block size; every other kind is a single request.
    if (entry.kind == FileEntry::KindAudioFile || entry.kind == FileEntry::KindImgArchive) {
        parts = entry.blockCount;
    } else if (entry.kind == FileEntry::KindPackageArchive) {
        parts = ContentLayout::partCount(entry.size, ContentLayout::packagePartSize(entry.blockSize));
    }
    for (quint32 part = 0; part < parts; ++part)
        addRemote(cost, UnitSink::forItem(item, -1)->remoteName(int(part)));
}

void PublishCost::addLists(Cost &cost, bool downloads) const
{
    // A synchronisation that downloaded anything runs one more cycle, which
    // fetches the lists again and finds nothing left to do.
    for (int cycle = 0; cycle < (downloads ? 2 : 1); ++cycle) {
        for (const char *name : {ContentLayout::ListName, ContentLayout::ListHashName, ContentLayout::ListStatementName}) {
            // A channel signed for launchers that check signatures has its
            // statement fetched with the lists.
            const QFileInfo file(ContentLayout::channelFile(m_channel, name));
            // A missing statement is skipped because unsigned channels have none, while a missing
            // list or hash still counts as a request, sized by QFileInfo as 0 bytes.
            if (name == ContentLayout::ListStatementName && !file.exists())
                continue;
            ++cost.requests;
            cost.bytes += quint64(file.size());
        }
    }
}

PublishCost::Cost PublishCost::planned(const FileSystem &have, const FileSystem &list) const
{
    Cost cost;
    const SyncPlan plan = planSync(have, list, QStringList(), m_edition);
    for (const SyncPlan::FileAction &action : plan.files) {
        // Extra actions cost no download and are skipped.
        if (action.action != SyncPlan::Extra)
            addWhole(cost, action.entry);
    }
    for (const QList<SyncPlan::MemberGroup> *groups : {&plan.imgMembers, &plan.packageMembers}) {
        for (const SyncPlan::MemberGroup &group : *groups) {
            const FileEntry *archive = list.findEntry(group.archivePath);
            if (!archive)
                continue;
            DownloadItem item;
            item.kind = archive->kind;
            item.path = archive->path;
            for (const SyncPlan::FileAction &member : group.members) {
                if (member.action == SyncPlan::Extra)
                    continue;
                const FileEntry &m = member.entry;
                // Each member becomes a single-member item, so the remote name is that of one
                // member's own request.
                if (archive->kind == FileEntry::KindImgArchive)
                    item.imgMembers = {{m.name, qint32(m.size), m.md5}};
                else
                    item.packageMembers = {{m.path, m.size, m.extra, m.md5}};
                addRemote(cost, UnitSink::forItem(item, 0)->remoteName(0));
            }
        }
    }
    // Whether any request was counted so far decides between one and two list cycles; an update
    // with nothing to fetch costs only the lists once.
    addLists(cost, cost.requests != 0);
    return cost;
}

PublishCost::Cost PublishCost::firstInstall(const FileSystem &list) const
{
    return planned(FileSystem(), list);
}

PublishCost::Cost PublishCost::update(const FileSystem &previous, const FileSystem &list) const
{
    return planned(previous, list);
}
