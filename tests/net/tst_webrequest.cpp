/*
 * Tests WebRequest and the request-signing helpers against a live DevServerProcess serving a
 * temporary content tree. Checks go through the server's request log, to see what actually crossed
 * the wire: query encoding and order, user agent, redirects, retries, body bounds, timeouts and
 * TLS. One shared server starts in initTestCase, and init() clears its faults and log before every
 * test. Faults are always set before get(tries, timeoutMs) is called, and response() is read
 * afterwards. Because a late duplicate request from an earlier test can still reach the log, many
 * tests tag their requests with a "run" parameter and read them back through requestsOfThisRun.
 */
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <ctime>

#include "net/requestsigning.h"
#include "net/webrequest.h"
#include "support/devserverprocess.h"

using Params = QMap<QString, QString>;

class TestWebRequest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_content.isValid());
        QVERIFY(writeFile(QStringLiteral("hello.txt"), m_hello));
        // Large enough that a slow transfer takes seconds while bytes keep coming.
        m_large = QByteArray(30000, 'L');
        QVERIFY(writeFile(QStringLiteral("large.bin"), m_large));
        m_server.reset(new DevServerProcess({QString(), {m_content.path()}, false, {}}));
        QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
    }

    // A copy of a request that Qt sent for the previous test can still reach the log after this
    // clear. requestsOfThisRun exists for that case.
    void init()
    {
        QVERIFY2(m_server->clearFaults(), qPrintable(m_server->errorString()));
        QVERIFY(m_server->clearLog());
    }

    void queryAsTheServerReceivesIt_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<Params>("params");
        QTest::addColumn<QString>("target");

        // Keys are expected in code-unit order, so upper-case "Mid" comes before "alpha". An empty
        // value is still sent as "beta=".
        QTest::newRow("keys sorted by code unit")
            << "/hello.txt" << Params{{"zeta", "1"}, {"alpha", "2"}, {"Mid", "3"}, {"beta", ""}}
            << "/hello.txt?Mid=3&alpha=2&beta=&zeta=1";
        // A space becomes %20, not "+", and "%" itself becomes %25.
        QTest::newRow("reserved characters encoded")
            << "/hello.txt" << Params{{"v", "a+b/c=d&e f?#%"}} << "/hello.txt?v=a%2Bb%2Fc%3Dd%26e%20f%3F%23%25";
        // The characters a URL may carry raw (sub-delimiters, ":" and "@") are
        // encoded all the same: only the unreserved set travels as is.
        QTest::newRow("sub-delimiters encoded")
            << "/hello.txt" << Params{{"v", "!$'()*,;:@[]"}} << "/hello.txt?v=%21%24%27%28%29%2A%2C%3B%3A%40%5B%5D";
        // Only values are percent-encoded; the key a/b:c goes out raw.
        QTest::newRow("key sent unencoded") << "/hello.txt" << Params{{"a/b:c", "/"}} << "/hello.txt?a/b:c=%2F";
        QTest::newRow("unreserved characters kept")
            << "/hello.txt" << Params{{"v", "AZaz09-._~"}} << "/hello.txt?v=AZaz09-._~";
        // The value is converted to UTF-8 before percent-encoding: two bytes, so two escapes, per
        // letter here.
        QTest::newRow("utf-8 encoded") << "/hello.txt" << Params{{"name", QStringLiteral("Привет")}}
                                       << "/hello.txt?name=%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82";
        // Setting any parameter replaces the URL's whole query, old=1 included, not just the key
        // being set.
        QTest::newRow("query of the url replaced")
            << "/hello.txt?old=1&id=9" << Params{{"id", "3"}} << "/hello.txt?id=3";
        QTest::newRow("status url unchanged by the same id")
            << "/serv.php?id=3" << Params{{"id", "3"}} << "/serv.php?id=3";
        // With no parameters, the URL's own query is sent untouched.
        QTest::newRow("no parameters keep the url's query") << "/hello.txt?old=1" << Params{} << "/hello.txt?old=1";
    }

    void queryAsTheServerReceivesIt()
    {
        QFETCH(QString, path);
        QFETCH(Params, params);
        QFETCH(QString, target);

        WebRequest request(m_server->url(path));
        for (auto it = params.cbegin(); it != params.cend(); ++it)
            request.setParam(it.key(), it.value());
        (void)request.get(1, 5000); // /serv.php has no status file here: only the request matters

        const QList<DevServerProcess::Request> log = m_server->requestLog();
        QCOMPARE(log.size(), 1);
        QCOMPARE(log[0].target, target);
        QCOMPARE(log[0].method, QStringLiteral("GET"));
        // Every request must carry the fixed user agent string.
        QCOMPARE(log[0].userAgent, QStringLiteral("KestrinRP/3.2.2.3"));
        // The decoded parameters must round-trip exactly. This is skipped when there are no
        // parameters, because the URL's own query then stays.
        if (!params.isEmpty())
            QCOMPARE(log[0].params, params);
    }

    // response() is empty before any get and holds the body byte for byte after a success.
    void bodyOfASuccessfulAttempt()
    {
        WebRequest request(m_server->url("/hello.txt"));
        QVERIFY(request.response().isEmpty());
        QVERIFY(request.get(1, 5000));
        QCOMPARE(request.response(), m_hello);
    }

    // A body over the bound fails the attempt whether the server announces it
    // or not; one at the bound is kept whole.
    void bodyBound_data()
    {
        // 29999 is one byte under the 30000-byte large.bin. 0 means no bound.
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<bool>("ok");
        QTest::newRow("one byte short") << qint64(29999) << false;
        QTest::newRow("far too small") << qint64(100) << false;
        QTest::newRow("exactly the body") << qint64(30000) << true;
        QTest::newRow("unbounded") << qint64(0) << true;
    }

    void bodyBound()
    {
        QFETCH(qint64, limit);
        QFETCH(bool, ok);
        WebRequest request(m_server->url("/large.bin"));
        request.setMaxBodySize(limit);
        // Two tries: an oversized body fails each attempt, so the server sees two requests. A
        // success stops after one, hence 2 - ok.
        QCOMPARE(request.get(2, 5000), ok);
        QCOMPARE(request.response(), ok ? m_large : QByteArray());
        QCOMPARE(m_server->requestCount("/large.bin"), 2 - int(ok));
    }

    void redirects_data()
    {
        QTest::addColumn<int>("hops");
        QTest::addColumn<bool>("ok");

        // The rows place the limit between ten hops, which succeed, and eleven, which fail.
        QTest::newRow("one") << 1 << true;
        QTest::newRow("ten") << 10 << true;
        QTest::newRow("eleven") << 11 << false;
    }

    void redirects()
    {
        QFETCH(int, hops);
        QFETCH(bool, ok);

        WebRequest request(m_server->url(QStringLiteral("/_chain/%1/hello.txt").arg(hops)));
        QCOMPARE(request.get(1, 10000), ok);
        QCOMPARE(request.response(), ok ? m_hello : QByteArray());

        // Qt sometimes sends a redirected request twice; what counts is which
        // URLs were asked at all. Past ten redirects the target never is.
        QSet<QString> asked;
        for (const DevServerProcess::Request &entry : m_server->requestLog())
            asked.insert(entry.target);
        QSet<QString> expected;
        // Walks down from the first URL while at most maxRedirects hops have been taken. With 11
        // hops and a limit of ten, /_chain/11 through /_chain/1 are all asked, but /hello.txt, the
        // eleventh hop, never is.
        for (int hop = hops; hop >= 1 && hops - hop <= WebRequest::maxRedirects; --hop)
            expected.insert(QStringLiteral("/_chain/%1/hello.txt").arg(hop));
        if (ok)
            expected.insert(QStringLiteral("/hello.txt"));
        QCOMPARE(asked, expected);
    }

    void redirectLoopFails()
    {
        // redirectloop keeps redirecting. get must give up with nothing stored, after the first
        // request plus more than maxRedirects followed ones in all.
        QVERIFY(m_server->setFault("/loop.txt", "redirectloop"));
        WebRequest request(m_server->url("/loop.txt"));
        QVERIFY(!request.get(1, 10000));
        QVERIFY(request.response().isEmpty());
        QVERIFY(m_server->requestCount() > WebRequest::maxRedirects);
    }

    void redirectKeepsTheParameters()
    {
        // Requests of earlier tests can reach the log late; this test's own
        // carry its name, the redirected one through the redirect's target.
        const QString run = QStringLiteral("keeps");
        // id=7 is expected only on the first request: the Location is followed as given. Putting
        // run in the target itself lets requestsOfThisRun still find the second request.
        QVERIFY(m_server->setFault("/moved.txt", "redirect", {{"to", "/hello.txt?run=" + run}}));
        WebRequest request(m_server->url("/moved.txt"));
        request.setParam("id", "7");
        request.setParam("run", run);
        QVERIFY(request.get(1, 5000));
        QCOMPARE(request.response(), m_hello);
        // Qt sometimes sends a request a second time: on the same connection,
        // or on a new one when the server closed the old one first. What
        // WebRequest decides is which URLs are asked, in which order, and how.
        QStringList asked;
        for (const DevServerProcess::Request &entry : requestsOfThisRun(run)) {
            QCOMPARE(entry.userAgent, QStringLiteral("KestrinRP/3.2.2.3"));
            // Consecutive repeats of one target fold into a single entry, so Qt's resends don't
            // count, while a real second visit after another URL would.
            if (!asked.isEmpty() && asked.constLast() == entry.target)
                continue;
            asked << entry.target;
        }
        QCOMPARE(asked,
                 QStringList({QStringLiteral("/moved.txt?id=7&run=keeps"), QStringLiteral("/hello.txt?run=keeps")}));
    }

    void tries_data()
    {
        QTest::addColumn<int>("tries");
        QTest::addColumn<int>("failFirst");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("requests");

        // Zero or negative tries fail without sending any request.
        QTest::newRow("zero sends nothing") << 0 << 0 << false << 0;
        QTest::newRow("negative sends nothing") << -1 << 0 << false << 0;
        QTest::newRow("first succeeds") << 3 << 0 << true << 1;
        // failfirst 2 with three tries gives two 503s, then a success on the third request.
        QTest::newRow("third succeeds") << 3 << 2 << true << 3;
        QTest::newRow("all fail") << 2 << 2 << false << 2;
    }

    void tries()
    {
        QFETCH(int, tries);
        QFETCH(int, failFirst);
        QFETCH(bool, ok);
        QFETCH(int, requests);

        if (failFirst > 0)
            QVERIFY(m_server->setFault("/hello.txt", "failfirst", {{"count", QString::number(failFirst)}}));
        WebRequest request(m_server->url("/hello.txt"));
        // The row's tag as run separates this row's requests from a late copy sent for another
        // row.
        request.setParam("run", QString::fromUtf8(QTest::currentDataTag()));
        QCOMPARE(request.get(tries, 5000), ok);
        QCOMPARE(request.response(), ok ? m_hello : QByteArray());

        const QList<DevServerProcess::Request> log = requestsOfThisRun();
        QCOMPARE(log.size(), requests);
        // A fresh network access manager per attempt: no connection is reused.
        QSet<int> ports;
        for (const DevServerProcess::Request &entry : log)
            ports.insert(entry.remotePort);
        // As many distinct remote ports as requests: each attempt came on a connection of its own.
        QCOMPARE(ports.size(), requests);
    }

    void failureLeavesTheResponseUnchanged_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<Params>("args");

        QTest::newRow("404") << "status" << Params{{"status", "404"}};
        QTest::newRow("500") << "status" << Params{{"status", "500"}};
        // Only 5000 of the 30000 bytes arrive, a short body the attempt must reject.
        QTest::newRow("truncated body") << "truncate" << Params{{"bytes", "5000"}};
        // The redirect leads to a file that doesn't exist, so the chain ends on 404.
        QTest::newRow("redirect to nowhere") << "redirect" << Params{{"to", "/missing.txt"}};
        // A 10 s stall outlives the 1000 ms timeout used for the failing tries.
        QTest::newRow("stall") << "stall" << Params{{"seconds", "10"}};
    }

    void failureLeavesTheResponseUnchanged()
    {
        QFETCH(QString, kind);
        QFETCH(Params, args);

        WebRequest request(m_server->url("/large.bin"));
        request.setParam("run", QString::fromUtf8(QTest::currentDataTag()));
        // A good first get fills response(), so the later failures can be shown to leave it as it
        // was.
        QVERIFY(request.get(1, 5000));
        QCOMPARE(request.response(), m_large);

        QVERIFY2(m_server->setFault("/large.bin", kind, args), qPrintable(m_server->errorString()));
        // Two tries of 1000 ms each. get returns false and keeps the earlier body.
        QVERIFY(!request.get(2, 1000));
        QCOMPARE(request.response(), m_large);
        // One good attempt, then the two that failed. Each attempt has a
        // network access manager, and so a connection, of its own; Qt itself
        // sometimes asks again on the same connection after a redirect (the
        // server then logs the request twice from one port), so attempts are
        // counted by connection, not by request.
        QSet<int> attempts;
        QStringList seen;
        for (const DevServerProcess::Request &entry : requestsOfThisRun()) {
            seen << QStringLiteral("%1 port %2 status %3").arg(entry.path).arg(entry.remotePort).arg(entry.status);
            if (entry.path == QLatin1String("/large.bin"))
                attempts.insert(entry.remotePort);
        }
        // Three connections to /large.bin are expected: the good attempt and the two failed ones.
        // Redirect targets are excluded by the path check, and the message lists every logged
        // request for diagnosis.
        QVERIFY2(attempts.size() == 3, qPrintable(seen.join(QStringLiteral(", "))));
    }

    void timeoutBoundsTheWholeAttempt_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<Params>("args");

        QTest::newRow("nothing sent") << "stall" << Params{{"seconds", "10"}};
        QTest::newRow("stall inside the body") << "stall" << Params{{"seconds", "10"}, {"after", "1000"}};
        // Bytes arrive every 50 ms for three seconds: an idle timeout would never fire.
        QTest::newRow("slow but steady") << "slow" << Params{{"rate", "10000"}};
    }

    void timeoutBoundsTheWholeAttempt()
    {
        QFETCH(QString, kind);
        QFETCH(Params, args);

        QVERIFY(m_server->setFault("/large.bin", kind, args));
        WebRequest request(m_server->url("/large.bin"));
        request.setParam("run", QString::fromUtf8(QTest::currentDataTag()));
        QElapsedTimer clock;
        clock.start();
        // 500 ms per attempt. The 2500 ms check leaves slack but fails if only idle gaps were
        // timed, because the slow row keeps bytes coming for about three seconds.
        QVERIFY(!request.get(1, 500));
        QVERIFY2(clock.elapsed() < 2500, "the attempt outlived its timeout");
        QVERIFY(request.response().isEmpty());
        // A single try sends exactly one request; a timeout is not retried within one try.
        QCOMPARE(requestsOfThisRun().size(), 1);
    }

    void nextAttemptAfterATimeout()
    {
        // times 1 makes only the first request stall. The first try times out after 500 ms, the
        // second is served, and the server sees two requests in all.
        QVERIFY(m_server->setFault("/hello.txt", "stall", {{"seconds", "10"}, {"times", "1"}}));
        WebRequest request(m_server->url("/hello.txt"));
        request.setParam("run", QStringLiteral("next"));
        QVERIFY(request.get(2, 500));
        QCOMPARE(request.response(), m_hello);
        QCOMPARE(requestsOfThisRun(QStringLiteral("next")).size(), 2);
    }

    void worksFromAWorkerThread()
    {
        bool ok = false;
        QByteArray body;
        const QString url = m_server->url("/hello.txt");
        // WebRequest is created, used and destroyed inside the thread. The thread runs the lambda
        // directly, not an event loop, so get must do its own waiting. ok and body are read only
        // after wait() returns.
        QScopedPointer<QThread> thread(QThread::create([&] {
            WebRequest request(url);
            ok = request.get(2, 5000);
            body = request.response();
        }));
        thread->start();
        QVERIFY(thread->wait(15000));
        QVERIFY(ok);
        QCOMPARE(body, m_hello);
    }

    void nonce()
    {
        // Reseeded from the time in seconds: equal within one second.
        QString first;
        QString second;
        // Retries up to five times until both calls fall within the same second by std::time. If
        // they never do, the comparison below fails.
        for (int i = 0; i < 5; ++i) {
            const std::time_t before = std::time(nullptr);
            first = makeNonce();
            second = makeNonce();
            if (std::time(nullptr) == before)
                break;
        }
        QCOMPARE(first, second);
        // 20 bytes need seven four-character groups: 28 characters with one "=" of padding.
        QCOMPARE(first.size(), 28);
        QCOMPARE(QByteArray::fromBase64(first.toLatin1(), QByteArray::AbortOnBase64DecodingErrors).size(), 20);
        // Decoding and encoding again must give the same text, so the nonce is in canonical base64
        // form.
        QCOMPARE(QString::fromLatin1(QByteArray::fromBase64(first.toLatin1()).toBase64()), first);
    }

    void signature()
    {
        QString nonce;
        // makeSignature fills nonce as an out-parameter and returns the hex MD5 of operation,
        // nonce and the fixed key. This is the same formula that signedQuery in the dev server
        // test uses.
        const QString hash = makeSignature(QStringLiteral("updates"), nonce);
        QCOMPARE(nonce.size(), 28);
        const QByteArray expected =
            QCryptographicHash::hash(QByteArray("updates") + nonce.toLatin1() + "R7mQ2xLp9TzB4wKc",
                                     QCryptographicHash::Md5)
                .toHex();
        QCOMPARE(hash, QString::fromLatin1(expected));
    }

    void signedPing_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("signed") << "signed" << true;
        QTest::newRow("unsigned") << "unsigned" << false;
        QTest::newRow("signature of another operation") << "other" << false;
        QTest::newRow("nonce not the signed one") << "nonce" << false;
    }

    void signedPing()
    {
        QFETCH(QString, how);
        QFETCH(bool, accepted);

        WebRequest request(m_server->url("/api_v2.php"));
        request.setParam("data", "ping");
        QString nonce;
        if (how == QLatin1String("signed")) {
            request.setParam("hash", makeSignature("ping", nonce));
            request.setParam("sig", nonce);
        } else if (how == QLatin1String("other")) {
            request.setParam("hash", makeSignature("news", nonce));
            request.setParam("sig", nonce);
        } else if (how == QLatin1String("nonce")) {
            request.setParam("hash", makeSignature("ping", nonce));
            // Sends a nonce other than the signed one, chosen to differ whatever makeSignature
            // produced.
            request.setParam("sig", nonce == QLatin1String("AAAA") ? "BBBB" : "AAAA");
        }
        // Added after the signing parameters to show where later keys end up in the query.
        request.setParam("version", "3.2.2.3");
        QCOMPARE(request.get(1, 5000), accepted);

        const QList<DevServerProcess::Request> log = m_server->requestLog();
        QCOMPARE(log.size(), 1);
        QCOMPARE(log[0].status, accepted ? 200 : 403);
        if (!accepted)
            return;
        QCOMPARE(QJsonDocument::fromJson(request.response()).object().value("cdn").toString(),
                 m_server->baseUrl() + "/");
        // data, hash, sig, then later keys; the nonce's "+", "/" and "=" travel encoded.
        const QString query = log[0].query;
        // The expected hash is recomputed from the nonce, not read from the request.
        QVERIFY2(query.startsWith("data=ping&hash=" + makeSignatureFor("ping", nonce) + "&sig="), qPrintable(query));
        QVERIFY(query.endsWith("&version=3.2.2.3"));
        // The third &-separated field is sig=...; mid(4) drops the "sig=".
        const QString sent = query.section('&', 2, 2).mid(4);
        QCOMPARE(sent, QString::fromLatin1(nonce.toUtf8().toPercentEncoding()));
        QVERIFY(!sent.contains('+') && !sent.contains('/') && !sent.contains('='));
        // The server must decode sig back to exactly the nonce that was signed.
        QCOMPARE(log[0].params.value("sig"), nonce);
    }

    void httpsWithASelfSignedCertificate()
    {
        QVERIFY(QSslSocket::supportsSsl());
        // A second server with TLS on. WebRequest must accept its self-signed certificate for a
        // static file and for the signed ping, whose cdn must be the https base.
        DevServerProcess tls({QString(), {m_content.path()}, true, {}});
        QVERIFY2(tls.start(), qPrintable(tls.errorString()));
        QVERIFY(tls.baseUrl().startsWith("https://"));

        WebRequest plain(tls.url("/hello.txt"));
        QVERIFY(plain.get(1, 5000));
        QCOMPARE(plain.response(), m_hello);

        WebRequest ping(tls.url("/api_v2.php"));
        QString nonce;
        ping.setParam("data", "ping");
        ping.setParam("hash", makeSignature("ping", nonce));
        ping.setParam("sig", nonce);
        QVERIFY(ping.get(1, 5000));
        QCOMPARE(QJsonDocument::fromJson(ping.response()).object().value("cdn").toString(), tls.baseUrl() + "/");
        // tls keeps a log of its own, so these are exactly the two gets, one request each.
        QCOMPARE(tls.requestCount(), 2);
    }

