/*
 * Publishes a source tree as a launcher channel, in one fixed order driven by run. The source is
 * staged into a work directory as hard links or time-preserving copies, and IMG archives are
 * converted there. The staged tree is scanned and hashed, reusing hashes from the previous run's
 * state.lst and cache.txt. The list text is then built and checked by parsing it back. Only after
 * that are the remote files written into the served tree, then the list and its hash, and files no
 * longer wanted are removed. isCurrent records every remote name in m_wanted, and removeStaleFiles
 * keeps exactly those. m_sourceOf (filled by stageSource) and the cache maps (filled by loadCache)
 * must exist before the conversion and hashing steps read them.
 */
#include "tools/publish/publisher.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/contentlayout.h"
#include "storage/filehash.h"
#include "storage/filesystem.h"
#include "storage/imgarchive.h"
#include "storage/packagearchive.h"
#include "storage/safepath.h"
#include "tools/publish/streamcompress.h"

namespace {
// Read size for copying raw parts, so a part is copied through a buffer of at most 4 MiB instead
// of being held whole in memory.
constexpr qint64 kChunk = 4 * 1024 * 1024;

// Lowercase hex text of the MD5, 32 characters, the same form as the hashes kept in entries, so it
// can stand in as one.
QString hexMd5(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Uses lstat, so links are not followed. Any failure, such as a missing staged file, gives false,
// which callers treat as "not the same file".
bool sameInode(const QString &a, const QString &b)
{
    struct stat sa
    {
    };
    struct stat sb
    {
    };
    if (::lstat(QFile::encodeName(a).constData(), &sa) != 0 || ::lstat(QFile::encodeName(b).constData(), &sb) != 0)
        return false;
    return sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev;
}

// A copy rather than a link (to the source or anything else).
bool isSoleLink(const QString &path)
{
    struct stat st
    {
    };
    // A staged file that is still a hard link to its source has a link count of 2 and fails here;
    // that case is caught earlier by sameInode.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// A member list as one comparable text: name (or path), size and hash of
// every member in order.
QString memberKey(const FileSystem::EntryList &members, bool byPath)
{
    // Example line: "a.dff 1024 <md5>". Order matters, so the same members in another order give
    // another key.
    QString key;
    for (const auto &m : members)
        key += (byPath ? m->path : m->name) + QLatin1Char(' ') + QString::number(m->size) + QLatin1Char(' ') + m->md5 +
               QLatin1Char('\n');
    return key;
}

const FileEntry *findByPath(const FileSystem &fs, const QString &path)
{
    // An entry with an empty name counts as absent, the same test the loops below use to skip such
    // entries.
    const FileEntry *entry = fs.findEntry(path);
    return entry && !entry->name.isEmpty() ? entry : nullptr;
}

const FileSystem::EntryList &membersOf(const FileSystem::MemberMap &map, qint32 id)
{
    // A static empty list, so the returned reference stays valid for archives that have no members
    // recorded.
    static const FileSystem::EntryList none;
    const auto it = map.find(id);
    return it == map.end() ? none : it->second;
}

// Members of one IMG archive as the launcher's scan sees them.
int imgMemberCount(const QString &root, const QString &path)
{
    // A throwaway model with one entry forced to be an IMG archive, so the count comes from the
    // same scanImgArchives code whether the file lies in the source or in the stage.
    FileSystem probe;
    probe.setRoot(root);
    auto entry = std::make_unique<FileEntry>();
    entry->kind = FileEntry::KindImgArchive;
    entry->path = path;
    entry->name = QFileInfo(path).fileName();
    probe.entries.push_back(std::move(entry));
    probe.scanImgArchives();
    return int(membersOf(probe.imgMembers, probe.entries.front()->archiveId).size());
}

// Both absolute and clean.
bool isWithin(const QString &path, const QString &dir)
{
    // The added slash keeps "/a/bc" from counting as inside "/a/b", while "/a/b/c" does.
    return path == dir || path.startsWith(dir + QLatin1Char('/'));
}

// The fields of a model that the list text carries, one line per entry and
// member, for comparing a model with its list read back.
QStringList listedFields(const FileSystem &fs)
{
    // Directories come first, then one line per named entry, with member lines directly under
    // their archive, so both models are compared in the same order.
    QStringList lines = fs.directories;
    for (const auto &e : fs.entries) {
        if (e->name.isEmpty())
            continue;
        const QLatin1Char sp(' ');
        lines << e->path + sp + e->name + sp + QString::number(e->kind) + sp + QString::number(e->size) + sp + e->md5 +
                     sp + QString::number(e->blockCount) + sp + QString::number(e->blockSize);
        // Only IMG and package archives have member maps; every other kind contributes its own
        // line only.
        const FileSystem::MemberMap *map = e->kind == FileEntry::KindImgArchive       ? &fs.imgMembers
                                           : e->kind == FileEntry::KindPackageArchive ? &fs.rpakMembers
                                                                                      : nullptr;
        if (!map)
            continue;
        for (const auto &m : membersOf(*map, e->archiveId)) {
            // IMG members without a name are left out of the comparison, as writeImgMembers also
            // skips them.
            if (e->kind == FileEntry::KindImgArchive && m->name.isEmpty())
                continue;
            lines << e->path + QStringLiteral(": ") + m->path + sp + m->name + sp + QString::number(m->size) + sp +
                         QString::number(m->extra) + sp + m->md5;
        }
    }
    return lines;
}
} // namespace

// Paths are made absolute here so the nesting checks in run compare like with like.
Publisher::Publisher(const QString &sourceDir, const QString &outputDir, const Edition &edition)
    : m_source(QDir(sourceDir).absolutePath()), m_output(QDir(outputDir).absolutePath()), m_edition(edition)
{
    const QFileInfo out(m_output);
    // The work directory is a hidden sibling of the output: an output of "/srv/ch" gives
    // "/srv/.ch.publish".
    m_workDir = out.absolutePath() + QStringLiteral("/.") + out.fileName() + QStringLiteral(".publish");
}

QString Publisher::treeRoot() const
{
    // The served tree below the output, which holds the remote files and which removeStaleFiles
    // prunes.
    return ContentLayout::channelFile(m_output, ContentLayout::TreeName);
}

void Publisher::warn(const QString &text)
{
    // Warnings are only collected in the report; they never stop a run.
    m_report.warnings << text;
}

bool Publisher::run()
{
    // Per-run state is reset, so a second run on the same object starts from scratch. The cache
    // maps are reset by loadCache instead.
    m_report = Report();
    m_wanted.clear();
    m_collision.clear();
    m_freshImg.clear();
    // On any false return, m_error holds the reason, and nothing later in the sequence has run.
    if (!QFileInfo(m_source).isDir()) {
        m_error = QStringLiteral("source directory %1 does not exist").arg(m_source);
        return false;
    }
    // Checked before anything is created: an output or work directory in the
    // source would be published itself, and stale-file removal below
    // filesystem/ must never reach the source or the work files.
    const QString work = QDir::cleanPath(QDir(m_workDir).absolutePath());
    // Example: a source of "/data" with an output of "/data/out" is refused, because the output
    // lies inside the source.
    const QString served = treeRoot();
    if (isWithin(m_output, m_source) || isWithin(work, m_source) || isWithin(m_source, m_output) ||
        isWithin(m_source, work) || isWithin(work, served) || isWithin(m_output, work)) {
        m_error = QStringLiteral("the source, the output and the work directory must not lie inside each other");
        return false;
    }
    m_stage = m_workDir + QStringLiteral("/stage");
    // mkpath succeeds when the directory already exists, so reruns pass this check.
    if (!QDir().mkpath(m_output) || !QDir().mkpath(m_stage)) {
        m_error = QStringLiteral("cannot create %1 or %2").arg(m_output, m_stage);
        return false;
    }

    // Without a state.lst, previous stays empty: every hash is computed anew and every remote file
    // is checked or written.
    FileSystem previous;
    // Must come before staging, because stageFile and convertImgArchives read the conversion
    // records it loads.
    if (!loadCache())
        return false;
    {
        QFile state(m_workDir + QStringLiteral("/state.lst"));
        if (state.open(QIODevice::ReadOnly))
            previous.parse(state.readAll(), true);
    }

    // Conversion needs the source-to-stage map that stageSource fills.
    if (!stageSource() || !convertImgArchives())
        return false;

    FileSystem fs;
    if (!scanStage(fs))
        return false;
    // Hashes are carried over before package hashing and normalize, so only files that changed
    // since the last run are read in full.
    carryHashes(fs, previous);
    if (!hashPackages(fs))
        return false;
    fs.normalize();
    m_report.entries = int(fs.entries.size());

    const QByteArray list = listText(fs);
    // Checked before anything in the channel is touched, so a list that cannot be described leaves
    // the served channel as it was.
    if (!readsBack(fs, list))
        return false;
    // Remote files go out before the list, so the served list never names a file that is not yet
    // there.
    if (!writeRemoteFiles(fs, previous))
        return false;

    // The hash is over the exact bytes written as the list, in lowercase hex.
    const QByteArray hash = QCryptographicHash::hash(list, QCryptographicHash::Md5).toHex();
    // The list goes out before its hash: a client that reads both in between
    // sees a mismatch and retries, never a new hash over an old list.
    if (!writeIfDifferent(ContentLayout::channelFile(m_output, ContentLayout::ListName), list) ||
        !writeIfDifferent(ContentLayout::channelFile(m_output, ContentLayout::ListHashName), hash))
        return false;
    // Only now: launchers still working from the previous list keep finding
    // its files for as long as that list is the one served.
    removeStaleFiles();
    // The state and cache are saved last. If any step before this fails, the next run compares
    // against the last run that completed.
    return saveCache(fs);
}

bool Publisher::stageSource()
{
    // Map every source file and directory to the name the launcher gives it
    // on disk; two sources that end up with one name cannot both be served.
    QHash<QString, QString> &claimed = m_sourceOf; // normal relative path -> source relative path
    // m_sourceOf is filled here and later read by convertImgArchives to find the original of each
    // staged IMG archive.
    claimed.clear();
    QSet<QString> stagedDirs;
    QSet<QString> stagedFiles;

    // Hidden and system files are included, so dot files are published like any other file.
    QDirIterator it(m_source, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    QStringList files;
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // Symbolic links are neither followed nor published, only reported.
        if (info.isSymLink()) {
            warn(QStringLiteral("skipped symbolic link %1").arg(info.filePath()));
            continue;
        }
        const QString rel = QDir(m_source).relativeFilePath(info.filePath());
        // Each path component is normalised on its own, then joined again.
        QStringList parts = rel.split(QLatin1Char('/'));
        for (QString &p : parts)
            p = ContentLayout::normalName(p);
        const QString normal = parts.join(QLatin1Char('/'));
        // An unpublishable name is only a warning: the file is left out and the run continues.
        if (!isSafeRelativePath(normal)) {
            warn(QStringLiteral("skipped %1: its name cannot be published").arg(rel));
            continue;
        }
        // Directories and files share one map, so a directory and a file that normalise to the
        // same name also collide. Which source is named first depends on the walk order.
        const auto previousClaim = claimed.constFind(normal);
        if (previousClaim != claimed.constEnd()) {
            m_error = QStringLiteral("%1 and %2 both become %3 on the players' disks; rename one of them")
                          .arg(*previousClaim, rel, normal);
            return false;
        }
        claimed.insert(normal, rel);
        // Directories are created at once, while files are staged only after the whole walk, so a
        // collision found anywhere stops the run before any file is linked or copied.
        if (info.isDir()) {
            stagedDirs.insert(normal);
            if (!QDir().mkpath(m_stage + QLatin1Char('/') + normal)) {
                m_error = QStringLiteral("cannot create %1").arg(m_stage + QLatin1Char('/') + normal);
                return false;
            }
            continue;
        }
        // The name is already claimed at this point, so a temporary file can still collide with
        // another source even though it is not published.
        if (ContentLayout::isTemporaryName(normal)) {
            // The launcher deletes such files before every scan; publishing
            // one would make every client download it again forever.
            warn(QStringLiteral("skipped %1: the launcher treats .%2 files as temporary")
                     .arg(rel, QFileInfo(normal).suffix()));
            continue;
        }
        // 0xFFFFFFFF is 4294967295, so a file of exactly 4 GiB (4294967296 bytes) is already
        // refused.
        if (info.size() > 0xFFFFFFFFLL) {
            m_error = QStringLiteral("%1 is 4 GiB or larger, which the file list cannot describe").arg(rel);
            return false;
        }
        stagedFiles.insert(normal);
        files << normal;
    }

    // Staging uses the original source path recorded for each normalised name.
    for (const QString &normal : qAsConst(files)) {
        const QString source = m_source + QLatin1Char('/') + claimed.value(normal);
        if (!stageFile(source, normal))
            return false;
    }

    // Anything left in the stage from earlier runs that the source no longer
    // has must go, or the scan would publish it.
    QStringList staleDirs;
    // Anything in the stage that is not a plain directory, including a symbolic link, is handled
    // as a file and removed unless this run staged it.
    QDirIterator stage(m_stage, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
    while (stage.hasNext()) {
        stage.next();
        const QString rel = QDir(m_stage).relativeFilePath(stage.filePath());
        if (stage.fileInfo().isDir() && !stage.fileInfo().isSymLink()) {
            if (!stagedDirs.contains(rel))
                staleDirs << stage.filePath();
        } else if (!stagedFiles.contains(rel)) {
            QFile::remove(stage.filePath());
        }
    }
    // Longest paths first, so a nested stale directory is removed before its parent.
    std::sort(staleDirs.begin(), staleDirs.end(),
              [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (const QString &dir : qAsConst(staleDirs))
        QDir(dir).removeRecursively();
    return true;
}

bool Publisher::stageFile(const QString &sourcePath, const QString &normal)
{
    const QString staged = m_stage + QLatin1Char('/') + normal;
    const QFileInfo source(sourcePath);

    // An IMG archive converted by an earlier run stays as long as its source
    // has not changed.
    const auto converted = m_imgSources.constFind(normal);
    // The mtime is compared in whole seconds, the precision kept in the cache, and the staged file
    // must still carry the converted header.
    if (converted != m_imgSources.constEnd() && converted->size == quint64(source.size()) &&
        converted->mtime == source.lastModified().toSecsSinceEpoch() && ImgArchive::isStaticHeader(staged))
        return true;

    const QFileInfo current(staged);
    // Already a hard link to the source, so the staged content is the source itself.
    if (current.exists() && sameInode(sourcePath, staged))
        return true;
    // A copy made by an earlier run (the work directory is on another file
    // system) whose source has not changed since.
    if (current.size() == source.size() && current.lastModified() == source.lastModified() &&
        !m_imgSources.contains(normal) && isSoleLink(staged))
        return true;
    // link fails when the target exists, so the old staged file goes first.
    QFile::remove(staged);
    if (::link(QFile::encodeName(sourcePath).constData(), QFile::encodeName(staged).constData()) == 0)
        return true;
    // Another file system: fall back to a copy that keeps the time stamp, so
    // the next run still recognises it as unchanged.
    if (!QFile::copy(sourcePath, staged)) {
        m_error = QStringLiteral("cannot stage %1: %2").arg(sourcePath, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    QFile copy(staged);
    // The copy gets the source's mtime, so the size-and-time check above matches on the next run.
    if (copy.open(QIODevice::ReadWrite))
        copy.setFileTime(source.lastModified(), QFileDevice::FileModificationTime);
    return true;
}

bool Publisher::convertImgArchives()
{
    // IMG archives are published in the static-header layout the launcher
    // keeps on disk, so the list describes what players end up with. The
    // conversion works on a copy; the source is never touched. The file scan
    // decides which files are IMG archives, as it does on the players' side.
    FileSystem probe;
    probe.setRoot(m_stage);
    // scanFiles classifies the staged files; only entries of the IMG kind are converted.
    probe.scanFiles();
    for (const auto &entry : probe.entries) {
        if (entry->kind != FileEntry::KindImgArchive)
            continue;
        const QString staged = m_stage + QLatin1Char('/') + entry->path;
        // The staged path is mapped back through m_sourceOf to the original name in the source.
        const QString sourcePath = m_source + QLatin1Char('/') + m_sourceOf.value(entry->path);
        const QFileInfo source(sourcePath);
        // Converted earlier and unchanged since. The stage may hold a plain
        // copy rather than a link to the source (another file system), so
        // only the record of the conversion tells.
        const auto converted = m_imgSources.constFind(entry->path);
        // A staged file that is a hard link to the source is the unconverted source itself, for
        // example just linked by stageFile, so that case always converts.
        if (converted != m_imgSources.constEnd() && converted->size == quint64(source.size()) &&
            converted->mtime == source.lastModified().toSecsSinceEpoch() && !sameInode(sourcePath, staged) &&
            ImgArchive::isStaticHeader(staged))
            continue;
        // Removing first breaks any hard link, so the rebuild below changes only the copy, never
        // the source.
        QFile::remove(staged);
        if (!QFile::copy(sourcePath, staged)) {
            m_error = QStringLiteral("cannot copy %1 to %2").arg(sourcePath, staged);
            return false;
        }
        // Owner read and write so the rebuild can modify the copy even when the source was
        // read-only; group and others get read.
        QFile(staged).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        // A failed or incomplete conversion leaves no staged file behind, so a damaged archive is
        // never published.
        if (!ImgArchive::rebuild(staged) || !ImgArchive::isStaticHeader(staged)) {
            QFile::remove(staged);
            m_error = QStringLiteral("IMG archive %1 is damaged and cannot be converted").arg(sourcePath);
            return false;
        }
        // The conversion drops members whose data lies beyond the end of the
        // file; publishing the rest would silently lose them.
        const int lost = imgMemberCount(m_source, m_sourceOf.value(entry->path)) - imgMemberCount(m_stage, entry->path);
        if (lost != 0) {
            QFile::remove(staged);
            m_error = QStringLiteral("IMG archive %1 is damaged: %2 of its members lie beyond its end")
                          .arg(sourcePath)
                          .arg(lost);
            return false;
        }
        // Source size and mtime in seconds, with no hash. stageFile and the skip above use this
        // record on the next run, and saveCache keeps it while the archive is still listed.
        m_imgSources.insert(entry->path,
                            CacheLine{quint64(source.size()), source.lastModified().toSecsSinceEpoch(), QString()});
        // Tells carryHashes that this archive's members must be hashed anew.
        m_freshImg.insert(entry->path);
    }
    return true;
}

bool Publisher::scanStage(FileSystem &fs)
{
    fs.setRoot(m_stage);
    // scanTree fills entries and the member maps; unreadable packages are collected rather than
    // thrown.
    fs.scanTree();
    if (!fs.brokenPackages.isEmpty()) {
        // Only the first unreadable package is named, although there may be more.
        m_error = QStringLiteral("package archive %1 cannot be read").arg(fs.brokenPackages.first());
        return false;
    }
    return true;
}

void Publisher::carryHashes(FileSystem &fs, const FileSystem &previous)
{
    // Previous entries keyed by path; the previous model comes from state.lst.
    QHash<QString, const FileEntry *> before;
    for (const auto &e : previous.entries)
        before.insert(e->path, e.get());
    for (const auto &e : fs.entries) {
        // Only plain and audio files reuse whole-file hashes here; archives are handled below and
        // in hashPackages.
        if (e->kind != FileEntry::KindFile && e->kind != FileEntry::KindAudioFile)
            continue;
        const FileEntry *old = before.value(e->path);
        // Reuse needs the same kind and size, a known (nonzero) and equal mtime, and a full
        // 32-character hash. Example: a file touched but not changed gets a new mtime and is
        // hashed again.
        if (old && old->kind == e->kind && old->size == e->size && old->mtime != 0 && old->mtime == e->mtime &&
            old->md5.size() == 32)
            e->md5 = old->md5;
    }
    // Hashes every file still without an MD5; the callback ignores progress.
    fs.hashFilesWithoutMd5([](const QString &) {}, m_stage);

    // IMG members: reuse the previous hashes of archives whose source did
    // not change; hash all members only when one did.
    bool needHash = false;
    for (const auto &archive : fs.entries) {
        if (archive->kind != FileEntry::KindImgArchive || archive->name.isEmpty())
            continue;
        const FileEntry *old = before.value(archive->path);
        const FileSystem::EntryList &members = membersOf(fs.imgMembers, archive->archiveId);
        // A freshly converted archive, a new path or a former non-IMG entry gives no old hashes to
        // reuse.
        if (m_freshImg.contains(archive->path) || !old || old->kind != FileEntry::KindImgArchive) {
            needHash = true;
            continue;
        }
        QHash<QString, const FileEntry *> oldMembers;
        // Old members are keyed by name; if a name repeats, the later member wins.
        for (const auto &m : membersOf(previous.imgMembers, old->archiveId))
            oldMembers.insert(m->name, m.get());
        for (const auto &m : members) {
            const FileEntry *o = oldMembers.value(m->name);
            // Matched by name and size only, since only the archive's source is tracked for
            // changes.
            if (o && o->size == m->size && o->md5.size() == 32)
                m->md5 = o->md5;
            else
                needHash = true;
        }
    }
    if (needHash)
        fs.hashImgMembers();
}

bool Publisher::hashPackages(FileSystem &fs)
{
    for (const auto &e : fs.entries) {
        if (e->kind != FileEntry::KindPackageArchive || e->name.isEmpty())
            continue;
        const QString staged = m_stage + QLatin1Char('/') + e->path;
        const QFileInfo info(staged);
        // value() on a missing path gives a default line whose hash is empty, so the 32-character
        // check fails and the package is hashed.
        const CacheLine before = m_packageHashes.value(e->path);
        const quint64 size = static_cast<quint64>(info.size());
        const qint64 mtime = info.lastModified().toSecsSinceEpoch();
        // Size and mtime in seconds are taken from the staged file, which is a hard link or a
        // time-preserving copy of the source.
        if (before.size == size && before.mtime == mtime && before.md5.size() == 32) {
            e->md5 = before.md5;
            continue;
        }
        QString md5;
        // Anything short of a complete read stops the run, so a package is never listed with a
        // partial hash.
        if (FileHash::md5OfFile(staged, &md5) != FileHash::Result::Complete) {
            m_error = QStringLiteral("cannot read %1").arg(staged);
            return false;
        }
        e->md5 = md5;
        // The new hash goes into the cache for saveCache; m_previousPackageMd5 keeps the last
        // run's values for the comparisons in writeRemoteFiles.
        m_packageHashes.insert(e->path, CacheLine{size, mtime, md5});
    }
    return true;
}

QByteArray Publisher::listText(const FileSystem &fs) const
{
    QByteArray text;
    // The false flag gives the list form; the state file is written with true in saveCache.
    fs.serialize(text, false);
    // The whole package's MD5 rides as the optional last field of its line,
    // which the launcher reads but its own state file never writes.
    QHash<QString, QString> packageMd5;
    for (const auto &e : fs.entries) {
        if (e->kind == FileEntry::KindPackageArchive && !e->name.isEmpty())
            packageMd5.insert(e->path, e->md5);
    }
    // Splitting on newlines and joining again keeps every separator, including a trailing one.
    QList<QByteArray> lines = text.split('\n');
    bool inEntries = false;
    for (QByteArray &line : lines) {
        // The section headers as the launcher's parser knows them; a path may
        // begin with "[" too.
        if (line == "[directories]" || line == "[entries]" || line.startsWith("[img]") || line.startsWith("[rpak]")) {
            inEntries = line == "[entries]";
            continue;
        }
        if (!inEntries)
            continue;
        const QList<QByteArray> fields = line.split(' ');
        // A package line of seven fields gets the MD5 as an eighth, for example "p.rpak p.rpak
        // rpak_archive … <md5>"; a package without a hash keeps its seven fields.
        if (fields.size() == 7 && fields[2] == "rpak_archive") {
            const QString md5 = packageMd5.value(QString::fromUtf8(fields[0]));
            if (!md5.isEmpty())
                line += ' ' + md5.toLatin1();
        }
    }
    return lines.join('\n');
}

bool Publisher::readsBack(const FileSystem &fs, const QByteArray &list)
{
    // The list text has no quoting: a package member path with a blank, or a
    // name that looks like a section header, would read back as something
    // else on the players' side. Better to refuse than to publish that.
    FileSystem parsed;
    // Parsed the same way the launcher reads the list, with the false flag.
    parsed.parse(list, false);
    const QStringList want = listedFields(fs);
    const QStringList got = listedFields(parsed);
    if (want == got)
        return true;
    // Index of the first differing line, used to name the entry at fault.
    int i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i])
        ++i;
    m_error = QStringLiteral("the file list cannot describe \"%1\" (blanks, line breaks or a leading \"[img]\" or "
                             "\"[rpak]\" in a name); rename it")
                  .arg(i < want.size() ? want[i].section(QLatin1Char(' '), 0, 1) : got.value(i));
    return false;
}

bool Publisher::writeIfDifferent(const QString &path, const QByteArray &content)
{
    QFile existing(path);
    // An unchanged file is left alone, so its time stamp and any reader of it are undisturbed.
    if (existing.open(QIODevice::ReadOnly) && existing.size() == content.size() && existing.readAll() == content)
        return true;
    existing.close();
    // QSaveFile writes to a temporary file and renames it on commit, so readers see either the old
    // or the new content, never a half-written file.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size() || !out.commit()) {
        m_error = QStringLiteral("cannot write %1: %2").arg(path, out.errorString());
        return false;
    }
    return true;
}

bool Publisher::commitBytes(const QString &remote, const QByteArray &content)
{
    const QString target = treeRoot() + QLatin1Char('/') + remote;
    // What the previous run's hashes cannot vouch for (a package member
    // without a hash text, say) is compared instead, so an unchanged tree
    // still rewrites nothing.
    QFile existing(target);
    // The size is compared before opening, so a large changed file is not read in full; a missing
    // file has size 0 and fails to open, so it is written.
    if (existing.size() == content.size() && existing.open(QIODevice::ReadOnly) && existing.readAll() == content) {
        ++m_report.unchanged;
        return true;
    }
    existing.close();
    if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
        m_error = QStringLiteral("cannot create the folder of %1").arg(target);
        return false;
    }
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size() || !out.commit()) {
        m_error = QStringLiteral("cannot write %1: %2").arg(target, out.errorString());
        return false;
    }
    ++m_report.written;
    // Counts the bytes of the committed file, which for IMG parts and members means the compressed
    // size.
    m_report.bytesWritten += static_cast<quint64>(content.size());
    if (m_verbose)
        QTextStream(stdout) << "wrote " << remote << '\n';
    return true;
}

bool Publisher::isCurrent(const QString &remote, const QString &md5Now, const QString &md5Before, qint64 expectedSize)
{
    // A true result means "do not write"; every remote name is recorded in m_wanted on its first
    // call, whatever is decided after.
    const auto claimed = m_wanted.constFind(remote);
    if (claimed != m_wanted.constEnd()) {
        // Two entries would share one remote name (a file "x.img.b0" beside
        // the archive "x.img"): the second must not overwrite the first.
        if (m_collision.isEmpty())
            m_collision = QStringLiteral("%1 and %2 would both be published as %3; rename one of them")
                              .arg(claimed.value(), m_currentOwner, remote);
        // The second claimant is reported as current so it writes nothing; writeRemoteFiles stops
        // the run after the entry through m_collision.
        return true;
    }
    m_wanted.insert(remote, m_currentOwner);
    // A missing hash never counts as current, so such files are always compared or written.
    if (md5Now.isEmpty() || md5Now != md5Before)
        return false;
    const QFileInfo info(treeRoot() + QLatin1Char('/') + remote);
    // A negative expectedSize skips the size check, for callers that cannot know the remote size
    // in advance.
    if (!info.isFile() || (expectedSize >= 0 && info.size() != expectedSize))
        return false;
    ++m_report.unchanged;
    return true;
}

bool Publisher::writeRemoteFiles(const FileSystem &fs, const FileSystem &previous)
{
    for (const auto &e : fs.entries) {
        if (e->name.isEmpty())
            continue;
        // The previous entry with the same path, whose hash decides whether the remote files are
        // still current.
        const FileEntry *old = findByPath(previous, e->path);
        const QString staged = m_stage + QLatin1Char('/') + e->path;
        // Owner name used by isCurrent in a collision message.
        m_currentOwner = e->path;
        switch (e->kind) {
        case FileEntry::KindFile: {
            const QString remote = ContentLayout::compressedName(e->path);
            if (!isCurrent(remote, e->md5, old && old->kind == FileEntry::KindFile ? old->md5 : QString()) &&
                !writePlainFile(*e, remote))
                return false;
            break;
        }
        case FileEntry::KindAudioFile: {
            bool current = true;
            // Every part goes through isCurrent, because &= still evaluates the call, so each part
            // name lands in m_wanted. Example: size 10, block size 4, three blocks gives parts of
            // 4, 4 and 2 bytes.
            for (quint32 n = 0; n < e->blockCount; ++n) {
                const QString remote = ContentLayout::partName(e->path, int(n));
                const quint64 begin = quint64(n) * e->blockSize;
                const qint64 length = qint64(std::min<quint64>(e->blockSize, e->size - begin));
                current &= isCurrent(remote, e->md5,
                                     old && old->kind == FileEntry::KindAudioFile ? old->md5 : QString(), length);
            }
            if (!current && !writeRawParts(staged, e->path, e->blockSize, e->blockCount, e->size))
                return false;
            break;
        }
        case FileEntry::KindImgArchive: {
            const FileSystem::EntryList &members = membersOf(fs.imgMembers, e->archiveId);
            // IMG parts are compared by a hash over the member names, sizes and hashes, so any
            // member change makes every part be checked again; commitBytes still rewrites only
            // parts whose bytes differ.
            const QString key = hexMd5(memberKey(members, false).toUtf8());
            const QString oldKey =
                old && old->kind == FileEntry::KindImgArchive
                    ? hexMd5(memberKey(membersOf(previous.imgMembers, old->archiveId), false).toUtf8())
                    : QString();
            bool current = true;
            for (quint32 n = 0; n < e->blockCount; ++n)
                current &= isCurrent(ContentLayout::compressedPartName(e->path, int(n)), key, oldKey);
            if (!current && !writeImgParts(staged, e->path, e->blockCount))
                return false;
            // Separate member files are published only for the edition that uses IMG member
            // archives.
            if (m_edition.memberArchives == Edition::MemberArchives::Img && !writeImgMembers(fs, *e, previous))
                return false;
            break;
        }
        case FileEntry::KindPackageArchive: {
            // Part size and count are derived from the package's block size and total size.
            const quint64 partSize = ContentLayout::packagePartSize(e->blockSize);
            const quint32 parts = ContentLayout::partCount(e->size, partSize);
            bool current = true;
            for (quint32 n = 0; n < parts; ++n) {
                const quint64 begin = quint64(n) * partSize;
                const qint64 length = qint64(std::min<quint64>(partSize, e->size - begin));
                current &= isCurrent(
                    ContentLayout::partName(e->path, int(n)), e->md5,
                    old && old->kind == FileEntry::KindPackageArchive ? m_previousPackageMd5.value(e->path) : QString(),
                    length);
            }
            if (!current && !writeRawParts(staged, e->path, partSize, parts, e->size))
                return false;
            if (m_edition.memberArchives == Edition::MemberArchives::Package && !writePackageMembers(fs, *e, previous))
                return false;
            break;
        }
        default:
            break;
        }
        // Checked after each entry, so a collision stops the run before the next entry is written.
        if (!m_collision.isEmpty()) {
            m_error = m_collision;
            return false;
        }
    }
    return true;
}

bool Publisher::writePlainFile(const FileEntry &entry, const QString &remote)
{
    const QString staged = m_stage + QLatin1Char('/') + entry.path;
    const QString target = treeRoot() + QLatin1Char('/') + remote;
    QFile in(staged);
    if (!in.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("cannot read %1: %2").arg(staged, in.errorString());
        return false;
    }
    if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
        m_error = QStringLiteral("cannot create the folder of %1").arg(target);
        return false;
    }
    QSaveFile out(target);
    QString error;
    // The file is compressed while streaming, with entry.size taken from the scan; a compression
    // error takes precedence over the file's own error text.
    if (!out.open(QIODevice::WriteOnly) || !compressStream(in, entry.size, out, &error) || !out.commit()) {
        m_error = QStringLiteral("cannot write %1: %2").arg(target, error.isEmpty() ? out.errorString() : error);
        return false;
    }
    ++m_report.written;
    // Counts the compressed size actually stored.
    m_report.bytesWritten += static_cast<quint64>(QFileInfo(target).size());
    if (m_verbose)
        QTextStream(stdout) << "wrote " << remote << '\n';
    return true;
}

bool Publisher::writeRawParts(const QString &stagedPath, const QString &remoteBase, quint64 partSize, quint32 partCount,
                              quint64 totalSize)
{
    QFile in(stagedPath);
    if (!in.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("cannot read %1: %2").arg(stagedPath, in.errorString());
        return false;
    }
    // The size must still match the scan, or the parts would disagree with the listed size.
    if (quint64(in.size()) != totalSize) {
        m_error = QStringLiteral("%1 changed while it was published").arg(stagedPath);
        return false;
    }
    for (quint32 n = 0; n < partCount; ++n) {
        const QString remote = ContentLayout::partName(remoteBase, int(n));
        const QString target = treeRoot() + QLatin1Char('/') + remote;
        if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
            m_error = QStringLiteral("cannot create the folder of %1").arg(target);
            return false;
        }
        QSaveFile out(target);
        if (!out.open(QIODevice::WriteOnly) || !in.seek(qint64(n) * qint64(partSize))) {
            m_error = QStringLiteral("cannot write %1: %2").arg(target, out.errorString());
            return false;
        }
        const quint64 begin = quint64(n) * partSize;
        // The last part is shorter: a total of 10 MiB with 4 MiB parts gives 4, 4 and 2 MiB. A
        // part starting at or past the end is empty.
        const quint64 length = begin < totalSize ? std::min(partSize, totalSize - begin) : 0;
        quint64 left = length;
        while (left > 0) {
            // Copied in chunks of at most kChunk, so a part of any size needs only that much
            // memory.
            const QByteArray chunk = in.read(qint64(std::min<quint64>(left, kChunk)));
            if (chunk.isEmpty()) {
                // A short part would be published as if it were whole.
                m_error = QStringLiteral("cannot read %1: %2").arg(stagedPath, in.errorString());
                return false;
            }
            if (out.write(chunk) != chunk.size()) {
                m_error = QStringLiteral("cannot write %1: %2").arg(target, out.errorString());
                return false;
            }
            left -= quint64(chunk.size());
        }
        if (!out.commit()) {
            m_error = QStringLiteral("cannot write %1: %2").arg(target, out.errorString());
            return false;
        }
        ++m_report.written;
        m_report.bytesWritten += length;
        if (m_verbose)
            QTextStream(stdout) << "wrote " << remote << '\n';
    }
    return true;
}

