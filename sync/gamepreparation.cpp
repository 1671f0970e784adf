#include "sync/gamepreparation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <memory>

#include "core/mainlog.h"
#include "core/stopflag.h"
#include "storage/contentlayout.h"
#include "storage/filesystem.h"
#include "storage/imgarchive.h"
#include "storage/treewalk.h"

namespace {

// IMG archives the game reads in their original layout.
bool isExcludedImgName(const QString &fileName)
{
    static const QStringList names = {
        QStringLiteral("anim.img"),   QStringLiteral("cuts.img"),   QStringLiteral("carrec.img"),
        QStringLiteral("paths.img"),  QStringLiteral("script.img"), QStringLiteral("cutscene.img"),
        QStringLiteral("mp_col.img"), QStringLiteral("custom.img"),
    };
    return names.contains(fileName);
}

QString relativeTo(const QString &root, const QString &path)
{
    return QDir(root).relativeFilePath(path);
}

} // namespace

GamePreparation::GamePreparation(const QString &gameDirectory, const FileSystem *remoteList)
    : m_gameDirectory(gameDirectory), m_remoteList(remoteList)
{
}

GamePreparation::Walk GamePreparation::walk(bool files, bool directories) const
{
    Walk walk;
    // One pass collects what the three preparing steps need; walking a tree
    // of tens of thousands of files costs as much as all the rest of an
    // unchanged cycle, so the steps share it.
    const QString base = m_gameDirectory + QLatin1Char('/');
    TreeWalkOptions options{directories, files, false, {}};
    // Shortcuts and links with a temporary name are deleted like any other
    // temporary file; the suffix decides before the link test.
    options.linksNamed = [](const QString &name) { return ContentLayout::isTemporaryName(name); };
    ::walkTree(m_gameDirectory, options, [&](const QString &relative, bool isDirectory, qint64, quint32) {
        const int slash = relative.lastIndexOf(QLatin1Char('/'));
        const QString name = relative.mid(slash + 1);
        if (isDirectory) {
            if (!ContentLayout::isNormalName(name))
                walk.directories.append(base + relative);
            return;
        }
        if (ContentLayout::isTemporaryName(name)) {
            walk.temporary.append(base + relative);
            return;
        }
        if (!ContentLayout::isNormalName(name))
            walk.files.append(base + relative);
        if (name.endsWith(QLatin1String(".img"), Qt::CaseInsensitive))
            walk.images.append(base + relative);
    });
    return walk;
}

void GamePreparation::removeTemporaryFiles(const Walk &walk, bool keepParts) const
{
    for (const QString &path : walk.temporary) {
        if (shouldStop())
            return;
        if (keepParts && isResumablePart(path))
            continue;
        QFile::remove(path);
    }
}

bool GamePreparation::isResumablePart(const QString &path) const
{
    // The names the download task gives what it has received of a part:
    // "<file>_b<N>.tmp" for audio and IMG parts, "<package>.tmp" for a whole
    // package. Only plain files, and only for a file the list still has.
    if (!m_remoteList || !path.endsWith(QLatin1String(".tmp")) || QFileInfo(path).isSymLink())
        return false;
    const QString base = relativeTo(m_gameDirectory, path).chopped(4);
    static const QRegularExpression partName(QStringLiteral("^(.+)_b\\d+$"));
    const QRegularExpressionMatch match = partName.match(base);
    if (match.hasMatch()) {
        const FileEntry *entry = m_remoteList->findEntry(match.captured(1));
        if (entry && (entry->kind == FileEntry::KindAudioFile || entry->kind == FileEntry::KindImgArchive))
            return true;
    }
    const FileEntry *entry = m_remoteList->findEntry(base);
    return entry && entry->kind == FileEntry::KindPackageArchive;
}

void GamePreparation::normaliseNames(Walk &walk) const
{
    // Renamed deepest first, so that renaming a folder never invalidates a
    // path that is still to be renamed.
    QStringList directories = walk.directories;
    std::stable_sort(directories.begin(), directories.end(), [](const QString &a, const QString &b) {
        return a.count(QLatin1Char('/')) > b.count(QLatin1Char('/'));
    });
    bool renamedDirectory = false;
    for (const QString &path : qAsConst(directories)) {
        const QFileInfo info(path);
        const QString normal = ContentLayout::normalName(info.fileName());
        if (normal.isEmpty())
            continue;
        if (info.dir().rename(info.fileName(), normal))
            renamedDirectory = true;
        else
            writeMainLog("[GamePreparation] cannot rename directory %s",
                         qUtf8Printable(relativeTo(m_gameDirectory, path)));
    }
    if (shouldStop())
        return;

    if (renamedDirectory) {
        // The files' paths changed with their folders: look again.
        const Walk again = this->walk(true, false);
        walk.files = again.files;
        walk.images = again.images;
    }
    for (const QString &path : qAsConst(walk.files)) {
        const QFileInfo info(path);
        const QString normal = ContentLayout::normalName(info.fileName());
        if (normal.isEmpty())
            continue;
        if (!info.dir().rename(info.fileName(), normal)) {
            writeMainLog("[GamePreparation] cannot rename %s", qUtf8Printable(relativeTo(m_gameDirectory, path)));
            continue;
        }
        // An archive found under its old name is converted under its new one.
        const int image = walk.images.indexOf(path);
        if (image >= 0)
            walk.images[image] = info.dir().filePath(normal);
    }
}

QStringList GamePreparation::imgArchivesToConvert(const Walk &walk) const
{
    QStringList selected;
    for (const QString &path : walk.images) {
        const QFileInfo info(path);
        if (isExcludedImgName(info.fileName().toLower()))
            continue;
        const QString relative = relativeTo(m_gameDirectory, path);
        if (relative.toLower().startsWith(QLatin1String("multiplayer_c/models/")))
            continue;
        if (ImgArchive::isStaticHeader(path))
            continue;
        // An archive the scan would list as a plain file (no member it keeps)
        // is compared by its hash; converting it would change that hash, and
        // the file would be downloaded and converted again in every cycle.
        FileSystem probe;
        probe.setRoot(m_gameDirectory);
        auto entry = std::make_unique<FileEntry>();
        entry->kind = FileEntry::KindImgArchive;
        entry->name = info.fileName();
        entry->path = relative;
        probe.entries.push_back(std::move(entry));
        probe.scanImgArchives();
        if (probe.entries.front()->kind != FileEntry::KindImgArchive)
            continue;
        selected.append(relative);
    }
    return selected;
}
