#include "download/filedownloader.h"

#include "core/edition.h"
#include "core/endpoints.h"
#include "core/mainlog.h"
#include "core/stopflag.h"
#include "download/downloaddriver.h"
#include "download/downloadsink.h"
#include "download/downloadtexts.h"
#include "platform/freespace.h"
#include "platform/tickcount.h"
#include "storage/contentlayout.h"
#include "storage/fileentry.h"
#include "storage/imgarchive.h"
#include "storage/packagearchive.h"
#include "storage/safepath.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QThread>

#include <algorithm>

namespace {
Q_LOGGING_CATEGORY(lcScheduler, "kestrin.download.scheduler")

// Status texts follow progress at most this often; stage changes go at once.
constexpr quint32 kStatusIntervalMs = 40;
// How often the hosts' rates take in what arrived, with more than one host.
constexpr quint32 kHostTickMs = 250;

QByteArray logText(const QString &text)
{
    return text.toUtf8();
}

quint32 mebibytes(quint64 bytes)
{
    return static_cast<quint32>(bytes >> 20);
}

quint64 difference(quint64 total, quint64 done)
{
    return total > done ? total - done : 0;
}
} // namespace

FileDownloader::FileDownloader(const QString &gameDirectory, DownloadDriver *driver, DownloadSink *diff,
                               const Edition &edition, QObject *parent)
    : QObject(parent), gameDirectory(gameDirectory), driver(driver), diff(diff),
      networkManager(std::make_unique<QNetworkAccessManager>())
{
    pool.setMaxThreadCount(1);
    m_checks.setMaxThreadCount(qMax(1, QThread::idealThreadCount()));
    lastTick = tickCount();
    m_freeSpace = [](const QString &dir) { return freeBytesForUser(dir); };

    m_shared.gameDirectory = gameDirectory;
    m_shared.sink = diff;
    m_shared.networkManager = networkManager.get();
    QStringList bases;
    for (const QString &channel : cdnChannelUrls(edition))
        bases.append(ContentLayout::channelFile(channel, ContentLayout::TreeName));
    m_hosts = std::make_unique<HostPool>(bases);
    m_shared.baseUrl = m_hosts->base(0);
    m_shared.limiter = &m_limiter;
    m_shared.savePool = &pool;

    m_speedTimer.setSingleShot(true);
    connect(&m_speedTimer, &QTimer::timeout, this, &FileDownloader::speedCalc);
    m_speedTimer.start(m_timing.firstTickMs);
}

FileDownloader::~FileDownloader()
{
    m_speedTimer.stop();
    stopPools();
    deleteTasks();
    closeArchives();
    networkManager.reset();
}

void FileDownloader::setTiming(const Timing &timing)
{
    m_timing = timing;
    if (m_speedTimer.isActive())
        m_speedTimer.start(m_timing.firstTickMs);
}

void FileDownloader::setFreeSpaceQuery(FreeSpaceQuery query)
{
    if (query)
        m_freeSpace = std::move(query);
    else
        m_freeSpace = [](const QString &dir) { return freeBytesForUser(dir); };
}

// ---------------------------------------------------------------------------
// Filling

void FileDownloader::addDirectory(const QString &path)
{
    if (!isSafeRelativePath(path)) {
        writeMainLog("[FileDownloader] refused directory \"%s\": outside the game directory",
                     logText(path).constData());
        return;
    }
    m_directories.append(path);
}

bool FileDownloader::addFile(const FileEntry &entry)
{
    DownloadItem item;
    item.kind = DownloadItem::PlainFile;
    item.path = entry.path;
    item.size = entry.size;
    return addItem(std::move(item));
}

bool FileDownloader::addAudioFile(const FileEntry &entry)
{
    DownloadItem item;
    item.kind = DownloadItem::AudioFile;
    item.path = entry.path;
    item.size = entry.size;
    item.partCount = entry.blockCount;
    item.partSize = entry.blockSize;
    return addItem(std::move(item));
}

bool FileDownloader::addImgArchive(const FileEntry &archive, const QList<const FileEntry *> &members, bool create,
                                   bool whole)
{
    DownloadItem item;
    item.kind = DownloadItem::ImgArchiveFile;
    item.path = archive.path;
    item.size = archive.size;
    // Published whole in parts, as many as the list's block count.
    item.partCount = archive.blockCount;
    item.partSize = quint32(ContentLayout::ImgPartSize);
    item.create = create;
    item.whole = whole;
    item.imgMembers.reserve(members.size());
    for (const FileEntry *member : members) {
        if (member)
            item.imgMembers.append({member->name, static_cast<qint32>(member->size), member->md5});
    }
    return addItem(std::move(item));
}

