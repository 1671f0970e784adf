/*
 * Holds one cycle's plan and, between startDownloads and endDownloads, a recorder that owns the
 * local state and a scheduler that reports to it. Both the destructor and endDownloads delete the
 * scheduler before the recorder, so no report can reach a deleted recorder.
 */
#include "sync/synccycle.h"

#include "core/edition.h"
#include "download/filedownloader.h"
#include "storage/filesystem.h"
#include "sync/staterecorder.h"

SyncCycle::SyncCycle(SyncPlan plan) : m_plan(std::move(plan)) {}

SyncCycle::~SyncCycle()
{
    // The explicit order matches the member order: the scheduler goes first.
    m_scheduler.reset();
    m_recorder.reset();
}

FileDownloader &SyncCycle::startDownloads(std::unique_ptr<FileSystem> local, const FileSystem &remote,
                                          const QString &gameDirectory, const QString &stateFile,
                                          const Edition &edition, DownloadDriver &driver)
{
    // A previous scheduler is deleted before the recorder it reported to is replaced.
    m_scheduler.reset();
    m_recorder = std::make_unique<StateRecorder>(std::move(local), remote, gameDirectory, stateFile);
    m_scheduler = std::make_unique<FileDownloader>(gameDirectory, &driver, m_recorder.get(), edition);
    return *m_scheduler;
}

std::unique_ptr<FileSystem> SyncCycle::endDownloads(QList<QByteArray> *imgToRebuild)
{
    m_scheduler.reset();
    // Without a startDownloads there is no state to hand back.
    if (!m_recorder)
        return nullptr;
    if (imgToRebuild)
        imgToRebuild->append(m_recorder->takeImgToRebuild());
    std::unique_ptr<FileSystem> state = m_recorder->takeState();
    m_recorder.reset();
    return state;
}
