#pragma once

#include <QMutex>
#include <QString>

#include <functional>

// One speed limit shared by every transfer of a synchronisation (or of the
// self-update): readers ask for bytes before they take them off a reply, so
// ten parallel requests together stay under the limit. What a reader is not
// granted stays in the reply's bounded buffer, and the connection slows down
// by itself.
//
// Time is cut into ticks; each tick lets through its share of the rate and no
// more, and what a tick leaves unused is not carried over, so a pause never
// turns into a burst above the limit.
class RateLimiter final
{
    Q_DISABLE_COPY_MOVE(RateLimiter)

public:
    static constexpr qint64 TickMs = 50;
    // 10 GiB/s: anything above is a typo, not a limit.
    static constexpr qint64 MaxKBps = 10LL * 1024 * 1024;

    using Clock = std::function<qint64()>; // milliseconds, never going back

    // bytesPerSecond 0 means no limit.
    explicit RateLimiter(qint64 bytesPerSecond, Clock clock = Clock());

    [[nodiscard]] bool limited() const { return m_rate > 0; }
    [[nodiscard]] qint64 bytesPerSecond() const { return m_rate; }

    // How many of `wanted` bytes may be read now (0..wanted), already counted.
    [[nodiscard]] qint64 take(qint64 wanted);
    // Milliseconds until the next tick brings new budget.
    [[nodiscard]] qint64 msUntilNextTick() const;

    // [DOWNLOAD] LimitKBps of user.ini in bytes per second (KB = 1024 bytes),
    // 0 when absent or 0. A negative, non-numeric or absurdly large value is
    // ignored with a line in the log.
    static qint64 limitFromUserIni();
    // The limit a new synchronisation or self-update gets: the one set by
    // setConfiguredLimit() if any (a tool's command line), else user.ini's.
    static qint64 configuredLimit();
    // Set once at start, before any worker runs; negative clears it.
    static void setConfiguredLimit(qint64 bytesPerSecond);
    // The same rules for a value given elsewhere (a command line); `source`
    // names it in the log line. False for a value that was ignored.
    static bool parseKBps(const QString &text, const QString &source, qint64 *bytesPerSecond);

private:
    [[nodiscard]] qint64 budgetOfTick(qint64 tick) const;

    const qint64 m_rate;
    const Clock m_clock;
    QMutex m_mutex;
    qint64 m_tick = -1;
    qint64 m_left = 0;
};
