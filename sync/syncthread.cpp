/*
 * Drives synchronisation runs on its own thread. Each cycle fetches the remote list while the
 * saved state is loaded and the tree is walked in parallel, then prepares and scans the tree,
 * builds a state if none is usable, and compares into a plan. It then deletes extras, saves the
 * state, fills a scheduler, downloads, rebuilds the touched IMG archives and starts the next
 * cycle. A run ends when there is nothing to do, on a stop, on a failure, while the game is
 * running, or when the same plan keeps returning. endRun is the single exit: it reports the
 * outcome once and quits the current thread. The stage field gates progress signals and picks
 * their text.
 */
#include "sync/syncthread.h"

#include <algorithm>
#include <future>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QMutexLocker>
#include <QSettings>
#include <QThread>

#include "core/edition.h"
#include "core/endpoints.h"
#include "core/launcherdir.h"
#include "core/mainlog.h"
#include "core/stopflag.h"
#include "download/filedownloader.h"
#include "storage/binarylist.h"
#include "storage/filesystem.h"
#include "storage/imgarchive.h"
#include "storage/contentlayout.h"
#include "storage/safepath.h"
#include "storage/treewalk.h"
#include "sync/gamepreparation.h"
#include "sync/listsource.h"
#include "sync/planexecutor.h"
#include "sync/staterecorder.h"
#include "sync/syncdiffhandler.h"
#include "sync/synccycle.h"

namespace {

// An intermediate progress value, or a per-file text, is dropped when less than this many
// milliseconds have passed since the last one sent.
constexpr qint64 ThrottleMs = 40;
// Cycles that keep finding exactly the same work are not getting anywhere.
constexpr int MaxSameWorkCycles = 3;

} // namespace

SyncThread::SyncThread(QObject *parent) : QObject(parent)
{
    // `ended` crosses to the window's thread, queued; its argument must be
    // known to the meta-type system by then.
    qRegisterMetaType<SyncThread::Outcome>();
    // A default edition means m_edition is never null before the first run.
    setEdition(Edition::classic());
}

SyncThread::~SyncThread()
{
    // The cycle's scheduler and recorder refer to the models; they go first.
    m_cycle.reset();
}

void SyncThread::setEdition(const Edition &edition)
{
    m_edition = &edition;
    // The list source is built from the edition in fetchLists; dropping it makes the next fetch
    // build one for the new edition.
    m_lists.reset();
    gameDirectory = edition.gameDirectory(launcherDir());
}

QString SyncThread::stateFileName() const
{
    return m_edition->stateFile;
}

// Wraps the current file in the stage's sentence. Checking without a file gets a general text, and
// Stage::None yields an empty string.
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
    // The values are stored even when the signal is throttled. End values always pass: (100, 100)
    // or (100, 0) is sent at once, while (100, 37) within 40 ms of the last send is dropped.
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
        // While downloading, every call is sent because the speed changes. Clearing lastText keeps
        // the first later text from being taken for a repeat.
        emit setProgressText(stageText(stage, currentFile), speed);
        lastText.clear();
        return;
    }
    const QString text = stageText(stage, currentFile);
    // Repeats are dropped, and only texts that name a file are throttled, so a stage-wide text
    // always gets through.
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
    // These are the outcomes for which finish(true) is emitted; the others report only through
    // ended.
    switch (outcome) {
    case Outcome::UpToDate:
    case Outcome::GameRunning:
    case Outcome::ListFailed:
    case Outcome::ListRefused:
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
    // The kept connection belongs to this thread.
    if (m_lists)
        m_listUsage = m_lists->usage();
    m_lists.reset();
    // Assigning an empty future destroys the old one. For a future from std::async this blocks
    // until the walk has finished.
    m_walkAhead = {};
    m_outcome = outcome;
    stage = Stage::None;
    // finish and ended are sent once per start, but the thread is asked to quit on every call.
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
    // Starting again clears the repeat counter and its fingerprint, so no-progress detection
    // begins fresh for each run.
    m_ended = false;
    m_outcome = Outcome::NotRun;
    m_lastWork.clear();
    m_sameWorkCycles = 0;
    if (m_startDelay > 0)
        QThread::msleep(ulong(m_startDelay));
    // Cycles continue until one returns anything but NextCycle; each cycle's timings are logged
    // under its number.
    for (int cycle = 1;; ++cycle) {
        m_clock.restart();
        const Step step = runCycle();
        m_clock.writeToLog(cycle);
        if (step != Step::NextCycle)
            break;
    }
}

