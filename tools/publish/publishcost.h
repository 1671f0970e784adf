#pragma once

#include <QString>

class FileSystem;

// What the launcher will fetch from a published channel: a new player's first
// install, and the update of a player who was up to date with the previous
// list. Counted from the files actually in the channel's filesystem/ tree and
// the same remote names and comparison rules the launcher uses, so an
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
    PublishCost(const QString &channel, bool velora);

    // Everything fetched whole, plus the list requests of each cycle.
    [[nodiscard]] Cost firstInstall(const FileSystem &list) const;
    // What changed between the two lists, plus the list requests.
    [[nodiscard]] Cost update(const FileSystem &previous, const FileSystem &list) const;

private:
    void addRemote(Cost &cost, const QString &remoteName) const;
    void addWhole(Cost &cost, const FileSystem &list, int entryIndex) const;
    void addLists(Cost &cost, bool downloads) const;

    QString m_channel;
    bool m_velora;
};
