#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QPair>

// Where a cycle's time went, step by step: one line in mainLog.log per
// cycle, so a slow synchronisation on a player's machine can be split into
// the line and the local work without a profiler.
class StepClock final
{
public:
    // Starts a new cycle; what was recorded before is dropped.
    void restart();
    // Charges the time since the last lap (or the restart) to `step`; a step
    // named twice in a cycle adds up.
    void lap(const char *step);
    // "cycle N: 123 ms (lists 4, list parse 20, ...)"; empty before a restart.
    [[nodiscard]] QByteArray summary(int cycle) const;
    void writeToLog(int cycle) const;

private:
    QElapsedTimer m_cycle;
    QElapsedTimer m_lap;
    QList<QPair<const char *, qint64>> m_steps; // step name, microseconds
};
