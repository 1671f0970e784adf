// The link simulator: what its schedule decides for each byte (delay, the
// shared line, the handshake), and that the proxy carries requests and
// answers of parallel connections intact through that schedule.

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

#include "tools/linksim/linkproxy.h"
#include "tools/linksim/linkschedule.h"

namespace {

// A byte per microsecond makes the line's times easy to read.
constexpr qint64 kOneBytePerUs = 8'000'000;

struct Send
{
    bool down;    // server to player
    qint64 nowUs; // when it is handed over
    qint64 bytes;
};

} // namespace

Q_DECLARE_METATYPE(Send)

class TestLinkSim : public QObject
{
    Q_OBJECT

private slots:
    void schedule_data()
    {
        QTest::addColumn<QList<Send>>("sends");
        QTest::addColumn<QList<qint64>>("arrivals");
        QTest::addColumn<qint64>("queuedUs");

        // Round trip 40 ms: 20 ms each way; the connection is ready at 40 ms.
        QTest::newRow("request before the handshake waits for it")
            << QList<Send>{{false, 0, 100}, {false, 50'000, 100}} << QList<qint64>{60'000, 70'000} << qint64(0);
        QTest::newRow("an idle line costs only the bytes' own time")
            << QList<Send>{{true, 100'000, 1000}} << QList<qint64>{121'000} << qint64(0);
        QTest::newRow("bytes of parallel answers queue on one line")
            << QList<Send>{{true, 0, 10'000}, {true, 0, 10'000}, {true, 5'000, 1'000}}
            << QList<qint64>{30'000, 40'000, 41'000} << qint64(10'000 + 15'000);
        QTest::newRow("the line is free again after a pause")
            << QList<Send>{{true, 0, 10'000}, {true, 50'000, 10'000}} << QList<qint64>{30'000, 80'000} << qint64(0);
        QTest::newRow("upstream is never throttled") << QList<Send>{{true, 0, 1'000'000}, {false, 60'000, 1'000'000}}
                                                     << QList<qint64>{1'020'000, 80'000} << qint64(0);
    }

    void schedule()
    {
        QFETCH(QList<Send>, sends);
        QFETCH(QList<qint64>, arrivals);
        QFETCH(qint64, queuedUs);

        LinkSchedule link(40'000, kOneBytePerUs);
        const qint64 ready = link.connectionReady(0);
        QCOMPARE(ready, qint64(40'000));
        QList<qint64> got;
        qint64 down = 0, up = 0;
        for (const Send &send : sends) {
            got << (send.down ? link.downstream(send.nowUs, send.bytes) : link.upstream(send.nowUs, ready, send.bytes));
            (send.down ? down : up) += send.bytes;
        }
        QCOMPARE(got, arrivals);
        QCOMPARE(link.queuedUs(), queuedUs);
        QCOMPARE(link.downstreamBytes(), down);
        QCOMPARE(link.upstreamBytes(), up);
        QCOMPARE(link.lineBusyUs(), down);
    }

    // Small pieces at a rate that is not a whole number of microseconds per
    // byte still add up to the exact rate.
    void rateHoldsOverManyPieces()
    {
        LinkSchedule link(0, 100'000'000); // 0.08 µs per byte
        qint64 arrival = 0;
        for (int i = 0; i < 1000; ++i)
            arrival = link.downstream(0, 1250);
        QCOMPARE(arrival, qint64(100'000)); // 1.25 MB at 12.5 MB/s
    }

    // Two players' connections at once through the proxy: each request reaches
    // the server, each answer reaches its player whole and in order, the
    // server's close arrives after the last byte, and every byte went through
    // the schedule.
    void proxyCarriesParallelConnections()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        std::vector<QByteArray> requestsSeen;
        connect(&server, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
                    socket->setProperty("got", socket->property("got").toByteArray() + socket->readAll());
                    const QByteArray got = socket->property("got").toByteArray();
                    if (!got.endsWith('\n'))
                        return;
                    requestsSeen.push_back(got);
                    const char tag = got.at(got.size() - 2);
                    QByteArray answer(300 * 1024, tag);
                    for (int i = 0; i < answer.size(); i += 97)
                        answer[i] = char(i);
                    socket->write(answer);
                    socket->disconnectFromHost();
                });
            }
        });

        LinkProxy proxy(server.serverPort(), 10'000, 80'000'000);
        QVERIFY(proxy.listen());

        struct Player
        {
            QTcpSocket socket;
            QByteArray received;
            bool closed = false;
        };
        std::vector<std::unique_ptr<Player>> players;
        for (char tag : {'a', 'b'}) {
            auto player = std::make_unique<Player>();
            Player *p = player.get();
            connect(&p->socket, &QTcpSocket::readyRead, this, [p] { p->received += p->socket.readAll(); });
            connect(&p->socket, &QTcpSocket::disconnected, this, [p] {
                p->received += p->socket.readAll();
                p->closed = true;
            });
            p->socket.connectToHost(QHostAddress::LocalHost, proxy.port());
            p->socket.write(QByteArray("get ") + tag + '\n');
            players.push_back(std::move(player));
        }
        QTRY_VERIFY_WITH_TIMEOUT(players[0]->closed && players[1]->closed, 20000);

        QCOMPARE(requestsSeen.size(), size_t(2));
        for (int i = 0; i < 2; ++i) {
            const char tag = i == 0 ? 'a' : 'b';
            QByteArray expected(300 * 1024, tag);
            for (int j = 0; j < expected.size(); j += 97)
                expected[j] = char(j);
            QCOMPARE(players[size_t(i)]->received.size(), expected.size());
            QVERIFY(players[size_t(i)]->received == expected);
        }
        QCOMPARE(proxy.connectionsAccepted(), 2);
        QCOMPARE(proxy.schedule().downstreamBytes(), qint64(2 * 300 * 1024));
        QCOMPARE(proxy.schedule().upstreamBytes(), qint64(2 * 6));
        // 10 bytes per microsecond at 80 Mbit/s.
        QCOMPARE(proxy.schedule().lineBusyUs(), qint64(2 * 300 * 1024 / 10));
    }
};

QTEST_GUILESS_MAIN(TestLinkSim)
#include "tst_linksim.moc"
