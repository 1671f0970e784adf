#include "download/hostpool.h"

#include <algorithm>

namespace {
bool contains(HostPool::HostSet set, int host)
{
    return (set >> host) & 1U;
}

// Millisecond ticks wrap after 49 days; compare by difference.
bool before(quint32 a, quint32 b)
{
    return qint32(a - b) < 0;
}
} // namespace

HostPool::HostPool(const QStringList &bases)
{
    const int count = std::min<int>(std::max<int>(1, bases.size()), MaxHosts);
    m_hosts.resize(count);
    for (int i = 0; i < count && i < bases.size(); ++i)
        m_hosts[i].usage.base = bases.at(i);
}

bool HostPool::isBenched(int host, quint32 now) const
{
    const Host &h = m_hosts.at(host);
    return h.benched && before(now, h.benchedUntil);
}

int HostPool::choose(const QVector<int> &inFlight, HostSet failedByUnit, quint32 now) const
{
    QVector<qint64> load(inFlight.size());
    for (int i = 0; i < inFlight.size(); ++i)
        load[i] = inFlight[i];
    return choose(load, 1, failedByUnit, now);
}

int HostPool::choose(const QVector<qint64> &load, qint64 cost, HostSet failedByUnit, quint32 now) const
{
    if (m_hosts.size() == 1)
        return 0;
    double fastest = 0;
    for (const Host &h : m_hosts) {
        if (h.measured)
            fastest = std::max(fastest, h.rate);
    }
    // Ranks: not failed by this unit, not benched, share of the rate left.
    int best = -1;
    bool bestFresh = false;
    bool bestOpen = false;
    double bestScore = -1;
    quint32 bestBenchEnd = 0;
    for (int i = 0; i < m_hosts.size(); ++i) {
        const Host &h = m_hosts.at(i);
        const bool fresh = !contains(failedByUnit, i);
        const bool open = !isBenched(i, now);
        const double rate = h.measured ? h.rate : std::max(fastest, 1.0);
        const bool probeOnly = !h.measured && cost > ProbeBytes;
        const double score = probeOnly ? 0 : rate / double(load.value(i) + std::max<qint64>(1, cost));
        bool better = false;
        if (best < 0 || fresh != bestFresh) {
            better = best < 0 || fresh;
        } else if (open != bestOpen) {
            better = open;
        } else if (!open) {
            // Every such host is benched: the one free again soonest.
            better = before(h.benchedUntil, bestBenchEnd);
        } else {
            better = score > bestScore;
        }
        if (better) {
            best = i;
            bestFresh = fresh;
            bestOpen = open;
            bestScore = score;
            bestBenchEnd = h.benchedUntil;
        }
    }
    return best;
}

bool HostPool::hasOpenHost(HostSet failedByUnit, quint32 now) const
{
    for (int i = 0; i < m_hosts.size(); ++i) {
        if (!contains(failedByUnit, i) && !isBenched(i, now))
            return true;
    }
    return false;
}

void HostPool::received(int host, qint64 bytes)
{
    if (host < 0 || host >= m_hosts.size() || bytes <= 0)
        return;
    Host &h = m_hosts[host];
    h.usage.bytes += quint64(bytes);
    h.bytesSinceTick += bytes;
}

void HostPool::requestsSent(int host, int count)
{
    if (host >= 0 && host < m_hosts.size())
        m_hosts[host].usage.requests += count;
}

void HostPool::succeeded(int host)
{
    if (host < 0 || host >= m_hosts.size())
        return;
    Host &h = m_hosts[host];
    h.failuresInRow = 0;
    h.benched = false;
}

void HostPool::failed(int host, quint32 now)
{
    if (host < 0 || host >= m_hosts.size())
        return;
    Host &h = m_hosts[host];
    ++h.usage.failures;
    const int doublings = std::min(h.failuresInRow, 5);
    ++h.failuresInRow;
    h.benched = true;
    h.benchedUntil = now + std::min(LongestBenchMs, FirstBenchMs << doublings);
}

void HostPool::tick(quint32 elapsedMs, const QVector<int> &inFlight)
{
    for (int i = 0; i < m_hosts.size(); ++i) {
        Host &h = m_hosts[i];
        const qint64 bytes = h.bytesSinceTick;
        h.bytesSinceTick = 0;
        // A host that neither delivered nor had requests tells nothing about
        // its rate; one that is busy but has not yet delivered a byte keeps
        // its benefit of the doubt (a stall ends that). A host that finished
        // its requests within the tick was busy for part of it only: its
        // sample is low, never high.
        if (elapsedMs == 0 || (inFlight.value(i) == 0 && bytes == 0) || (!h.measured && bytes == 0))
            continue;
        const double sample = double(bytes) * 1000.0 / double(elapsedMs);
        h.rate = h.measured ? h.rate * 0.5 + sample * 0.5 : sample;
        h.measured = true;
    }
}

QList<HostPool::Usage> HostPool::usage() const
{
    QList<Usage> all;
    for (const Host &h : m_hosts)
        all.append(h.usage);
    return all;
}
