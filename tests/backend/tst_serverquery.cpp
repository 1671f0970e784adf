#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>

#include "backend/serverquery.h"
#include "core/endpoints.h"
#include "support/devserverprocess.h"
#include "support/fixtures.h"

namespace {
std::atomic<quint32> g_now{1000000};
quint32 fakeClock()
{
    return g_now.load();
}

// Returns once every call queued to the query's thread so far has run.
void drain(ServerQuery &query)
{
    QMetaObject::invokeMethod(
        query.workerForTesting(), [] {}, Qt::BlockingQueuedConnection);
}
} // namespace

class TestServerQuery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_api.isValid());
        m_server = std::make_unique<DevServerProcess>(DevServerProcess::Options{m_api.path(), {}, false, {}});
        QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
        qputenv("KESTRIN_PRIMARY_URL", m_server->baseUrl().toUtf8());
        qputenv("KESTRIN_STATUS_FALLBACK_URL", m_server->url("/serv.php?id=%1").toUtf8());
        ServerQuery::setClockForTesting(&fakeClock);
    }

    void init()
    {
        g_now = 1000000;
        ServerQuery::setIntervalForTesting(0);
        setStatusUrlIndex(0);
        QVERIFY(m_server->clearFaults());
        QVERIFY(m_server->clearLog());
    }

    void replies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("players");
        QTest::addColumn<int>("total");
        QTest::newRow("15/200") << QByteArray("15/200") << 15 << 200;
        QTest::newRow("15/200/") << QByteArray("15/200/") << 0 << 0;
        QTest::newRow("empty") << QByteArray() << 0 << 0;
        QTest::newRow("abc/def") << QByteArray("abc/def") << 0 << 0;
    }

    // Every reply is reported, a malformed one as 0 of 0.
    void replies()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, players);
        QFETCH(int, total);
        QVERIFY(writeFile(m_api.filePath("serv1.txt"), body));
        ServerQuery query("1.2.3.4", 7771, 0);
        QSignalSpy info(&query, &ServerQuery::infoUpdated);
        QVERIFY(info.wait(10000));
        QCOMPARE(info.at(0).at(0).toInt(), players);
        QCOMPARE(info.at(0).at(1).toInt(), total);
        QCOMPARE(query.addr(), QStringLiteral("1.2.3.4"));
        QCOMPARE(query.port(), quint16(7771));
    }

    void numberInPathAndParameter_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("target");
        QTest::newRow("status files") << 0 << "/serv3.txt?id=3";
        QTest::newRow("status fallback") << 1 << "/serv.php?id=3";
    }

    // The server on port 7773 has status id 2 and asks number 3 both ways.
    void numberInPathAndParameter()
    {
        QFETCH(int, index);
        QFETCH(QString, target);
        QVERIFY(writeFile(m_api.filePath("serv3.txt"), "42/100"));
        setStatusUrlIndex(index);
        ServerQuery query("1.2.3.4", 7773, 2);
        QSignalSpy info(&query, &ServerQuery::infoUpdated);
        QVERIFY(info.wait(10000));
        QCOMPARE(info.at(0), (QVariantList{42, 100}));
        const QList<DevServerProcess::Request> log = m_server->requestLog();
        QCOMPARE(log.size(), 1);
        QCOMPARE(log[0].target, target);
        QCOMPARE(log[0].params.value("id"), QStringLiteral("3"));
    }

    void secondCallWithin25Seconds()
    {
        QVERIFY(writeFile(m_api.filePath("serv1.txt"), "1/10"));
        ServerQuery query("a", 7771, 0);
        QSignalSpy info(&query, &ServerQuery::infoUpdated);
        QVERIFY(info.wait(10000));

        g_now += ServerQuery::QueryGuard;
        query.startHttpReq();
        drain(query);
        QCOMPARE(m_server->requestCount(), 1);

        // The next call is past the guard; its answer marks that every
        // earlier call has run.
        QVERIFY(writeFile(m_api.filePath("serv1.txt"), "9/10"));
        g_now += 1;
        query.startHttpReq();
        QTRY_COMPARE_WITH_TIMEOUT(info.last(), (QVariantList{9, 10}), 10000);
        QCOMPARE(info.count(), 2);
        QCOMPARE(m_server->requestCount(), 2);
    }

    // Right after a system start the tick count is still within the guard of
    // the initial lastQuery 0: the first query waits for the next round.
    void firstQueryPostponedAfterSystemStart()
    {
        QVERIFY(writeFile(m_api.filePath("serv1.txt"), "3/30"));
        g_now = 1000;
        ServerQuery::setIntervalForTesting(100);
        ServerQuery query("a", 7771, 0);
        QSignalSpy info(&query, &ServerQuery::infoUpdated);
        drain(query);
        QCOMPARE(m_server->requestCount(), 0);
        g_now = 60000;
        QVERIFY(info.wait(10000));
        QCOMPARE(info.at(0), (QVariantList{3, 30}));
    }

    void pollsAgainAfterTheInterval()
    {
        QVERIFY(writeFile(m_api.filePath("serv1.txt"), "5/50"));
        ServerQuery::setIntervalForTesting(100);
        ServerQuery query("a", 7771, 0);
        QSignalSpy info(&query, &ServerQuery::infoUpdated);
        QVERIFY(info.wait(10000));
        QVERIFY(writeFile(m_api.filePath("serv1.txt"), "6/50"));
        g_now += ServerQuery::QueryGuard + 1;
        QVERIFY(info.wait(10000));
        QCOMPARE(info.at(1), (QVariantList{6, 50}));
    }

    void refusedReplies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("status");
        QTest::newRow("server error") << QByteArray("1/2") << "500";
        QTest::newRow("status file as large as a download")
            << QByteArray("1/2" + QByteArray(int(StatusReplyMaxSize), ' ')) << QString();
    }

    // A failed query reports nothing, so the row keeps its last numbers; the
    // next query's answer shows that none came before it.
    void refusedReplies()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, status);
        QVERIFY(writeFile(m_api.filePath("serv1.txt"), body));
        if (!status.isEmpty())
            QVERIFY(m_server->setFault("/serv1.txt", "status", {{"status", status}, {"times", "3"}}));
        ServerQuery::setIntervalForTesting(50);
        ServerQuery query("a", 7771, 0);
        QSignalSpy info(&query, &ServerQuery::infoUpdated);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requestCount(), 3, 15000);

        QVERIFY(writeFile(m_api.filePath("serv1.txt"), "8/80"));
        g_now += ServerQuery::QueryGuard + 1;
        QTRY_COMPARE_WITH_TIMEOUT(info.count(), 1, 10000);
        QCOMPARE(info.at(0), (QVariantList{8, 80}));
        QCOMPARE(m_server->requestCount(), 4);
    }

    void negativeIdNeverAsks()
    {
        ServerQuery query("a", 7771, -1);
        QVERIFY(!query.workerForTesting());
        QSignalSpy info(&query, &ServerQuery::infoUpdated);
        query.startHttpReq();
        QTest::qWait(200);
        QCOMPARE(m_server->requestCount(), 0);
        QCOMPARE(info.count(), 0);
    }

    // Leaving the launcher must not wait for a status host that hangs.
    void destructionStopsAndJoins()
    {
        QVERIFY(writeFile(m_api.filePath("serv1.txt"), "1/2"));
        QVERIFY(m_server->setFault("/serv1.txt", "stall", {{"seconds", "30"}}));
        auto query = std::make_unique<ServerQuery>("a", 7771, 0);
        QPointer<QObject> worker = query->workerForTesting();
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requestCount(), 1, 10000);
        QElapsedTimer clock;
        clock.start();
        query.reset();
        // Three attempts of 3 s would take 9 s; an interrupted one ends at once.
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(worker.isNull());
    }

    // A row may own its query as a child.
    void childOfItsRow()
    {
        QVERIFY(writeFile(m_api.filePath("serv1.txt"), "2/20"));
        auto row = std::make_unique<QObject>();
        auto *query = new ServerQuery("a", 7771, 0, row.get());
        QCOMPARE(query->thread(), row->thread());
        QSignalSpy info(query, &ServerQuery::infoUpdated);
        QVERIFY(info.wait(10000));
        row.reset();
    }

private:
    QTemporaryDir m_api;
    std::unique_ptr<DevServerProcess> m_server;
};

QTEST_GUILESS_MAIN(TestServerQuery)
#include "tst_serverquery.moc"
