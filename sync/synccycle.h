#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

#include "sync/syncplan.h"

class DownloadDriver;
class FileDownloader;
class FileSystem;
class StateRecorder;
struct Edition;

// What one cycle of the driver decided and what carries it out: the plan,
// and while the downloads run the recorder (owner of the local state) and
// the scheduler that reports to it. The cycle owns both, so nothing points
// back at an owner: the scheduler is deleted first (closing the archives it
// kept open), then the recorder it reported to.
class SyncCycle final
{
    Q_DISABLE_COPY_MOVE(SyncCycle)

public:
    explicit SyncCycle(SyncPlan plan);
    ~SyncCycle();

    [[nodiscard]] SyncPlan &plan() { return m_plan; }

    // The recorder takes the local state over; the scheduler is empty.
    // `driver` and `remote` outlive the cycle.
    FileDownloader &startDownloads(std::unique_ptr<FileSystem> local, const FileSystem &remote,
                                   const QString &gameDirectory, const QString &stateFile, const Edition &edition,
                                   DownloadDriver &driver);
    [[nodiscard]] FileDownloader *scheduler() const { return m_scheduler.get(); }
    [[nodiscard]] StateRecorder *recorder() const { return m_recorder.get(); }
    // Deletes the scheduler, so that no download reports any more and its
    // archives are closed, and hands the local state back. The IMG archives
    // that received members are added to `imgToRebuild`.
    [[nodiscard]] std::unique_ptr<FileSystem> endDownloads(QList<QByteArray> *imgToRebuild);

private:
    SyncPlan m_plan;
    // Declared before the scheduler, so that it is destroyed after it.
    std::unique_ptr<StateRecorder> m_recorder;
    std::unique_ptr<FileDownloader> m_scheduler;
};