bool FileDownloader::addPackage(const FileEntry &archive, const QList<const FileEntry *> &members, bool create,
                                bool whole)
{
    DownloadItem item;
    item.kind = DownloadItem::PackageArchiveFile;
    item.path = archive.path;
    item.size = archive.size;
    item.partSize = static_cast<quint32>(ContentLayout::packagePartSize(archive.blockSize));
    item.partCount = ContentLayout::partCount(archive.size, item.partSize);
    item.md5 = archive.md5;
    item.create = create;
    item.whole = whole;
    item.packageMembers.reserve(members.size());
    for (const FileEntry *member : members) {
        if (member)
            item.packageMembers.append({member->path, member->size, member->extra, member->md5});
    }
    return addItem(std::move(item));
}

bool FileDownloader::addItem(DownloadItem item)
{
    QString reason;
    if (!item.isSafe(&reason)) {
        writeMainLog("[FileDownloader] refused %s: outside the game directory", logText(reason).constData());
        return false;
    }
    // Archives are opened by the run itself; an item never brings its own.
    item.archiveEditor = nullptr;
    item.package = nullptr;
    m_items.push_back(std::make_unique<DownloadItem>(std::move(item)));
    return true;
}

void FileDownloader::createDirectories()
{
    for (const QString &directory : qAsConst(m_directories)) {
        const QString full = gameDirectory + QLatin1Char('/') + directory;
        if (QFileInfo(full).isDir() || QDir().mkpath(full)) {
            if (diff)
                diff->directoryCreated(directory);
        }
    }
    if (driver)
        driver->saveLocalState();
}

// ---------------------------------------------------------------------------
// Accounting and disk space

void FileDownloader::accountSizes()
{
    accounting = Accounting();
    for (const auto &owned : m_items) {
        const DownloadItem &item = *owned;
        if (item.isMemberWise() && item.kind == DownloadItem::ImgArchiveFile) {
            for (int i = 0; i < item.imgMembers.size(); ++i) {
                accounting.totalBytes += item.downloadSize(i);
                accounting.diskBytes += item.diskSize(i);
            }
            const QFileInfo info(gameDirectory + QLatin1Char('/') + item.path);
            accounting.maxImgBytes = qMax<quint64>(accounting.maxImgBytes, quint64(qMax<qint64>(0, info.size())));
        } else if (item.isMemberWise()) {
            for (int i = 0; i < item.packageMembers.size(); ++i) {
                const DownloadItem::PackageMember &member = item.packageMembers.at(i);
                accounting.totalBytes += item.downloadSize(i);
                accounting.diskBytes += item.diskSize(i);
                accounting.packageBytes += member.uncompressedSize;
                accounting.packageCompressedBytes += member.storedSize;
            }
        } else {
            accounting.totalBytes += item.downloadSize(-1);
            accounting.diskBytes += item.diskSize(-1);
            if (item.kind == DownloadItem::ImgArchiveFile) {
                accounting.imgWholeBytes += item.size;
                accounting.maxImgBytes = qMax(accounting.maxImgBytes, item.diskSize(-1));
            }
        }
    }
    m_progressShown = 0;
    if (driver)
        driver->updateProgressBar(accounting.totalBytes, 0);
}

qint64 FileDownloader::freeBytes() const
{
    return m_freeSpace ? m_freeSpace(gameDirectory) : -1;
}

int FileDownloader::shortfallMB(bool log)
{
    const qint64 free = freeBytes();
    if (free < 0)
        return 1;
    const quint32 left = mebibytes(difference(accounting.diskBytes, accounting.diskBytesSaved));
    const quint32 imgLeft = mebibytes(difference(accounting.imgWholeBytes, accounting.imgWholeBytesSaved));
    const quint32 maxImg = mebibytes(accounting.maxImgBytes);
    const quint32 freeMB = mebibytes(static_cast<quint64>(free));
    // The counted bytes are only what the units and the rebuild of the largest
    // archive write; 500 MiB more keeps room for what is not counted (file
    // system blocks and directories, the state file, the log, temporary parts)
    // and for the rest of the system, which breaks in worse ways than this run
    // when the disk fills to the last byte.
    const qint64 need = qint64(left) + qint64(imgLeft) + qint64(maxImg) + 500;
    if (log)
        writeMainLog("[FileDownloader] space: disk %u MB, left %u MB, img blocks left %u MB, max img %u MB, "
                     "rpak %u MB (compressed %u MB), free %u MB, need %d MB",
                     mebibytes(accounting.diskBytes), left, imgLeft, maxImg, mebibytes(accounting.packageBytes),
                     mebibytes(accounting.packageCompressedBytes), freeMB, static_cast<int>(need));
    return static_cast<int>(qBound<qint64>(INT_MIN, need - qint64(freeMB), INT_MAX));
}

