#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "core/edition.h"
#include "crypto/trustedkeys.h"

#include "sync/gamepreparation.h"
#include "sync/listsource.h"
#include "sync/stepclock.h"
#include "sync/syncdriver.h"

class FileDownloader;
class FileSystem;
class SyncCycle;
struct Edition;

// Brings the game directory next to the launcher to the state of the remote
// file list. Created by the window (or kestrin-sync) for one run, moved to a
// thread of its own, started by that thread's start; everything below runs
// blocking on that thread and reports through queued signals. A run repeats
// whole cycles (fresh list, fresh scan, fresh comparison) until a cycle finds
// nothing to do, then reports the game ready.
class SyncThread final : public QObject, public SyncDriver
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SyncThread)

public:
    // How a run ended; `ended` carries it, and outcome() keeps it after the
    // run.
    enum class Outcome {
        NotRun,
        UpToDate,            // a cycle found nothing to do (NoSync included)
        GameRunning,         // the game executable is in use
        ListFailed,          // the list could not be fetched or its hash did not match
        ListRefused,         // the list's signed statement did not vouch for it (see ListTrust)
        Stopped,             // a stop was requested
        DownloadFailed,      // the scheduler aborted for another reason than disk space
        StoppedWhileWaiting, // a stop was requested while waiting for disk space
        NoProgress,          // cycles kept finding the same work (see start())
    };
    Q_ENUM(Outcome)

    // The long passes whose progress the status line shows, each with its
    // own text around the current file; none between them, when file and
    // progress notices are not shown.
    enum class Stage {
        None,
        HashingOldCopy, // no saved state: the old copy is hashed into one
        ConvertingImg,  // IMG archives into the static-header layout
        Reserving,      // folders and disk space for the downloads
        Downloading,
        Checking,   // the comparison hashing what changed
        Rebuilding, // IMG archives that received members
    };
    Q_ENUM(Stage)

    explicit SyncThread(QObject *parent = nullptr);
    ~SyncThread() override;

    // Chooses the edition (one of Edition's own values, which live as long as
    // the program) and with it the game directory below the launcher's own
    // directory.
    void setEdition(const Edition &edition);
    [[nodiscard]] const Edition &edition() const { return *m_edition; }
    [[nodiscard]] QString gameDirectoryPath() const { return gameDirectory; }
    [[nodiscard]] Outcome outcome() const { return m_outcome; }

    // Normalises and writes the local state to the edition's state file. The
    // comparison and the scheduler call it whenever they changed the state;
    // while the downloads run, the cycle's recorder owns the state and saves it.
    void saveLocalState() override;

    // The keys lists must be signed with; by default those built in and in
    // "trusted-keys.txt" beside the program, read at the first list fetch.
    void setTrustedKeys(const TrustedKeys &keys) { m_trustedKeys = keys; }

    // Test seams; the product keeps the defaults.
    void setStartDelay(int milliseconds) { m_startDelay = milliseconds; }
    // Sets the current long stage, as the run does before each long pass.
    void setStage(Stage stageNow) { stage = stageNow; }
    // Called with every scheduler right after it is made, before it is filled.
    void setSchedulerHook(std::function<void(FileDownloader *)> hook) { m_schedulerHook = std::move(hook); }

    // What a host's channel served of the list files so far; meant for the
    // driver's thread (or once it has ended).
    [[nodiscard]] ListSource::Usage listUsage(const QString &channel) const;

    // The left-hand text a run leaves when it could not fetch the list.
    [[nodiscard]] static QString listFailedText();
    // Texts of the long stages (the left-hand text), by stage and current file.
    [[nodiscard]] static QString stageText(Stage stage, const QString &currentFile);

signals:
    void setProgressText(const QString &left, const QString &right);
    void setProgressState(qulonglong currentValue, qulonglong maxValue);
    void error(const QString &errorString);
    // The run is over and the game may be started: every ending but a
    // download that failed for good and a stop while waiting for disk space.
    void finish(bool gameReady);
    // Every ending, after finish when there is one.
    void ended(SyncThread::Outcome outcome);

public slots:
    void start();
    void updateProgressBar(qulonglong maxValue, qulonglong currentValue) override;
    void updateCurrentFile(const QString &currentFile, const QString &speed) override;
    void updateCurrentFile(const QString &currentFile);

private:
    enum class Step { Continue, NextCycle, End };

    Step runCycle();
    void announce(const QString &text);
    // True when a stop was requested; then the run has been ended.
    [[nodiscard]] bool stopHere();
    // Ends the run once: finish(true) when the game may be started, then
    // ended(outcome); quits the driver's thread.
    void endRun(Outcome outcome);
    [[nodiscard]] static bool leavesGameReady(Outcome outcome);

    [[nodiscard]] bool probeGameExecutable() const;
    [[nodiscard]] bool fetchLists();
    void removeTemporaryFiles();
    void convertImgArchives(const GamePreparation::Walk &walk);
    void scanLocalTree();
    void hashOldCopy();
    void compare(bool stateJustBuilt);
    void deleteExtraFiles();
    // Hashes the old copy into a fresh state when none was saved; false when
    // a stop ended the run meanwhile.
    [[nodiscard]] bool buildMissingState(bool *stateJustBuilt);
    // Rebuilds and ends the run when the comparison found nothing to do, or
    // the same work as the cycles before; true when it ended the run.
    [[nodiscard]] bool endWhenNothingToDo();
    // The scheduler of this cycle, filled by the comparison.
    FileDownloader *prepareScheduler();
    // Rebuilds the touched archives where that is due (ImgArchive::rebuildDue);
    // the rebuild text is shown only when one is.
    void rebuildImgArchives();
    [[nodiscard]] bool download();
    [[nodiscard]] bool waitForFreeSpace();
    [[nodiscard]] bool sameWorkAgain();
    [[nodiscard]] QString stateFileName() const;

    Stage stage = Stage::None;
    QSet<QByteArray> imgToRebuild;
    // This cycle hashed the old copy into a fresh state (a first run over an
    // existing copy, or a repair).
    bool m_stateJustBuilt = false;
    QString gameDirectory;
    std::unique_ptr<FileSystem> remoteList;
    // Null while the downloads run: the cycle's recorder holds it then.
    std::unique_ptr<FileSystem> localState;
    std::unique_ptr<FileSystem> scannedTree;
    // The comparison's plan and, while the downloads run, the scheduler and
    // the recorder that owns the local state meanwhile.
    std::unique_ptr<SyncCycle> m_cycle;
    quint64 progressMax = 0;
    quint64 progressCurrent = 0;
    QElapsedTimer barTimer;
    QElapsedTimer textTimer;
    QString lastText;
    const Edition *m_edition = &Edition::classic();
    bool waitingForSpace = false;

    Outcome m_outcome = Outcome::NotRun;
    bool m_ended = false;
    int m_startDelay = 250;
    std::function<void(FileDownloader *)> m_schedulerHook;
    QByteArray m_lastWork;
    int m_sameWorkCycles = 0;
    std::optional<TrustedKeys> m_trustedKeys;
    // The list files' hosts, connection and last answers, kept from cycle to cycle.
    std::unique_ptr<ListSource> m_lists;
    // What the list files of the run cost each host, kept once the run ends.
    QHash<QString, ListSource::Usage> m_listUsage;
    QString m_listRefusal; // the player's text of a list refused this cycle
    StepClock m_clock;
    // The tree's first walk of a cycle, started while the lists arrive.
    std::future<GamePreparation::Walk> m_walkAhead;
};
