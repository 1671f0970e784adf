// The local server is what every integration test trusts: its routes and its
// faults must do exactly what they claim, byte for byte.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "support/devserverprocess.h"

using Args = QMap<QString, QString>;

namespace {

// What rawGet parsed from one reply. When the connection or the header block fails, status stays 0
// and headers and body stay empty, so any comparison with an expected status then fails.
struct RawReply
{
    int status = 0;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;                      // every byte until the server closed
};

// HTTP/1.0 over a plain socket, so a short or damaged body arrives as it was sent.
RawReply rawGet(quint16 port, const QByteArray &target, const QByteArray &extraHeaders = QByteArray())
{
    RawReply reply;
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    // A refused or unanswered connection returns the empty reply with status 0.
    if (!socket.waitForConnected(5000))
        return reply;
    // The request ends with a blank line after any extra headers. Each extra header line must
    // therefore carry its own CRLF, as the "Range: ...\r\n" of the ranges test does.
    socket.write("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n");
    QByteArray all;
    // Reads until the socket closes or no data arrives for 10 s. The readAll after the loop picks
    // up anything still buffered when waitForReadyRead returned false.
    while (socket.waitForReadyRead(10000))
        all += socket.readAll();
    all += socket.readAll();
    // The header block ends at the first blank line. Without one, the reply counts as not received
    // at all.
    const int end = all.indexOf("\r\n\r\n");
    if (end < 0)
        return reply;
    const QList<QByteArray> lines = all.left(end).split('\n');
    reply.status = lines.value(0).split(' ').value(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        // Lines with no colon, or starting with one, are skipped. QMap::insert replaces, so a
        // repeated header keeps only its last value.
        if (colon > 0)
            reply.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // Everything after the four-byte separator, exactly as sent, even when it is shorter than
    // Content-Length.
    reply.body = all.mid(end + 4);
    return reply;
}

// Builds a signed api_v2.php target. The hash is the hex MD5 of operation, nonce and the fixed
// key, concatenated in that order. Only the nonce is percent-encoded in sig, so any "+", "/" or
// "=" in it travel encoded; the operation goes out raw.
QByteArray signedQuery(const QByteArray &operation, const QByteArray &nonce = "bm9uY2U=")
{
    const QByteArray hash =
        QCryptographicHash::hash(operation + nonce + "R7mQ2xLp9TzB4wKc", QCryptographicHash::Md5).toHex();
    return "/api_v2.php?data=" + operation + "&hash=" + hash + "&sig=" + nonce.toPercentEncoding();
}

} // namespace

// Drives one shared DevServerProcess over raw sockets against a temporary tree holding an api
// folder and a content folder. init() resets faults and the log, so each test sees only its own
// requests.
class TestDevServer : public QObject
{
    Q_OBJECT

private slots:
    // Places secret.txt beside content/ rather than inside it, for the traversal tests. Then
    // starts the server with the api folder, content/ as its one static root, and TLS off, which
    // the raw socket needs.
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(QDir(m_root.path()).mkpath("api"));
        QVERIFY(QDir(m_root.path()).mkpath("content/launcher/filesystem"));
        // The routes test expects {{base}} to come back replaced by the server's own base URL.
        QVERIFY(writeFile("api/servers.json", R"([{"new_name":"A","addr":"{{base}}/x","port":7771}])"));
        QVERIFY(writeFile("api/serv3.txt", "12/100"));
        QVERIFY(writeFile("secret.txt", "outside the content tree"));
        // Byte i is the low eight bits of i*7, e.g. byte 37 is 259 - 256 = 3. A varied pattern
        // makes any cut, shifted or flipped byte show up in comparisons.
        for (int i = 0; i < 1000; ++i)
            m_data.append(static_cast<char>(i * 7));
        QVERIFY(writeFile("content/launcher/filesystem/data.bin", m_data));

        m_server.reset(new DevServerProcess({m_root.filePath("api"), {m_root.filePath("content")}, false, {}}));
        QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
    }

    // Runs before every test function and every data row. The single log entry expected in ranges
    // depends on this clear.
    void init()
    {
        QVERIFY2(m_server->clearFaults(), qPrintable(m_server->errorString()));
        QVERIFY(m_server->clearLog());
    }

    void routes_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");

