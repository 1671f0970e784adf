#pragma once

#include <QString>

class FileSystem;
struct Edition;
struct FileEntry;

// What the launcher will fetch from a published channel: a new player's first
// install, and the update of a player who was up to date with the previous
// list. Counted from the files actually in the channel's filesystem/ tree,
// the launcher's remote names and its comparison (planSync), so an
// operator sees the cost of a publish before players pay it. Bytes are
// response bodies; HTTP headers are not counted.
class PublishCost final
{
public:
    struct Cost
    {
        quint64 bytes = 0;
        quint64 requests = 0;
        // Remote files the count needed but the channel lacks.
        quint64 absent = 0;
    };

    // `channel` holds sync.lst, sync.lst.hash and filesystem/.
    PublishCost(const QString &channel, const Edition &edition);

    // Everything fetched whole, plus the list requests of each cycle.
    [[nodiscard]] Cost firstInstall(const FileSystem &list) const;
    // What changed between the two lists, plus the list requests.
    [[nodiscard]] Cost update(const FileSystem &previous, const FileSystem &list) const;

private:
    void addRemote(Cost &cost, const QString &remoteName) const;
    void addWhole(Cost &cost, const FileEntry &entry) const;
    // The requests of what planSync orders for a player whose tree is `have`.
    [[nodiscard]] Cost planned(const FileSystem &have, const FileSystem &list) const;
    void addLists(Cost &cost, bool downloads) const;

    QString m_channel;
    const Edition &m_edition;
};
