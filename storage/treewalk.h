#pragma once

#include <QString>

#include <functional>

// Walks every directory and regular file below root, depth first, without
// following symbolic links and without listing FIFOs or devices (a link can
// leave the tree; hashing a FIFO would block). Paths handed to the callback
// are relative to root, "/"-separated, as they are on disk. Size and
// modification time (seconds since the epoch) are read only when asked for;
// directories always get 0 for both.
//
// Walking a large game tree is most of the cost of an unchanged cycle, so on
// Unix the walk looks entries up relative to their directory's descriptor
// and takes the entry type from readdir where it can.
struct TreeWalkOptions
{
    bool directories = true;
    bool files = true;
    bool fileDetails = false; // size and modification time of files
    // Files whose name this accepts are listed even when they are links. The
    // temporary-file walk needs it: Qt on Windows lists every ".lnk" shortcut
    // as a link, so a walk that skips links would never see one to delete.
    // The link itself is listed, never followed.
    std::function<bool(const QString &name)> linksNamed;
};

using TreeWalkCallback = std::function<void(const QString &relative, bool isDirectory, qint64 size, quint32 mtime)>;

void walkTree(const QString &root, const TreeWalkOptions &options, const TreeWalkCallback &callback);

// What the walk does with one entry, from its name and what the system says
// it is. The name decides before the link test, so a link the options accept
// by name is a file; any other link is skipped, and so is a directory link,
// which is never descended into.
enum class TreeWalkEntry { Skip, Directory, File };
[[nodiscard]] TreeWalkEntry classifyTreeEntry(const QString &name, bool isDirectory, bool isRegularFile, bool isLink,
                                              const TreeWalkOptions &options);
