/*
 * Runs one LoadThread on a WorkerThread and turns each of its signals into a text event in
 * m_events, keeping decoded news pictures by index in m_images. Each lambda is connected with the
 * harness as its context, so it runs on the harness's thread, queued, in the order the signals
 * were sent. When the thread starts, the worker's start() runs there and is followed by a queued
 * "ended". RecordingNews keeps the captions the loader adds behind a mutex, so addNews can be
 * called from the loader's thread while the test reads them.
 */
#include "loaderharness.h"

#include <QMutexLocker>
#include <QThread>

uint RecordingNews::addNews(const QString &caption, const QString &, const QString &, const QString &)
{
    QMutexLocker lock(&m_mutex);
    m_captions << caption;
    // Returns the index of the caption just added: 0 for the first call, 1 for the second.
    return static_cast<uint>(m_captions.size() - 1);
}

QStringList RecordingNews::captions() const
{
    QMutexLocker lock(&m_mutex);
    // Returns a copy taken under the lock, so the caller never shares the list the loader is
    // appending to.
    return m_captions;
}

LoaderHarness::LoaderHarness()
{
    // The WorkerThread takes ownership of the loader; m_loader is a plain pointer that stays valid
    // only while m_thread holds the loader.
    auto loader = std::make_unique<LoadThread>(&m_news);
    m_loader = loader.get();
    QThread *thread = m_thread.adopt(std::move(loader));

    // Queued to this object: everything arrives here in the order it was sent.
    const auto record = [this](const QString &event) { m_events << event; };
    connect(m_loader, &LoadThread::setState, this,
            [record](const QString &left, const QString &right) { record("state:" + left + "|" + right); });
    connect(m_loader, &LoadThread::serverListAdd, this,
            [record](const QString &name, const QString &addr, ushort port) {
                record(QStringLiteral("server:%1|%2|%3").arg(name, addr).arg(port));
            });
    connect(m_loader, &LoadThread::serverListLoaded, this, [record] { record("serverListLoaded"); });
    connect(m_loader, &LoadThread::newsListLoaded, this, [record] { record("newsListLoaded"); });
    connect(m_loader, &LoadThread::newsImageLoaded, this, [this, record](uint idx, const QImage &image) {
        m_images.insert(idx, image);
        record(QStringLiteral("image:%1").arg(idx));
    });
    connect(m_loader, &LoadThread::loadFinish, this, [record] { record("loadFinish"); });
    connect(m_loader, &LoadThread::setProgress, this,
            [record](quint64 current, quint64 max) { record(QStringLiteral("progress:%1/%2").arg(current).arg(max)); });

    LoadThread *worker = m_loader;
    // The lambda runs in m_loader's thread because m_loader is its context, and the queued "ended"
    // lands after every event start() emitted.
    connect(thread, &QThread::started, m_loader, [this, worker] {
        worker->start();
        QMetaObject::invokeMethod(
            this, [this] { m_events << QStringLiteral("ended"); }, Qt::QueuedConnection);
    });
}

LoaderHarness::~LoaderHarness()
{
    // Members are destroyed in reverse order, so m_events and m_images go before m_thread;
    // stopping the thread first keeps the worker from reporting into them after they are gone.
    m_thread.reset();
}

QStringList LoaderHarness::eventsWithoutProgress() const
{
    QStringList out;
    for (const QString &event : m_events) {
        if (!event.startsWith(QLatin1String("progress:")))
            out << event;
    }
    return out;
}

QStringList LoaderHarness::states() const
{
    QStringList out;
    for (const QString &event : m_events) {
        // mid(6) drops "state:" and leaves "LEFT|RIGHT".
        if (event.startsWith(QLatin1String("state:")))
            out << event.mid(6);
    }
    return out;
}
