/*
 * Builds an in-memory model of a game tree from the disk. One walk of m_root collects lower-cased
 * directory and file paths and gives each file a kind from its name. It also remembers the real
 * spelling of any path whose case differs. The archive passes then list members in maps keyed by
 * archiveId and turn unreadable archives into plain files. diskPath maps a model path back to the
 * disk, and scanTree runs these steps in dependency order.
 */
#include "storage/filesystem.h"

#include <algorithm>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/mainlog.h"
#include "storage/contentlayout.h"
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
    // The path goes to stat in the file system's encoding; st_mtime is in whole seconds and is cut
    // to 32 bits.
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

// The kind is chosen from the last suffix and the path, in this order. "img" makes an IMG archive
// unless the game reads that name itself, and "rpak" makes a package. Any other path beginning
// with "audio" is audio unless its suffix is "dat". So "models/x.img" is an archive, "cuts.img" is
// plain and "audio/a.dat" is plain.
FileEntry::Kind kindOfScannedFile(const QString &lowerName, const QString &lowerPath)
{
    const int dot = lowerName.lastIndexOf(QLatin1Char('.'));
    const QStringRef suffix = dot < 0 ? QStringRef() : lowerName.midRef(dot + 1);
    if (suffix == QLatin1String("img") && !ContentLayout::isPlainImgName(lowerName))
        return FileEntry::KindImgArchive;
    if (suffix == QLatin1String("rpak"))
        return FileEntry::KindPackageArchive;
    if (suffix != QLatin1String("dat") && lowerPath.startsWith(QLatin1String("audio")))
        return FileEntry::KindAudioFile;
    return FileEntry::KindFile;
}

std::unique_ptr<FileEntry> cloneEntry(const FileEntry &entry)
{
    return std::make_unique<FileEntry>(entry);
}

// Entries are owned through unique_ptr, so a copy of a model gets new copies of every entry.
FileSystem::EntryList cloneList(const FileSystem::EntryList &list)
{
    FileSystem::EntryList copy;
    copy.reserve(list.size());
    for (const auto &entry : list)
        copy.push_back(cloneEntry(*entry));
    return copy;
}

} // namespace

// Writes one log line per pass, naming only the first skipped path, and nothing when the count is
// zero.
void FileSystem::logSkippedPaths(const char *pass, int count, const QString &first)
{
    if (count > 0)
        writeMainLog("[FileSystem] %s: skipped %d unsafe path(s), first \"%s\"", pass, count,
                     first.toUtf8().constData());
}

FileSystem::FileSystem(QObject *parent) : QObject(parent) {}

FileSystem::~FileSystem() = default;

// Lists and member maps are copied deeply, but this model keeps its own m_root and m_targetRoot.
// Recorded spellings are taken only when both roots match, and walk times are dropped.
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
    // Under a different root the recorded spellings and walk times describe the wrong tree, so
    // both are dropped. Setting the same root again keeps them.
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

// Returns empty for an empty base or a path isSafeRelativePath refuses. Under m_root a recorded
// spelling is joined through safeJoin. Otherwise the lower-cased path is used, so "/g" or "/g/"
// with "data/a.txt" both give "/g/data/a.txt".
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

// Appends to entries and directories. skipFile sees each lower-cased path and drops entries before
// the archive passes, so a skipped archive is never opened.
void FileSystem::scanTree(const std::function<bool(const QString &path)> &skipFile)
{
    // One walk for both: reading every directory of a large tree twice was
    // a good part of an unchanged cycle.
    walkScan(true, true);
    if (skipFile) {
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const std::unique_ptr<FileEntry> &entry) { return skipFile(entry->path); }),
                      entries.end());
    }
    scanImgArchives();
    scanPackageArchives();
    // Runs last, so entries kept after filtering get the times the walk just recorded.
    readModificationTimes();
}

void FileSystem::scanDirectories()
{
    walkScan(true, false);
}

// The size keeps its low 32 bits. A 100 MiB audio file gets three 40 MiB parts, while a 50 MiB one
// is a single 50 MiB part.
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
        entry->blockSize = ContentLayout::audioPartSize(entry->size);
        entry->blockCount = ContentLayout::audioPartCount(entry->size);
    } else if (entry->kind == FileEntry::KindPackageArchive) {
        entry->blockCount = 1;
        entry->blockSize = ContentLayout::PackagePartSize;
    }
    // When two files lower-case to the same path, only the first spelling is kept, though both
    // become entries.
    if (relative != entry->path && !m_diskNames.contains(entry->path))
        m_diskNames.insert(entry->path, relative);
    entries.push_back(std::move(entry));
}

void FileSystem::scanFiles()
{
    walkScan(false, true);
}

void FileSystem::walkScan(bool withDirectories, bool withFiles)
{
    // An unset root walks nothing rather than the file system root.
    if (m_root.isEmpty())
        return;
    if (withFiles)
        m_scannedTimes.clear();
    walkTree(m_root, TreeWalkOptions{withDirectories, withFiles, withFiles, {}},
             [&](const QString &relative, bool isDirectory, qint64 size, quint32 mtime) {
                 if (isDirectory) {
                     directories.append(relative.toLower());
                     return;
                 }
                 const int slash = relative.lastIndexOf(QLatin1Char('/'));
                 // A file named config.json, in any folder and in any case, never enters the
                 // model.
                 if (QStringView(relative).mid(slash + 1).compare(QLatin1String("config.json"), Qt::CaseInsensitive) ==
                     0)
                     return;
                 addScannedFile(relative, size);
                 // entries.back() is the entry just appended, so the time is keyed by its
                 // lower-cased path.
                 m_scannedTimes.insert(entries.back()->path, mtime);
             });
}

