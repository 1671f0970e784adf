#pragma once

#include <QObject>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <memory>

// Owns one worker object and the thread it lives on. Destroying the holder
// asks the worker to stop, quits the thread's loop and waits for the thread;
// the worker is deleted on its own thread as that thread ends, so no worker
// outlives its thread or runs on after its owner is gone.
class WorkerThread final
{
public:
    WorkerThread() = default;
    ~WorkerThread() { reset(); }
    Q_DISABLE_COPY_MOVE(WorkerThread)

    // Takes the worker (which must have no parent), moves it to a new thread
    // and returns that thread so the caller can connect started() before
    // calling start().
    QThread *adopt(std::unique_ptr<QObject> worker);

    // Starts the thread adopted last, with the priority of the caller.
    void start();

    // Requests interruption, quits the loop, waits (polling every 100 ms so a
    // long wait never looks like a hang in a debugger) until the system
    // thread is gone, and deletes worker and thread. Safe to call when empty.
    void reset();

    // Null once the worker has been deleted at the end of its thread.
    QObject *worker() const { return m_worker.data(); }
    QThread *thread() const { return m_thread.get(); }
    bool isRunning() const { return m_thread && m_thread->isRunning(); }
    explicit operator bool() const { return m_thread != nullptr; }

private:
    std::unique_ptr<QThread> m_thread;
    // A started worker deletes itself on its own thread as the thread ends
    // (its timers and replies can only be torn down there); one that never
    // ran is deleted by reset().
    QPointer<QObject> m_worker;
    // The system's id of the running thread, set by the thread as it starts.
    // QThread::wait() returns before the system thread has run the per-thread
    // clean-up of the libraries it used (the TLS library frees its state
    // there); a process that exits meanwhile cleans the same library up on
    // the main thread, and both free the same memory. reset() therefore also
    // waits until the system thread has ended.
    std::shared_ptr<std::atomic<qint64>> m_systemId;
};
