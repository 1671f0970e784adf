#pragma once

#include "download/hostpool.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QVector>

class DownloadTask;

// The tail of a run with mirrors: once nothing is left to start, a unit
// crawling on a much slower host is asked of a faster host too, and
// whichever body is saved first wins. This keeps who races whom and how the
// race counts toward progress; the scheduler starts and cancels the
// requests and asks here which ones.
//
// Lives on the scheduler's thread; no lock.
class TailRace final
{
    Q_DISABLE_COPY_MOVE(TailRace)

public:
    // How much slower a request on one host must be than one more request
    // on another before that host is asked for the unit too.
    static constexpr double SlowerFactor = 4.0;

    // A request in flight as the choice sees it.
    struct Runner
    {
        int host = -1;
        bool downloading = false;
        // Its unit has been asked of a second host already.
        bool raced = false;
        HostPool::HostSet failedHosts = 0;
        quint64 bytesLeft = 0;
    };

    TailRace() = default;

    // Which of `runners` host `to` should be asked for too (-1: none). While
    // one more request on `to` would still get several times what a request
    // on the runner's host gets, the one with the most left to fetch goes
    // first (the earliest of equals); a runner's host not yet measured
    // counts as getting nothing. `to` itself must be measured.
    [[nodiscard]] static int pickSlow(const HostPool &hosts, int to, const QVector<int> &inFlight,
                                      const QVector<Runner> &runners);
    // The same over the requests in flight; null when none is slow enough.
    [[nodiscard]] DownloadTask *slowUnit(const HostPool &hosts, int to, const QVector<int> &inFlight,
                                         const QList<DownloadTask *> &active,
                                         const QHash<const DownloadTask *, HostPool::HostSet> &failedHosts) const;

    // `second` now races `unit`; neither is asked of a third host.
    void pair(DownloadTask *unit, DownloadTask *second);
    // Ends the task's race: its partner, now on its own, or null when the
    // task races no one.
    [[nodiscard]] DownloadTask *split(const DownloadTask *task);
    // The partner saved the unit while this task's body was on the pool,
    // where it cannot be touched; it leaves when the pool reports it.
    void markOutraced(const DownloadTask *task);
    // Whether the task was outraced; it no longer is afterwards.
    [[nodiscard]] bool takeOutraced(const DownloadTask *task);

    // The bytes the queues stand for: a request's bytes done, a saving
    // one's whole download, and the two requests of a raced unit once, as
    // the one further ahead. An outraced request counts for nothing.
    [[nodiscard]] quint64 progressBytes(const QList<DownloadTask *> &active, const QList<DownloadTask *> &retrying,
                                        const QList<DownloadTask *> &saving) const;

    void clear();

private:
    // Both tasks of a unit whose race is under way, each pointing at the
    // other.
    QHash<const DownloadTask *, DownloadTask *> m_partner;
    // Tasks that have raced: a unit is asked of a second host once at most.
    QSet<const DownloadTask *> m_raced;
    // Tasks whose unit the other task saved while their body was on the
    // pool.
    QSet<const DownloadTask *> m_outraced;
};