SyncThread::Step SyncThread::runCycle()
{
    if (!probeGameExecutable()) {
        writeMainLog("[SyncThread] game executable is in use, synchronisation skipped");
        endRun(Outcome::GameRunning);
        return Step::End;
    }

    // The cycle goes before the models it refers to, in the same order as in the destructor.
    m_cycle.reset();
    remoteList.reset();
    localState.reset();
    scannedTree.reset();
    imgToRebuild.clear();
    m_stateJustBuilt = false;

    announce(QStringLiteral("Получение списка синхронизируемых файлов..."));
    if (!fetchLists()) {
        // A stop while the lists are fetched is a failed fetch as well: the
        // player sees why nothing was synchronised and can still play.
        const bool refused = !m_listRefusal.isEmpty();
        emit setProgressText(refused ? m_listRefusal : listFailedText(), QString());
        emit setProgressState(1, 0);
        // A stop takes precedence over a refusal, and a refusal over a plain failure.
        endRun(shouldStop() ? Outcome::Stopped : refused ? Outcome::ListRefused : Outcome::ListFailed);
        return Step::End;
    }
    if (stopHere())
        return Step::End;

    // The rest of the cycle up to the downloads, step by step, each shown by
    // its text (a step without one shows its own). A step returns false when
    // it has ended the run itself; a stop after any step ends it as well.
    struct CycleStep
    {
        const char *name; // for the cycle's line in the log
        QString text;
        std::function<bool()> run;
    };
    const GamePreparation tree(gameDirectory, remoteList.get());
    GamePreparation::Walk walk;
    bool stateJustBuilt = false;
    FileDownloader *scheduler = nullptr;
    const CycleStep steps[] = {
        {"walk and temporary files", QStringLiteral("Удаление временных файлов..."),
         [&] {
             // The walk started in fetchLists is used when valid, and get() consumes it. Otherwise
             // the tree is walked here.
             walk = m_walkAhead.valid() ? m_walkAhead.get() : tree.walk(true, true);
             tree.removeTemporaryFiles(walk, true);
             return true;
         }},
        {"names", QStringLiteral("Конвертация названий файлов и директорий..."),
         [&] {
             tree.normaliseNames(walk);
             return true;
         }},
        {"img conversion", QStringLiteral("Конвертация IMG архивов в формат v2staticHeader..."),
         [&] {
             convertImgArchives(walk);
             return true;
         }},
        {"scan", QStringLiteral("Получение списка локальных файлов..."),
         [&] {
             scanLocalTree();
             return true;
         }},
        {"old copy hash", QString(),
         [&] {
             const bool built = buildMissingState(&stateJustBuilt);
             // This is kept in a member so that rebuildImgArchives can reclaim everything after a
             // repair.
             m_stateJustBuilt = stateJustBuilt;
             return built;
         }},
        {"compare", QStringLiteral("Проверка целостности и поиск обновлений..."),
         [&] {
             compare(stateJustBuilt);
             return true;
         }},
        {"end check", QString(), [&] { return !endWhenNothingToDo(); }},
        {"delete extras", QStringLiteral("Удаление лишних файлов..."),
         [&] {
             deleteExtraFiles();
             return true;
         }},
        {"state save", QStringLiteral("Сохранение внутренних данных..."),
         [&] {
             saveLocalState();
             return true;
         }},
        {"scheduler", QStringLiteral("Подготовка к обновлению..."),
         [&] {
             // This runs after the state save because the recorder takes over localState; the
             // reserve step uses the scheduler returned here.
             scheduler = prepareScheduler();
             return true;
         }},
        {"reserve", QStringLiteral("Подготовка к резервации..."),
         [&] {
             // The Reserving stage lets the scheduler's progress calls through while directories
             // are created.
             stage = Stage::Reserving;
             scheduler->createDirectories();
             stage = Stage::None;
             return true;
         }},
    };
    for (const CycleStep &step : steps) {
        if (!step.text.isEmpty())
            announce(step.text);
        const bool goOn = step.run();
        m_clock.lap(step.name);
        if (!goOn || stopHere())
            return Step::End;
    }

    announce(QStringLiteral("Подготовка к скачиванию..."));
    const bool downloaded = download();
    m_clock.lap("download");
    if (downloaded) {
        // m_ended is already set when download ended the run on a stop.
        if (m_ended || stopHere())
            return Step::End;
        // The scheduler keeps the archives it wrote members into open; they
        // are closed (and their directories written) before being rebuilt.
        QList<QByteArray> received;
        // endDownloads hands the state back to localState, and the archives that received members
        // join those queued earlier in the cycle.
        localState = m_cycle->endDownloads(&received);
        m_clock.lap("end downloads");
        for (const QByteArray &path : qAsConst(received))
            imgToRebuild.insert(path);
        rebuildImgArchives();
        m_clock.lap("img rebuild");
        if (stopHere())
            return Step::End;
        return Step::NextCycle;
    }
    // After a wait for space the next cycle plans again from a fresh scan.
    if (waitForFreeSpace())
        return Step::NextCycle;
    endRun(shouldStop() ? Outcome::StoppedWhileWaiting : Outcome::DownloadFailed);
    return Step::End;
}

