#include "core/stopflag.h"

#include <QThread>

std::atomic<bool> stopRequested{false};

bool shouldStop()
{
    QThread *thread = QThread::currentThread();
    const bool stop = stopRequested.load(std::memory_order_relaxed) || (thread && thread->isInterruptionRequested());
    if (stop && thread)
        thread->quit();
    return stop;
}
