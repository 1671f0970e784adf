#include "sync/syncthread.h"

#include <algorithm>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QMutexLocker>
#include <QSettings>
#include <QThread>

#include "core/endpoints.h"
#include "core/launcherdir.h"
#include "core/mainlog.h"
#include "core/stopflag.h"
#include "download/filedownloader.h"
#include "net/webrequest.h"
#include "storage/binarylist.h"
#include "storage/filesystem.h"
#include "storage/imgarchive.h"
#include "storage/contentlayout.h"
#include "storage/treewalk.h"
#include "sync/syncdiffhandler.h"

namespace {

constexpr qint64 ThrottleMs = 40;
// Cycles that keep finding exactly the same work are not getting anywhere.
constexpr int MaxSameWorkCycles = 3;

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

SyncThread::SyncThread(QObject *parent) : QObject(parent)
{
    // `ended` crosses to the window's thread, queued; its argument must be
    // known to the meta-type system by then.
    qRegisterMetaType<SyncThread::Outcome>();
    setEdition(Edition::classic());
}

SyncThread::~SyncThread()
{
    // The comparison refers to the models; it goes first.
    diff.reset();
}

void SyncThread::setEdition(const Edition &edition)
{
    m_edition = &edition;
    gameDirectory = edition.gameDirectory(launcherDir());
}

QString SyncThread::stateFileName() const
{
    return m_edition->stateFile;
}

QString SyncThread::stageText(Stage stageNow, const QString &currentFile)
{
    switch (stageNow) {
    case Stage::HashingOldCopy:
        return QStringLiteral("Проверка целостности старой копии игры (") + currentFile + QStringLiteral(")...");
    case Stage::ConvertingImg:
        return QStringLiteral("Конвертация IMG архивов в формат v2staticHeader (") + currentFile +
               QStringLiteral(")...");
    case Stage::Reserving:
        return QStringLiteral("Резервация места на диске (") + currentFile + QStringLiteral(")...");
    case Stage::Downloading:
        return QStringLiteral("Скачивание ") + currentFile;
    case Stage::Checking:
        return currentFile.isEmpty() ? QStringLiteral("Проверка целостности и поиск обновлений...")
                                     : QStringLiteral("Проверка целостности ") + currentFile;
    case Stage::Rebuilding:
        return QStringLiteral("Пересборка обновленных IMG архивов (") + currentFile + QStringLiteral(")...");
    case Stage::None:
        break;
    }
    return QString();
}

QString SyncThread::listFailedText()
{
    return QStringLiteral("Ошибка: не удалось получить список файлов");
}

// ---------------------------------------------------------------------------
// Progress

void SyncThread::updateProgressBar(qulonglong maxValue, qulonglong currentValue)
{
    if (stage == Stage::None)
        return;
    progressMax = maxValue;
    progressCurrent = currentValue;
    const bool intermediate = currentValue < maxValue && currentValue != 0 && maxValue != 0;
    if (intermediate && barTimer.isValid() && barTimer.elapsed() < ThrottleMs)
        return;
    barTimer.restart();
    emit setProgressState(currentValue, maxValue);
}

void SyncThread::updateCurrentFile(const QString &currentFile, const QString &speed)
{
    if (stage == Stage::None)
        return;
    if (stage == Stage::Downloading) {
        emit setProgressText(stageText(stage, currentFile), speed);
        lastText.clear();
        return;
    }
    const QString text = stageText(stage, currentFile);
    if (text == lastText)
        return;
    if (!currentFile.isEmpty() && textTimer.isValid() && textTimer.elapsed() < ThrottleMs)
        return;
    textTimer.restart();
    lastText = text;
    emit setProgressText(text, QString());
}

void SyncThread::updateCurrentFile(const QString &currentFile)
{
    updateCurrentFile(currentFile, QString());
}

void SyncThread::announce(const QString &text)
{
    emit setProgressText(text, QString());
    emit setProgressState(1, 0);
}

// ---------------------------------------------------------------------------
// The run

bool SyncThread::leavesGameReady(Outcome outcome)
{
    switch (outcome) {
    case Outcome::UpToDate:
    case Outcome::GameRunning:
    case Outcome::ListFailed:
    case Outcome::Stopped:
    case Outcome::NoProgress:
        return true;
    case Outcome::NotRun:
    case Outcome::DownloadFailed:
    case Outcome::StoppedWhileWaiting:
        break;
    }
    return false;
}

void SyncThread::endRun(Outcome outcome)
{
    m_outcome = outcome;
    stage = Stage::None;
    if (!m_ended) {
        m_ended = true;
        if (leavesGameReady(outcome))
            emit finish(true);
        emit ended(outcome);
    }
    if (QThread *thread = QThread::currentThread())
        thread->quit();
}

bool SyncThread::stopHere()
{
    if (!shouldStop())
        return false;
    endRun(Outcome::Stopped);
    return true;
}

void SyncThread::start()
{
    m_ended = false;
    m_outcome = Outcome::NotRun;
    m_lastWork.clear();
    m_sameWorkCycles = 0;
    if (m_startDelay > 0)
        QThread::msleep(ulong(m_startDelay));
    while (runCycle() == Step::NextCycle) {
    }
}

SyncThread::Step SyncThread::runCycle()
{
    if (!probeGameExecutable()) {
        writeMainLog("[SyncThread] game executable is in use, synchronisation skipped");
        endRun(Outcome::GameRunning);
        return Step::End;
    }

    diff.reset();
    remoteList.reset();
    localState.reset();
    scannedTree.reset();
    imgToRebuild.clear();

    announce(QStringLiteral("Получение списка синхронизируемых файлов..."));
    if (!fetchLists()) {
        // A stop while the lists are fetched is a failed fetch as well: the
        // player sees why nothing was synchronised and can still play.
        emit setProgressText(listFailedText(), QString());
        emit setProgressState(1, 0);
        endRun(shouldStop() ? Outcome::Stopped : Outcome::ListFailed);
        return Step::End;
    }
    if (stopHere())
        return Step::End;

    // The rest of the cycle up to the downloads, step by step, each shown by
    // its text (a step without one shows its own). A step returns false when
    // it has ended the run itself; a stop after any step ends it as well.
    struct CycleStep
    {
        QString text;
        std::function<bool()> run;
    };
    TreeWalk walk;
    bool stateJustBuilt = false;
    FileDownloader *scheduler = nullptr;
    const CycleStep steps[] = {
        {QStringLiteral("Удаление временных файлов..."),
         [&] {
             walkTree(walk, true, true);
             removeTemporaryFiles(walk, true);
             return true;
         }},
        {QStringLiteral("Конвертация названий файлов и директорий..."),
         [&] {
             normaliseNames(walk);
             return true;
         }},
        {QStringLiteral("Конвертация IMG архивов в формат v2staticHeader..."),
         [&] {
             convertImgArchives(walk);
             return true;
         }},
        {QStringLiteral("Получение списка локальных файлов..."),
         [&] {
             scanLocalTree();
             return true;
         }},
        {QString(), [&] { return buildMissingState(&stateJustBuilt); }},
        {QStringLiteral("Проверка целостности и поиск обновлений..."),
         [&] {
             compare(stateJustBuilt);
             return true;
         }},
        {QString(), [&] { return !endWhenNothingToDo(); }},
        {QStringLiteral("Удаление лишних файлов..."),
         [&] {
             diff->deleteExtraFiles();
             return true;
         }},
        {QStringLiteral("Сохранение внутренних данных..."),
         [&] {
             saveLocalState();
             return true;
         }},
        {QStringLiteral("Подготовка к обновлению..."),
         [&] {
             scheduler = prepareScheduler();
             return true;
         }},
        {QStringLiteral("Подготовка к резервации..."),
         [&] {
             stage = Stage::Reserving;
             scheduler->createDirectories();
             stage = Stage::None;
             return true;
         }},
    };
    for (const CycleStep &step : steps) {
        if (!step.text.isEmpty())
            announce(step.text);
        if (!step.run() || stopHere())
            return Step::End;
    }

    announce(QStringLiteral("Подготовка к скачиванию..."));
    if (download()) {
        if (m_ended || stopHere())
            return Step::End;
        // The scheduler keeps the archives it wrote members into open; they
        // are closed (and their directories written) before being rebuilt.
        diff->releaseScheduler();
        announce(QStringLiteral("Пересборка обновленных IMG архивов..."));
        rebuildImgArchives();
        if (stopHere())
            return Step::End;
        return Step::NextCycle;
    }
    if (waitForFreeSpace())
        return Step::NextCycle;
    endRun(shouldStop() ? Outcome::StoppedWhileWaiting : Outcome::DownloadFailed);
    return Step::End;
}

bool SyncThread::buildMissingState(bool *stateJustBuilt)
{
    if (!localState->entries.empty() && !localState->directories.isEmpty())
        return true;
    // No usable state: the old copy is hashed once and becomes the state.
    emit setProgressText(QStringLiteral("Проверка целостности старой копии игры..."), QString());
    emit setProgressState(0, 0);
    hashOldCopy();
    if (stopHere())
        return false;
    QByteArray text;
    scannedTree->serialize(text, true);
    localState = std::make_unique<FileSystem>();
    localState->setRoot(gameDirectory);
    localState->parse(text, true);
    localState->normalize();
    localState->serialize(text, true);
    if (!writeBinaryList(stateFileName(), text))
        writeMainLog("[SyncThread] cannot write the state file");
    *stateJustBuilt = true;
    return true;
}

bool SyncThread::endWhenNothingToDo()
{
    if (diff->hasWork() && !sameWorkAgain())
        return false;
    const Outcome outcome = diff->hasWork() ? Outcome::NoProgress : Outcome::UpToDate;
    if (outcome == Outcome::NoProgress)
        writeMainLog("[SyncThread] the same work was found in %d cycles in a row; giving up for this run",
                     MaxSameWorkCycles);
    announce(QStringLiteral("Пересборка обновленных IMG архивов..."));
    rebuildImgArchives();
    endRun(outcome);
    return true;
}

FileDownloader *SyncThread::prepareScheduler()
{
    auto *scheduler = new FileDownloader(gameDirectory, this, diff.get(), m_edition->isVelora());
    diff->setScheduler(scheduler);
    if (m_schedulerHook)
        m_schedulerHook(scheduler);
    diff->prepareDownloads();
    return scheduler;
}

bool SyncThread::sameWorkAgain()
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    auto add = [&hash](const QString &text, int action) {
        hash.addData(text.toUtf8());
        hash.addData(QByteArray::number(action));
        hash.addData("\n", 1);
    };
    for (const auto &action : qAsConst(diff->directoryActions))
        add(action.path, action.action);
    for (const auto &action : qAsConst(diff->fileActions))
        add(action.entry.path + QLatin1Char(' ') + action.entry.md5, action.action);
    for (const auto &group : qAsConst(diff->imgMemberActions)) {
        for (const auto &member : group.members)
            add(group.archivePath + QLatin1Char(':') + member.entry.name + QLatin1Char(' ') + member.entry.md5,
                member.action);
    }
    for (const auto &group : qAsConst(diff->packageMemberActions)) {
        for (const auto &member : group.members)
            add(group.archivePath + QLatin1Char(':') + member.entry.path + QLatin1Char(' ') + member.entry.md5,
                member.action);
    }
    const QByteArray work = hash.result();
    if (work == m_lastWork) {
        ++m_sameWorkCycles;
    } else {
        m_lastWork = work;
        m_sameWorkCycles = 1;
    }
    return m_sameWorkCycles >= MaxSameWorkCycles;
}

