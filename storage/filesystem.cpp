#include "storage/filesystem.h"

#include <algorithm>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QFileInfo>
#include <QMutexLocker>
#include <QVector>

#include "core/mainlog.h"
#include "core/stopflag.h"
#include "storage/imgarchive.h"
#include "storage/packagearchive.h"
#include "storage/safepath.h"
#include "storage/treewalk.h"

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {
// Seconds since the epoch of a file's last change; false when it does not
// exist. QFileInfo::lastModified() converts every time to local time first,
// which dominated an unchanged cycle over tens of thousands of files.
bool modificationTime(const QString &file, quint32 *mtime)
{
#ifdef Q_OS_UNIX
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(file).constData(), &st) != 0)
        return false;
    *mtime = static_cast<quint32>(st.st_mtime);
    return true;
#else
    const QFileInfo info(file);
    if (!info.exists())
        return false;
    *mtime = static_cast<quint32>(info.lastModified().toSecsSinceEpoch());
    return true;
#endif
}

constexpr qint64 HashChunkSize = 4 * 1024 * 1024;
constexpr quint32 AudioSinglePartLimit = 62914560; // 60 MiB
constexpr quint32 AudioPartSize = 41943040;        // 40 MiB
constexpr quint64 ArchiveBlockSize = 16777216;     // 16 MiB
constexpr quint32 PackageBlockSize = 314572800;    // 300 MiB
constexpr quint32 ImgDirectoryAreaSize = 409600;   // 200 sectors
constexpr qint64 ImgSectorSize = 2048;

// The game reads these IMG files itself; they are never kept as member lists.
const char *const plainImgNames[] = {"anim.img",   "cuts.img",     "carrec.img", "paths.img",
                                     "script.img", "cutscene.img", "mp_col.img", "custom.img"};

qint32 kindOfScannedFile(const QString &lowerName, const QString &lowerPath)
{
    const int dot = lowerName.lastIndexOf(QLatin1Char('.'));
    const QStringRef suffix = dot < 0 ? QStringRef() : lowerName.midRef(dot + 1);
    if (suffix == QLatin1String("img")) {
        bool plain = false;
        for (const char *name : plainImgNames)
            plain = plain || lowerName == QLatin1String(name);
        if (!plain)
            return FileEntry::KindImgArchive;
    }
    if (suffix == QLatin1String("rpak"))
        return FileEntry::KindPackageArchive;
    if (suffix != QLatin1String("dat") && lowerPath.startsWith(QLatin1String("audio")))
        return FileEntry::KindAudioFile;
    return FileEntry::KindFile;
}

quint32 blocksOf(quint64 bytes)
{
    return static_cast<quint32>((bytes + ArchiveBlockSize - 1) / ArchiveBlockSize);
}

quint32 toU32(const QStringRef &field)
{
    bool ok = false;
    const uint value = field.toUInt(&ok);
    return ok ? value : 0;
}

qint32 toI32(const QStringRef &field)
{
    bool ok = false;
    const int value = field.toInt(&ok);
    return ok ? value : 0;
}

QStringRef fieldAt(const QVector<QStringRef> &fields, int index)
{
    return index < fields.size() ? fields.at(index) : QStringRef();
}

std::unique_ptr<FileEntry> cloneEntry(const FileEntry &entry)
{
    return std::make_unique<FileEntry>(entry);
}

FileSystem::EntryList cloneList(const FileSystem::EntryList &list)
{
    FileSystem::EntryList copy;
    copy.reserve(list.size());
    for (const auto &entry : list)
        copy.push_back(cloneEntry(*entry));
    return copy;
}

// Stable sort by key, then drop unnamed items and every item whose key equals
// the previous kept one's, so the first of a run stays.
template <typename Key> void sortAndDeduplicate(FileSystem::EntryList &list, Key key)
{
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto &e) { return e->name.isEmpty(); }), list.end());
    std::stable_sort(list.begin(), list.end(), [&](const auto &a, const auto &b) { return key(*a) < key(*b); });
    list.erase(std::unique(list.begin(), list.end(), [&](const auto &a, const auto &b) { return key(*a) == key(*b); }),
               list.end());
}