// ---------------------------------------------------------------------------
// The run

bool FileDownloader::openArchive(DownloadItem &item, QString *error)
{
    const QString full = gameDirectory + QLatin1Char('/') + item.path;
    if (item.kind == DownloadItem::ImgArchiveFile) {
        if (item.archiveEditor)
            return true;
        if (item.create) {
            QDir().mkpath(QFileInfo(full).absolutePath());
            if (!ImgArchive::createEmpty(full)) {
                *error = QStringLiteral("cannot create an empty archive");
                return false;
            }
        }
        auto editor = std::make_unique<ImgArchive::ArchiveEditor>(full);
        if (!editor->open()) {
            *error = editor->errorString();
            return false;
        }
        item.archiveEditor = editor.get();
        m_editors.push_back(std::move(editor));
        return true;
    }
    if (item.package)
        return true;
    if (item.create)
        QDir().mkpath(QFileInfo(full).absolutePath());
    std::unique_ptr<Package::Archive> package = Package::Archive::open(full, item.create, error);
    if (!package)
        return false;
    item.package = package.get();
    m_packages.push_back(std::move(package));
    return true;
}

DownloadTask *FileDownloader::makeTask(const DownloadItem &item, int memberIndex, bool secondRequest)
{
    auto owned = std::make_unique<DownloadTask>(&m_shared, &item, memberIndex, secondRequest);
    DownloadTask *task = owned.get();
    connect(task, &DownloadTask::progressChanged, this, &FileDownloader::progressChanged);
    connect(task, &DownloadTask::downloadDone, this, &FileDownloader::downloadDone);
    connect(task, &DownloadTask::savingDone, this, &FileDownloader::savingDone);
    connect(task, &DownloadTask::repeatDownload, this, &FileDownloader::repeatDownload);
    connect(task, &DownloadTask::updateStage, this, &FileDownloader::updateStage);
    connect(task, &DownloadTask::fileError, this, &FileDownloader::fileError);
    connect(task, &DownloadTask::superseded, this, &FileDownloader::superseded);
    (secondRequest ? m_secondTasks : tasks).push_back(std::move(owned));
    return task;
}

void FileDownloader::createTasks(DownloadItem &item)
{
    if (!item.isMemberWise()) {
        makeTask(item, -1, false);
        return;
    }
    const int count = item.kind == DownloadItem::ImgArchiveFile ? item.imgMembers.size() : item.packageMembers.size();
    for (int i = 0; i < count; ++i)
        makeTask(item, i, false);
}

bool FileDownloader::downloadAll()
{
    if (isStopRequested() || m_items.empty())
        return true;
    accountSizes();

    aborted = false;
    m_outOfSpace = false;
    m_finished = false;
    m_errorTitle.clear();
    m_errorText.clear();
    m_highestActive = 0;

    for (const auto &owned : m_items) {
        DownloadItem &item = *owned;
        if (item.isMemberWise()) {
            QString why;
            if (!openArchive(item, &why)) {
                // Nothing can be written into this archive: the run ends before
                // any download, but is no abort. The next cycle's deletion step
                // finds the archive unopenable too and drops its members, so
                // everything else is downloaded then and the game stays playable.
                deleteTasks();
                writeMainLog("[FileDownloader] cannot open archive %s, run ended: %s", logText(item.path).constData(),
                             logText(why).constData());
                return true;
            }
            if (diff)
                diff->archiveOpened(item.path);
        }
        createTasks(item);
    }

    pending.clear();
    for (const auto &task : tasks)
        pending.append(task.get());

    m_running = true;
    m_windows.assign(size_t(m_hosts->size()), InFlightWindow());
    m_hostBytesSinceTick.fill(0, m_hosts->size());
    m_lastByteTick.fill(0, m_hosts->size());
    m_largestFirst = false;
    if (m_hosts->size() > 1) {
        fillHostWindows();
    } else {
        while (!pending.isEmpty() && !m_finished &&
               m_windows[0].mayStart(int(active.size()), outstandingBytes(), false))
            startTask(pending.first());
    }
    lastTick = tickCount();
    m_lastHostTick = lastTick;
    m_speed = 0;
    if (!m_finished && queuesEmpty())
        m_finished = true;
    if (!m_finished)
        loop.exec();
    writeMainLog("[FileDownloader] at most %d requests in flight (%s), round trip %u ms, rate %llu B/s",
                 m_highestActive, window().isMultiplexed() ? "HTTP/2" : "HTTP/1.1", window().roundTripMs(),
                 static_cast<unsigned long long>(window().rate()));
    for (int host = 1; host < int(m_windows.size()); ++host)
        writeMainLog(
            "[FileDownloader] %s: %s, round trip %u ms, rate %llu B/s", logText(m_hosts->base(host)).constData(),
            m_windows[size_t(host)].isMultiplexed() ? "HTTP/2" : "HTTP/1.1", m_windows[size_t(host)].roundTripMs(),
            static_cast<unsigned long long>(m_windows[size_t(host)].rate()));
    finishRun();
    m_running = false;
    return !aborted;
}

