// The choice of host for each request: spread by delivered rate, away from
// hosts that failed the unit or are benched, and nothing at all to choose
// with one host.

#include <QtTest>

#include "download/hostpool.h"

namespace {
const QStringList kThree{QStringLiteral("http://a/t"), QStringLiteral("http://b/t"), QStringLiteral("http://c/t")};

// Places `requests` requests one after the other as the scheduler does.
QVector<int> fill(const HostPool &pool, int requests, quint32 now)
{
    QVector<int> inFlight(pool.size(), 0);
    for (int i = 0; i < requests; ++i)
        ++inFlight[pool.choose(inFlight, 0, now)];
    return inFlight;
}

// Gives each host the rate of `bytesPerSecond` over one busy one-second tick.
void measure(HostPool &pool, const QVector<qint64> &bytesPerSecond)
{
    for (int i = 0; i < bytesPerSecond.size(); ++i)
        pool.received(i, bytesPerSecond[i]);
    pool.tick(1000, QVector<int>(bytesPerSecond.size(), 1));
}
} // namespace

class TestHostPool : public QObject
{
    Q_OBJECT

private slots:
    // A single host is always the answer, failed, benched or not: the
    // requests of a one-host run stay what they were.
    void oneHostIsAlwaysChosen()
    {
        HostPool pool({QStringLiteral("http://only/t")});
        pool.failed(0, 1000);
        QVERIFY(pool.isBenched(0, 1001));
        QCOMPARE(pool.choose({5}, 1U, 1001), 0);
        QVERIFY(!pool.hasOpenHost(1U, 1001));
        QCOMPARE(HostPool(QStringList()).size(), 1);
    }

    // Before anything is measured the requests go round the hosts; once
    // rates are known, each host holds requests in proportion to its rate,
    // and a host never measured is tried as if it were the fastest.
    void requestsFollowTheRates()
    {
        HostPool pool(kThree);
        QCOMPARE(fill(pool, 6, 0), (QVector<int>{2, 2, 2}));

        measure(pool, {800000, 100000, 100000});
        QCOMPARE(fill(pool, 10, 0), (QVector<int>{8, 1, 1}));

        HostPool unmeasured(kThree);
        unmeasured.received(0, 500000);
        unmeasured.received(1, 50000);
        unmeasured.tick(1000, {1, 1, 0});
        QVERIFY(!unmeasured.isMeasured(2));
        QCOMPARE(unmeasured.choose({1, 0, 0}, 0, 0), 2);
        // A tick without requests on a host tells nothing about it.
        unmeasured.tick(1000, {1, 1, 0});
        QCOMPARE(unmeasured.rate(1), 25000.0);
        unmeasured.tick(1000, {0, 0, 0});
        QCOMPARE(unmeasured.rate(1), 25000.0);
        // Requests that ended within the tick still show what the host did.
        unmeasured.received(2, 300000);
        unmeasured.tick(1000, {0, 0, 0});
        QCOMPARE(unmeasured.rate(2), 300000.0);
    }

    // By bytes a unit goes where it would be done soonest. A host not yet
    // measured is given small units only; while none is measured, a large
    // unit goes to the first host, however much that one holds.
    void unitsGoWhereTheyEndSoonest()
    {
        using Load = QVector<qint64>;
        HostPool pool(kThree);
        QCOMPARE(pool.choose(Load{5000000, 0, 0}, 1000000, 0, 0), 0);
        QCOMPARE(pool.choose(Load{5000000, 0, 0}, 100000, 0, 0), 1);

        measure(pool, {1000000, 200000, 0});
        QVERIFY(pool.isMeasured(1));
        QVERIFY(!pool.isMeasured(2));
        // 1 MB: done in 3 s behind the fast host's 2 MB, in 5 s on the
        // empty slow host.
        QCOMPARE(pool.choose(Load{2000000, 0, 0}, 1000000, 0, 0), 0);
        // A small unit is tried on the host not yet measured, or fills the
        // slow host.
        QCOMPARE(pool.choose(Load{2000000, 100000, 0}, 100000, 0, 0), 2);
        QCOMPARE(pool.choose(Load{2000000, 100000, 0}, 100000, 1U << 2, 0), 1);
        // A large one goes to the slow host once the fast one holds enough,
        // never to the one not measured.
        QCOMPARE(pool.choose(Load{20000000, 0, 0}, 1000000, 0, 0), 1);
    }

    // A unit goes to hosts it has not failed on first, to open hosts before
    // benched ones, and, all benched, to the one free again soonest.
    void failuresSteerAway()
    {
        HostPool pool(kThree);
        measure(pool, {1000000, 1000, 1000});
        QCOMPARE(pool.choose({0, 0, 0}, 0, 0), 0);
        QCOMPARE(pool.choose({0, 0, 0}, 1U << 0, 0), 1);
        pool.failed(1, 0);
        QCOMPARE(pool.choose({0, 0, 0}, 1U << 0, 100), 2);
        QVERIFY(pool.hasOpenHost(1U << 0, 100));
        pool.failed(2, 50);
        QVERIFY(!pool.hasOpenHost(1U << 0, 100));
        QCOMPARE(pool.choose({0, 0, 0}, 1U << 0, 100), 1);
        // Every host failed the unit: the open one comes first again.
        QCOMPARE(pool.choose({0, 0, 0}, 0x7U, 100), 0);
    }

    // Two seconds after the first failure in a row, doubling, at most a
    // minute; a success ends the bench and the series.
    void benchGrowsAndEnds()
    {
        HostPool pool(kThree);
        quint32 now = 0xFFFFF000U; // the tick count wraps during the bench
        const QList<quint32> expected{2000, 4000, 8000, 16000, 32000, 60000, 60000};
        for (const quint32 length : expected) {
            pool.failed(1, now);
            QVERIFY(pool.isBenched(1, now + length - 1));
            QVERIFY(!pool.isBenched(1, now + length));
            now += length;
        }
        QCOMPARE(pool.usage().at(1).failures, expected.size());
        pool.failed(1, now);
        pool.succeeded(1);
        QVERIFY(!pool.isBenched(1, now));
        pool.failed(1, now);
        QVERIFY(!pool.isBenched(1, now + 2000));
    }

    void usageIsKeptPerHost()
    {
        HostPool pool(kThree);
        pool.received(0, 100);
        pool.received(2, 7);
        pool.received(2, -5);
        pool.received(7, 1000);
        pool.requestsSent(2, 3);
        const QList<HostPool::Usage> usage = pool.usage();
        QCOMPARE(usage.size(), 3);
        QCOMPARE(usage.at(2).base, QStringLiteral("http://c/t"));
        QCOMPARE(usage.at(0).bytes, quint64(100));
        QCOMPARE(usage.at(2).bytes, quint64(7));
        QCOMPARE(usage.at(2).requests, 3);
        QCOMPARE(usage.at(1).requests, 0);
    }
};

QTEST_GUILESS_MAIN(TestHostPool)
#include "tst_hostpool.moc"
