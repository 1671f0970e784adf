// The list files of a cycle fetched together on a kept connection, against
// kestrin-devserver: conditional requests and 304s on the next batch, a
// changed file fetched whole, and a failure that costs three attempts, each on
// connections of its own; what each file's fetch cost is counted.

#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include "net/batchget.h"
#include "support/devserverprocess.h"

class TestBatchGet : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_content;
    std::unique_ptr<DevServerProcess> m_server;

    bool writeFile(const QString &name, const QByteArray &data)
    {
        QFile file(m_content.filePath(name));
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
    }

    QVector<BatchGet::File> lists() const
    {
        QVector<BatchGet::File> files(2);
        files[0].url = m_server->url(QStringLiteral("/sync.lst"));
        files[1].url = m_server->url(QStringLiteral("/sync.lst.hash"));
        return files;
    }

    QSet<int> ports(const QString &path = QString()) const
    {
        QSet<int> seen;
        for (const auto &request : m_server->requestLog(path))
            seen.insert(request.remotePort);
        return seen;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_content.isValid());
        QVERIFY(writeFile(QStringLiteral("sync.lst"), "[entries]\n"));
        QVERIFY(writeFile(QStringLiteral("sync.lst.hash"), "0123"));
        m_server =
            std::make_unique<DevServerProcess>(DevServerProcess::Options{QString(), {m_content.path()}, false, {}});
        QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
    }

    void init()
    {
        QVERIFY(m_server->clearFaults());
        QVERIFY(m_server->clearLog());
    }

    // The confirming batch asks conditionally over the connections of the
    // first, and a 304 hands back the first answer's bytes; a file changed in
    // between comes whole.
    void nextBatchAsksConditionallyOnTheKeptConnection()
    {
        BatchGet batch;
        QVector<BatchGet::File> files = lists();
        QVERIFY(batch.fetch(files, 3, 10000));
        QCOMPARE(files.at(0).body, QByteArray("[entries]\n"));
        QCOMPARE(files.at(1).body, QByteArray("0123"));
        QVERIFY(!files.at(0).notModified && !files.at(1).notModified);
        QCOMPARE(files.at(0).requests, 1);
        QCOMPARE(files.at(0).failed, 0);
        QCOMPARE(files.at(0).bytes, qint64(10));
        QCOMPARE(files.at(1).bytes, qint64(4));
        const QSet<int> first = ports();

        QVERIFY(m_server->clearLog());
        QVERIFY(batch.fetch(files, 3, 10000));
        QCOMPARE(files.at(0).body, QByteArray("[entries]\n"));
        QCOMPARE(files.at(1).body, QByteArray("0123"));
        QVERIFY(files.at(0).notModified && files.at(1).notModified);
        // A 304 is a request without a body.
        QCOMPARE(files.at(0).requests, 1);
        QCOMPARE(files.at(0).bytes + files.at(1).bytes, qint64(0));
        const auto log = m_server->requestLog();
        QCOMPARE(log.size(), 2);
        for (const auto &request : log) {
            QCOMPARE(request.status, 304);
            QVERIFY(!request.headers.value(QStringLiteral("if-none-match")).isEmpty());
            QVERIFY(!request.headers.value(QStringLiteral("if-modified-since")).isEmpty());
        }
        // Over HTTP/1.1 the framework may have answered the first batch on one
        // connection and open a second one beside it for the second batch's
        // other request; what must hold is that the kept connection is used.
        QVERIFY2(first.intersects(ports()), "the second batch opened connections of its own only");

        // Another size makes another entity tag.
        QVERIFY(writeFile(QStringLiteral("sync.lst"), "[entries]\nchanged\n"));
        QVERIFY(m_server->clearLog());
        QVERIFY(batch.fetch(files, 3, 10000));
        QCOMPARE(files.at(0).body, QByteArray("[entries]\nchanged\n"));
        QVERIFY(!files.at(0).notModified);
        QVERIFY(files.at(1).notModified);
        QVERIFY(writeFile(QStringLiteral("sync.lst"), "[entries]\n"));
    }

    // Three attempts, the first on the kept connection and each further one
    // on a connection of its own; what arrived is not asked for again, and a
    // failed batch keeps no connection for the next one.
    void failureCostsThreeAttemptsOnFreshConnections()
    {
        BatchGet batch;
        QVector<BatchGet::File> files = lists();
        QVERIFY(batch.fetch(files, 3, 10000));
        const QSet<int> kept = ports();

        QVERIFY(m_server->clearLog());
        QVERIFY(m_server->setFault(QStringLiteral("/sync.lst.hash"), QStringLiteral("status"), {{"status", "500"}}));
        QVERIFY(!batch.fetch(files, 3, 10000));
        QVERIFY(files.at(0).ok);
        QVERIFY(!files.at(1).ok);
        QCOMPARE(files.at(1).status, 500);
        // What the fetch cost, over its attempts: the list once, the hash
        // three times, each failed, with no bytes counted for the error page.
        QCOMPARE(files.at(0).requests, 1);
        QCOMPARE(files.at(0).failed, 0);
        QCOMPARE(files.at(1).requests, 3);
        QCOMPARE(files.at(1).failed, 3);
        QCOMPARE(files.at(1).bytes, qint64(0));
        QCOMPARE(m_server->requestCount(QStringLiteral("/sync.lst.hash")), 3);
        QCOMPARE(m_server->requestCount(QStringLiteral("/sync.lst")), 4); // the hash's path starts the same
        QList<int> attempts;
        for (const auto &request : m_server->requestLog(QStringLiteral("/sync.lst.hash")))
            attempts << request.remotePort;
        QVERIFY(kept.contains(attempts.at(0)));
        QVERIFY(!kept.contains(attempts.at(1)) && !kept.contains(attempts.at(2)));
        QVERIFY(attempts.at(1) != attempts.at(2));

        QVERIFY(m_server->clearFaults());
        QVERIFY(m_server->clearLog());
        QVERIFY(batch.fetch(files, 3, 10000));
        QVERIFY(!ports().intersects(QSet<int>(attempts.cbegin(), attempts.cend())));
    }
};

QTEST_GUILESS_MAIN(TestBatchGet)
#include "tst_batchget.moc"