bool Publisher::writeImgParts(const QString &stagedPath, const QString &remoteBase, quint32 blockCount)
{
    QFile in(stagedPath);
    if (!in.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("cannot read %1: %2").arg(stagedPath, in.errorString());
        return false;
    }
    for (quint32 n = 0; n < blockCount; ++n) {
        if (!in.seek(qint64(n) * ContentLayout::ImgPartSize)) {
            m_error = QStringLiteral("cannot read %1").arg(stagedPath);
            return false;
        }
        const QByteArray part = in.read(ContentLayout::ImgPartSize);
        const qint64 begin = qint64(n) * ContentLayout::ImgPartSize;
        // The expected length is the full part size, or what remains of the file for the last one,
        // never below zero.
        if (part.size() != std::min<qint64>(ContentLayout::ImgPartSize, std::max<qint64>(0, in.size() - begin))) {
            m_error = QStringLiteral("cannot read %1: %2").arg(stagedPath, in.errorString());
            return false;
        }
        // Each part is compressed on its own and committed only if its bytes differ from the
        // served file.
        if (!commitBytes(ContentLayout::compressedPartName(remoteBase, int(n)), compressBuffer(part)))
            return false;
    }
    return true;
}

bool Publisher::writeImgMembers(const FileSystem &fs, const FileEntry &archive, const FileSystem &previous)
{
    const QString staged = m_stage + QLatin1Char('/') + archive.path;
    QHash<QString, QString> before;
    // Previous member hashes are keyed by member name.
    if (const FileEntry *old = findByPath(previous, archive.path); old && old->kind == FileEntry::KindImgArchive) {
        for (const auto &m : membersOf(previous.imgMembers, old->archiveId))
            before.insert(m->name, m->md5);
    }
    QFile in(staged);
    if (!in.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("cannot read %1: %2").arg(staged, in.errorString());
        return false;
    }
    for (const auto &m : membersOf(fs.imgMembers, archive.archiveId)) {
        if (m->name.isEmpty())
            continue;
        // A member becomes one file in the tree, so its name must be a single safe component.
        if (!isSafeRelativePath(m->name) || m->name.contains(QLatin1Char('/'))) {
            m_error =
                QStringLiteral("%1 holds a member named \"%2\", which cannot be published").arg(archive.path, m->name);
            return false;
        }
        const QString remote = ContentLayout::imgMemberName(archive.path, m->name);
        if (isCurrent(remote, m->md5, before.value(m->name)))
            continue;
        // A member's data starts at its sector offset times the sector size and spans its size in
        // bytes.
        if (!in.seek(qint64(m->sectorOffset) * ImgArchive::SectorSize)) {
            m_error = QStringLiteral("cannot read member %1 of %2").arg(m->name, archive.path);
            return false;
        }
        const QByteArray bytes = in.read(m->size);
        if (bytes.size() != qint64(m->size)) {
            m_error = QStringLiteral("member %1 of %2 is cut short").arg(m->name, archive.path);
            return false;
        }
        if (!commitBytes(remote, compressBuffer(bytes)))
            return false;
    }
    return true;
}