bool SyncThread::buildMissingState(bool *stateJustBuilt)
{
    // A state counts as usable only when it has both entries and directories.
    if (!localState->entries.empty() && !localState->directories.isEmpty())
        return true;
    // No usable state: the old copy is hashed once and becomes the state.
    emit setProgressText(QStringLiteral("Проверка целостности старой копии игры..."), QString());
    emit setProgressState(0, 0);
    hashOldCopy();
    if (stopHere())
        return false;
    // The scan is serialised and parsed into a new model rooted at the game directory, so the
    // state is built by the same parse that reads the state file.
    QByteArray text;
    scannedTree->serialize(text, true);
    localState = std::make_unique<FileSystem>();
    localState->setRoot(gameDirectory);
    localState->parse(text, true);
    localState->normalize();
    localState->serialize(text, true);
    // A failed write is only logged; the built state is used for this cycle all the same.
    if (!writeBinaryList(stateFileName(), text))
        writeMainLog("[SyncThread] cannot write the state file");
    *stateJustBuilt = true;
    return true;
}

bool SyncThread::endWhenNothingToDo()
{
    const bool hasWork = m_cycle->plan().hasWork();
    // Work that has not repeated lets the cycle go on. For example, the same fingerprint in cycles
    // 1, 2 and 3 counts 1, 2, 3, and the third ends the run.
    if (hasWork && !sameWorkAgain())
        return false;
    const Outcome outcome = hasWork ? Outcome::NoProgress : Outcome::UpToDate;
    if (outcome == Outcome::NoProgress)
        writeMainLog("[SyncThread] the same work was found in %d cycles in a row; giving up for this run",
                     MaxSameWorkCycles);
    // Archives converted earlier in this cycle are still rebuilt before the run ends.
    rebuildImgArchives();
    endRun(outcome);
    return true;
}

FileDownloader *SyncThread::prepareScheduler()
{
    // The state is saved just before; from here on the recorder owns it.
    const FileSystem &remote = *remoteList;
    // The broken list is copied before localState is moved into the cycle.
    const QStringList broken = scannedTree->brokenPackages;
    FileDownloader &scheduler =
        m_cycle->startDownloads(std::move(localState), remote, gameDirectory, stateFileName(), edition(), *this);
    if (m_schedulerHook)
        m_schedulerHook(&scheduler);
    // The executor turns the plan into the scheduler's work.
    PlanExecutor::fillScheduler(m_cycle->plan(), remote, broken, scheduler);
    return &scheduler;
}

