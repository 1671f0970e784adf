#include "core/workerthread.h"

#ifdef Q_OS_LINUX
#include <QFileInfo>

#include <unistd.h>
#endif

namespace {

qint64 currentSystemThreadId()
{
#ifdef Q_OS_LINUX
    return qint64(gettid());
#else
    return 0;
#endif
}

// Blocks until the system thread with the given id has ended, bounded so
// that a thread stuck in a library's clean-up cannot hang the launcher.
// Windows needs none of this: a process ends its other threads before any
// library cleans up.
void waitForSystemThreadEnd(qint64 id)
{
#ifdef Q_OS_LINUX
    if (id <= 0)
        return;
    const QString task = QStringLiteral("/proc/self/task/%1").arg(id);
    for (int i = 0; i < 5000 && QFileInfo::exists(task); ++i)
        QThread::usleep(1000);
#else
    Q_UNUSED(id)
#endif
}

} // namespace

QThread *WorkerThread::adopt(std::unique_ptr<QObject> worker)
{
    reset();
    m_thread = std::make_unique<QThread>();
    m_worker = worker.release();
    m_worker->moveToThread(m_thread.get());
    // finished() is emitted on the thread itself, which then runs the
    // deferred deletes: the worker goes while its own thread still exists.
    QObject::connect(m_thread.get(), &QThread::finished, m_worker.data(), &QObject::deleteLater);
    m_systemId = std::make_shared<std::atomic<qint64>>(0);
    QObject::connect(
        m_thread.get(), &QThread::started, m_thread.get(), [id = m_systemId] { id->store(currentSystemThreadId()); },
        Qt::DirectConnection);
    return m_thread.get();
}

void WorkerThread::start()
{
    if (m_thread)
        m_thread->start(QThread::InheritPriority);
}

void WorkerThread::reset()
{
    if (m_thread) {
        m_thread->requestInterruption();
        // An idle worker sits in its event loop and never looks at the
        // interruption flag; asking the loop to quit ends it either way.
        m_thread->quit();
        // Waited for even when isRunning() says no: a thread that is ending
        // reports itself not running while it still deletes its worker (a
        // handler of the queued finished() runs just then), and deleting the
        // worker here as well would destroy it twice, on two threads at once.
        // A thread that never started returns at once.
        while (!m_thread->wait(100)) {
        }
        if (m_systemId)
            waitForSystemThreadEnd(m_systemId->load());
    }
    // A worker whose thread never ran is still here; its thread has no loop,
    // so deleting it from this one touches nothing running.
    delete m_worker.data();
    m_worker.clear();
    m_thread.reset();
    m_systemId.reset();
}
