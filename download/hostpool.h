#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

// The hosts that serve one published tree (the primary first, then its
// mirrors) as one scheduler sees them during a run: which host a unit's next
// request goes to, how fast each delivers, which are benched after a failure,
// and what each served. Requests are spread over the hosts that answer in
// proportion to the rate each delivers; a host that fails is left alone for
// a growing interval. With one host every choice is that host.
//
// Lives on the scheduler's thread; no lock.
class HostPool final
{
public:
    // Hosts a unit has already failed on, one bit per host index.
    using HostSet = quint32;
    static constexpr int MaxHosts = 32;

    // A host not yet measured is given units up to this size only, which
    // measure it without leaving a large one on a host that may be slow.
    static constexpr qint64 ProbeBytes = 256 * 1024;
    static constexpr quint32 FirstBenchMs = 2000;
    static constexpr quint32 LongestBenchMs = 60000;

    struct Usage
    {
        QString base;
        quint64 bytes = 0;
        int requests = 0;
        int failures = 0;
    };

    // `bases`: the tree's URL on each host, primary first (at most MaxHosts;
    // the rest are ignored). Never empty: an empty list stands for one host
    // with an empty base.
    explicit HostPool(const QStringList &bases);

    [[nodiscard]] int size() const { return int(m_hosts.size()); }
    [[nodiscard]] const QString &base(int host) const { return m_hosts.at(host).usage.base; }

    // The host for a unit's next request, given the requests in flight on
    // each host right now and the hosts the unit has failed on. Hosts it has
    // not failed on come first, then hosts that are not benched, then the
    // best ratio of delivered rate to requests already there (a host not yet
    // measured counts as fast as the fastest, so it gets tried), then the
    // earlier in the list.
    [[nodiscard]] int choose(const QVector<int> &inFlight, HostSet failedByUnit, quint32 now) const;
    // The same by bytes: `load` is what each host still has to deliver and
    // `cost` what the unit adds, so the unit goes where it would be done
    // soonest and a large one stays off a slow host. A unit larger than
    // ProbeBytes goes to a host not yet measured only when no other will
    // do; while no host is measured, the earlier in the list.
    [[nodiscard]] int choose(const QVector<qint64> &load, qint64 cost, HostSet failedByUnit, quint32 now) const;
    // Whether a host the unit has not failed on is open (not benched) now:
    // then the unit moves there at once instead of waiting for its retry.
    [[nodiscard]] bool hasOpenHost(HostSet failedByUnit, quint32 now) const;

    // Outcomes, as the scheduler sees them.
    void received(int host, qint64 bytes);
    void requestsSent(int host, int count);
    void succeeded(int host);
    // Benches the host: 2 s after its first failure in a row, twice as long
    // after each further one, at most a minute.
    void failed(int host, quint32 now);
    // One speed tick of `elapsedMs`: each host that delivered bytes or has
    // requests in flight takes the bytes since the last tick into its rate.
    void tick(quint32 elapsedMs, const QVector<int> &inFlight);

    [[nodiscard]] bool isBenched(int host, quint32 now) const;
    // Bytes per second, smoothed; 0 until measured.
    [[nodiscard]] double rate(int host) const { return m_hosts.at(host).rate; }
    // Whether the host ever delivered bytes at a measured rate.
    [[nodiscard]] bool isMeasured(int host) const { return m_hosts.at(host).measured; }
    [[nodiscard]] QList<Usage> usage() const;

private:
    struct Host
    {
        Usage usage;
        double rate = 0;
        bool measured = false;
        qint64 bytesSinceTick = 0;
        int failuresInRow = 0;
        quint32 benchedUntil = 0;
        bool benched = false;
    };

    QVector<Host> m_hosts;
};
