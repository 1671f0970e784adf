#pragma once

// Models built in code for the comparison's tests and its benchmark: entries
// and archive members without any file on disk.

#include <QString>
#include <QStringList>

#include <memory>

#include "storage/filesystem.h"
#include "sync/syncplan.h"

namespace SyncModel {

inline FileEntry *addEntry(FileSystem &fs, const QString &path, FileEntry::Kind kind, const QString &md5, quint32 mtime,
                           quint32 size)
{
    auto entry = std::make_unique<FileEntry>();
    entry->kind = kind;
    entry->path = path;
    entry->name = path.section(QLatin1Char('/'), -1);
    entry->md5 = md5;
    entry->mtime = mtime;
    entry->size = size;
    fs.entries.push_back(std::move(entry));
    return fs.entries.back().get();
}

// `name` is the member name of an IMG archive, or the member path of a
// package ("/dir/file"), which then also serves as its name.
inline void addMember(FileSystem::EntryList &list, const QString &name, bool package, const QString &md5)
{
    auto member = std::make_unique<FileEntry>();
    member->name = name;
    if (package)
        member->path = name;
    member->md5 = md5;
    member->size = 2048;
    list.push_back(std::move(member));
}

// A plan as sorted lines ("file Missing a/b", "img Changed gta3.img:x.dff"),
// so a table can name what it expects.
inline QStringList describe(const SyncPlan &plan)
{
    static const char *names[] = {"", "Missing", "Extra", "Changed"};
    QStringList out;
    for (const auto &action : plan.directories)
        out << QStringLiteral("dir %1 %2").arg(QLatin1String(names[action.action]), action.path);
    for (const auto &action : plan.files)
        out << QStringLiteral("file %1 %2").arg(QLatin1String(names[action.action]), action.entry.path);
    for (const auto &group : plan.imgMembers) {
        for (const auto &member : group.members)
            out << QStringLiteral("img %1 %2:%3")
                       .arg(QLatin1String(names[member.action]), group.archivePath, member.entry.name);
    }
    for (const auto &group : plan.packageMembers) {
        for (const auto &member : group.members)
            out << QStringLiteral("rpak %1 %2:%3")
                       .arg(QLatin1String(names[member.action]), group.archivePath, member.entry.path);
    }
    out.sort();
    return out;
}

} // namespace SyncModel