enum class ReadResult { Complete, Stopped, Failed };

// Feeds the rest of an open file into hash in fixed chunks, looking for a stop
// request before each one, so memory stays bounded and a stop is seen soon.
// Complete only when every byte up to the size seen at the start was read.
ReadResult hashWholeFile(QFile &file, QByteArray &buffer, QCryptographicHash &hash)
{
    const qint64 expected = file.size();
    qint64 total = 0;
    for (;;) {
        if (shouldStop())
            return ReadResult::Stopped;
        const qint64 got = file.read(buffer.data(), buffer.size());
        if (got < 0)
            return ReadResult::Failed;
        if (got == 0)
            break;
        hash.addData(buffer.constData(), static_cast<int>(got));
        total += got;
    }
    return total >= expected ? ReadResult::Complete : ReadResult::Failed;
}

QString hexMd5(const QCryptographicHash &hash)
{
    return QString::fromLatin1(hash.result().toHex());
}

void logSkippedPaths(const char *pass, int count, const QString &first)
{
    if (count > 0)
        writeMainLog("[FileSystem] %s: skipped %d unsafe path(s), first \"%s\"", pass, count,
                     first.toUtf8().constData());
}

} // namespace

FileSystem::FileSystem(QObject *parent) : QObject(parent) {}

FileSystem::~FileSystem() = default;

FileSystem &FileSystem::operator=(const FileSystem &other)
{
    if (this == &other)
        return *this;
    directories = other.directories;
    entries = cloneList(other.entries);
    imgMembers.clear();
    for (const auto &[id, list] : other.imgMembers)
        imgMembers.emplace(id, cloneList(list));
    rpakMembers.clear();
    for (const auto &[id, list] : other.rpakMembers)
        rpakMembers.emplace(id, cloneList(list));
    brokenPackages = other.brokenPackages;
    currentImgId = other.currentImgId;
    currentRpakId = other.currentRpakId;
    // The disk names only describe the tree the other model was scanned from.
    m_diskNames = m_root == other.m_root ? other.m_diskNames : QHash<QString, QString>();
    m_scannedTimes.clear();
    return *this;
}

void FileSystem::setRoot(const QString &root)
{
    if (root != m_root) {
        m_diskNames.clear();
        m_scannedTimes.clear();
    }
    m_root = root;
}

void FileSystem::setTargetRoot(const QString &targetRoot)
{
    m_targetRoot = targetRoot;
}

QString FileSystem::diskPath(const QString &base, const QString &path) const
{
    // An unset root is no tree at all; joining to it would reach the file system root.
    if (base.isEmpty() || !isSafeRelativePath(path))
        return QString();
    const QChar separator = QLatin1Char('/');
    if (base == m_root) {
        const auto it = m_diskNames.constFind(path);
        if (it != m_diskNames.constEnd())
            return safeJoin(base, it.value());
    }
    // path is already known to be safe; join without checking it again.
    return base.endsWith(separator) ? base + path : base + separator + path;
}

void FileSystem::scanDirectories()
{
    if (m_root.isEmpty())
        return;
    walkTree(m_root, TreeWalkOptions{true, false, false, {}},
             [&](const QString &relative, bool, qint64, quint32) { directories.append(relative.toLower()); });
}

void FileSystem::addScannedFile(const QString &relative, qint64 size)
{
    auto entry = std::make_unique<FileEntry>();
    entry->path = relative.toLower();
    const int slash = entry->path.lastIndexOf(QLatin1Char('/'));
    entry->name = slash < 0 ? entry->path : entry->path.mid(slash + 1);
    entry->kind = kindOfScannedFile(entry->name, entry->path);
    // Files of 4 GiB and more keep the low 32 bits, as the list text has no room for more.
    entry->size = static_cast<quint32>(size);
    if (entry->kind == FileEntry::KindAudioFile) {
        if (entry->size <= AudioSinglePartLimit) {
            entry->blockCount = 1;
            entry->blockSize = entry->size;
        } else {
            entry->blockSize = AudioPartSize;
            entry->blockCount = (entry->size + (AudioPartSize - 1)) / AudioPartSize;
        }
    } else if (entry->kind == FileEntry::KindPackageArchive) {
        entry->blockCount = 1;
        entry->blockSize = PackageBlockSize;
    }
    if (relative != entry->path && !m_diskNames.contains(entry->path))
        m_diskNames.insert(entry->path, relative);
    entries.push_back(std::move(entry));
}