// Prefers the walk's time and otherwise asks the disk. Paths diskPath would refuse are counted and
// logged. The loop ends at the first time that cannot be read, and later entries keep the mtime
// they had.
void FileSystem::readModificationTimes()
{
    int skipped = 0;
    QString firstSkipped;
    for (const auto &entry : entries) {
        if (entry->name.isEmpty())
            continue;
        // The same test diskPath() makes, without joining a path that a
        // file found by the scan a moment ago does not need.
        if (m_root.isEmpty() || !isSafeRelativePath(entry->path) ||
            (m_diskNames.contains(entry->path) && diskPath(m_root, entry->path).isEmpty())) {
            if (skipped++ == 0)
                firstSkipped = entry->path;
            continue;
        }
        const auto scanned = m_scannedTimes.constFind(entry->path);
        if (scanned != m_scannedTimes.constEnd()) {
            entry->mtime = scanned.value();
            continue;
        }
        const QString file = diskPath(m_root, entry->path);
        quint32 mtime = 0;
        if (!modificationTime(file, &mtime))
            break;
        entry->mtime = mtime;
    }
    logSkippedPaths("readModificationTimes", skipped, firstSkipped);
}

// Creates each directory under m_targetRoot along with its parents; mkpath's result is not
// checked. With no target root set, every directory counts as skipped.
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
    // Ids restart at 0 on each pass and key only the lists this pass builds.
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
            // A refused path, an unopenable file, a refused directory or an empty one all make the
            // archive a plain file; only the refused path is logged.
            if (file.isEmpty())
                logSkippedPaths("scanImgArchives", 1, archive->path);
            archive->kind = FileEntry::KindFile;
            continue;
        }
        img.close();
        EntryList members;
        for (const ImgArchive::DirectoryRecord &record : qAsConst(directory.records)) {
            const quint32 sectors = record.sectors();
            // Members taking no sectors, or whose name holds a blank, are left out.
            if (sectors == 0)
                continue;
            const QString name = QString::fromLocal8Bit(record.name);
            if (name.contains(QLatin1Char(' ')))
                continue;
            auto member = std::make_unique<FileEntry>();
            member->name = name;
            member->size = sectors * static_cast<quint32>(ImgArchive::SectorSize);
            member->sectorOffset = record.offset;
            members.push_back(std::move(member));
        }
        // An archive with no usable member becomes a plain file and gets no id.
        if (members.empty()) {
            archive->kind = FileEntry::KindFile;
            continue;
        }
        archive->archiveId = currentImgId++;
        imgMembers[archive->archiveId] = std::move(members);
        // The directory area plus all member sizes, counted in 16 MiB parts, so a 40 MiB sum gives
        // 3 blocks.
        quint64 total = ImgArchive::DirectoryAreaSize;
        for (const auto &member : imgMembers[archive->archiveId])
            total += member->size;
        archive->blockCount = ContentLayout::partCount(total, ContentLayout::ImgPartSize);
    }
}

// A refused path only makes the entry a plain file. A package that cannot be opened for reading
// also becomes plain and is added to brokenPackages once.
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
        package->forEachEntry([&members](const Package::Entry &record) {
            if (record.isDirectory)
                return;
            auto member = std::make_unique<FileEntry>();
            member->path = QString::fromUtf8(record.path);
            member->name = member->path;
            member->size = record.uncompressedSize;
            member->extra = record.size;
            member->md5 = QString::fromUtf8(record.hash);
            members.push_back(std::move(member));
        });
        archive->archiveId = currentRpakId++;
        // Package ids count from 0 separately from IMG ids. The block count that follows uses 16
        // MiB units, so a 300 MiB package counts 19.
        rpakMembers[archive->archiveId] = std::move(members);
        // Counted in the IMG part unit, as the list has always carried it.
        archive->blockCount =
            ContentLayout::partCount(static_cast<quint64>(package->fileSize()), ContentLayout::ImgPartSize);
    }
}

// A linear search by exact path; model paths are lower-cased, so callers pass lower-cased paths.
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

// Removes only the first entry with this path.
void FileSystem::removeEntry(const QString &path)
{
    const auto it =
        std::find_if(entries.begin(), entries.end(), [&](const auto &entry) { return entry->path == path; });
    if (it != entries.end())
        entries.erase(it);
}

FileEntry *FileSystem::findPackageMember(const FileEntry &archiveEntry, const QString &memberPath)
{
    // Looks in the package map only; an id with no package list, such as -1, yields null.
    const auto list = rpakMembers.find(archiveEntry.archiveId);
    if (list == rpakMembers.end())
        return nullptr;
    for (const auto &member : list->second) {
        if (member->path == memberPath)
            return member.get();
    }
    return nullptr;
}

// Removes the first matching member; an unknown id does nothing.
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

// The same sum the IMG pass counts blocks from. An archive with no member list counts as the
// directory area alone.
quint32 FileSystem::expectedImgSize(const FileEntry &archiveEntry) const
{
    quint64 total = ImgArchive::DirectoryAreaSize;
    const auto list = imgMembers.find(archiveEntry.archiveId);
    if (list != imgMembers.end()) {
        for (const auto &member : list->second)
            total += member->size;
    }
    // Saturate: a wrapped sum would claim a huge archive is small.
    return static_cast<quint32>(qMin<quint64>(total, 0xFFFFFFFFu));
}

void FileSystem::clear()
{
    // Leaves directories, brokenPackages, the id counters and both roots as they are.
    entries.clear();
    imgMembers.clear();
    rpakMembers.clear();
    m_diskNames.clear();
    m_scannedTimes.clear();
}