bool SyncThread::probeGameExecutable() const
{
    const QString executable = gameDirectory + QLatin1Char('/') + m_edition->executable;
    // Opening a missing file for appending would create it; an empty
    // executable would then be deleted as extra (or kept forever when the list
    // lacks it). No executable means no running game.
    if (!QFileInfo::exists(executable))
        return true;
    QFile file(executable);
    if (!file.open(QIODevice::Append))
        return false;
    file.close();
    return true;
}

bool SyncThread::fetchLists()
{
    const QString base = cdnChannelUrl(*m_edition);
    const QString listUrl = ContentLayout::channelFile(base, ContentLayout::ListName);
    WebRequest listRequest(listUrl);
    if (!listRequest.get(3, 120000)) {
        writeMainLog("[SyncThread] cannot fetch %s", qUtf8Printable(listUrl));
        return false;
    }
    if (shouldStop())
        return false;
    const QString hashUrl = ContentLayout::channelFile(base, ContentLayout::ListHashName);
    WebRequest hashRequest(hashUrl);
    if (!hashRequest.get(3, 120000)) {
        writeMainLog("[SyncThread] cannot fetch %s", qUtf8Printable(hashUrl));
        return false;
    }
    const QByteArray &list = listRequest.response();
    const QByteArray digest = QCryptographicHash::hash(list, QCryptographicHash::Md5).toHex();
    if (digest != hashRequest.response()) {
        writeMainLog("[SyncThread] %s does not match %s", ContentLayout::ListName, ContentLayout::ListHashName);
        return false;
    }
    remoteList = std::make_unique<FileSystem>();
    remoteList->parse(list, false);

    if (shouldStop())
        return false;
    const QByteArray state = readBinaryList(stateFileName());
    localState = std::make_unique<FileSystem>();
    localState->setRoot(gameDirectory);
    if (shouldStop())
        return false;
    if (!state.isEmpty())
        localState->parse(state, true);
    return true;
}

