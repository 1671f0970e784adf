/*
 * Counts bytes against a budget per 50 ms tick, shared by all readers under a mutex. take() loads
 * a fresh budget when the clock enters a new tick and grants what is left of it; msUntilNextTick()
 * tells a refused reader when to come back. The static helpers choose the limit: a process-wide
 * value set by a tool, or else user.ini's KB/s, checked and logged.
 */
#include "download/ratelimiter.h"

#include <QElapsedTimer>
#include <QMutexLocker>
#include <QSettings>

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/launcherdir.h"
#include "core/mainlog.h"

namespace {

// Set by a tool before any worker starts; read by workers afterwards.
std::atomic<qint64> g_configuredLimit{-1};

RateLimiter::Clock monotonicClock()
{
    // The shared_ptr lets every copy of the returned std::function use the one started timer.
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    return [timer] { return timer->elapsed(); };
}

} // namespace

RateLimiter::RateLimiter(qint64 bytesPerSecond, Clock clock)
    : m_rate(std::max<qint64>(bytesPerSecond, 0)), m_clock(clock ? std::move(clock) : monotonicClock())
{
}

// For example, at 30 B/s each tick's budget comes out as 1, 2, 1, 2, ..., and the 20 ticks of a
// second add up to exactly 30.
qint64 RateLimiter::budgetOfTick(qint64 tick) const
{
    // The difference of two running totals, so the rounding of each tick
    // never adds up to more than the rate over a second.
    return m_rate * (tick + 1) * TickMs / 1000 - m_rate * tick * TickMs / 1000;
}

qint64 RateLimiter::take(qint64 wanted)
{
    // With no limit, or when nothing is asked, the lock is skipped; a negative request becomes 0.
    if (m_rate <= 0 || wanted <= 0)
        return std::max<qint64>(wanted, 0);
    QMutexLocker lock(&m_mutex);
    // m_tick starts at -1, so the first call always loads a budget. A new tick overwrites m_left,
    // which drops whatever the last tick left unused.
    const qint64 tick = m_clock() / TickMs;
    if (tick != m_tick) {
        m_tick = tick;
        m_left = budgetOfTick(tick);
    }
    const qint64 granted = std::min(wanted, m_left);
    m_left -= granted;
    return granted;
}

qint64 RateLimiter::msUntilNextTick() const
{
    // For example, at clock 120 the result is 50 - 20 = 30 ms; exactly on a tick boundary it is a
    // full 50.
    return TickMs - m_clock() % TickMs;
}

bool RateLimiter::parseKBps(const QString &text, const QString &source, qint64 *bytesPerSecond)
{
    bool ok = false;
    // Spaces around the number are accepted; "512KB" or empty text fails the conversion.
    const qint64 kbps = text.trimmed().toLongLong(&ok);
    const char *problem = nullptr;
    if (!ok)
        problem = "is not a whole number";
    else if (kbps < 0)
        problem = "is negative";
    else if (kbps > MaxKBps)
        problem = "is too large";
    // A rejected value yields 0, meaning no limit. Only the first 64 characters reach the log.
    if (problem) {
        writeMainLog("[RateLimiter] %s \"%s\" %s; downloads are not limited", qUtf8Printable(source),
                     qUtf8Printable(text.left(64)), problem);
        *bytesPerSecond = 0;
        return false;
    }
    *bytesPerSecond = kbps * 1024;
    return true;
}

qint64 RateLimiter::limitFromUserIni()
{
    const QSettings settings(launcherPath(QStringLiteral("/user.ini")), QSettings::IniFormat);
    const QVariant value = settings.value(QStringLiteral("DOWNLOAD/LimitKBps"));
    // An absent key means no limit and writes nothing to the log.
    if (!value.isValid())
        return 0;
    // QSettings reads "1, 2" as a list; that is not a number either.
    const QString text =
        value.type() == QVariant::StringList ? value.toStringList().join(QStringLiteral(", ")) : value.toString();
    qint64 bytesPerSecond = 0;
    if (!parseKBps(text, QStringLiteral("user.ini [DOWNLOAD] LimitKBps"), &bytesPerSecond))
        return 0;
    if (bytesPerSecond > 0)
        writeMainLog("[RateLimiter] downloads limited to %lld KB/s", bytesPerSecond / 1024);
    return bytesPerSecond;
}

qint64 RateLimiter::configuredLimit()
{
    // -1 means unset. A tool that stored 0 asks for no limit and overrides user.ini.
    const qint64 set = g_configuredLimit.load();
    return set >= 0 ? set : limitFromUserIni();
}

void RateLimiter::setConfiguredLimit(qint64 bytesPerSecond)
{
    // Every negative value is stored as the single "unset" mark, -1.
    g_configuredLimit.store(bytesPerSecond < 0 ? -1 : bytesPerSecond);
}