bool Publisher::writePackageMembers(const FileSystem &fs, const FileEntry &archive, const FileSystem &previous)
{
    const QString staged = m_stage + QLatin1Char('/') + archive.path;
    QHash<QString, QString> before;
    if (const FileEntry *old = findByPath(previous, archive.path); old && old->kind == FileEntry::KindPackageArchive) {
        for (const auto &m : membersOf(previous.rpakMembers, old->archiveId))
            before.insert(m->path, m->md5 + QLatin1Char(' ') + QString::number(m->extra));
    }
    // Stored blocks go out as they are in the package, behind the 4-byte
    // size, which is the layout the launcher writes back into its copy.
    QString why;
    std::unique_ptr<Package::Archive> package = Package::Archive::open(staged, false, &why);
    if (!package) {
        m_error = QStringLiteral("package archive %1 cannot be read: %2").arg(archive.path, why);
        return false;
    }
    // The archive is this function's own, so its records stay put while they are read.
    QHash<QString, const Package::Entry *> records;
    package->forEachEntry([&records](const Package::Entry &record) {
        if (!record.isDirectory)
            records.insert(QString::fromUtf8(record.path), &record);
    });
    for (const auto &m : membersOf(fs.rpakMembers, archive.archiveId)) {
        // Member paths start with '/'; the rest must be a safe relative path before it becomes a
        // remote name.
        if (!m->path.startsWith(QLatin1Char('/')) || !isSafeRelativePath(m->path.mid(1))) {
            m_error = QStringLiteral("%1 holds a member \"%2\", which cannot be published").arg(archive.path, m->path);
            return false;
        }
        const QString remote = ContentLayout::packageMemberName(archive.path, m->path);
        const QString stamp = m->md5 + QLatin1Char(' ') + QString::number(m->extra);
        // The stamp joins the member hash with its stored size, so a change in how a member is
        // stored also counts as a change. The expected remote size is the stored size plus the
        // 4-byte header.
        if (isCurrent(remote, m->md5.isEmpty() ? QString() : stamp, before.value(m->path), qint64(m->extra) + 4))
            continue;
        const Package::Entry *record = records.value(m->path);
        // A missing record or a short read stops the run, so no member is published cut short.
        const QByteArray stored = record ? package->readBlock(record) : QByteArray();
        if (!record || stored.size() != qint64(record->size)) {
            m_error = QStringLiteral("member %1 of %2 cannot be read").arg(m->path, archive.path);
            return false;
        }
        QByteArray block(4, '\0');
        // Example: an uncompressed size of 1000 gives the header bytes 00 00 03 E8.
        qToBigEndian<quint32>(record->uncompressedSize, block.data());
        block += stored;
        if (!commitBytes(remote, block))
            return false;
    }
    return true;
}

