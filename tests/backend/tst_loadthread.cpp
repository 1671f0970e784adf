/*
 * Drives LoadThread through LoaderHarness against two local development servers: A serves the API
 * and the content, and B is the fallback. The tests check the order of the loader's events, which
 * hosts it asks, what it caches, and how it copes with dead hosts, bad replies, stalls, redirect
 * loops and closing. initTestCase() writes the picture files and B's fixed replies and starts both
 * servers once for the whole run. init() restores A's healthy replies, clears faults and logs,
 * points the environment at A with B as fallback, and gives each test a fresh launcher directory;
 * a test then changes one reply or fault and starts a harness.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "backend/backendreplies.h"
#include "backend/loadthread.h"
#include "core/endpoints.h"
#include "core/launcherdir.h"
#include "loaderharness.h"
#include "pictures.h"
#include "storage/binarylist.h"
#include "support/devserverprocess.h"
#include "net/webrequest.h"
#include "support/fixtures.h"

namespace {
using Params = QMap<QString, QString>;

// Port 1 on loopback serves as a host that does not answer, for tests that need the API or every
// host unreachable.
const QString Dead = QStringLiteral("http://127.0.0.1:1");

QByteArray j(const char *text)
{
    // Every single quote becomes a double quote, so JSON can sit in C++ strings; the texts must
    // therefore hold no apostrophes.
    return QByteArray(text).replace('\'', '"');
}

// init() writes this as A's server list, and wholeSequence expects these exact bytes in the binary
// list file afterwards.
const QByteArray Servers = j("[{'new_name':'Alpha','addr':'10.0.0.1','port':7771},"
                             "{'new_name':'Beta','addr':'10.0.0.2','port':7772},"
                             "{'new_name':'Gamma','addr':'10.0.0.3','port':7773}]");
// One server only, so events from B or from the cache are told apart from A's three servers.
const QByteArray FallbackServers = j("[{'new_name':'Fallback','addr':'10.9.9.9','port':7771}]");
// The image URLs carry {{base}}; wholeSequence finds the cached files under server->url(), so the
// serving host's base takes its place.
const QByteArray News =
    j("[{'caption':'One','text':'t1','date':'01.01','link':'https://a','image':'{{base}}/pics/one.png'},"
      "{'caption':'Two','text':'t2','date':'02.01','link':'https://b','image':'{{base}}/pics/two.png'}]");
// The update step reports no action, so the sequence goes on to the server list.
const QByteArray NoUpdate = j("{'act':'none','latest_version':'3.2.2.3'}");

void pointAt(const QString &primary, const QString &cdn, const QString &fallback)
{
    qputenv("KESTRIN_PRIMARY_URL", primary.toUtf8());
    qputenv("KESTRIN_CDN_URL", cdn.toUtf8());
    qputenv("KESTRIN_FALLBACK_URL", fallback.toUtf8());
    // The status fallback is the fallback host's serv.php, with %1 left for the server id.
    qputenv("KESTRIN_STATUS_FALLBACK_URL", (fallback + "/serv.php?id=%1").toUtf8());
}

// Keeps only server events and serverListLoaded, so comparisons ignore state and picture events.
QStringList serverEvents(const QStringList &events)
{
    QStringList out;
    for (const QString &event : events) {
        if (event.startsWith(QLatin1String("server:")) || event == QLatin1String("serverListLoaded"))
            out << event;
    }
    return out;
}

QStringList targets(const QList<DevServerProcess::Request> &log)
{
    QStringList out;
    for (const DevServerProcess::Request &request : log)
        out << request.path + (request.params.contains("data") ? "?data=" + request.params.value("data") : QString());
    return out;
}
} // namespace

class TestLoadThread : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The three directories are members, so the servers can serve from them for the whole run.
        QVERIFY(m_apiA.isValid() && m_apiB.isValid() && m_content.isValid());
        QVERIFY(writeFile(m_content.filePath("pics/one.png"), pngPicture(300, 150, Qt::red)));
        QVERIFY(writeFile(m_content.filePath("pics/two.png"), pngPicture(200, 100, Qt::blue)));
        // Fetched once but refused for its pixel size; newsPictures expects it neither shown nor
        // cached.
        QVERIFY(writeFile(m_content.filePath("pics/bomb.png"), pngBomb(5000, 5000)));
        QByteArray big = pngPicture(8, 8);
        // A valid 8x8 PNG followed by NewsPictureMaxSize zero bytes is bigger than the picture
        // size bound yet still starts as a PNG.
        big.append(QByteArray(int(NewsPictureMaxSize), '\0'));
        QVERIFY(writeFile(m_content.filePath("pics/big.png"), big));
        // B's replies never change during the run; init() resets only A's.
        QVERIFY(writeFile(m_apiB.filePath("servers.json"), FallbackServers));
        QVERIFY(writeFile(m_apiB.filePath("news.json"), "[]"));
        QVERIFY(writeFile(m_apiB.filePath("updates.json"), NoUpdate));

        // Arguments are the API directory, the content directories, the TLS flag and extra
        // options; both servers serve the same content.
        m_a =
            std::make_unique<DevServerProcess>(DevServerProcess::Options{m_apiA.path(), {m_content.path()}, false, {}});
        m_b =
            std::make_unique<DevServerProcess>(DevServerProcess::Options{m_apiB.path(), {m_content.path()}, false, {}});
        QVERIFY2(m_a->start(), qPrintable(m_a->errorString()));
        QVERIFY2(m_b->start(), qPrintable(m_b->errorString()));
    }

    void init()
    {
        // Replies as a healthy backend gives them; a test changes what it needs.
        QVERIFY(writeFile(m_apiA.filePath("servers.json"), Servers));
        QVERIFY(writeFile(m_apiA.filePath("news.json"), News));
        QVERIFY(writeFile(m_apiA.filePath("updates.json"), NoUpdate));
        // Removes the ping reply that cdnMissing writes, so later tests get A's usual ping.
        QFile::remove(m_apiA.filePath("ping.json"));
        for (DevServerProcess *server : {m_a.get(), m_b.get()}) {
            // Faults and request logs live in the server processes and would otherwise carry into
            // the next test's counts.
            QVERIFY(server->clearFaults());
            QVERIFY(server->clearLog());
        }
        // A's base with a slash is the content host; B is only the fallback.
        pointAt(m_a->baseUrl(), m_a->baseUrl() + "/", m_b->baseUrl());
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        setLauncherDir(m_dir->path());
    }

    void wholeSequence_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("http") << false;
        QTest::newRow("https") << true;
    }

    // The status texts in order, each step's signals after its text, and
    // loadFinish() last.
    void wholeSequence()
    {
        QFETCH(bool, tls);
        // Built in both rows but started only for https; it serves the same directories as A.
        DevServerProcess secure({m_apiA.path(), {m_content.path()}, true, {}});
        DevServerProcess *server = m_a.get();
        if (tls) {
            QVERIFY2(secure.start(), qPrintable(secure.errorString()));
            server = &secure;
            // init() pointed the environment at A, so it is pointed again at the TLS server.
            pointAt(server->baseUrl(), server->baseUrl() + "/", m_b->baseUrl());
        }

        LoaderHarness harness;
        harness.loader()->setImageDelayForTesting(0);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(harness.ended(), 20000);

        // The steps run in order (availability check, update check, server list, news, pictures),
        // each step's signals follow its own state text, and ended comes after loadFinish.
        QCOMPARE(harness.events(), (QStringList{
                                       "state:Проверка доступности серверов...|",
                                       "state:Проверка обновлений...|",
                                       "state:Загрузка списка серверов...|",
                                       "server:Alpha|10.0.0.1|7771",
                                       "server:Beta|10.0.0.2|7772",
                                       "server:Gamma|10.0.0.3|7773",
                                       "serverListLoaded",
                                       "state:Загрузка новостей...|",
                                       "newsListLoaded",
                                       "state:Загрузка изображений...|",
                                       "image:0",
                                       "image:1",
                                       "loadFinish",
                                       "ended",
                                   }));
        QCOMPARE(harness.news().captions(), (QStringList{"One", "Two"}));
        QCOMPARE(harness.images().value(0).size(), QSize(300, 150));
        QCOMPARE(harness.images().value(1).pixelColor(0, 0), QColor(Qt::blue));

        // The primary answered, so the content base is the probed host with a slash and the status
        // index stays 0.
        QCOMPARE(cdnBase(), server->baseUrl() + "/");
        QCOMPARE(statusUrlIndex(), 0);
        // The cached list holds the reply bytes unchanged.
        QCOMPARE(readBinaryList("/zt_servers.bin"), Servers);
        QVERIFY(QFile::exists(LoadThread::cacheFilePath(server->url("/pics/one.png"))));
        QVERIFY(QFile::exists(LoadThread::cacheFilePath(server->url("/pics/two.png"))));

        // Exactly seven requests, none repeated: the signed ping, the content probe, one per step
        // and one per picture.
        const QList<DevServerProcess::Request> log = server->requestLog();
        QCOMPARE(targets(log),
                 (QStringList{"/api_v2.php?data=ping", "/ping.txt", "/api_v2.php?data=updates",
                              "/api_v2.php?data=servers", "/api_v2.php?data=news", "/pics/one.png", "/pics/two.png"}));
        // The update request carries the version as a parameter, and requests carry the matching
        // user agent.
        QCOMPARE(log[2].params.value("version"), QStringLiteral("3.2.2.3"));
        QCOMPARE(log[0].userAgent, QStringLiteral("KestrinRP/3.2.2.3"));
        QCOMPARE(m_b->requestCount(), 0);
    }

    void cacheFilePath()
    {
        // The file name is the MD5 hex of the whole URL under the launcher's cache directory, so
        // any change to the URL, even one character, gives another file.
        QCOMPARE(LoadThread::cacheFilePath("http://x/a.png"),
                 m_dir->path() + "/cache/" + md5Hex(QByteArray("http://x/a.png")));
    }

    // The API host does not answer: the fallback host serves the API and the
    // status script becomes the status source; the content host stays.
    void apiDown()
    {
        // Only the API host is dead: A still hears the content probe, B gets the three API steps
        // but no ping, and the status index becomes 1, with B's serv.php as the format.
        pointAt(Dead, m_a->baseUrl() + "/", m_b->baseUrl());
        LoaderHarness harness;
        harness.loader()->setImageDelayForTesting(0);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(harness.ended(), 20000);
        QVERIFY(harness.events().contains("loadFinish"));
        QCOMPARE(serverEvents(harness.events()), (QStringList{"server:Fallback|10.9.9.9|7771", "serverListLoaded"}));
        QCOMPARE(statusUrlIndex(), 1);
        QCOMPARE(statusUrlFormat(), m_b->baseUrl() + "/serv.php?id=%1");
        QCOMPARE(cdnBase(), m_a->baseUrl() + "/");
        QCOMPARE(targets(m_a->requestLog()), QStringList{"/ping.txt"});
        QCOMPARE(targets(m_b->requestLog()),
                 (QStringList{"/api_v2.php?data=updates", "/api_v2.php?data=servers", "/api_v2.php?data=news"}));
    }

    // The ping reply names no content host: the probe cannot succeed, the
    // fallback host becomes the content host and hears one signed ping.
    void cdnMissing()
    {
        // An object without a content host field, so the probe has no host to try.
        QVERIFY(writeFile(m_apiA.filePath("ping.json"), "{\"other\":1}"));
        LoaderHarness harness;
        harness.loader()->setImageDelayForTesting(0);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(harness.ended(), 20000);
        QVERIFY(harness.events().contains("loadFinish"));
        QCOMPARE(cdnBase(), m_b->baseUrl() + "/");
        QCOMPARE(statusUrlIndex(), 0);
        // B hears only the ping, while A still serves the list: three servers plus
        // serverListLoaded make four events.
        QCOMPARE(targets(m_b->requestLog()), QStringList{"/api_v2.php?data=ping"});
        QCOMPARE(serverEvents(harness.events()).size(), 4);
    }

    void serverList_data()
    {
        QTest::addColumn<bool>("online");
        QTest::addColumn<QByteArray>("reply"); // null: the request fails
        QTest::addColumn<QByteArray>("cache");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QByteArray>("cacheAfter");

        const QString builtIn = QString::fromUtf8(BuiltInServerAddress);
        const QStringList builtIns{"server:Москва|" + builtIn + "|7771", "server:Санкт-Петербург|" + builtIn + "|7772",
                                   "serverListLoaded"};
        const QStringList fromServers{"server:Alpha|10.0.0.1|7771", "server:Beta|10.0.0.2|7772",
                                      "server:Gamma|10.0.0.3|7773", "serverListLoaded"};
        const QStringList fromCache{"server:Fallback|10.9.9.9|7771", "serverListLoaded"};
        const QByteArray errorPage("<html><body>Please log in to the network</body></html>");

        // Offline rows point every host at Dead, and a null reply makes A answer 500. Without a
        // usable reply the cache is shown, and without a cache the two built-in servers. A JSON
        // array replaces the cache, even when it is empty; an HTML page or an object does not.
        QTest::newRow("no network, no cache") << false << QByteArray() << QByteArray() << builtIns << QByteArray();
        QTest::newRow("no network, cache") << false << QByteArray() << FallbackServers << fromCache << FallbackServers;
        QTest::newRow("failed request, cache")
            << true << QByteArray() << FallbackServers << fromCache << FallbackServers;
        QTest::newRow("good reply replaces the cache") << true << Servers << FallbackServers << fromServers << Servers;
        QTest::newRow("error page keeps the cache")
            << true << errorPage << FallbackServers << fromCache << FallbackServers;
        QTest::newRow("object keeps the cache")
            << true << j("{'servers':[]}") << FallbackServers << fromCache << FallbackServers;
        QTest::newRow("error page, no cache") << true << errorPage << QByteArray() << builtIns << QByteArray();
        // ApiReplyMaxSize spaces inside brackets is two bytes past the bound, so it is refused
        // though it is valid JSON.
        QTest::newRow("list larger than the bound keeps the cache")
            << true << QByteArray("[" + QByteArray(int(ApiReplyMaxSize), ' ') + "]") << FallbackServers << fromCache
            << FallbackServers;
        QTest::newRow("empty list replaces the cache")
            << true << QByteArray("[]") << FallbackServers << QStringList{"serverListLoaded"} << QByteArray("[]");
    }

    void serverList()
    {
        QFETCH(bool, online);
        QFETCH(QByteArray, reply);
        QFETCH(QByteArray, cache);
        QFETCH(QStringList, shown);
        QFETCH(QByteArray, cacheAfter);

        // An empty cache column means no list file, and reading it back must then give an empty
        // array.
        if (!cache.isEmpty())
            QVERIFY(writeBinaryList("/zt_servers.bin", cache));
        if (!online)
            pointAt(Dead, Dead + "/", Dead);
        if (reply.isNull())
            QVERIFY(m_a->setFault("/api_v2.php?data=servers", "status", {{"status", "500"}}));
        else
            QVERIFY(writeFile(m_apiA.filePath("servers.json"), reply));

        LoaderHarness harness;
        harness.loader()->setImageDelayForTesting(0);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(harness.ended(), 30000);
        QCOMPARE(serverEvents(harness.events()), shown);
        QCOMPARE(readBinaryList("/zt_servers.bin"), cacheAfter);
        QVERIFY(harness.events().contains("loadFinish"));
    }

    // A picture in the cache is shown without asking for it; refused
    // pictures are neither shown nor cached, and the rest still are.
    void newsPictures()
    {
        const QString cachedUrl = m_a->url("/pics/cached.png");
        {
            // Written through cacheCipher(), the form the loader reads back from its cache; the
            // loader must show it without asking A.
            QDir().mkpath(m_dir->path() + "/cache");
            TextCipher cipher = cacheCipher();
            QVERIFY(writeFile(LoadThread::cacheFilePath(cachedUrl), cipher.encrypt(pngPicture(64, 32, Qt::green))));
        }
        // The two pictures to be shown come first, so they take keys 0 and 1; after them come one
        // too large in pixels, one too large in bytes, a local file URL and a file A does not
        // have.
        QVERIFY(writeFile(m_apiA.filePath("news.json"), j("[{'caption':'cached','image':'{{base}}/pics/cached.png'},"
                                                          "{'caption':'fresh','image':'{{base}}/pics/one.png'},"
                                                          "{'caption':'bomb','image':'{{base}}/pics/bomb.png'},"
                                                          "{'caption':'big','image':'{{base}}/pics/big.png'},"
                                                          "{'caption':'local','image':'file:///etc/hostname'},"
                                                          "{'caption':'missing','image':'{{base}}/pics/none.png'}]")));

        LoaderHarness harness;
        harness.loader()->setImageDelayForTesting(0);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(harness.ended(), 20000);
        QVERIFY(harness.events().contains("loadFinish"));
        QCOMPARE(harness.images().keys(), (QList<uint>{0, 1}));
        QCOMPARE(harness.images().value(0).size(), QSize(64, 32));
        QCOMPARE(harness.images().value(0).pixelColor(1, 1), QColor(Qt::green));
        QCOMPARE(harness.images().value(1).size(), QSize(300, 150));

        // Refused pictures are fetched once, not retried, and leave no cache file; the file URL
        // gets no cache entry either.
        QCOMPARE(m_a->requestCount("/pics/cached.png"), 0);
        QCOMPARE(m_a->requestCount("/pics/one.png"), 1);
        QCOMPARE(m_a->requestCount("/pics/bomb.png"), 1);
        QCOMPARE(m_a->requestCount("/pics/big.png"), 1);
        QVERIFY(QFile::exists(LoadThread::cacheFilePath(m_a->url("/pics/one.png"))));
        QVERIFY(!QFile::exists(LoadThread::cacheFilePath(m_a->url("/pics/bomb.png"))));
        QVERIFY(!QFile::exists(LoadThread::cacheFilePath(m_a->url("/pics/big.png"))));
        QVERIFY(!QFile::exists(LoadThread::cacheFilePath("file:///etc/hostname")));
    }

    // A hostile API host: whatever it answers, the loader ends with the
    // list it had, and asks a bounded number of times.
    void hostileServerList_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<Params>("args");
        // Three rows send bodies that never end, at rate 8000000 or 50, one with a length header
        // far past any bound; the last row loops redirects.
        QTest::newRow("body without end") << "endless" << Params{{"rate", "8000000"}};
        QTest::newRow("terabyte length") << "endless" << Params{{"length", "5000000000000"}, {"rate", "8000000"}};
        QTest::newRow("answered slowly for good") << "endless" << Params{{"rate", "50"}};
        QTest::newRow("redirect loop across two hosts") << "redirect" << Params();
    }
    void hostileServerList()
    {
        QFETCH(QString, kind);
        QFETCH(Params, args);
        const QString path = QStringLiteral("/api_v2.php?data=servers");
        if (kind == QLatin1String("redirect")) {
            // A and B send the list request to each other, so each hop lands on the other host.
            QVERIFY(m_a->setFault(path, kind, {{"to", m_b->url(path)}}));
            QVERIFY(m_b->setFault(path, kind, {{"to", m_a->url(path)}}));
        } else {
            QVERIFY(m_a->setFault(path, kind, args));
        }
        // The expected outcome is this cached list, left unchanged.
        QVERIFY(writeBinaryList("/zt_servers.bin", FallbackServers));

        LoaderHarness harness;
        harness.loader()->setImageDelayForTesting(0);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(harness.ended(), 30000);
        QVERIFY(harness.events().contains("loadFinish"));
        QCOMPARE(serverEvents(harness.events()), (QStringList{"server:Fallback|10.9.9.9|7771", "serverListLoaded"}));
        QCOMPARE(readBinaryList("/zt_servers.bin"), FallbackServers);
        // Both hosts are counted, since redirect hops alternate. With eleven hops per try, as the
        // comment below says, the bound is 2 * 3 * 11 = 66 requests.
        int asked = 0;
        for (DevServerProcess *server : {m_a.get(), m_b.get()}) {
            for (const DevServerProcess::Request &request : server->requestLog())
                asked += request.target.startsWith(path) ? 1 : 0;
        }
        // Three tries of at most eleven hops each; Qt may send a hop twice on
        // one connection, so only a loop without end could go past this.
        QVERIFY2(asked <= 2 * 3 * (WebRequest::maxRedirects + 1), qPrintable(QString::number(asked)));
    }

    void closing_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<Params>("args");
        // Thirty seconds is far past the 2 s allowed for stopping, so a loader that waits for the
        // reply fails.
        const Params stall{{"seconds", "30"}};
        // Bytes keep trickling in, so nothing ever looks stalled.
        const Params trickle{{"rate", "50"}};
        // One row per step, so closing is tried during each kind of request.
        QTest::newRow("ping") << "/api_v2.php?data=ping"
                              << "stall" << stall;
        QTest::newRow("content probe") << "/ping.txt"
                                       << "stall" << stall;
        QTest::newRow("update check") << "/api_v2.php?data=updates"
                                      << "stall" << stall;
        QTest::newRow("server list") << "/api_v2.php?data=servers"
                                     << "stall" << stall;
        QTest::newRow("news") << "/api_v2.php?data=news"
                              << "stall" << stall;
        QTest::newRow("pictures") << "/pics/one.png"
                                  << "stall" << stall;
        QTest::newRow("news answered slowly for good") << "/api_v2.php?data=news"
                                                       << "endless" << trickle;
        QTest::newRow("picture that never ends") << "/pics/one.png"
                                                 << "endless" << trickle;
    }

    // Closing while a request hangs: the loader returns at once, sends no
    // further request and reports nothing more.
    void closing()
    {
        QFETCH(QString, prefix);
        QFETCH(QString, kind);
        QFETCH(Params, args);
        QVERIFY(m_a->setFault(prefix, kind, args));
        LoaderHarness harness;
        harness.loader()->setImageDelayForTesting(0);
        harness.start();
        // True once A's latest request is the faulted one, that is, once the loader hangs in that
        // step.
        const auto stalled = [&] {
            const QList<DevServerProcess::Request> log = m_a->requestLog();
            return !log.isEmpty() && (log.last().target.startsWith(prefix));
        };
        QTRY_VERIFY_WITH_TIMEOUT(stalled(), 20000);
        // The count is taken before stop(), so any request sent after closing shows up below.
        const int sent = m_a->requestCount();

        QElapsedTimer clock;
        clock.start();
        harness.stop();
        // One attempt alone would wait 3 s for its timeout.
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        QTRY_VERIFY(harness.ended());
        QCOMPARE(m_a->requestCount(), sent);
        // Closing must not fall back to B.
        QCOMPARE(m_b->requestCount(), 0);
        QVERIFY(!harness.events().contains("loadFinish"));
        // The update download must not start after closing either.
        QVERIFY(!harness.events().contains("state:Загрузка обновления...|"));
    }

private:
    // These live for the whole run, while m_dir is replaced by init() for every test.
    QTemporaryDir m_apiA;
    QTemporaryDir m_apiB;
    QTemporaryDir m_content;
    std::unique_ptr<DevServerProcess> m_a;
    std::unique_ptr<DevServerProcess> m_b;
    std::unique_ptr<QTemporaryDir> m_dir;
};

QTEST_GUILESS_MAIN(TestLoadThread)
#include "tst_loadthread.moc"