void FileSystem::scanFiles()
{
    if (m_root.isEmpty())
        return;
    m_scannedTimes.clear();
    walkTree(
        m_root, TreeWalkOptions{false, true, true, {}}, [&](const QString &relative, bool, qint64 size, quint32 mtime) {
            const int slash = relative.lastIndexOf(QLatin1Char('/'));
            if (QStringView(relative).mid(slash + 1).compare(QLatin1String("config.json"), Qt::CaseInsensitive) == 0)
                return;
            addScannedFile(relative, size);
            m_scannedTimes.insert(entries.back()->path, mtime);
        });
}

void FileSystem::readModificationTimes()
{
    int skipped = 0;
    QString firstSkipped;
    for (const auto &entry : entries) {
        if (entry->name.isEmpty())
            continue;
        const QString file = diskPath(m_root, entry->path);
        if (file.isEmpty()) {
            if (skipped++ == 0)
                firstSkipped = entry->path;
            continue;
        }
        // A file found by the scan a moment ago needs no second look.
        const auto scanned = m_scannedTimes.constFind(entry->path);
        if (scanned != m_scannedTimes.constEnd()) {
            entry->mtime = scanned.value();
            continue;
        }
        quint32 mtime = 0;
        if (!modificationTime(file, &mtime))
            break;
        entry->mtime = mtime;
    }
    logSkippedPaths("readModificationTimes", skipped, firstSkipped);
}

void FileSystem::createDirectories()
{
    int skipped = 0;
    QString firstSkipped;
    for (const QString &directory : qAsConst(directories)) {
        if (directory.isEmpty())
            continue;
        const QString target = diskPath(m_targetRoot, directory);
        if (target.isEmpty()) {
            if (skipped++ == 0)
                firstSkipped = directory;
            continue;
        }
        QDir().mkpath(target);
    }
    logSkippedPaths("createDirectories", skipped, firstSkipped);
}

void FileSystem::scanImgArchives()
{
    currentImgId = 0;
    for (const auto &archive : entries) {
        if (archive->kind != FileEntry::KindImgArchive || archive->name.isEmpty())
            continue;
        const QString file = diskPath(m_root, archive->path);
        QFile img(file);
        ImgArchive::Directory directory;
        // readDirectory refuses a count the file cannot hold, so damage never allocates.
        if (file.isEmpty() || !img.open(QIODevice::ReadOnly) || !ImgArchive::readDirectory(img, directory) ||
            directory.records.isEmpty()) {
            if (file.isEmpty())
                logSkippedPaths("scanImgArchives", 1, archive->path);
            archive->kind = FileEntry::KindFile;
            continue;
        }
        img.close();
        EntryList members;
        for (const ImgArchive::DirectoryRecord &record : qAsConst(directory.records)) {
            const quint32 sectors = record.sectors();
            if (sectors == 0)
                continue;
            const QString name = QString::fromLocal8Bit(record.name);
            if (name.contains(QLatin1Char(' ')))
                continue;
            auto member = std::make_unique<FileEntry>();
            member->name = name;
            member->size = sectors * static_cast<quint32>(ImgSectorSize);
            member->sectorOffset = record.offset;
            members.push_back(std::move(member));
        }
        if (members.empty()) {
            archive->kind = FileEntry::KindFile;
            continue;
        }
        archive->archiveId = currentImgId++;
        imgMembers[archive->archiveId] = std::move(members);
        quint64 total = ImgDirectoryAreaSize;
        for (const auto &member : imgMembers[archive->archiveId])
            total += member->size;
        archive->blockCount = blocksOf(total);
    }
}

