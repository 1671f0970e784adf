#pragma once

#include "download/downloaditem.h"
#include "download/downloadtask.h"
#include "download/inflightwindow.h"
#include "download/hostpool.h"
#include "download/ratelimiter.h"
#include "download/tailrace.h"

#include <QEventLoop>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

class DownloadDriver;
class DownloadSink;
struct Edition;
struct FileEntry;
class QNetworkAccessManager;

namespace ImgArchive {
class ArchiveEditor;
}
namespace Package {
class Archive;
}

// Runs one synchronisation's downloads. The comparison fills it with work
// items and directories; the driver asks how much disk space is missing, lets
// it create the directories and starts the run, which blocks in a local event
// loop until every unit is downloaded, checked and saved, or the run is
// aborted. How many requests are in flight is the InFlightWindow's answer:
// over HTTP/1.1 at most 10 start at once (restarts may raise that to 20),
// over HTTP/2 as many as fill the measured line, up to 64 streams. Failed and
// stalled units are retried without limit after a countdown of three speed
// ticks. Bodies are unpacked and checked on a pool as wide as the machine;
// saving runs one unit at a time on a thread of its own. With mirrors, the
// tail of the run races crawling units on a faster host too: TailRace keeps
// who races whom and picks the units, this class starts and cancels the
// requests.
class FileDownloader final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileDownloader)

public:
    // The product's intervals; tests may shorten them.
    struct Timing
    {
        int firstTickMs = 100;
        int tickMs = 2000;
        int stallMs = 20000;
    };
    // Bytes available to the user on the volume of dir, -1 when unknown.
    using FreeSpaceQuery = std::function<qint64(const QString &dir)>;

    // The byte counters of the accounting.
    struct Accounting
    {
        quint64 totalBytes = 0; // progress maximum: all download sizes
        quint64 savedBytes = 0;
        quint64 diskBytes = 0; // bytes the units write to disk
        quint64 diskBytesSaved = 0;
        quint64 imgWholeBytes = 0; // IMG archives downloaded whole
        quint64 imgWholeBytesSaved = 0;
        quint64 maxImgBytes = 0; // largest IMG archive that will be rewritten
        quint64 packageBytes = 0;
        quint64 packageCompressedBytes = 0;
    };

    // Room kept free beyond a unit's own bytes before it is started.
    static constexpr quint64 WriteErrorReserve = 16 * 1024 * 1024;

    FileDownloader(const QString &gameDirectory, DownloadDriver *driver, DownloadSink *diff, const Edition &edition,
                   QObject *parent = nullptr);
    ~FileDownloader() override;

    void setTiming(const Timing &timing);
    void setFreeSpaceQuery(FreeSpaceQuery query);
    // Member bodies waiting for the pool may hold this much memory before a
    // finished download stops starting the next one (tests make it small).
    void setHeldBytesBudget(qint64 bytes) { m_heldBudget = bytes; }

    // Filling, by the comparison. Each hand-over copies what the tasks read
    // from the remote list's entry; an item that names anything outside the
    // game directory is refused and logged. Returns whether it was taken.
    void addDirectory(const QString &path);
    bool addFile(const FileEntry &entry);
    bool addAudioFile(const FileEntry &entry);
    bool addImgArchive(const FileEntry &archive, const QList<const FileEntry *> &members, bool create, bool whole);
    bool addPackage(const FileEntry &archive, const QList<const FileEntry *> &members, bool create, bool whole);
    bool addItem(DownloadItem item);

    void createDirectories();
    void accountSizes();
    // Megabytes still missing on the game directory's disk; positive means
    // not enough space, 1 when the free space cannot be queried.
    [[nodiscard]] int shortfallMB(bool log);
    // True unless the run was aborted (also true on a stop request or with
    // nothing to do).
    bool downloadAll();

    [[nodiscard]] bool outOfSpace() const { return m_outOfSpace; }
    [[nodiscard]] QString errorTitle() const { return m_errorTitle; }
    [[nodiscard]] QString errorText() const { return m_errorText; }

    [[nodiscard]] const std::vector<std::unique_ptr<DownloadItem>> &items() const { return m_items; }
    [[nodiscard]] const QStringList &directories() const { return m_directories; }
    [[nodiscard]] qint32 speed() const { return m_speed; }
    [[nodiscard]] const Accounting &sizes() const { return accounting; }
    // Requests in flight right now (for the tests of the limits).
    [[nodiscard]] int activeCount() const { return active.size(); }
    [[nodiscard]] int highestActiveCount() const { return m_highestActive; }
    // The window of a host's connection (the primary's by default).
    [[nodiscard]] const InFlightWindow &window(int host = 0) const { return m_windows.at(size_t(host)); }
    // The hosts of the tree (primary first) and what each served so far.
    [[nodiscard]] const HostPool &hosts() const { return *m_hosts; }

signals:
    // The run is over (success, abort or stop); hosts() holds its figures.
    void downloadsEnded();

public slots:
    void progressChanged(DownloadTask *task, int imgEntryIdx, int progress, int size);
    void downloadDone(DownloadTask *task);
    void savingDone(DownloadTask *task);
    void repeatDownload(DownloadTask *task);
    void updateStage();
    void fileError(DownloadTask *task, QString path, QString error);
    void superseded(DownloadTask *task);
    void speedCalc();