void FileDownloader::stopPools()
{
    // A check that passes queues its save: the checks end first.
    m_checks.clear();
    m_checks.waitForDone();
    pool.clear();
    pool.waitForDone();
}

void FileDownloader::finishRun()
{
    stopPools();
    // Signals the pool queued before it stopped name tasks about to go.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    if (driver)
        driver->saveLocalState();
    for (const auto &task : tasks)
        countRequests(task.get());
    for (const auto &task : m_secondTasks)
        countRequests(task.get());
    deleteTasks();
    logHostUsage();
    emit downloadsEnded();
}

void FileDownloader::logHostUsage() const
{
    if (m_hosts->size() < 2)
        return;
    for (const HostPool::Usage &host : m_hosts->usage())
        writeMainLog("[FileDownloader] host %s: %llu bytes, %d requests, %d failures", logText(host.base).constData(),
                     static_cast<unsigned long long>(host.bytes), host.requests, host.failures);
}

QVector<int> FileDownloader::inFlightByHost() const
{
    QVector<int> counts(m_hosts->size(), 0);
    for (const DownloadTask *task : active) {
        if (task->host() >= 0 && task->host() < counts.size())
            ++counts[task->host()];
    }
    return counts;
}

void FileDownloader::tickHosts(quint32 now)
{
    m_hosts->tick(now - m_lastHostTick, inFlightByHost());
    m_lastHostTick = now;
}

void FileDownloader::assignHost(DownloadTask *task)
{
    if (m_hosts->size() < 2)
        return;
    QVector<int> counts;
    QVector<qint64> load;
    hostLoad(&counts, &load);
    const int host = m_hosts->choose(load, bytesLeft(task), m_failedHosts.value(task), tickCount());
    task->setHost(host, m_hosts->base(host));
}

void FileDownloader::countRequests(DownloadTask *task)
{
    m_hosts->requestsSent(task->host(), task->takeRequestCount());
}

bool FileDownloader::failOverHost(DownloadTask *task, const char *why)
{
    const int host = task->host();
    const quint32 now = tickCount();
    countRequests(task);
    m_hosts->failed(host, now);
    writeMainLog("[FileDownloader] %s: %s from %s", logText(task->item().path).constData(), why,
                 logText(m_hosts->base(host)).constData());
    if (m_hosts->size() < 2)
        return false;
    const HostPool::HostSet failed = m_failedHosts.value(task) | (HostPool::HostSet(1) << host);
    if (!m_hosts->hasOpenHost(failed, now)) {
        // Every host has failed the unit (or the rest are benched): it waits
        // for its retry like a unit of a single host, and then may go to
        // any host again.
        m_failedHosts.remove(task);
        return false;
    }
    m_failedHosts.insert(task, failed);
    task->setRetryDelay(0);
    release(task);
    startTask(task);
    refreshStatus();
    return true;
}

void FileDownloader::deleteTasks()
{
    m_failedHosts.clear();
    m_held.clear();
    m_heldTotal = 0;
    m_deferredStarts = 0;
    pending.clear();
    retrying.clear();
    active.clear();
    saving.clear();
    m_race.clear();
    tasks.clear();
    m_secondTasks.clear();
}

void FileDownloader::closeArchives()
{
    for (const auto &item : m_items) {
        item->archiveEditor = nullptr;
        item->package = nullptr;
    }
    for (const auto &editor : m_editors)
        editor->close();
    m_editors.clear();
    for (const auto &package : m_packages) {
        if (!package->save())
            writeMainLog("[FileDownloader] cannot save the index of %s", logText(package->path()).constData());
    }
    m_packages.clear();
}

bool FileDownloader::queuesEmpty() const
{
    return pending.isEmpty() && retrying.isEmpty() && active.isEmpty() && saving.isEmpty();
}

void FileDownloader::removeEverywhere(DownloadTask *task)
{
    pending.removeOne(task);
    active.removeOne(task);
    saving.removeOne(task);
    retrying.removeOne(task);
}

void FileDownloader::startTask(DownloadTask *task, int host)
{
    removeEverywhere(task);
    if (host >= 0)
        task->setHost(host, m_hosts->base(host));
    else
        assignHost(task);
    active.append(task);
    m_highestActive = qMax(m_highestActive, int(active.size()));
    task->prepare();
}

