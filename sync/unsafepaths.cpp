#include "sync/unsafepaths.h"

#include <algorithm>

#include <QStringView>

#include "core/mainlog.h"
#include "storage/filesystem.h"
#include "storage/safepath.h"

namespace {

// The common case, decided without allocating: components of ASCII letters,
// digits, '_', '-' and '.', none empty, none "." or "..". Anything else is
// left to isSafeRelativePath. Checked for every entry of three models in
// every cycle, so it has to be cheap.
bool isPlainRelativePath(QStringView path)
{
    const QChar *chars = path.data();
    const int size = path.size();
    int start = 0;
    for (int i = 0; i <= size; ++i) {
        if (i == size || chars[i] == QLatin1Char('/')) {
            const int length = i - start;
            if (length == 0 || (chars[start] == QLatin1Char('.') &&
                                (length == 1 || (length == 2 && chars[start + 1] == QLatin1Char('.')))))
                return false;
            start = i + 1;
            continue;
        }
        const ushort c = chars[i].unicode();
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_' ||
                           c == '-' || c == '.';
        if (!plain)
            return false;
    }
    return true;
}

bool isSafePath(QStringView path)
{
    return isPlainRelativePath(path) || isSafeRelativePath(path.toString());
}

// An IMG member name is one path component: it becomes part of a download
// name and of the archive's directory, never a path of its own.
bool isSafeMemberName(const QString &name)
{
    return !name.contains(QLatin1Char('/')) && isSafePath(name);
}

// A package member path is absolute inside its package ("/a/b.bin").
bool isSafeMemberPath(const QString &path)
{
    return path.startsWith(QLatin1Char('/')) && isSafePath(QStringView(path).mid(1));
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
        if (dir.isEmpty() || isSafePath(dir))
            return false;
        logDropped(source, "directory", dir);
        ++dropped;
        return true;
    });
    model.directories.erase(dirEnd, model.directories.end());

    auto entryEnd = std::remove_if(model.entries.begin(), model.entries.end(), [&](const auto &entry) {
        if (entry->name.isEmpty() || isSafePath(entry->path))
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
