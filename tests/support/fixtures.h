#pragma once

#include <QByteArray>
#include <QStringList>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include "storage/filesystem.h"

// Small fixtures the tests and benchmarks build in code: content from a seed,
// whole-file reads and writes, and archives laid out as the game and the
// publisher make them. Link kestrin_testsupport.

// Where the project's programs were built: $KESTRIN_BIN_DIR (ctest sets it),
// else the running program's own directory.
QString binDir();

// The demo backend's channel and game folder of an edition, as run.sh and the
// end-to-end tests lay them out.
QString channelOf(bool velora);
QString gameDirName(bool velora);

// Publishes the build for one edition with kestrin-publish into
// contentRoot's channel folder, the publisher's own output passed through.
// True when it exited 0.
[[nodiscard]] bool publishEdition(const QString &build, const QString &contentRoot, bool velora);

// Every file below root (hidden ones included), relative to root and sorted.
QStringList filesBelow(const QString &root);

// Lower-case hexadecimal MD5 of bytes, as the file lists write it.
QString md5Hex(const QByteArray &bytes);

// size bytes of noise; the same seed always gives the same bytes.
QByteArray randomBytes(int size, quint32 seed);

// The whole file, or empty when it cannot be read.
QByteArray readAll(const QString &path);
// The whole file, or a marker when it cannot be read: unlike readAll(), a
// missing file never equals an empty one.
QByteArray contentOf(const QString &path);

// Every file and directory below root with its size and modification time,
// sorted, so that any write, touch, creation or deletion shows.
QStringList snapshot(const QString &root);

// What scripts/standin-game.sh recorded of one start of the game.
// What a finished child process gave: its exit code (-1 when it crashed or
// did not end in time, then killed) and its two outputs.
struct ProcessResult
{
    int exitCode = -1;
    QString out;
    QString err;
};
class QProcess;
// Waits up to timeoutMs for a started process; one that does not end is killed.
ProcessResult finishProcess(QProcess &process, int timeoutMs);

struct StandinRecord
{
    QString cwd;
    QStringList args; // the executable path first
};
// Empty when the record cannot be read.
StandinRecord readRecord(const QString &path);

// Files of the build tree that are missing below root or differ there,
// relative to build and sorted.
QStringList missingOrDifferent(const QString &build, const QString &root);

// Writes bytes to path, making its directory first. True when every byte was
// written.
[[nodiscard]] bool writeFile(const QString &path, const QByteArray &bytes);

// bytes padded with zeros to whole sectors of 2048 bytes, as an IMG archive
// stores a member.
QByteArray padded(const QByteArray &bytes);

// A classic IMG version 2 archive ("VER2") as the game ships it: a directory
// of one sector (at most 63 members), then each member in whole sectors, in
// the given order.
QByteArray classicImg(const QList<QPair<QByteArray, QByteArray>> &members);

// A package archive at path (created, with its directory) holding each member
// path's content stored as the publisher stores it, with its MD5 text.
[[nodiscard]] bool buildPackage(const QString &path, const QMap<QByteArray, QByteArray> &members);

// The members listed under an archive's id, in order; empty when the id has
// none.
QList<const FileEntry *> membersOf(const FileSystem::MemberMap &map, qint32 id);