void FileSystem::scanPackageArchives()
{
    currentRpakId = 0;
    for (const auto &archive : entries) {
        if (archive->kind != FileEntry::KindPackageArchive || archive->name.isEmpty())
            continue;
        const QString file = diskPath(m_root, archive->path);
        if (file.isEmpty()) {
            // Not listed as broken: the driver deletes broken packages, and
            // this path must not reach the disk at all.
            logSkippedPaths("scanPackageArchives", 1, archive->path);
            archive->kind = FileEntry::KindFile;
            continue;
        }
        // Listing needs no write access; an archive that only cannot be
        // written is left to the deletion step, which drops its members.
        const std::unique_ptr<Package::Archive> package = Package::Archive::openForReading(file);
        if (!package) {
            archive->kind = FileEntry::KindFile;
            if (!brokenPackages.contains(archive->path))
                brokenPackages.append(archive->path);
            continue;
        }
        EntryList members;
        {
            QMutexLocker lock(&package->mutex());
            for (const Package::Entry *record : package->entries()) {
                if (record->isDirectory)
                    continue;
                auto member = std::make_unique<FileEntry>();
                member->path = QString::fromUtf8(record->path);
                member->name = member->path;
                member->size = record->uncompressedSize;
                member->extra = record->size;
                member->md5 = QString::fromUtf8(record->hash);
                members.push_back(std::move(member));
            }
        }
        archive->archiveId = currentRpakId++;
        rpakMembers[archive->archiveId] = std::move(members);
        archive->blockCount = blocksOf(static_cast<quint64>(package->fileSize()));
    }
}

void FileSystem::hashFiles()
{
    emit resetProgressBar();
    emit resetCurrentFile();
    QByteArray buffer(static_cast<int>(HashChunkSize), Qt::Uninitialized);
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
            if (skipped++ == 0)
                firstSkipped = entry.path;
            continue;
        }
        QFile input(file);
        if (!input.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return;
        emit updateCurrentFile(entry.path);
        hash.reset();
        const ReadResult result = hashWholeFile(input, buffer, hash);
        if (result == ReadResult::Stopped)
            return;
        if (result == ReadResult::Failed)
            continue;
        entry.md5 = hexMd5(hash);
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
            const qint64 start = static_cast<qint64>(member->sectorOffset) * ImgSectorSize;
            // What lies beyond the end of a damaged archive is simply not there.
            qint64 remaining = qBound<qint64>(0, fileSize - start, member->size);
            if (remaining > 0 && img.seek(start)) {
                if (buffer.isEmpty())
                    buffer.resize(static_cast<int>(HashChunkSize));
                while (remaining > 0) {
                    const qint64 got = img.read(buffer.data(), qMin<qint64>(remaining, buffer.size()));
                    if (got <= 0)
                        break;
                    hash.addData(buffer.constData(), static_cast<int>(got));
                    remaining -= got;
                }
            }
            member->md5 = hexMd5(hash);
            emit updateProgressBar(total, ++done);
        }
    }
    emit resetProgressBar();
    emit resetCurrentFile();
}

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
        if (buffer.isEmpty())
            buffer.resize(static_cast<int>(HashChunkSize));
        hash.reset();
        const ReadResult result = hashWholeFile(input, buffer, hash);
        if (result == ReadResult::Stopped)
            break;
        if (result == ReadResult::Complete)
            entry->md5 = hexMd5(hash);
    }
    logSkippedPaths("hashFilesWithoutMd5", skipped, firstSkipped);
}

FileEntry *FileSystem::findEntry(const QString &path)
{
    for (const auto &entry : entries) {
        if (entry->path == path)
            return entry.get();
    }
    return nullptr;
}

const FileEntry *FileSystem::findEntry(const QString &path) const
{
    return const_cast<FileSystem *>(this)->findEntry(path);
}

void FileSystem::removeEntry(const QString &path)
{
    const auto it =
        std::find_if(entries.begin(), entries.end(), [&](const auto &entry) { return entry->path == path; });
    if (it != entries.end())
        entries.erase(it);
}