void SyncThread::walkTree(TreeWalk &walk, bool files, bool directories) const
{
    // One pass collects what the three preparing steps need; walking a tree
    // of tens of thousands of files costs as much as all the rest of an
    // unchanged cycle, so the steps share it.
    const QString base = gameDirectory + QLatin1Char('/');
    TreeWalkOptions options{directories, files, false, {}};
    // Shortcuts and links with a temporary name are deleted like any other
    // temporary file; the suffix decides before the link test.
    options.linksNamed = [](const QString &name) { return ContentLayout::isTemporaryName(name); };
    ::walkTree(gameDirectory, options, [&](const QString &relative, bool isDirectory, qint64, quint32) {
        const int slash = relative.lastIndexOf(QLatin1Char('/'));
        const QString name = relative.mid(slash + 1);
        if (isDirectory) {
            if (ContentLayout::normalName(name) != name)
                walk.directories.append(base + relative);
            return;
        }
        if (ContentLayout::isTemporaryName(name)) {
            walk.temporary.append(base + relative);
            return;
        }
        if (ContentLayout::normalName(name) != name)
            walk.files.append(base + relative);
        if (name.endsWith(QLatin1String(".img"), Qt::CaseInsensitive))
            walk.images.append(base + relative);
    });
}

void SyncThread::removeTemporaryFiles()
{
    TreeWalk walk;
    walkTree(walk, true, false);
    removeTemporaryFiles(walk);
}

