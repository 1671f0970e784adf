#pragma once

#include <QImage>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QStringList>

#include <memory>

#include "backend/loadthread.h"
#include "backend/newssink.h"
#include "core/workerthread.h"

// The news view as the loader sees it: records appended under a lock.
class RecordingNews final : public NewsSink
{
public:
    uint addNews(const QString &caption, const QString &text, const QString &date, const QString &link) override;
    QStringList captions() const;

private:
    mutable QMutex m_mutex;
    QStringList m_captions;
};

// Runs one LoadThread on a thread of its own, as the window does, and keeps
// what it reports in the test's thread, in the order it was sent:
//   "state:LEFT|RIGHT", "server:NAME|ADDR|PORT", "serverListLoaded",
//   "newsListLoaded", "image:IDX", "loadFinish", and "progress:CUR/MAX".
// "ended" follows once start() has returned.
class LoaderHarness final : public QObject
{
    Q_OBJECT

public:
    LoaderHarness();
    ~LoaderHarness() override;

    LoadThread *loader() const { return m_loader; }
    void start() { m_thread.start(); }
    // Closes as the window does when the launcher quits: asks the thread to
    // stop, quits its loop and waits for it.
    void stop() { m_thread.reset(); }
    // Quits the thread's event loop only, without asking the worker to stop.
    void quitThread() { m_thread.thread()->quit(); }

    bool ended() const { return m_events.contains(QStringLiteral("ended")); }
    QStringList events() const { return m_events; }
    // The events without progress ones (there are as many as the transfer has chunks).
    QStringList eventsWithoutProgress() const;
    QStringList states() const;
    QMap<uint, QImage> images() const { return m_images; }
    RecordingNews &news() { return m_news; }

private:
    RecordingNews m_news;
    WorkerThread m_thread;
    LoadThread *m_loader = nullptr;
    QStringList m_events;
    QMap<uint, QImage> m_images;
};