FileEntry *FileSystem::findPackageMember(const FileEntry &archiveEntry, const QString &memberPath)
{
    const auto list = rpakMembers.find(archiveEntry.archiveId);
    if (list == rpakMembers.end())
        return nullptr;
    for (const auto &member : list->second) {
        if (member->path == memberPath)
            return member.get();
    }
    return nullptr;
}

void FileSystem::removePackageMember(qint32 archiveId, const QString &memberPath)
{
    const auto list = rpakMembers.find(archiveId);
    if (list == rpakMembers.end())
        return;
    auto &members = list->second;
    const auto it =
        std::find_if(members.begin(), members.end(), [&](const auto &member) { return member->path == memberPath; });
    if (it != members.end())
        members.erase(it);
}

quint32 FileSystem::expectedImgSize(const FileEntry &archiveEntry) const
{
    quint64 total = ImgDirectoryAreaSize;
    const auto list = imgMembers.find(archiveEntry.archiveId);
    if (list != imgMembers.end()) {
        for (const auto &member : list->second)
            total += member->size;
    }
    // Saturate: a wrapped sum would claim a huge archive is small.
    return static_cast<quint32>(qMin<quint64>(total, 0xFFFFFFFFu));
}

void FileSystem::normalize()
{
    directories.removeAll(QString());
    std::stable_sort(directories.begin(), directories.end());
    directories.erase(std::unique(directories.begin(), directories.end()), directories.end());

    sortAndDeduplicate(entries, [](const FileEntry &e) -> const QString & { return e.path; });
    for (auto &[id, members] : imgMembers)
        sortAndDeduplicate(members, [](const FileEntry &e) -> const QString & { return e.name; });
    // Package members sort by name and deduplicate by path; both hold the full member path.
    for (auto &[id, members] : rpakMembers) {
        members.erase(std::remove_if(members.begin(), members.end(), [](const auto &e) { return e->name.isEmpty(); }),
                      members.end());
        std::stable_sort(members.begin(), members.end(),
                         [](const auto &a, const auto &b) { return a->name < b->name; });
        members.erase(std::unique(members.begin(), members.end(),
                                  [](const auto &a, const auto &b) { return a->path == b->path; }),
                      members.end());
    }
}

void FileSystem::serialize(QByteArray &out, bool withModificationTimes) const
{
    out.clear();
    out.reserve(static_cast<int>(qMin<size_t>(directories.size() * 32 + entries.size() * 96, 256u << 20)));
    const char space = ' ';
    out.append("[directories]\n");
    for (const QString &directory : directories) {
        if (directory.isEmpty())
            continue;
        out.append(directory.toUtf8()).append('\n');
    }
    out.append("\n[entries]\n");
    for (const auto &e : entries) {
        if (e->name.isEmpty())
            continue;
        out.append(e->path.toUtf8()).append(space).append(e->name.toUtf8()).append(space);
        switch (e->kind) {
        case FileEntry::KindImgArchive:
            out.append("img_archive ").append(QByteArray::number(e->size)).append(space);
            out.append(QByteArray::number(e->archiveId)).append(space);
            out.append(QByteArray::number(e->blockCount)).append(space).append(QByteArray::number(e->extra));
            break;
        case FileEntry::KindAudioFile:
            out.append("audio_file ").append(QByteArray::number(e->size)).append(space);
            out.append(e->md5.toUtf8()).append(space).append(QByteArray::number(e->blockCount)).append(space);
            out.append(QByteArray::number(e->blockSize));
            if (withModificationTimes)
                out.append(space).append(QByteArray::number(e->mtime));
            break;
        case FileEntry::KindPackageArchive:
            out.append("rpak_archive ").append(QByteArray::number(e->size)).append(space);
            out.append(QByteArray::number(e->archiveId)).append(space);
            out.append(QByteArray::number(e->blockCount)).append(space).append(QByteArray::number(e->blockSize));
            break;
        default:
            out.append("file ").append(QByteArray::number(e->size)).append(space).append(e->md5.toUtf8());
            if (withModificationTimes)
                out.append(space).append(QByteArray::number(e->mtime));
            break;
        }
        out.append('\n');
    }
    // Archives that share an id (only a damaged or hand-written list has them)
    // share one member list; it is written once, or reading the text back
    // would append it once per archive and the list would double with every
    // save and load.
    QSet<qint32> written;
    for (const auto &e : entries) {
        if (e->kind != FileEntry::KindImgArchive || e->name.isEmpty() || written.contains(e->archiveId))
            continue;
        written.insert(e->archiveId);
        out.append("\n[img] ").append(QByteArray::number(e->archiveId)).append('\n');
        const auto list = imgMembers.find(e->archiveId);
        if (list == imgMembers.end())
            continue;
        for (const auto &m : list->second) {
            if (m->name.isEmpty())
                continue;
            out.append(m->name.toUtf8()).append(space).append(QByteArray::number(m->size)).append(space);
            out.append(m->md5.toUtf8()).append('\n');
        }
    }
    // An unnamed (blanked) package entry is not listed above, so its section
    // would only come back as an orphan member list.
    written.clear();
    for (const auto &e : entries) {
        if (e->kind != FileEntry::KindPackageArchive || e->name.isEmpty() || written.contains(e->archiveId))
            continue;
        written.insert(e->archiveId);
        out.append("\n[rpak] ").append(QByteArray::number(e->archiveId)).append('\n');
        const auto list = rpakMembers.find(e->archiveId);
        if (list == rpakMembers.end())
            continue;
        for (const auto &m : list->second) {
            out.append(m->path.toUtf8()).append(space).append(m->name.toUtf8()).append(space);
            out.append(QByteArray::number(m->size)).append(space).append(QByteArray::number(m->extra)).append(space);
            out.append(m->md5.toUtf8()).append('\n');
        }
    }
}

