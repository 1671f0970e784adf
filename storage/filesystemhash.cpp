// FileSystem's hashing passes: the MD5 of plain files and of IMG members as
// they lie on disk.

#include "storage/filesystem.h"

#include <map>

#include <QCryptographicHash>
#include <QFile>

#include "core/stopflag.h"
#include "storage/filehash.h"
#include "storage/imgarchive.h"

// Each named plain or audio entry is read from its on-disk path below root and gets the MD5 of its
// whole content. The progress value is the entry's index plus one, out of the count of all entries
// (archives included), so it jumps over entries that are not hashed.
void FileSystem::hashFiles()
{
    emit resetProgressBar();
    emit resetCurrentFile();
    // One chunk buffer serves every file. The hash is reset before each file, so each digest
    // covers that file alone.
    QByteArray buffer(static_cast<int>(FileHash::ChunkSize), Qt::Uninitialized);
    QCryptographicHash hash(QCryptographicHash::Md5);
    const quint64 total = entries.size();
    int skipped = 0;
    QString firstSkipped;
    for (size_t i = 0; i < entries.size(); ++i) {
        FileEntry &entry = *entries[i];
        if (entry.name.isEmpty() || (entry.kind != FileEntry::KindFile && entry.kind != FileEntry::KindAudioFile))
            continue;
        if (shouldStop())
            return;
        const QString file = diskPath(m_root, entry.path);
        if (file.isEmpty()) {
            // Only the first unsafe path is kept, so logSkippedPaths can name one example beside
            // the count.
            if (skipped++ == 0)
                firstSkipped = entry.path;
            continue;
        }
        QFile input(file);
        if (!input.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return;
        emit updateCurrentFile(entry.path);
        hash.reset();
        const FileHash::Result result = FileHash::addWholeFile(input, hash, buffer);
        if (result == FileHash::Result::Stopped)
            return;
        // A read that neither completes nor stops leaves the entry's old md5 in place and sends no
        // progress update.
        if (result != FileHash::Result::Complete)
            continue;
        entry.md5 = FileHash::hex(hash);
        emit updateProgressBar(total, i + 1);
    }
    logSkippedPaths("hashFiles", skipped, firstSkipped);
    emit resetProgressBar();
    emit resetCurrentFile();
}

void FileSystem::hashImgMembers()
{
    emit resetProgressBar();
    emit resetCurrentFile();
    quint64 total = 0;
    for (const auto &[id, members] : imgMembers)
        total += members.size();
    // First archive entry per id, found in one pass instead of once per list.
    std::map<qint32, const FileEntry *> archives;
    for (const auto &entry : entries) {
        if (entry->kind == FileEntry::KindImgArchive && !entry->name.isEmpty())
            archives.emplace(entry->archiveId, entry.get());
    }
    QByteArray buffer;
    QCryptographicHash hash(QCryptographicHash::Md5);
    quint64 done = 0;
    for (auto &[id, members] : imgMembers) {
        const auto found = archives.find(id);
        // A member list whose id has no named archive ends the whole pass, including the members
        // of later ids.
        if (found == archives.end())
            return;
        const FileEntry &archive = *found->second;
        const QString file = diskPath(m_root, archive.path);
        if (file.isEmpty()) {
            logSkippedPaths("hashImgMembers", 1, archive.path);
            return;
        }
        QFile img(file);
        if (!img.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return;
        const qint64 fileSize = img.size();
        for (const auto &member : members) {
            if (member->name.isEmpty())
                continue;
            if (shouldStop())
                return;
            emit updateCurrentFile(archive.path);
            hash.reset();
            // Example: with a fileSize of 10,000, a start of 9,000 and a member size of 4,000,
            // remaining is 1,000. With a start past the end, remaining is 0.
            const qint64 start = static_cast<qint64>(member->sectorOffset) * ImgArchive::SectorSize;
            // What lies beyond the end of a damaged archive is simply not there.
            const qint64 remaining = qBound<qint64>(0, fileSize - start, member->size);
            // When remaining is 0 or the seek fails, nothing is fed, and the member gets the
            // digest of the freshly reset hash.
            if (remaining > 0 && img.seek(start) &&
                FileHash::feed(img, hash, buffer, nullptr, nullptr, remaining) == FileHash::Result::Stopped)
                return;
            member->md5 = FileHash::hex(hash);
            emit updateProgressBar(total, ++done);
        }
    }
    emit resetProgressBar();
    emit resetCurrentFile();
}

// Only plain and audio entries with an empty md5 are hashed here, below baseDirectory rather than
// root. No progress signals are emitted, and a file that cannot be opened is passed over instead
// of ending the pass.
void FileSystem::hashFilesWithoutMd5(const std::function<void(const QString &)> &progressSink,
                                     const QString &baseDirectory)
{
    QByteArray buffer;
    QCryptographicHash hash(QCryptographicHash::Md5);
    int skipped = 0;
    QString firstSkipped;
    for (const auto &entry : entries) {
        if (!entry->md5.isEmpty() || (entry->kind != FileEntry::KindFile && entry->kind != FileEntry::KindAudioFile))
            continue;
        // The sink hears each candidate path before the path check, so skipped paths are reported
        // too.
        if (progressSink)
            progressSink(entry->path);
        const QString file = diskPath(baseDirectory, entry->path);
        if (file.isEmpty()) {
            if (skipped++ == 0)
                firstSkipped = entry->path;
            continue;
        }
        QFile input(file);
        if (!input.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            continue;
        // The buffer is allocated on the first file that opens, so a pass with nothing to hash
        // allocates none.
        if (buffer.isEmpty())
            buffer.resize(static_cast<int>(FileHash::ChunkSize));
        hash.reset();
        const FileHash::Result result = FileHash::addWholeFile(input, hash, buffer);
        // A stop still reaches the skipped-path log below.
        if (result == FileHash::Result::Stopped)
            break;
        if (result == FileHash::Result::Complete)
            entry->md5 = FileHash::hex(hash);
    }
    logSkippedPaths("hashFilesWithoutMd5", skipped, firstSkipped);
}
