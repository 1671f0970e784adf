#include "sync/unsafepaths.h"

#include <algorithm>

#include "core/mainlog.h"
#include "storage/filesystem.h"
#include "storage/safepath.h"

namespace {

// An IMG member name is one path component: it becomes part of a download
// name and of the archive's directory, never a path of its own.
bool isSafeMemberName(const QString &name)
{
    return isSafeRelativePath(name) && !name.contains(QLatin1Char('/'));
}

// A package member path is absolute inside its package ("/a/b.bin").
bool isSafeMemberPath(const QString &path)
{
    return path.startsWith(QLatin1Char('/')) && isSafeRelativePath(path.mid(1));
}

void logDropped(const char *source, const char *what, const QString &path)
{
    writeMainLog("[SyncThread] skipped unsafe %s in %s: %s", what, source, qUtf8Printable(path));
}

} // namespace

int dropUnsafePaths(FileSystem &model, const char *source)
{
    int dropped = 0;

    auto dirEnd = std::remove_if(model.directories.begin(), model.directories.end(), [&](const QString &dir) {
        if (dir.isEmpty() || isSafeRelativePath(dir))
            return false;
        logDropped(source, "directory", dir);
        ++dropped;
        return true;
    });
    model.directories.erase(dirEnd, model.directories.end());

    auto entryEnd = std::remove_if(model.entries.begin(), model.entries.end(), [&](const auto &entry) {
        if (entry->name.isEmpty() || isSafeRelativePath(entry->path))
            return false;
        logDropped(source, "entry", entry->path);
        ++dropped;
        return true;
    });
    model.entries.erase(entryEnd, model.entries.end());

    for (auto &section : model.imgMembers) {
        auto &members = section.second;
        auto end = std::remove_if(members.begin(), members.end(), [&](const auto &member) {
            if (member->name.isEmpty() || isSafeMemberName(member->name))
                return false;
            logDropped(source, "IMG member", member->name);
            ++dropped;
            return true;
        });
        members.erase(end, members.end());
    }

    for (auto &section : model.rpakMembers) {
        auto &members = section.second;
        auto end = std::remove_if(members.begin(), members.end(), [&](const auto &member) {
            if (member->name.isEmpty() || isSafeMemberPath(member->path))
                return false;
            logDropped(source, "package member", member->path);
            ++dropped;
            return true;
        });
        members.erase(end, members.end());
    }
    return dropped;
}
