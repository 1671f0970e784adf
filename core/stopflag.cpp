/*
 * Combines the process-wide close flag with the current thread's interruption request; shouldStop
 * also quits the current thread's event loop when either is set.
 */
#include "core/stopflag.h"

#include <QThread>

std::atomic<bool> stopRequested{false};

bool isStopRequested()
{
    if (stopRequested.load(std::memory_order_relaxed))
        return true;
    const QThread *thread = QThread::currentThread();
    return thread && thread->isInterruptionRequested();
}

bool shouldStop()
{
    const bool stop = isStopRequested();
    if (stop) {
        if (QThread *thread = QThread::currentThread())
            thread->quit();
    }
    return stop;
}
