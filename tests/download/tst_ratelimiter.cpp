// The shared download limit on a clock the test turns by hand: no tick lets
// through more than its share, shares add up to the rate, idle ticks are not
// saved up, and only sane values of LimitKBps become a limit.

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "core/launcherdir.h"
#include "download/ratelimiter.h"

class TestRateLimiter : public QObject
{
    Q_OBJECT

private slots:
    void budgetPerTick_data()
    {
        QTest::addColumn<qint64>("rate");
        QTest::newRow("1 B/s") << qint64(1);
        QTest::newRow("1000 B/s") << qint64(1000);
        QTest::newRow("1030 B/s, uneven") << qint64(1030);
        QTest::newRow("100 KB/s") << qint64(100 * 1024);
        QTest::newRow("10 MiB/s") << qint64(10 * 1024 * 1024);
    }

    // Readers asking in odd sizes, several times a tick: each tick grants at
    // most its share (rounded up), and any whole second grants the rate
    // exactly when readers always want more.
    void budgetPerTick()
    {
        QFETCH(qint64, rate);
        qint64 now = 0;
        RateLimiter limiter(rate, [&now] { return now; });
        // Rounded up, so at 1 B/s every tick's share is 1 byte, yet a whole second must still
        // grant exactly 1 byte in total; most ticks must therefore grant less than their share.
        const qint64 share = (rate * RateLimiter::TickMs + 999) / 1000;
        const int ticksPerSecond = int(1000 / RateLimiter::TickMs);
        // Odd sizes, and always more than a tick's share over its steps.
        const qint64 wanted = 1777 + share / 3;
        qint64 total = 0;
        for (int tick = 0; tick < 3 * ticksPerSecond; ++tick) {
            qint64 granted = 0;
            // Calls come every 7 ms, at uneven offsets within each tick.
            for (qint64 step = 0; step < RateLimiter::TickMs; step += 7) {
                now = tick * RateLimiter::TickMs + step;
                const qint64 got = limiter.take(wanted);
                QVERIFY(got >= 0 && got <= wanted);
                granted += got;
            }
            // Each tick is checked on its own against its rounded-up share.
            QVERIFY2(granted <= share,
                     qPrintable(QStringLiteral("tick %1: %2 > %3").arg(tick).arg(granted).arg(share)));
            total += granted;
            // At each whole second, the running total must equal the rate times the seconds
            // passed, so the per-tick rounding may not add up to extra bytes.
            if ((tick + 1) % ticksPerSecond == 0)
                QCOMPARE(total, rate * ((tick + 1) / ticksPerSecond));
        }
    }

    void idleTicksAreNotSavedUp()
    {
        qint64 now = 0;
        RateLimiter limiter(1000, [&now] { return now; });
        // A small request at time 0 is granted in full, out of that tick's 50-byte share at 1000
        // B/s.
        QCOMPARE(limiter.take(10), qint64(10));
        // Ten ticks pass with no reads, and the clock lands 3 ms into tick 10.
        now = 10 * RateLimiter::TickMs + 3;
        // Only the current tick's 50 bytes are granted, not the ten idle ticks' worth.
        QCOMPARE(limiter.take(100000), qint64(50));
        QCOMPARE(limiter.take(1), qint64(0));
        // The next share comes at the tick boundary, TickMs minus the 3 ms already spent.
        QCOMPARE(limiter.msUntilNextTick(), RateLimiter::TickMs - 3);
        now += limiter.msUntilNextTick();
        QCOMPARE(limiter.take(100000), qint64(50));
    }

    void noLimit()
    {
        qint64 now = 0;
        // A rate of 0 means no limit, so every request is granted in full, again and again.
        RateLimiter limiter(0, [&now] { return now; });
        QVERIFY(!limiter.limited());
        QCOMPARE(limiter.take(1 << 30), qint64(1 << 30));
        QCOMPARE(limiter.take(1 << 30), qint64(1 << 30));
    }

    void userIniValue_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<qint64>("bytesPerSecond");
        QTest::addColumn<bool>("logged");
        // An absent key or an explicit 0 means no limit and writes no log, while every other row
        // is logged.
        QTest::newRow("absent") << QByteArray("[SERVERS]\nNoSync=0\n") << qint64(0) << false;
        QTest::newRow("zero") << QByteArray("[DOWNLOAD]\nLimitKBps=0\n") << qint64(0) << false;
        // The value is read as kilobytes of 1024 bytes.
        QTest::newRow("500") << QByteArray("[DOWNLOAD]\nLimitKBps=500\n") << qint64(500 * 1024) << true;
        QTest::newRow("negative") << QByteArray("[DOWNLOAD]\nLimitKBps=-20\n") << qint64(0) << true;
        QTest::newRow("word") << QByteArray("[DOWNLOAD]\nLimitKBps=fast\n") << qint64(0) << true;
        QTest::newRow("fraction") << QByteArray("[DOWNLOAD]\nLimitKBps=1.5\n") << qint64(0) << true;
        QTest::newRow("list") << QByteArray("[DOWNLOAD]\nLimitKBps=1, 2\n") << qint64(0) << true;
        QTest::newRow("absurd") << QByteArray("[DOWNLOAD]\nLimitKBps=99999999999999\n") << qint64(0) << true;
        QTest::newRow("overflowing") << QByteArray("[DOWNLOAD]\nLimitKBps=99999999999999999999999\n") << qint64(0)
                                     << true;
    }

    void userIniValue()
    {
        QFETCH(QByteArray, ini);
        QFETCH(qint64, bytesPerSecond);
        QFETCH(bool, logged);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        setLauncherDir(dir.path());
        QFile file(dir.filePath(QStringLiteral("user.ini")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(ini);
        file.close();
        // The log sits in the working directory and is removed first, so its existence shows
        // whether this one call logged.
        QFile::remove(QStringLiteral("mainLog.log"));

        QCOMPARE(RateLimiter::limitFromUserIni(), bytesPerSecond);
        QFile log(QStringLiteral("mainLog.log"));
        QCOMPARE(log.exists(), logged);
        // A rejected value's log line must name the key.
        if (logged && bytesPerSecond == 0) {
            QVERIFY(log.open(QIODevice::ReadOnly));
            QVERIFY(log.readAll().contains("LimitKBps"));
        }
    }
};

QTEST_GUILESS_MAIN(TestRateLimiter)
#include "tst_ratelimiter.moc"