void FileDownloader::moveToRetrying(DownloadTask *task)
{
    removeEverywhere(task);
    retrying.append(task);
}

void FileDownloader::progressChanged(DownloadTask *task, int, int progress, int)
{
    if (progress > 0) {
        bytesSinceTick += static_cast<quint32>(progress);
        if (task) {
            m_hosts->received(task->host(), progress);
            if (task->host() >= 0 && task->host() < m_hostBytesSinceTick.size()) {
                m_hostBytesSinceTick[task->host()] += quint64(progress);
                m_lastByteTick[task->host()] = tickCount();
            }
        }
    }
    quint32 firstByteMs = 0;
    bool http2 = false;
    if (task && task->takeFirstByte(&firstByteMs, &http2)) {
        InFlightWindow &window = windowOf(task);
        window.addRoundTrip(firstByteMs);
        if (http2 && !window.isMultiplexed()) {
            window.setMultiplexed(true);
            if (!m_largestFirst) {
                m_largestFirst = true;
                orderPendingLargestFirst();
            }
        }
    }
    // The hosts' rates steer every start; a speed tick is too slow for that.
    if (m_hosts->size() > 1 && tickCount() - m_lastHostTick >= kHostTickMs)
        tickHosts(tickCount());
    // Every byte that arrives leaves room for more in flight.
    if (m_largestFirst && !m_finished && m_running)
        fillWindow();
    // Progress arrives per network chunk; the texts follow at a pace a
    // window can show.
    const quint32 now = tickCount();
    if (m_statusShown && now - m_lastStatusTick < kStatusIntervalMs)
        return;
    refreshStatus();
    reportProgress();
}

void FileDownloader::downloadDone(DownloadTask *task)
{
    if (m_finished)
        return;
    active.removeOne(task);
    countRequests(task);
    m_hosts->succeeded(task->host());
    if (isStopRequested()) {
        stopRun();
        return;
    }
    // The texts follow the queues as they are before the task moves on: the
    // next download in flight, if any, is what the player sees now.
    refreshStatus();
    removeEverywhere(task);
    saving.append(task);
    const qint64 held = task->heldBytes();
    if (held > 0) {
        m_held.insert(task, held);
        m_heldTotal += held;
    }
    m_checks.start(task);
    if (pending.isEmpty()) {
        // A host just became free: it may be asked for a crawling unit too.
        raceTail(tickCount());
        return;
    }
    if (m_largestFirst || m_hosts->size() > 1) {
        fillWindow();
        return;
    }
    // Members wait in memory for the one pool thread; when it falls behind,
    // new downloads wait for it instead of piling up more.
    if (m_heldTotal > m_heldBudget)
        ++m_deferredStarts;
    else
        startTask(pending.first());
}

void FileDownloader::release(DownloadTask *task)
{
    const auto it = m_held.find(task);
    if (it == m_held.end())
        return;
    m_heldTotal -= it.value();
    m_held.erase(it);
    startDeferred();
}

quint64 FileDownloader::outstandingBytes() const
{
    quint64 bytes = 0;
    for (const DownloadTask *task : qAsConst(active))
        bytes += task->downloadSize() - qMin(task->bytesDone(), task->downloadSize());
    return bytes;
}

void FileDownloader::fillWindow()
{
    if (m_hosts->size() > 1) {
        fillHostWindows();
        return;
    }
    // Members wait in memory for the one pool thread; while it is behind,
    // nothing more starts (release() comes back here).
    while (!m_finished && !pending.isEmpty() && m_heldTotal <= m_heldBudget &&
           m_windows[0].mayStart(int(active.size()), outstandingBytes(), false))
        startTask(pending.first());
}

void FileDownloader::hostLoad(QVector<int> *counts, QVector<qint64> *bytes) const
{
    counts->fill(0, m_hosts->size());
    bytes->fill(0, m_hosts->size());
    for (const DownloadTask *task : qAsConst(active)) {
        const int host = task->host();
        if (host < 0 || host >= counts->size())
            continue;
        ++(*counts)[host];
        (*bytes)[host] += bytesLeft(task);
    }
}

qint64 FileDownloader::bytesLeft(const DownloadTask *task)
{
    return qint64(task->downloadSize() - qMin(task->bytesDone(), task->downloadSize()));
}