void FileSystem::parse(const QByteArray &bytes, bool withModificationTimes)
{
    enum class Section { None, Directories, Entries, Img, Rpak };
    const QString text =
        QString::fromUtf8(bytes.constData(), static_cast<int>(qstrnlen(bytes.constData(), bytes.size())));
    Section section = Section::None;
    const QVector<QStringRef> lines = text.splitRef(QLatin1Char('\n'), Qt::KeepEmptyParts);
    for (const QStringRef &line : lines) {
        if (line.isEmpty())
            continue;
        if (line == QLatin1String("[directories]")) {
            section = Section::Directories;
            continue;
        }
        if (line == QLatin1String("[entries]")) {
            section = Section::Entries;
            continue;
        }
        if (line.startsWith(QLatin1String("[img]"))) {
            section = Section::Img;
            currentImgId = toI32(line.mid(6));
            imgMembers[currentImgId];
            continue;
        }
        if (line.startsWith(QLatin1String("[rpak]"))) {
            section = Section::Rpak;
            currentRpakId = toI32(line.mid(7));
            rpakMembers[currentRpakId];
            continue;
        }
        switch (section) {
        case Section::None:
            break;
        case Section::Directories:
            directories.append(line.toString());
            break;
        case Section::Entries: {
            const QVector<QStringRef> f = line.split(QLatin1Char(' '), Qt::KeepEmptyParts);
            if (f.size() < 4)
                break;
            auto e = std::make_unique<FileEntry>();
            e->path = f.at(0).toString();
            e->name = f.at(1).toString();
            const QStringRef word = f.at(2);
            e->size = toU32(f.at(3));
            if (word == QLatin1String("img_archive")) {
                e->kind = FileEntry::KindImgArchive;
                e->archiveId = toI32(fieldAt(f, 4));
                e->blockCount = toU32(fieldAt(f, 5));
                e->extra = toU32(fieldAt(f, 6));
            } else if (word == QLatin1String("audio_file")) {
                e->kind = FileEntry::KindAudioFile;
                e->md5 = fieldAt(f, 4).toString();
                e->blockCount = toU32(fieldAt(f, 5));
                e->blockSize = toU32(fieldAt(f, 6));
                if (withModificationTimes)
                    e->mtime = toU32(fieldAt(f, 7));
            } else if (word == QLatin1String("rpak_archive")) {
                e->kind = FileEntry::KindPackageArchive;
                e->archiveId = toI32(fieldAt(f, 4));
                e->blockCount = toU32(fieldAt(f, 5));
                e->blockSize = toU32(fieldAt(f, 6));
                e->md5 = fieldAt(f, 7).toString();
            } else {
                e->md5 = fieldAt(f, 4).toString();
                if (withModificationTimes)
                    e->mtime = toU32(fieldAt(f, 5));
            }
            entries.push_back(std::move(e));
            break;
        }
        case Section::Img: {
            const QVector<QStringRef> f = line.split(QLatin1Char(' '), Qt::KeepEmptyParts);
            if (f.size() != 3)
                break;
            auto m = std::make_unique<FileEntry>();
            m->name = f.at(0).toString();
            m->size = toU32(f.at(1));
            m->md5 = f.at(2).toString();
            imgMembers[currentImgId].push_back(std::move(m));
            break;
        }
        case Section::Rpak: {
            const QVector<QStringRef> f = line.split(QLatin1Char(' '), Qt::KeepEmptyParts);
            if (f.size() != 5)
                break;
            auto m = std::make_unique<FileEntry>();
            m->path = f.at(0).toString();
            m->name = f.at(1).toString();
            m->size = toU32(f.at(2));
            m->extra = toU32(f.at(3));
            m->md5 = f.at(4).toString();
            rpakMembers[currentRpakId].push_back(std::move(m));
            break;
        }
        }
    }
}