void SyncThread::removeTemporaryFiles(const TreeWalk &walk, bool keepParts)
{
    for (const QString &path : walk.temporary) {
        if (shouldStop())
            return;
        if (keepParts && isResumablePart(path))
            continue;
        QFile::remove(path);
    }
}

bool SyncThread::isResumablePart(const QString &path) const
{
    // The names the download task gives what it has received of a part:
    // "<file>_b<N>.tmp" for audio and IMG parts, "<package>.tmp" for a whole
    // package. Only plain files, and only for a file the list still has.
    if (!remoteList || !path.endsWith(QLatin1String(".tmp")) || QFileInfo(path).isSymLink())
        return false;
    const QString base = relativeTo(gameDirectory, path).chopped(4);
    static const QRegularExpression partName(QStringLiteral("^(.+)_b\\d+$"));
    const QRegularExpressionMatch match = partName.match(base);
    if (match.hasMatch()) {
        const FileEntry *entry = remoteList->findEntry(match.captured(1));
        if (entry && (entry->kind == FileEntry::KindAudioFile || entry->kind == FileEntry::KindImgArchive))
            return true;
    }
    const FileEntry *entry = remoteList->findEntry(base);
    return entry && entry->kind == FileEntry::KindPackageArchive;
}

void SyncThread::normaliseNames(TreeWalk &walk)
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
            writeMainLog("[SyncThread] cannot rename directory %s", qUtf8Printable(relativeTo(gameDirectory, path)));
    }
    if (shouldStop())
        return;

    if (renamedDirectory) {
        // The files' paths changed with their folders: look again.
        TreeWalk again;
        walkTree(again, true, false);
        walk.files = again.files;
        walk.images = again.images;
    }
    for (const QString &path : qAsConst(walk.files)) {
        const QFileInfo info(path);
        const QString normal = ContentLayout::normalName(info.fileName());
        if (normal.isEmpty())
            continue;
        if (!info.dir().rename(info.fileName(), normal)) {
            writeMainLog("[SyncThread] cannot rename %s", qUtf8Printable(relativeTo(gameDirectory, path)));
            continue;
        }
        // An archive found under its old name is converted under its new one.
        const int image = walk.images.indexOf(path);
        if (image >= 0)
            walk.images[image] = info.dir().filePath(normal);
    }
}