private:
    [[nodiscard]] qint64 freeBytes() const;
    // False when the archive cannot be opened (or made); *error says why.
    [[nodiscard]] bool openArchive(DownloadItem &item, QString *error);
    void createTasks(DownloadItem &item);
    DownloadTask *makeTask(const DownloadItem &item, int memberIndex, bool secondRequest);
    // Starts the task on `host`, or on the host the pool chooses (-1).
    void startTask(DownloadTask *task, int host = -1);
    void moveToRetrying(DownloadTask *task);
    void release(DownloadTask *task);
    void startDeferred();
    // Over HTTP/2: starts pending units while the window has room.
    void fillWindow();
    // With more than one host: starts pending units while the host each is
    // best placed on has room in its own window.
    void fillHostWindows();
    [[nodiscard]] InFlightWindow &windowOf(const DownloadTask *task)
    {
        return m_windows[size_t(qBound(0, task->host(), int(m_windows.size()) - 1))];
    }
    // Requests in flight and bytes still expected, per host.
    void hostLoad(QVector<int> *counts, QVector<qint64> *bytes) const;
    [[nodiscard]] static qint64 bytesLeft(const DownloadTask *task);
    // Once the requests are known to share a connection: the largest units
    // first, so the run ends on many small bodies rather than one large one
    // alone on the line.
    void orderPendingLargestFirst();
    [[nodiscard]] quint64 outstandingBytes() const;
    void removeEverywhere(DownloadTask *task);
    void abort(const QString &title, const QString &text);
    void stopRun();
    void finishRun();
    void stopPools();
    void reportProgress();
    void refreshStatus();
    void closeArchives();
    void deleteTasks();
    [[nodiscard]] bool queuesEmpty() const;
    // Which host the task's next request goes to.
    void assignHost(DownloadTask *task);
    [[nodiscard]] QVector<int> inFlightByHost() const;
    void tickHosts(quint32 now);
    void countRequests(DownloadTask *task);
    // The task's host failed it (`why` for the log). With another host open
    // that the unit has not failed on, the unit starts there at once, no
    // retry counted, and true is returned; otherwise the unit's own retry
    // rules take over.
    bool failOverHost(DownloadTask *task, const char *why);
    void logHostUsage() const;
    // The tail of a run: with nothing left to start, a host with room is
    // asked for units crawling on much slower hosts too, while their first
    // requests go on. Whichever body is saved first wins (raceWon).
    void raceTail(quint32 now);
    void startSecondRequest(DownloadTask *unit, int host);
    // The task saved its unit: the other request for it is cancelled, or,
    // when its body is already being checked, dropped once that ends.
    void raceWon(DownloadTask *winner);
    // A task of a race failed (`why`: what speaks against its host; null
    // when nothing does) or lost: it is cancelled and dropped, and the other
    // task, if any, carries the unit on alone. False for a task in no race.
    bool leaveRace(DownloadTask *task, const char *why);
    void quitWhenDone();

    const QString gameDirectory;
    DownloadDriver *const driver;
    DownloadSink *const diff;
    // Checks (unpacking, MD5) of finished bodies, one thread per core.
    QThreadPool m_checks;
    // Saves, one at a time: IMG and package archives have one writer.
    QThreadPool pool;
    std::unique_ptr<QNetworkAccessManager> networkManager;
    // One limit over all transfers of the synchronisation.
    RateLimiter m_limiter{RateLimiter::configuredLimit()};
    DownloadShared m_shared;
    std::unique_ptr<HostPool> m_hosts;
    // The hosts each unit failed on since it last waited for its retry.
    QHash<const DownloadTask *, HostPool::HostSet> m_failedHosts;
    QEventLoop loop;
    QTimer m_speedTimer;
    Timing m_timing;
    FreeSpaceQuery m_freeSpace;

    QStringList m_directories;
    std::vector<std::unique_ptr<DownloadItem>> m_items;
    std::vector<std::unique_ptr<ImgArchive::ArchiveEditor>> m_editors;
    std::vector<std::unique_ptr<Package::Archive>> m_packages;
    std::vector<std::unique_ptr<DownloadTask>> tasks;
    // Second requests of the tail race, kept to the end of the run like
    // the units' own tasks.
    std::vector<std::unique_ptr<DownloadTask>> m_secondTasks;
    // Who races whom at the tail of the run.
    TailRace m_race;
    QList<DownloadTask *> pending;
    QList<DownloadTask *> retrying;
    QList<DownloadTask *> active;
    QList<DownloadTask *> saving;

    bool aborted = false;
    bool m_outOfSpace = false;
    bool m_running = false;
    // The run has ended (success, abort or stop); late signals are ignored.
    bool m_finished = false;
    QString m_errorTitle;
    QString m_errorText;
    qint32 m_speed = -1;
    quint32 bytesSinceTick = 0;
    quint32 lastTick = 0;
    quint32 m_lastHostTick = 0;
    // When a body byte last arrived from each host, finished requests too.
    QVector<quint32> m_lastByteTick;
    Accounting accounting;
    // With mirrors the bar never goes back (see reportProgress).
    quint64 m_progressShown = 0;
    // Memory held by member bodies handed to the pool, and the starts put
    // off while it is over the budget.
    QHash<DownloadTask *, qint64> m_held;
    qint64 m_heldTotal = 0;
    qint64 m_heldBudget = 64 * 1024 * 1024;
    int m_deferredStarts = 0;
    quint32 m_lastStatusTick = 0;
    bool m_statusShown = false;
    int m_highestActive = 0;
    // One window per host: each is a connection of its own, with its own
    // protocol, rate, round trip and stream limit.
    std::vector<InFlightWindow> m_windows{1};
    QVector<quint64> m_hostBytesSinceTick;
    // Pending units are in order of size, the largest first, once a host
    // speaks HTTP/2.
    bool m_largestFirst = false;
};