void FileDownloader::fillHostWindows()
{
    QVector<int> counts;
    QVector<qint64> load;
    while (!m_finished && !pending.isEmpty() && m_heldTotal <= m_heldBudget) {
        hostLoad(&counts, &load);
        HostPool::HostSet room = 0;
        for (int host = 0; host < m_hosts->size(); ++host) {
            if (m_windows[size_t(host)].mayStart(counts[host], quint64(load[host]), false))
                room |= HostPool::HostSet(1) << host;
        }
        if (room == 0)
            return;
        // The next unit in line, where it would be done soonest. While that
        // host's line is full, a host with room takes the smallest unit if
        // it is the best place for that one: a slow host stays busy with
        // small units and never holds the large ones.
        const quint32 now = tickCount();
        DownloadTask *next = nullptr;
        int host = -1;
        for (DownloadTask *candidate : {pending.first(), pending.last()}) {
            const int best = m_hosts->choose(load, bytesLeft(candidate), m_failedHosts.value(candidate), now);
            if ((room >> best) & 1U) {
                next = candidate;
                host = best;
                break;
            }
        }
        if (!next)
            return;
        startTask(next, host);
    }
}

void FileDownloader::orderPendingLargestFirst()
{
    std::stable_sort(pending.begin(), pending.end(), [](const DownloadTask *a, const DownloadTask *b) {
        return a->downloadSize() > b->downloadSize();
    });
}

void FileDownloader::startDeferred()
{
    if (m_largestFirst || m_hosts->size() > 1) {
        m_deferredStarts = 0;
        fillWindow();
        return;
    }
    while (m_deferredStarts > 0 && m_heldTotal <= m_heldBudget && !pending.isEmpty() && !m_finished) {
        --m_deferredStarts;
        startTask(pending.first());
    }
    if (pending.isEmpty())
        m_deferredStarts = 0;
}

void FileDownloader::savingDone(DownloadTask *task)
{
    if (m_finished)
        return;
    saving.removeOne(task);
    if (isStopRequested()) {
        stopRun();
        return;
    }
    release(task);
    raceWon(task);
    m_failedHosts.remove(task);
    accounting.savedBytes += task->downloadSize();
    accounting.diskBytesSaved += task->diskSize();
    if (task->item().kind == DownloadItem::ImgArchiveFile && task->item().whole)
        accounting.imgWholeBytesSaved += task->item().size;
    reportProgress();
    quitWhenDone();
}

void FileDownloader::quitWhenDone()
{
    if (queuesEmpty()) {
        m_finished = true;
        loop.quit();
    }
}

void FileDownloader::repeatDownload(DownloadTask *task)
{
    if (m_finished)
        return;
    // A request that failed or a body that failed its check speaks against
    // the host that served it; any other repeat is the unit's own.
    const DownloadState state = task->state();
    const bool hostFailed = state == DownloadState::NetworkFailed || state == DownloadState::CheckFailed;
    const QByteArray why = state == DownloadState::CheckFailed
                               ? QByteArrayLiteral("body failed its check")
                               : "network error " + QByteArray::number(task->networkError());
    if (leaveRace(task, hostFailed ? why.constData() : nullptr))
        return;
    if (hostFailed && failOverHost(task, why.constData()))
        return;
    moveToRetrying(task);
    release(task);
    refreshStatus();
}

void FileDownloader::updateStage()
{
    if (m_finished)
        return;
    refreshStatus();
}

