/*
 * Times one cycle step by step. restart starts both timers and drops the old steps. Each lap
 * charges the microseconds since the previous lap to a named step. summary formats the cycle total
 * and the steps in the order they were first named, and writeToLog writes that line.
 */
#include "sync/stepclock.h"

#include <cstring>

#include "core/mainlog.h"

void StepClock::restart()
{
    m_steps.clear();
    m_cycle.start();
    m_lap.start();
}

void StepClock::lap(const char *step)
{
    // Before the first restart the lap timer is invalid, so laps are ignored.
    if (!m_lap.isValid())
        return;
    const qint64 micros = m_lap.nsecsElapsed() / 1000;
    m_lap.start();
    // Steps are matched by the text of their names, so the same name passed from two places adds
    // up under one step.
    for (auto &entry : m_steps) {
        if (std::strcmp(entry.first, step) == 0) {
            entry.second += micros;
            return;
        }
    }
    m_steps.append({step, micros});
}

QByteArray StepClock::summary(int cycle) const
{
    if (!m_cycle.isValid())
        return QByteArray();
    // Tenths of a millisecond: an unchanged cycle's steps take a few each.
    const auto ms = [](qint64 micros) { return QByteArray::number(double(micros) / 1000.0, 'f', 1); };
    // Example: cycle 7 after 123456 microseconds starts "cycle 7: 123.5 ms (".
    QByteArray line = "cycle " + QByteArray::number(cycle) + ": " + ms(m_cycle.nsecsElapsed() / 1000) + " ms (";
    for (int i = 0; i < m_steps.size(); ++i) {
        if (i > 0)
            line += ", ";
        line += m_steps.at(i).first + QByteArray(" ") + ms(m_steps.at(i).second);
    }
    return line + ')';
}

void StepClock::writeToLog(int cycle) const
{
    const QByteArray line = summary(cycle);
    if (!line.isEmpty())
        writeMainLog("[SyncThread] %s", line.constData());
}
