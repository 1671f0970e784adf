#include "core/workerthread.h"

QThread *WorkerThread::adopt(std::unique_ptr<QObject> worker)
{
    reset();
    m_thread = std::make_unique<QThread>();
    m_worker = std::move(worker);
    m_worker->moveToThread(m_thread.get());
    return m_thread.get();
}

void WorkerThread::start()
{
    if (m_thread)
        m_thread->start(QThread::InheritPriority);
}

void WorkerThread::reset()
{
    if (m_thread && m_thread->isRunning()) {
        m_thread->requestInterruption();
        // An idle worker sits in its event loop and never looks at the
        // interruption flag; asking the loop to quit ends it either way.
        m_thread->quit();
        while (!m_thread->wait(100)) {
        }
    }
    // The worker may hold objects with thread affinity (replies, timers); the
    // thread has ended, so deleting it from here touches no running loop.
    m_worker.reset();
    m_thread.reset();
}