void FileDownloader::speedCalc()
{
    if (isStopRequested()) {
        stopRun();
        return;
    }
    const quint32 now = tickCount();
    m_speed = DownloadTexts::smoothSpeed(m_speed, bytesSinceTick, now - lastTick);
    if (m_windows.size() == 1) {
        m_windows[0].addBytes(bytesSinceTick, now - lastTick);
    } else {
        for (int host = 0; host < int(m_windows.size()) && host < m_hostBytesSinceTick.size(); ++host)
            m_windows[size_t(host)].addBytes(m_hostBytesSinceTick[host], now - lastTick);
    }
    m_hostBytesSinceTick.fill(0);
    tickHosts(now);
    lastTick = now;
    bytesSinceTick = 0;
    m_speedTimer.start(m_timing.tickMs);
    if (m_finished || !m_running)
        return;

    // Over HTTP/2 the framework holds back streams beyond the server's limit
    // of concurrent streams until others end. Such a stream has had no byte
    // yet while others on the connection keep receiving: it waits for its
    // turn and is not stalled, and the server's limit is at most the streams
    // that are receiving. Which waiting stream goes next tells nothing: Qt 5
    // sends the most recently queued stream of a priority first.
    // Each host is a connection of its own. A connection is alive while
    // bytes arrive on it, also in the moment when the streams being served
    // have just ended and the next ones have had no byte yet.
    QVector<int> receiving(m_hosts->size(), 0);
    QVector<bool> connectionAlive(m_hosts->size(), false);
    for (const DownloadTask *task : qAsConst(active)) {
        const int host = qBound(0, task->host(), m_hosts->size() - 1);
        if (task->hasFirstByte()) {
            ++receiving[host];
        }
    }
    for (int host = 0; host < m_hosts->size(); ++host)
        connectionAlive[host] = m_lastByteTick[host] != 0 && now - m_lastByteTick[host] <= quint32(m_timing.stallMs);
    const QList<DownloadTask *> inFlight = active;
    for (DownloadTask *task : inFlight) {
        const int host = qBound(0, task->host(), m_hosts->size() - 1);
        InFlightWindow &window = m_windows[size_t(host)];
        const bool waitingForTurn = window.isMultiplexed() && !task->hasFirstByte() && connectionAlive[host];
        if (waitingForTurn && receiving[host] > 0 && now - task->lastActivity() > 4 * window.roundTripMs() + 5000 &&
            receiving[host] < window.streamCap()) {
            window.setStreamLimit(receiving[host]);
            writeMainLog("[FileDownloader] the server serves %d streams at once", receiving[host]);
        }
        if (task->state() == DownloadState::Downloading && !waitingForTurn &&
            now - task->lastActivity() > static_cast<quint32>(m_timing.stallMs)) {
            writeMainLog("[FileDownloader] stalled, restarting %s", logText(task->item().path).constData());
            task->cancel();
            if (!leaveRace(task, "stalled") && !failOverHost(task, "stalled"))
                moveToRetrying(task);
        }
    }
    for (DownloadTask *task : qAsConst(retrying))
        task->setRetryDelay(qMax(0, task->retryDelay() - 1));

    bool restarted = false;
    while (!m_finished && !retrying.isEmpty() && retrying.first()->retryDelay() == 0) {
        DownloadTask *task = retrying.takeFirst();
        restarted = true;
        if (m_hosts->size() > 1) {
            QVector<int> counts;
            QVector<qint64> load;
            hostLoad(&counts, &load);
            const int host = m_hosts->choose(load, bytesLeft(task), m_failedHosts.value(task), now);
            if (m_windows[size_t(host)].mayStart(counts[host], quint64(load[host]), true))
                startTask(task, host);
            else
                pending.append(task);
        } else if (m_windows[0].mayStart(int(active.size()), outstandingBytes(), true)) {
            startTask(task);
        } else {
            pending.append(task);
        }
    }
    if (restarted && !m_finished)
        refreshStatus();
    raceTail(now);
}

void FileDownloader::raceTail(quint32 now)
{
    if (m_hosts->size() < 2 || m_finished || !pending.isEmpty() || !retrying.isEmpty())
        return;
    QVector<int> inFlight = inFlightByHost();
    for (int to = 0; to < m_hosts->size(); ++to) {
        if (!m_hosts->isMeasured(to) || m_hosts->isBenched(to, now))
            continue;
        // Each start changes what is in flight, so the choice is asked anew
        // until no unit is slow enough.
        while (DownloadTask *slow = m_race.slowUnit(*m_hosts, to, inFlight, active, m_failedHosts)) {
            writeMainLog("[FileDownloader] %s: slow on %s, asked of the faster %s too",
                         logText(slow->item().path).constData(), logText(m_hosts->base(slow->host())).constData(),
                         logText(m_hosts->base(to)).constData());
            ++inFlight[to];
            startSecondRequest(slow, to);
        }
    }
}

void FileDownloader::startSecondRequest(DownloadTask *unit, int host)
{
    DownloadTask *second = makeTask(unit->item(), unit->memberIndex(), true);
    const DownloadTask::SaveClaim claim = std::make_shared<std::atomic<int>>(0);
    unit->shareSaveClaim(claim);
    second->shareSaveClaim(claim);
    m_race.pair(unit, second);
    const HostPool::HostSet failed = m_failedHosts.value(unit);
    if (failed != 0)
        m_failedHosts.insert(second, failed);
    startTask(second, host);
}

void FileDownloader::raceWon(DownloadTask *winner)
{
    DownloadTask *other = m_race.split(winner);
    if (!other)
        return;
    m_failedHosts.remove(other);
    if (saving.contains(other)) {
        // Its body is on the pool, where it cannot be touched; the save
        // claim keeps it from being saved, and it leaves when it reports.
        m_race.markOutraced(other);
        return;
    }
    writeMainLog("[FileDownloader] %s: saved from %s, the request on %s is cancelled",
                 logText(winner->item().path).constData(), logText(m_hosts->base(winner->host())).constData(),
                 logText(m_hosts->base(other->host())).constData());
    other->cancel();
    countRequests(other);
    removeEverywhere(other);
    release(other);
}

