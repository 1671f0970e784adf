#include "core/workerthread.h"

QThread *WorkerThread::adopt(std::unique_ptr<QObject> worker)
{
    reset();
    m_thread = std::make_unique<QThread>();
    m_worker = worker.release();
    m_worker->moveToThread(m_thread.get());
    // finished() is emitted on the thread itself, which then runs the
    // deferred deletes: the worker goes while its own thread still exists.
    QObject::connect(m_thread.get(), &QThread::finished, m_worker.data(), &QObject::deleteLater);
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
    }
    // A worker whose thread never ran is still here; its thread has no loop,
    // so deleting it from this one touches nothing running.
    delete m_worker.data();
    m_worker.clear();
    m_thread.reset();
}