void Publisher::removeStaleFiles()
{
    const QString root = treeRoot();
    QStringList dirs;
    // The walk covers only what lies below the tree root; the root itself is never removed.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileInfo().isDir() && !it.fileInfo().isSymLink()) {
            dirs << it.filePath();
            continue;
        }
        // Every remote name of this run, whether written or found current, is in m_wanted;
        // everything else goes, including leftovers of other editions' member files.
        if (!m_wanted.contains(QDir(root).relativeFilePath(it.filePath()))) {
            if (QFile::remove(it.filePath()))
                ++m_report.removed;
        }
    }
    // Longest paths first, so emptied subdirectories go before their parents.
    std::sort(dirs.begin(), dirs.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (const QString &dir : qAsConst(dirs))
        QDir().rmdir(dir); // only succeeds when empty
}

bool Publisher::loadCache()
{
    m_imgSources.clear();
    m_packageHashes.clear();
    m_previousPackageMd5.clear();
    QFile cache(m_workDir + QStringLiteral("/cache.txt"));
    // A missing cache is not an error: every IMG archive is converted and every package hashed.
    if (!cache.open(QIODevice::ReadOnly))
        return true;
    const QList<QByteArray> lines = cache.readAll().split('\n');
    for (const QByteArray &line : lines) {
        // Each line holds "kind path size mtime" and, for packages, an optional MD5; lines with
        // fewer fields are skipped.
        const QList<QByteArray> f = line.split(' ');
        if (f.size() < 4)
            continue;
        CacheLine value{f[2].toULongLong(), f[3].toLongLong(), f.size() > 4 ? QString::fromLatin1(f[4]) : QString()};
        const QString path = QString::fromUtf8(f[1]);
        if (f[0] == "img")
            m_imgSources.insert(path, value);
        else if (f[0] == "rpak") {
            m_packageHashes.insert(path, value);
            // A separate copy, because hashPackages overwrites m_packageHashes during the run
            // while the writes still need last run's hashes.
            m_previousPackageMd5.insert(path, value.md5);
        }
    }
    return true;
}

bool Publisher::saveCache(const FileSystem &fs)
{
    QByteArray state;
    // The state form, with the true flag, that run parses as the previous model.
    fs.serialize(state, true);
    QByteArray cache;
    for (auto it = m_imgSources.cbegin(); it != m_imgSources.cend(); ++it) {
        // Records of archives that are no longer listed are dropped, so the cache does not grow
        // with removed files.
        if (findByPath(fs, it.key()))
            cache += "img " + it.key().toUtf8() + ' ' + QByteArray::number(it->size) + ' ' +
                     QByteArray::number(it->mtime) + '\n';
    }
    for (auto it = m_packageHashes.cbegin(); it != m_packageHashes.cend(); ++it) {
        if (findByPath(fs, it.key()))
            cache += "rpak " + it.key().toUtf8() + ' ' + QByteArray::number(it->size) + ' ' +
                     QByteArray::number(it->mtime) + ' ' + it->md5.toLatin1() + '\n';
    }
    // Both are written only when their bytes change.
    return writeIfDifferent(m_workDir + QStringLiteral("/state.lst"), state) &&
           writeIfDifferent(m_workDir + QStringLiteral("/cache.txt"), cache);
}