        // Built from the live port, because replies that embed the server's address can only be
        // predicted after start.
        const QByteArray base = QStringLiteral("http://127.0.0.1:%1").arg(m_server->port()).toLatin1();
        QTest::newRow("signed ping") << signedQuery("ping") << 200 << "{\"cdn\":\"" + base + "/\"}";
        QTest::newRow("reply from the folder")
            << signedQuery("servers") << 200 << "[{\"new_name\":\"A\",\"addr\":\"" + base + "/x\",\"port\":7771}]";
        QTest::newRow("unknown operation") << signedQuery("nosuch") << 404 << QByteArray("unknown operation\n");
        QTest::newRow("unsigned") << QByteArray("/api_v2.php?data=ping") << 403 << QByteArray("unsigned request\n");
        // forged keeps the hash and nonce that were signed for ping but names news. The server can
        // only refuse it by recomputing the hash over the data it received.
        QByteArray forged = signedQuery("ping");
        forged.replace("data=ping", "data=news");
        QTest::newRow("signature of another operation") << forged << 403 << QByteArray("bad signature\n");
        // The file name and the id query must both reach api/serv3.txt.
        QTest::newRow("status file") << QByteArray("/serv3.txt") << 200 << QByteArray("12/100");
        QTest::newRow("status script") << QByteArray("/serv.php?id=3") << 200 << QByteArray("12/100");
        // serv4.txt has no file in api/. It gets the status route's own 404 text, not the static
        // "not found".
        QTest::newRow("no status") << QByteArray("/serv4.txt") << 404 << QByteArray("no such server\n");
        QTest::newRow("ping.txt") << QByteArray("/ping.txt") << 200 << QByteArray("ok\n");
        QTest::newRow("static file") << QByteArray("/launcher/filesystem/data.bin") << 200 << m_data;
        QTest::newRow("missing file") << QByteArray("/launcher/nothing") << 404 << QByteArray("not found\n");
        // A directory under content/ is answered as not found, not listed.
        QTest::newRow("a directory") << QByteArray("/launcher/filesystem") << 404 << QByteArray("not found\n");
        // A chain hop points one step lower and keeps the rest and the query: /_chain/3/x?a=1
        // redirects to /_chain/2/x?a=1, with an empty body.
        QTest::newRow("chain") << QByteArray("/_chain/3/x?a=1") << 302 << QByteArray();
    }

    void routes()
    {
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        QFETCH(QByteArray, body);

        const RawReply reply = rawGet(m_server->port(), target);
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.body, body);
        // Content-Length must equal the bytes actually received. A missing header reads as an
        // empty value whose toInt is 0, which matches only the empty bodies.
        QCOMPARE(reply.headers.value("content-length").toInt(), body.size());
        if (target.startsWith("/_chain/"))
            QCOMPARE(reply.headers.value("location"), QByteArray("/_chain/2/x?a=1"));
    }

    void pathsLeavingTheTreeAreRefused_data()
    {
        QTest::addColumn<QByteArray>("target");
        // Each row tries to reach secret.txt one level above content/: literally, with encoded
        // dots, with encoded slashes that only become separators after decoding, and with encoded
        // backslashes.
        QTest::newRow("dot dot") << QByteArray("/../secret.txt");
        QTest::newRow("encoded dot dot") << QByteArray("/%2E%2E/secret.txt");
        QTest::newRow("encoded slash") << QByteArray("/launcher/..%2F..%2Fsecret.txt");
        QTest::newRow("backslash") << QByteArray("/launcher/..%5C..%5Csecret.txt");
    }

    void pathsLeavingTheTreeAreRefused()
    {
        QFETCH(QByteArray, target);
        const RawReply reply = rawGet(m_server->port(), target);
        // Any 4xx or 5xx passes. Only the file's text must never appear.
        QVERIFY(reply.status >= 400);
        QVERIFY(!reply.body.contains("outside"));
    }

    void faultsShapeTheBody_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<Args>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");

        // Expected corrupt bodies: offset 10 with count 2 inverts bytes 10 and 11. With no
        // arguments, the row expects only byte 500, the middle of the 1000, to be inverted.
        QByteArray corrupted = m_data;
        corrupted[10] = static_cast<char>(corrupted[10] ^ 0xFF);
        corrupted[11] = static_cast<char>(corrupted[11] ^ 0xFF);
        QByteArray middle = m_data;
        middle[500] = static_cast<char>(middle[500] ^ 0xFF);

        QTest::newRow("status") << "status" << Args{{"status", "418"}} << 418 << QByteArray("fault: status 418\n");
        QTest::newRow("truncate") << "truncate" << Args{{"bytes", "100"}} << 200 << m_data.left(100);
        // truncate without bytes is expected to cut at half, 500 of 1000.
        QTest::newRow("truncate to half") << "truncate" << Args{} << 200 << m_data.left(500);
        // bytes 0 sends the headers and no body at all.
        QTest::newRow("truncate before the body") << "truncate" << Args{{"bytes", "0"}} << 200 << QByteArray();
        QTest::newRow("corrupt") << "corrupt" << Args{{"offset", "10"}, {"count", "2"}} << 200 << corrupted;
        QTest::newRow("corrupt the middle") << "corrupt" << Args{} << 200 << middle;
        // slow and a 0.2 s stall still deliver every byte. The stall is far shorter than rawGet's
        // 10 s read wait, so the body arrives whole.
        QTest::newRow("slow") << "slow" << Args{{"rate", "20000"}} << 200 << m_data;
        QTest::newRow("short stall") << "stall" << Args{{"seconds", "0.2"}, {"after", "300"}} << 200 << m_data;
        QTest::newRow("redirect") << "redirect" << Args{{"to", "/elsewhere"}, {"status", "301"}} << 301 << QByteArray();
    }

    void faultsShapeTheBody()
    {
        QFETCH(QString, kind);
        QFETCH(Args, args);
        QFETCH(int, status);
        QFETCH(QByteArray, body);

        // The /launcher/ prefix covers data.bin but not /serv3.txt, which the end of the test
        // checks.
        QVERIFY2(m_server->setFault("/launcher/", kind, args), qPrintable(m_server->errorString()));
        const RawReply reply = rawGet(m_server->port(), "/launcher/filesystem/data.bin");
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.body, body);
        if (status == 200) // a cut body still announces the whole length
            QCOMPARE(reply.headers.value("content-length"), QByteArray("1000"));
        // A 301 redirect carries an empty body, and its Location must be the "to" argument
        // unchanged.
        if (kind == QLatin1String("redirect"))
            QCOMPARE(reply.headers.value("location"), QByteArray("/elsewhere"));
        // Other paths are untouched.
        QCOMPARE(rawGet(m_server->port(), "/serv3.txt").body, QByteArray("12/100"));
    }

    void faultCountsAndPrefixes()
    {
        const quint16 port = m_server->port();
        // failfirst with count 2: the first two matching requests get 503 and the third is served.
        QVERIFY(m_server->setFault("/launcher/", "failfirst", {{"count", "2"}}));
        QCOMPARE(rawGet(port, "/launcher/filesystem/data.bin").status, 503);
        QCOMPARE(rawGet(port, "/launcher/filesystem/data.bin").status, 503);
        QCOMPARE(rawGet(port, "/launcher/filesystem/data.bin").status, 200);

        // The longest prefix wins; "times" lets a fault run out.
        QVERIFY(m_server->setFault("/launcher/", "status", {{"status", "500"}}));
        // Both prefixes match data.bin and the longer one answers. With times 1 it is used up
        // after one reply, so the next request falls back to the /launcher/ 500.
        QVERIFY(m_server->setFault("/launcher/filesystem/", "status", {{"status", "404"}, {"times", "1"}}));
        QCOMPARE(rawGet(port, "/launcher/filesystem/data.bin").status, 404);
        QCOMPARE(rawGet(port, "/launcher/filesystem/data.bin").status, 500);
        // Clearing the /launcher/ prefix leaves no fault that still answers, so the file is served
        // again.
        QVERIFY(m_server->clearFaults("/launcher/"));
        QCOMPARE(rawGet(port, "/launcher/filesystem/data.bin").status, 200);

        // A prefix with a query part matches the raw target.
        QVERIFY(m_server->setFault("/serv.php?id=3", "status", {{"status", "500"}}));
        QCOMPARE(rawGet(port, "/serv.php?id=3").status, 500);
        // The same status file reached by another route is untouched, because the prefix is
        // compared with the raw target text.
        QCOMPARE(rawGet(port, "/serv3.txt").status, 200);

        // setFault must refuse an unknown kind, a prefix on the control routes, and slow given no
        // arguments.
        QVERIFY(!m_server->setFault("/x", "nonsense"));
        QVERIFY(!m_server->setFault("/_control/log", "status", {{"status", "500"}}));
        QVERIFY(!m_server->setFault("/x", "slow"));
    }

    void ranges_data()
    {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentRange");

        // Range ends are inclusive: bytes=10-19 is ten bytes, and Content-Range reads
        // first-last/total.
        QTest::newRow("middle") << QByteArray("bytes=10-19") << 206 << m_data.mid(10, 10)
                                << QByteArray("bytes 10-19/1000");
        QTest::newRow("open end") << QByteArray("bytes=990-") << 206 << m_data.mid(990)
                                  << QByteArray("bytes 990-999/1000");
        // A suffix range takes the last five bytes, 995 through 999.
        QTest::newRow("suffix") << QByteArray("bytes=-5") << 206 << m_data.right(5) << QByteArray("bytes 995-999/1000");
        QTest::newRow("past the end") << QByteArray("bytes=1000-") << 416 << QByteArray("range not satisfiable\n")
                                      << QByteArray("bytes */1000");
        // Several ranges get the whole file with status 200 and no Content-Range, not a multipart
        // reply.
        QTest::newRow("several ranges give all") << QByteArray("bytes=0-1,5-6") << 200 << m_data << QByteArray();
    }

    void ranges()
    {
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentRange);

        const RawReply reply = rawGet(m_server->port(), "/launcher/filesystem/data.bin", "Range: " + range + "\r\n");
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.body, body);
        QCOMPARE(reply.headers.value("content-range"), contentRange);
        // The log keeps the Range header verbatim and the status actually sent. There is exactly
        // one entry because init cleared the log.
        const QList<DevServerProcess::Request> log = m_server->requestLog();
        QCOMPARE(log.size(), 1);
        QCOMPARE(log[0].range, QString::fromLatin1(range));
        QCOMPARE(log[0].status, status);
    }

    // The path and the query are both percent-encoded. The log must keep target and query raw,
    // decode the path (%20 to a space) and the parameter values (%2B to "+"), and record 404
    // because no such file exists.
    void logShowsWhatWasAsked()
    {
        (void)rawGet(m_server->port(), "/launcher/a%20b.txt?x=%2B1", "User-Agent: probe/1\r\n");
        const QList<DevServerProcess::Request> log = m_server->requestLog("/launcher/");
        QCOMPARE(log.size(), 1);
        QCOMPARE(log[0].method, QStringLiteral("GET"));
        QCOMPARE(log[0].target, QStringLiteral("/launcher/a%20b.txt?x=%2B1"));
        QCOMPARE(log[0].path, QStringLiteral("/launcher/a b.txt"));
        QCOMPARE(log[0].query, QStringLiteral("x=%2B1"));
        QCOMPARE(log[0].params.value("x"), QStringLiteral("+1"));
        QCOMPARE(log[0].userAgent, QStringLiteral("probe/1"));
        QCOMPARE(log[0].status, 404);
        // A prefix passed to requestLog filters by path; no request starts with /elsewhere.
        QVERIFY(m_server->requestLog("/elsewhere").isEmpty());
    }

    // Uses a server of its own so that stopping it leaves the shared one running. The 60 s stall
    // holds the request open while stop() is called.
    void stopsPromptlyWithAStalledRequest()
    {
        DevServerProcess server({QString(), {m_root.filePath("content")}, false, {}});
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(server.setFault("/", "stall", {{"seconds", "60"}}));
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
        QVERIFY(socket.waitForConnected(5000));
        socket.write("GET /launcher/filesystem/data.bin HTTP/1.0\r\n\r\n");
        QVERIFY(socket.waitForBytesWritten(5000));
        // Waits until the server has counted the request, so stop() runs during the stall and not
        // before the request arrives.
        QTRY_COMPARE(server.requestCount(), 1);
        QVERIFY(server.stop()); // within its 5 s wait, not after the 60 s stall
        QVERIFY(!server.isRunning());
    }

private:
    // The path is relative to the temporary root. Returns false on an open error or a short write.
    // The parent folder must already exist, hence the mkpath calls first.
    bool writeFile(const QString &name, const QByteArray &data)
    {
        QFile file(m_root.filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
    }

    // Removed with its contents when the test object is destroyed.
    QTemporaryDir m_root;
    QByteArray m_data;
    // Declared after m_root, so the server object is destroyed before the folders it serves.
    QScopedPointer<DevServerProcess> m_server;
};

// Creates a QCoreApplication rather than a GUI application, which is enough for sockets and child
// processes.
QTEST_GUILESS_MAIN(TestDevServer)
#include "tst_devserver.moc"