QString FileSystem::digest(bool withModificationTimes) const
{
    std::vector<QByteArray> dirLines, entryLines, imgLines, rpakLines;
    dirLines.reserve(directories.size());
    for (const QString &directory : directories) {
        if (!directory.isEmpty())
            dirLines.push_back(directory.toUtf8());
    }
    entryLines.reserve(entries.size());
    for (const auto &e : entries) {
        if (e->name.isEmpty())
            continue;
        QByteArray line = e->path.toUtf8();
        const QByteArray hashOrTime = withModificationTimes ? QByteArray::number(e->mtime) : e->md5.toUtf8();
        switch (e->kind) {
        case FileEntry::KindImgArchive:
            line.append(" ia");
            break;
        case FileEntry::KindPackageArchive:
            line.append(" ra");
            break;
        case FileEntry::KindAudioFile:
            line.append(" af ").append(QByteArray::number(e->size)).append(' ');
            line.append(QByteArray::number(e->blockCount)).append(' ').append(QByteArray::number(e->blockSize));
            line.append(' ').append(hashOrTime);
            break;
        default:
            line.append(" f ").append(QByteArray::number(e->size)).append(' ').append(hashOrTime);
            break;
        }
        entryLines.push_back(line);
    }
    for (const auto &e : entries) {
        if (e->name.isEmpty() || (e->kind != FileEntry::KindImgArchive && e->kind != FileEntry::KindPackageArchive))
            continue;
        const bool img = e->kind == FileEntry::KindImgArchive;
        const MemberMap &map = img ? imgMembers : rpakMembers;
        const auto list = map.find(e->archiveId);
        if (list == map.end())
            continue;
        const QByteArray prefix = e->path.toUtf8() + ':';
        for (const auto &m : list->second) {
            if (m->name.isEmpty())
                continue;
            if (img) {
                QByteArray line = prefix + m->name.toUtf8() + ' ' + QByteArray::number(m->size);
                if (!withModificationTimes)
                    line.append(' ').append(m->md5.toUtf8());
                imgLines.push_back(line);
            } else {
                rpakLines.push_back(prefix + m->path.toUtf8() + ' ' + m->md5.toUtf8());
            }
        }
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    for (auto *lines : {&dirLines, &entryLines, &imgLines, &rpakLines}) {
        std::sort(lines->begin(), lines->end());
        // Each line ends with a line feed: without a terminator, "a" + "bc"
        // and "ab" + "c" would be the same content.
        for (const QByteArray &line : *lines) {
            hash.addData(line);
            hash.addData("\n", 1);
        }
    }
    return hexMd5(hash);
}

void FileSystem::clear()
{
    entries.clear();
    imgMembers.clear();
    rpakMembers.clear();
    m_diskNames.clear();
    m_scannedTimes.clear();
}