bool FileDownloader::leaveRace(DownloadTask *task, const char *why)
{
    DownloadTask *other = m_race.split(task);
    if (!other && !m_race.takeOutraced(task))
        return false;
    if (why) {
        m_hosts->failed(task->host(), tickCount());
        writeMainLog("[FileDownloader] %s: %s from %s", logText(task->item().path).constData(), why,
                     logText(m_hosts->base(task->host())).constData());
    }
    if (other) {
        // The unit goes on with the other request; should that fail too, it
        // is not sent back to the host that failed here.
        const HostPool::HostSet failed =
            m_failedHosts.value(task) | m_failedHosts.value(other) | (why ? HostPool::HostSet(1) << task->host() : 0);
        if (failed != 0)
            m_failedHosts.insert(other, failed);
    }
    m_failedHosts.remove(task);
    task->cancel();
    countRequests(task);
    removeEverywhere(task);
    release(task);
    refreshStatus();
    reportProgress();
    quitWhenDone();
    return true;
}

void FileDownloader::superseded(DownloadTask *task)
{
    if (m_finished)
        return;
    leaveRace(task, nullptr);
}

void FileDownloader::fileError(DownloadTask *task, QString path, QString error)
{
    writeMainLog("[FileDownloader] write error %s: %s", logText(path).constData(), logText(error).constData());
    if (aborted || m_finished)
        return;
    const qint64 free = freeBytes();
    if (free >= 0 && static_cast<quint64>(free) < task->downloadSize() + WriteErrorReserve) {
        m_outOfSpace = true;
        const int shortfall = qMax(1, shortfallMB(true));
        abort(QStringLiteral("Освободите на диске ") + QString::number(shortfall) + QStringLiteral(" МБ"), QString());
        return;
    }
    // A second request of a race that cannot write leaves the unit to the
    // other one.
    if (leaveRace(task, nullptr))
        return;
    if (task->countWriteError() < 3) {
        task->cancel();
        task->setRetryDelay(DownloadTask::RetryDelay);
        moveToRetrying(task);
        release(task);
        refreshStatus();
        return;
    }
    abort(QStringLiteral("Ошибка записи: ") + QFileInfo(path).fileName(), error);
}

void FileDownloader::abort(const QString &title, const QString &text)
{
    writeMainLog("[FileDownloader] abort: %s %s", logText(title).constData(), logText(text).constData());
    aborted = true;
    m_errorTitle = title;
    QString trimmed = text.trimmed();
    if (trimmed.endsWith(QLatin1Char('.')))
        trimmed.chop(1);
    m_errorText = trimmed;
    const QList<DownloadTask *> inFlight = active;
    for (DownloadTask *task : inFlight)
        task->cancel();
    m_checks.clear();
    pool.clear();
    m_finished = true;
    loop.quit();
}

void FileDownloader::stopRun()
{
    m_checks.clear();
    pool.clear();
    qCDebug(lcScheduler) << "stop requested, ending the download run";
    m_finished = true;
    loop.quit();
}

// ---------------------------------------------------------------------------
// What the driver shows

void FileDownloader::reportProgress()
{
    if (!driver)
        return;
    // Two requests of one unit count as the one further ahead.
    const quint64 current = accounting.savedBytes + m_race.progressBytes(active, retrying, saving);
    if (m_hosts->size() < 2) {
        driver->updateProgressBar(accounting.totalBytes, current);
        return;
    }
    // With mirrors the request that counts for a raced unit can change when
    // one drops out: the bar holds its place rather than jump back.
    m_progressShown = qMax(m_progressShown, qMin(current, accounting.totalBytes));
    driver->updateProgressBar(accounting.totalBytes, m_progressShown);
}

void FileDownloader::refreshStatus()
{
    m_lastStatusTick = tickCount();
    m_statusShown = true;
    if (!driver)
        return;
    const DownloadTask *shown = nullptr;
    if (!active.isEmpty()) {
        shown = active.first();
    } else if (!saving.isEmpty()) {
        shown = saving.first();
    } else if (!retrying.isEmpty()) {
        shown = retrying.first();
    }
    if (!shown) {
        driver->updateCurrentFile(QString(), QString());
        return;
    }
    // The task's own state, wherever it is queued: a finished body waiting
    // for the pool thread is still "downloading" and shows the bytes it
    // received until its check starts.
    const DownloadState state = shown->state();
    const DownloadItem &item = shown->item();
    const bool member = item.isMemberWise() && shown->memberIndex() >= 0;
    const QString name = member ? shown->memberName() : item.path;
    const QString archive = member ? item.path : QString();
    const auto [done, total] =
        DownloadTexts::sizeCounts(state, shown->bytesDone(), shown->bytesTotal(), shown->downloadSize());
    driver->updateCurrentFile(DownloadTexts::mainText(state, name, archive, shown->networkError(), shown->retryDelay()),
                              DownloadTexts::sizeText(done, total) + DownloadTexts::speedText(m_speed));
}
