// Which crawling unit a faster host is asked for at the tail of a run: only
// one whose request gets several times less than one more request on the
// faster host would, never one the host failed or one already raced, and the
// one with the most left first.

#include <QtTest>

#include "download/hostpool.h"
#include "download/tailrace.h"

Q_DECLARE_METATYPE(TailRace::Runner)

namespace {
using Runner = TailRace::Runner;

Runner runner(int host, quint64 left, bool downloading = true, bool raced = false, HostPool::HostSet failed = 0)
{
    Runner r;
    r.host = host;
    r.bytesLeft = left;
    r.downloading = downloading;
    r.raced = raced;
    r.failedHosts = failed;
    return r;
}
} // namespace

class TestTailRace : public QObject
{
    Q_OBJECT

private slots:
    void pickSlow_data()
    {
        QTest::addColumn<int>("to");
        QTest::addColumn<QVector<int>>("inFlight");
        QTest::addColumn<QVector<Runner>>("runners");
        QTest::addColumn<int>("expected");

        // Host 0 delivers 800 kB/s, host 1 100 kB/s, host 2 is not measured.
        QTest::newRow("four times slower races")
            << 0 << QVector<int>{1, 1, 0} << QVector<Runner>{runner(0, 10), runner(1, 500)} << 1;
        QTest::newRow("less than four times slower stays")
            << 0 << QVector<int>{3, 1, 0} << QVector<Runner>{runner(1, 500)} << -1;
        QTest::newRow("never from the faster to the slower")
            << 1 << QVector<int>{4, 1, 0} << QVector<Runner>{runner(0, 500)} << -1;
        QTest::newRow("most left first, earliest of equals")
            << 0 << QVector<int>{1, 3, 0} << QVector<Runner>{runner(1, 100), runner(1, 900), runner(1, 900)} << 1;
        QTest::newRow("raced, idle or failed on the faster host stay")
            << 0 << QVector<int>{1, 4, 0}
            << QVector<Runner>{runner(1, 900, true, true), runner(1, 800, false), runner(1, 700, true, false, 1U),
                               runner(1, 10, true, false, 2U)}
            << 3;
        QTest::newRow("a host not measured counts as nothing")
            << 0 << QVector<int>{7, 0, 1} << QVector<Runner>{runner(2, 50)} << 0;
    }

    void pickSlow()
    {
        QFETCH(int, to);
        QFETCH(QVector<int>, inFlight);
        QFETCH(QVector<Runner>, runners);
        QFETCH(int, expected);

        HostPool hosts({QStringLiteral("http://a/t"), QStringLiteral("http://b/t"), QStringLiteral("http://c/t")});
        hosts.received(0, 800000);
        hosts.received(1, 100000);
        hosts.tick(1000, {1, 1, 1});
        QVERIFY(!hosts.isMeasured(2));

        QCOMPARE(TailRace::pickSlow(hosts, to, inFlight, runners), expected);
    }
};

QTEST_GUILESS_MAIN(TestTailRace)
#include "tst_tailrace.moc"