void SyncThread::convertImgArchives(const TreeWalk &walk)
{
    QStringList selected;
    for (const QString &path : walk.images) {
        const QFileInfo info(path);
        if (isExcludedImgName(info.fileName().toLower()))
            continue;
        const QString relative = relativeTo(gameDirectory, path);
        if (relative.toLower().startsWith(QLatin1String("multiplayer_c/models/")))
            continue;
        if (ImgArchive::isStaticHeader(path))
            continue;
        // An archive the scan would list as a plain file (no member it keeps)
        // is compared by its hash; converting it would change that hash, and
        // the file would be downloaded and converted again in every cycle.
        FileSystem probe;
        probe.setRoot(gameDirectory);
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
    if (shouldStop() || selected.isEmpty())
        return;

    stage = Stage::ConvertingImg;
    for (const QString &relative : qAsConst(selected)) {
        if (shouldStop())
            break;
        if (!ImgArchive::rebuild(gameDirectory + QLatin1Char('/') + relative, rebuildProgress())) {
            writeMainLog("[SyncThread] cannot convert IMG archive %s", qUtf8Printable(relative));
            continue;
        }
        imgToRebuild.insert(relative.toUtf8());
    }
    stage = Stage::None;
}

void SyncThread::scanLocalTree()
{
    scannedTree = std::make_unique<FileSystem>();
    scannedTree->setRoot(gameDirectory);
    scannedTree->scanDirectories();
    scannedTree->scanFiles();
    // A part being continued is the launcher's work file, not a game file:
    // listed, it would be deleted as extra before its download could resume.
    auto &entries = scannedTree->entries;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [this](const std::unique_ptr<FileEntry> &entry) {
                                     return entry->path.endsWith(QLatin1String(".tmp")) &&
                                            isResumablePart(gameDirectory + QLatin1Char('/') + entry->path);
                                 }),
                  entries.end());
    scannedTree->scanImgArchives();
    scannedTree->scanPackageArchives();
    scannedTree->readModificationTimes();
    for (const QString &path : qAsConst(scannedTree->brokenPackages)) {
        emit setProgressText(
            QStringLiteral("Обнаружен повреждённый архив, будет перекачан: ") + QFileInfo(path).fileName(), QString());
    }
    connect(scannedTree.get(), &FileSystem::updateCurrentFile, this,
            qOverload<const QString &>(&SyncThread::updateCurrentFile));
    connect(scannedTree.get(), &FileSystem::updateProgressBar, this, &SyncThread::updateProgressBar);
}

