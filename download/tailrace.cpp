/*
 * Pairs running download units so that two copies of one unit race on different hosts, and keeps
 * progress counted once per pair. pickSlow() chooses, for a target host, the unit on a slower host
 * with the most bytes left; slowUnit() builds its inputs from live tasks. pair() and split() keep
 * a two-way partner map, while m_raced remembers every unit ever paired until clear().
 * markOutraced() flags a loser so that progressBytes() ignores it.
 */
#include "download/tailrace.h"

#include "download/downloadtask.h"

#include <algorithm>
#include <functional>

int TailRace::pickSlow(const HostPool &hosts, int to, const QVector<int> &inFlight, const QVector<Runner> &runners)
{
    // The rate one more request would get on the target: 8 MB/s with 3 in flight gives 2 MB/s.
    const double share = hosts.rate(to) / (inFlight[to] + 1);
    int slow = -1;
    quint64 mostLeft = 0;
    for (int i = 0; i < runners.size(); ++i) {
        const Runner &runner = runners.at(i);
        const int host = runner.host;
        // Skipped: units already on the target, units not downloading, units raced before, and
        // units that already failed on the target.
        if (host == to || !runner.downloading || runner.raced || (runner.failedHosts >> to) & 1U)
            continue;
        // An unmeasured host counts 0 per request, so its units always qualify; qMax keeps the
        // divisor at least 1.
        const double perRequest = hosts.isMeasured(host) ? hosts.rate(host) / qMax(1, inFlight[host]) : 0;
        // A unit qualifies only when the target's share is at least SlowerFactor times its current
        // per-request rate.
        if (perRequest * SlowerFactor > share)
            continue;
        // On a tie the earlier unit stays, and the first unit that qualifies is taken even with
        // nothing left.
        if (slow < 0 || runner.bytesLeft > mostLeft) {
            slow = i;
            mostLeft = runner.bytesLeft;
        }
    }
    return slow;
}

DownloadTask *TailRace::slowUnit(const HostPool &hosts, int to, const QVector<int> &inFlight,
                                 const QList<DownloadTask *> &active,
                                 const QHash<const DownloadTask *, HostPool::HostSet> &failedHosts) const
{
    QVector<Runner> runners;
    runners.reserve(active.size());
    for (const DownloadTask *task : active) {
        Runner runner;
        runner.host = task->host();
        runner.downloading = task->state() == DownloadState::Downloading;
        runner.raced = m_raced.contains(task);
        runner.failedHosts = failedHosts.value(task);
        // Clamped so that a unit whose bytes done pass its size counts 0 left.
        runner.bytesLeft = task->downloadSize() - qMin(task->downloadSize(), task->bytesDone());
        runners.append(runner);
    }
    const int slow = pickSlow(hosts, to, inFlight, runners);
    // The runners were built in the order of active, so the index maps straight back to the task.
    return slow < 0 ? nullptr : active.at(slow);
}

void TailRace::pair(DownloadTask *unit, DownloadTask *second)
{
    // Each unit maps to the other, so split() works from either side.
    m_partner.insert(unit, second);
    m_partner.insert(second, unit);
    // split() leaves m_raced as it is, so a unit races at most once until clear().
    m_raced.insert(unit);
    m_raced.insert(second);
}

DownloadTask *TailRace::split(const DownloadTask *task)
{
    // Returns null for a unit that is not paired; otherwise both entries go.
    DownloadTask *other = m_partner.take(task);
    if (other)
        m_partner.remove(other);
    return other;
}

void TailRace::markOutraced(const DownloadTask *task)
{
    m_outraced.insert(task);
}

bool TailRace::takeOutraced(const DownloadTask *task)
{
    // True only for the first call after markOutraced(), since it removes the mark.
    return m_outraced.remove(task);
}

quint64 TailRace::progressBytes(const QList<DownloadTask *> &active, const QList<DownloadTask *> &retrying,
                                const QList<DownloadTask *> &saving) const
{
    quint64 current = 0;
    QHash<const DownloadTask *, quint64> raced;
    // Both units of a pair file under the lower pointer, using std::less for a total order, and
    // only the larger count is kept: units at 300 and 500 bytes add 500.
    const auto add = [this, &current, &raced](const DownloadTask *task, quint64 bytes) {
        if (m_outraced.contains(task))
            return;
        const DownloadTask *other = m_partner.value(task);
        if (!other) {
            current += bytes;
            return;
        }
        quint64 &ahead = raced[std::min(task, other, std::less<const DownloadTask *>())];
        ahead = qMax(ahead, bytes);
    };
    for (const DownloadTask *task : active)
        add(task, qMin(task->bytesDone(), task->downloadSize()));
    for (const DownloadTask *task : retrying)
        add(task, qMin(task->bytesDone(), task->downloadSize()));
    // A unit being saved counts its full size.
    for (const DownloadTask *task : saving)
        add(task, task->downloadSize());
    for (const quint64 bytes : qAsConst(raced))
        current += bytes;
    return current;
}

void TailRace::clear()
{
    m_partner.clear();
    m_raced.clear();
    m_outraced.clear();
}