private:
    // The requests that carry this run's name ("run", the data row's by
    // default). Qt may send a redirected request twice on one connection, and
    // such a copy from an earlier test can reach the log only after the next
    // test has cleared it.
    QList<DevServerProcess::Request> requestsOfThisRun(QString run = QString()) const
    {
        // With no argument, the current data row's tag is used.
        if (run.isNull())
            run = QString::fromUtf8(QTest::currentDataTag());
        QList<DevServerProcess::Request> mine;
        for (const DevServerProcess::Request &entry : m_server->requestLog()) {
            // Only entries whose decoded run parameter equals run are kept; requests that don't
            // carry it are left out.
            if (entry.params.value(QStringLiteral("run")) == run)
                mine << entry;
        }
        return mine;
    }

    // Uses the same formula as makeSignature but for a given nonce, so the hash sent with a known
    // nonce can be predicted.
    static QString makeSignatureFor(const QString &data, const QString &nonce)
    {
        return QString::fromLatin1(
            QCryptographicHash::hash((data + nonce + "R7mQ2xLp9TzB4wKc").toUtf8(), QCryptographicHash::Md5).toHex());
    }

    // The path is relative to the content tree. Returns false on an open error or a short write.
    bool writeFile(const QString &name, const QByteArray &data)
    {
        QFile file(m_content.filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
    }

    QTemporaryDir m_content;
    const QByteArray m_hello = QByteArrayLiteral("hello from the content tree\n");
    QByteArray m_large;
    // Declared after m_content, so the server object is destroyed before the folder it serves.
    QScopedPointer<DevServerProcess> m_server;
};

QTEST_GUILESS_MAIN(TestWebRequest)
#include "tst_webrequest.moc"