void SyncThread::hashOldCopy()
{
    if (!scannedTree)
        return;
    stage = Stage::HashingOldCopy;
    scannedTree->hashFiles();
    if (shouldStop())
        return;
    scannedTree->hashImgMembers();
    stage = Stage::None;
}

void SyncThread::compare(bool stateJustBuilt)
{
    stage = Stage::Checking;
    diff = std::make_unique<SyncDiffHandler>(gameDirectory, this);
    diff->setModels(scannedTree.get(), localState.get(), remoteList.get());
    QSettings settings(launcherPath(QStringLiteral("/user.ini")), QSettings::IniFormat);
    const int noSync = settings.value(QStringLiteral("SERVERS/NoSync"), 0).toInt();
    if (noSync == 0) {
        if (m_edition->isVelora())
            diff->compareVelora(stateJustBuilt);
        else
            diff->compareClassic(stateJustBuilt);
    } else {
        writeMainLog("[SyncThread] NoSync is set: nothing is downloaded or deleted");
    }
    stage = Stage::None;
}

void SyncThread::rebuildImgArchives()
{
    if (!diff)
        return;
    stage = Stage::Rebuilding;
    diff->rebuildImgArchives();
    stage = Stage::None;
}

void SyncThread::saveLocalState()
{
    if (!localState)
        return;
    QByteArray text;
    if (diff) {
        QMutexLocker lock(&diff->stateMutex());
        localState->normalize();
        diff->localStateReordered();
        localState->serialize(text, true);
    } else {
        localState->normalize();
        localState->serialize(text, true);
    }
    if (!writeBinaryList(stateFileName(), text))
        writeMainLog("[SyncThread] cannot write the state file");
}

void SyncThread::addImgToRebuild(const QByteArray &path)
{
    imgToRebuild.insert(path);
}

QList<QByteArray> SyncThread::takeImgToRebuild()
{
    QList<QByteArray> paths = imgToRebuild.values();
    std::sort(paths.begin(), paths.end());
    imgToRebuild.clear();
    return paths;
}

bool SyncThread::download()
{
    if (!diff || !diff->downloader())
        return true;
    FileDownloader *scheduler = diff->downloader();
    scheduler->accountSizes();
    const int shortfall = scheduler->shortfallMB(true);
    waitingForSpace = shortfall > 0;
    if (waitingForSpace)
        return false;

    stage = Stage::Downloading;
    const bool ok = scheduler->downloadAll();
    stage = Stage::None;
    if (ok) {
        if (shouldStop())
            endRun(Outcome::Stopped);
        return true;
    }
    waitingForSpace = scheduler->outOfSpace();
    if (waitingForSpace)
        return false;
    emit setProgressText(scheduler->errorTitle(), scheduler->errorText());
    emit setProgressState(1, 0);
    return false;
}

bool SyncThread::waitForFreeSpace()
{
    if (!waitingForSpace || !diff || !diff->downloader())
        return false;
    waitingForSpace = false;
    removeTemporaryFiles();
    FileDownloader *scheduler = diff->downloader();
    for (;;) {
        const int shortfall = scheduler->shortfallMB(false);
        if (shortfall < 1)
            return true;
        emit setProgressText(QStringLiteral("Освободите на диске ") + QString::number(shortfall) +
                                 QStringLiteral(" МБ"),
                             QStringLiteral("Загрузка продолжится сама"));
        emit setProgressState(1, 0);
        for (int i = 0; i < 20; ++i) {
            QThread::msleep(100);
            if (shouldStop())
                return false;
        }
    }
}