bool SyncThread::sameWorkAgain()
{
    const QByteArray work = m_cycle->plan().fingerprint();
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
    // Opening an existing file for appending fails while another process holds it; that failure is
    // taken as the game running.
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

ListSource::Usage SyncThread::listUsage(const QString &channel) const
{
    // Reads from the live source during a run, or from the copy endRun kept.
    return m_lists ? m_lists->usage().value(channel) : m_listUsage.value(channel);
}

bool SyncThread::fetchLists()
{
    m_listRefusal.clear();
    // Trusted keys are loaded once and kept across runs. The list source lives until endRun or
    // setEdition.
    if (!m_trustedKeys)
        m_trustedKeys = TrustedKeys::load();
    if (!m_lists)
        m_lists = std::make_unique<ListSource>(*m_edition, *m_trustedKeys, launcherDir());
    // The saved state is read while the lists are on their way: both only
    // read, and on a tree of tens of thousands of files the state costs as
    // much as the fetch and the list's parse together. The model is made
    // here, so that it belongs to this thread; the helper only fills it.
    auto state = std::make_unique<FileSystem>();
    state->setRoot(gameDirectory);
    FileSystem *loading = state.get();
    // So is the walk the preparing steps start from: it only reads, and it
    // does not need the list.
    m_walkAhead = std::async(std::launch::async, [directory = gameDirectory] {
        return GamePreparation(directory, nullptr).walk(true, true);
    });
    // The loader writes through a raw pointer. On an early return the future's destructor blocks
    // until the load ends, and it runs before state's destructor because the future was declared
    // later.
    std::future<void> stateLoaded = std::async(std::launch::async, [loading, file = stateFileName()] {
        const QByteArray text = readBinaryList(file);
        if (!text.isEmpty())
            loading->parse(text, true);
    });
    QByteArray list;
    const bool fetched = m_lists->fetch(cdnChannelUrls(*m_edition), &list);
    m_clock.lap("lists");
    if (!fetched) {
        // The refusal text is kept so runCycle can show it in place of the generic message.
        m_listRefusal = m_lists->refusal();
        return false;
    }
    remoteList = std::make_unique<FileSystem>();
    remoteList->parse(list, false);
    m_clock.lap("list parse");
    // The model is adopted only after the load has finished and no stop is pending.
    stateLoaded.wait();
    // Only what the state load took beyond the two steps above.
    m_clock.lap("state load");
    if (shouldStop())
        return false;
    localState = std::move(state);
    return true;
}

void SyncThread::removeTemporaryFiles()
{
    const GamePreparation tree(gameDirectory, remoteList.get());
    // Used while waiting for disk space, so it walks the tree afresh rather than reusing the
    // cycle's walk.
    tree.removeTemporaryFiles(tree.walk(true, false));
}

void SyncThread::convertImgArchives(const GamePreparation::Walk &walk)
{
    const QStringList selected = GamePreparation(gameDirectory, remoteList.get()).imgArchivesToConvert(walk);
    if (shouldStop() || selected.isEmpty())
        return;

    stage = Stage::ConvertingImg;
    for (const QString &relative : qAsConst(selected)) {
        if (shouldStop())
            break;
        // A failed conversion is logged and skipped. A converted archive is queued for the rebuild
        // check at the end of the cycle.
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
    // A part being continued is the launcher's work file, not a game file:
    // listed, it would be deleted as extra before its download could resume.
    const GamePreparation tree(gameDirectory, remoteList.get());
    // Only .tmp files that are resumable parts are excluded; other .tmp files are scanned as
    // usual.
    scannedTree->scanTree([&](const QString &path) {
        return path.endsWith(QLatin1String(".tmp")) && tree.isResumablePart(gameDirectory + QLatin1Char('/') + path);
    });
    for (const QString &path : qAsConst(scannedTree->brokenPackages)) {
        emit setProgressText(
            QStringLiteral("Обнаружен повреждённый архив, будет перекачан: ") + QFileInfo(path).fileName(), QString());
    }
    // The connections are made after the scan, so the later hashing reports its progress but the
    // scan itself does not.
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
    // Files are hashed before IMG members, and a stop between the two leaves the members unhashed.
    scannedTree->hashImgMembers();
    stage = Stage::None;
}

void SyncThread::compare(bool stateJustBuilt)
{
    stage = Stage::Checking;
    SyncPlan plan;
    QSettings settings(launcherPath(QStringLiteral("/user.ini")), QSettings::IniFormat);
    // The setting is read on every comparison. A non-zero value yields an empty plan, which ends
    // the run as up to date.
    const int noSync = settings.value(QStringLiteral("SERVERS/NoSync"), 0).toInt();
    if (noSync == 0)
        plan = SyncDiffHandler(gameDirectory, edition(), *this)
                   .compare(*scannedTree, *localState, *remoteList, stateJustBuilt);
    else
        writeMainLog("[SyncThread] NoSync is set: nothing is downloaded or deleted");
    // A cycle is created in both cases, so the later steps always find a plan.
    m_cycle = std::make_unique<SyncCycle>(std::move(plan));
    stage = Stage::None;
}

void SyncThread::deleteExtraFiles()
{
    PlanExecutor(gameDirectory, edition(), *localState, scannedTree->brokenPackages).deleteExtras(m_cycle->plan());
}

void SyncThread::rebuildImgArchives()
{
    if (!m_cycle)
        return;
    // Sorting gives a stable order. Clearing the set before the rebuild means nothing is processed
    // twice.
    QList<QByteArray> paths = imgToRebuild.values();
    std::sort(paths.begin(), paths.end());
    imgToRebuild.clear();
    // Members are written in place and each write leaves the archive
    // consistent, so a touched archive is rewritten only when that wins back
    // enough; a repair (the state was just built from the disk) reclaims all.
    QStringList due;
    for (const QByteArray &path : qAsConst(paths)) {
        const QString relative = QString::fromUtf8(path);
        // safeJoin yields an empty path for an unsafe entry; such entries, and archives that no
        // longer exist, are skipped.
        const QString full = safeJoin(gameDirectory, relative);
        if (full.isEmpty() || !QFileInfo::exists(full))
            continue;
        if (ImgArchive::rebuildDue(full, m_stateJustBuilt))
            due.append(relative);
        else
            writeMainLog("[SyncThread] IMG archive %s is left as it is: too little to reclaim",
                         qUtf8Printable(relative));
    }
    if (due.isEmpty())
        return;
    // The announcement and stage are set only when at least one archive is due.
    announce(QStringLiteral("Пересборка обновленных IMG архивов..."));
    stage = Stage::Rebuilding;
    const ImgArchive::RebuildProgress progress = rebuildProgress();
    for (const QString &relative : qAsConst(due)) {
        if (!ImgArchive::rebuild(safeJoin(gameDirectory, relative), progress))
            writeMainLog("[SyncThread] cannot rebuild IMG archive %s", qUtf8Printable(relative));
    }
    stage = Stage::None;
}

void SyncThread::saveLocalState()
{
    // Once a recorder exists it owns the state and saves it; otherwise the state is normalised and
    // written here.
    if (m_cycle && m_cycle->recorder()) {
        m_cycle->recorder()->save();
        return;
    }
    if (!localState)
        return;
    QByteArray text;
    localState->normalize();
    localState->serialize(text, true);
    if (!writeBinaryList(stateFileName(), text))
        writeMainLog("[SyncThread] cannot write the state file");
}

bool SyncThread::download()
{
    // Without a scheduler there is nothing to download, which counts as success.
    if (!m_cycle || !m_cycle->scheduler())
        return true;
    FileDownloader *scheduler = m_cycle->scheduler();
    scheduler->accountSizes();
    // A positive shortfall before downloading means waiting for space instead of starting.
    const int shortfall = scheduler->shortfallMB(true);
    waitingForSpace = shortfall > 0;
    if (waitingForSpace)
        return false;

    stage = Stage::Downloading;
    const bool ok = scheduler->downloadAll();
    stage = Stage::None;
    if (ok) {
        // A stop during downloading ends the run but still returns true; runCycle sees this
        // through m_ended.
        if (shouldStop())
            endRun(Outcome::Stopped);
        return true;
    }
    // Running out of space during the download leads to a wait; any other failure shows the
    // scheduler's error and ends the run.
    waitingForSpace = scheduler->outOfSpace();
    if (waitingForSpace)
        return false;
    emit setProgressText(scheduler->errorTitle(), scheduler->errorText());
    emit setProgressState(1, 0);
    return false;
}

bool SyncThread::waitForFreeSpace()
{
    if (!waitingForSpace || !m_cycle || !m_cycle->scheduler())
        return false;
    waitingForSpace = false;
    // Temporary files are removed once, before waiting, to win back space.
    removeTemporaryFiles();
    FileDownloader *scheduler = m_cycle->scheduler();
    for (;;) {
        // Checked about every 2 seconds (20 × 100 ms), with a stop noticed within 100 ms. For
        // example, a shortfall of 350 shows 350 MB; a shortfall of 0 returns true.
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
