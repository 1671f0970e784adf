#pragma once

#include <QObject>
#include <QThread>

#include <memory>

// Owns one worker object and the thread it lives on. Destroying the holder
// asks the worker to stop, quits the thread's loop, waits for the thread and
// only then deletes the worker, so no worker ever outlives its thread or
// runs on after its owner is gone.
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
    // long wait never looks like a hang in a debugger) and deletes worker
    // and thread. Safe to call when empty.
    void reset();

    QObject *worker() const { return m_worker.get(); }
    QThread *thread() const { return m_thread.get(); }
    bool isRunning() const { return m_thread && m_thread->isRunning(); }
    explicit operator bool() const { return m_thread != nullptr; }

private:
    std::unique_ptr<QThread> m_thread;
    std::unique_ptr<QObject> m_worker;
};
