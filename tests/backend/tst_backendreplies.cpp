/*
 * Checks the parsers that read backend and status-host replies and the news picture decoder, each
 * as a Qt data-driven test: a _data slot fills a table of named rows and the slot of the same name
 * fetches each row and compares the parser's result. The version, update, server list, news, ping,
 * status and picture readers are called directly on byte arrays, with no network. pingMirrors is
 * the one test that changes shared state: it sets the CDN base and mirrors held by the endpoints
 * code, then empties the mirrors again so later rows start without any.
 */
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "backend/backendreplies.h"
#include "backend/newspicture.h"
#include "backend/serverquery.h"
#include "core/endpoints.h"
#include "pictures.h"

namespace {
// JSON written with single quotes, so the tables stay readable.
QByteArray j(const char *text)
{
    // A single quote can never reach the result, since every one becomes a double quote.
    return QByteArray(text).replace('\'', '"');
}
} // namespace

// The pure readers of what the backend and the status hosts send.
class TestBackendReplies : public QObject
{
    Q_OBJECT

private slots:
    void versionComparison_data()
    {
        QTest::addColumn<QString>("latest");
        QTest::addColumn<bool>("newer");
        QTest::newRow("one more part") << "3.2.2.3.1" << true;
        QTest::newRow("shorter and lower") << "3.2.2" << false;
        QTest::newRow("numeric, not textual") << "3.2.10.0" << true;
        QTest::newRow("equal") << "3.2.2.3" << false;
        QTest::newRow("trailing zero part is equal") << "3.2.2.3.0" << false;
        QTest::newRow("older") << "3.2.2.2" << false;
        QTest::newRow("major") << "4" << true;
        // "x" reads as 0 and 0 < 3, so this row is older, not newer.
        QTest::newRow("text part counts as 0") << "3.2.2.x" << false;
        QTest::newRow("empty part counts as 0") << "3.2..9" << false;
        QTest::newRow("empty") << "" << false;
    }

    void versionComparison()
    {
        QFETCH(QString, latest);
        QFETCH(bool, newer);
        QCOMPARE(isNewerVersion(latest, QStringLiteral("3.2.2.3")), newer);
    }

    void updateReply_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("found");
        const QByteArray newer = j(",'latest_version':'3.2.2.4','download_url':'http://h/i.exe'}");
        QTest::newRow("update") << (j("{'act':'update'") + newer) << true;
        QTest::newRow("UPDATE counts") << (j("{'act':'UPDATE'") + newer) << true;
        QTest::newRow("other act") << (j("{'act':'none'") + newer) << false;
        // mid(1) drops the leading comma, which leaves an object that has no act member.
        QTest::newRow("act missing") << QByteArray("{" + newer.mid(1)) << false;
        QTest::newRow("same version") << (j("{'act':'update','latest_version':'3.2.2.3','download_url':'x'}")) << false;
        QTest::newRow("not json") << QByteArray("<html>update</html>") << false;
        QTest::newRow("array") << (j("[{'act':'update'}]")) << false;
    }

    void updateReply()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, found);
        const UpdateInfo info = parseUpdateReply(body, QStringLiteral("3.2.2.3"));
        QCOMPARE(info.found, found);
        if (found) {
            QCOMPARE(info.latestVersion, QStringLiteral("3.2.2.4"));
            QCOMPARE(info.downloadUrl, QStringLiteral("http://h/i.exe"));
        }
    }

    void serverList_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("isList");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QList<int>>("ports");
        QTest::newRow("two servers") << j("[{'new_name':'A','addr':'1.2.3.4','port':7771,'x':1},"
                                          "{'new_name':'B','addr':'5.6.7.8','port':7772}]")
                                     << true << QStringList{"A", "B"} << QList<int>{7771, 7772};
        // 72307 does not fit in 16 bits and keeps only its low part: 72307 - 65536 = 6771.
        QTest::newRow("port cut to 16 bits")
            << (j("[{'new_name':'A','port':72307}]")) << true << QStringList{"A"} << QList<int>{6771};
        // A port given as text, a negative one, one out of range or a fraction reads as 0, and a
        // missing name reads as empty; each entry is still kept, so four names come back.
        QTest::newRow("port not a number") << j("[{'new_name':'A','port':'7771'},{'port':-1},"
                                                "{'port':1e300},{'port':7.5}]")
                                           << true << QStringList{"A", "", "", ""} << QList<int>{0, 0, 0, 0};
        QTest::newRow("empty array") << QByteArray("[]") << true << QStringList{} << QList<int>{};
        // An element that is not an object still yields an entry, with an empty name and port 0.
        QTest::newRow("element not an object") << QByteArray("[1]") << true << QStringList{""} << QList<int>{0};
        QTest::newRow("object") << (j("{'new_name':'A'}")) << false << QStringList{} << QList<int>{};
        QTest::newRow("proxy error page")
            << QByteArray("<html><body>502 Bad Gateway</body></html>") << false << QStringList{} << QList<int>{};
        QTest::newRow("empty") << QByteArray() << false << QStringList{} << QList<int>{};
        // A body that does not parse as a whole JSON array gives no list at all, not an empty one.
        QTest::newRow("truncated") << (j("[{'new_name':'A','port':7771}")) << false << QStringList{} << QList<int>{};
    }

    void serverList()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, isList);
        QFETCH(QStringList, names);
        QFETCH(QList<int>, ports);
        const std::optional<QList<ServerEntry>> servers = parseServerList(body);
        // An empty optional means "not a list", which is kept apart from a list with no servers.
        QCOMPARE(servers.has_value(), isList);
        if (!servers)
            return;
        QStringList gotNames;
        QList<int> gotPorts;
        for (const ServerEntry &server : *servers) {
            gotNames << server.name;
            gotPorts << server.port;
        }
        QCOMPARE(gotNames, names);
        QCOMPARE(gotPorts, ports);
    }

    void newsAndPing()
    {
        // The empty object {} still counts as an entry with every field empty, and a top-level
        // object gives no entries.
        const QList<NewsEntry> news = parseNewsList(
            j("[{'caption':'C','text':'T','date':'01.02','link':'https://l','image':'https://i.png'},{}]"));
        QCOMPARE(news.size(), 2);
        QCOMPARE(news[0].caption, QStringLiteral("C"));
        QCOMPARE(news[0].text, QStringLiteral("T"));
        QCOMPARE(news[0].date, QStringLiteral("01.02"));
        QCOMPARE(news[0].link, QStringLiteral("https://l"));
        QCOMPARE(news[0].image, QStringLiteral("https://i.png"));
        QVERIFY(news[1].caption.isEmpty() && news[1].image.isEmpty());
        QVERIFY(parseNewsList("{\"caption\":\"C\"}").isEmpty());

        QCOMPARE(parsePingCdn("{\"cdn\":\"https://c/\"}"), QStringLiteral("https://c/"));
        QCOMPARE(parsePingCdn("{\"other\":1}"), QString());
        QCOMPARE(parsePingCdn("{\"cdn\":5}"), QString());
        QCOMPARE(parsePingCdn("not json"), QString());
    }

    // "cdn_mirrors" as the synchronisation gets it: http(s) URLs in order,
    // each ending in "/"; anything else, a repeat (also of the primary) and
    // what lies beyond the bound are dropped; no member, no mirrors.
    void pingMirrors_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("missing") << j("{'cdn':'http://p/'}") << QStringList();
        QTest::newRow("not an array") << j("{'cdn_mirrors':'http://m/'}") << QStringList();
        QTest::newRow("kept in order") << j("{'cdn_mirrors':['https://b/','http://a:81']}")
                                       << QStringList{"https://b/", "http://a:81/"};
        QTest::newRow("not http(s)") << j("{'cdn_mirrors':['ftp://f/','file:///etc/','//x/','',5,"
                                          "{'u':'http://o/'},'javascript:alert(1)','http://ok/']}")
                                     << QStringList{"http://ok/"};
        QTest::newRow("duplicates and the primary")
            << j("{'cdn_mirrors':['http://p/','http://m/','http://m','http://n/']}")
            << QStringList{"http://m/", "http://n/"};
        // Twenty mirrors are sent; only the first MaxCdnMirrors are expected back, in the order
        // they were sent.
        QByteArray many = j("{'cdn_mirrors':[");
        QStringList first16;
        for (int i = 0; i < 20; ++i) {
            const QString url = QStringLiteral("http://m%1/").arg(i);
            many += (i ? "," : "") + ('"' + url.toUtf8() + '"');
            if (i < MaxCdnMirrors)
                first16.append(url);
        }
        QTest::newRow("beyond 16") << many + "]}" << first16;
    }

    void pingMirrors()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, expected);
        setCdnBase(QStringLiteral("http://p/"));
        QCOMPARE(setCdnMirrors(parsePingMirrors(body)), expected);
        QCOMPARE(cdnHosts(), QStringList{"http://p/"} + expected);
        // Clears the mirrors, which are shared, so the next row and the other tests do not see
        // them.
        setCdnMirrors({});
    }

    // A list longer than the window shows is cut to its first entries, in
    // order; one at the bound is kept whole.
    void listsAreCutToTheirBounds_data()
    {
        QTest::addColumn<int>("sent");
        QTest::newRow("at the bound") << 0;
        QTest::newRow("one more") << 1;
        QTest::newRow("ten thousand") << 10000;
    }

    // Each list is built with `sent` more entries than its bound; the first kept name is "0" and
    // the last is bound - 1, which shows the head of the list is the part kept.
    void listsAreCutToTheirBounds()
    {
        QFETCH(int, sent);
        const auto list = [](int count, const char *key) {
            QJsonArray array;
            for (int i = 0; i < count; ++i)
                array.append(QJsonObject{{QLatin1String(key), QString::number(i)}});
            return QJsonDocument(array).toJson(QJsonDocument::Compact);
        };
        const std::optional<QList<ServerEntry>> servers = parseServerList(list(ServerListMaxCount + sent, "new_name"));
        QVERIFY(servers);
        QCOMPARE(servers->size(), ServerListMaxCount);
        QCOMPARE(servers->first().name, QStringLiteral("0"));
        QCOMPARE(servers->last().name, QString::number(ServerListMaxCount - 1));
        const QList<NewsEntry> news = parseNewsList(list(NewsMaxCount + sent, "caption"));
        QCOMPARE(news.size(), NewsMaxCount);
        QCOMPARE(news.last().caption, QString::number(NewsMaxCount - 1));
    }

    void statusReply_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("wellFormed");
        QTest::addColumn<int>("players");
        QTest::addColumn<int>("total");
        QTest::newRow("15/200") << QByteArray("15/200") << true << 15 << 200;
        QTest::newRow("15/200/ has three parts") << QByteArray("15/200/") << false << 0 << 0;
        QTest::newRow("empty") << QByteArray() << false << 0 << 0;
        // Two parts split by a slash count as well formed even when neither is a number, and each
        // side then reads as 0.
        QTest::newRow("abc/def") << QByteArray("abc/def") << true << 0 << 0;
        // Reading stops at the first zero byte, so "7/100\0/9" is read as "7/100" and "7\0/100" is
        // read as "7", which has no slash.
        QTest::newRow("stops at the first zero byte") << QByteArray("7/100\0/9", 8) << true << 7 << 100;
        QTest::newRow("zero byte before the slash") << QByteArray("7\0/100", 6) << false << 0 << 0;
        QTest::newRow("no slash") << QByteArray("15") << false << 0 << 0;
        QTest::newRow("one side a number") << QByteArray("12/x") << true << 12 << 0;
        // Both numbers keep only 16 bits: 65537 - 65536 = 1 and 70000 - 65536 = 4464.
        QTest::newRow("stored as 16 bits") << QByteArray("65537/70000") << true << 1 << 4464;
    }

    void statusReply()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, wellFormed);
        QFETCH(int, players);
        QFETCH(int, total);
        // Both start at 99, so the expected 0 in the malformed rows shows the outputs are written
        // even when the reply is refused.
        quint16 p = 99;
        quint16 t = 99;
        QCOMPARE(parseStatusReply(body, &p, &t), wellFormed);
        QCOMPARE(int(p), players);
        QCOMPARE(int(t), total);
    }

    // The header is read first: a picture that claims more pixels than the
    // bound is refused before the decoder allocates for it; one that is only
    // wider or taller than a card could use is scaled down as it is read.
    void pictures_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QSize>("size");
        QTest::newRow("card picture") << pngPicture(320, 160) << QSize(320, 160);
        QTest::newRow("largest side") << pngPicture(NewsPictureMaxSide, 4) << QSize(NewsPictureMaxSide, 4);
        // Scaling keeps the aspect ratio: one pixel over on the wide side brings the 4 rows down
        // to 3.
        QTest::newRow("one pixel too wide") << pngPicture(NewsPictureMaxSide + 1, 4) << QSize(NewsPictureMaxSide, 3);
        // Twice the bound in height halves both sides: 600 x 2N becomes 300 x N.
        QTest::newRow("twice too tall") << pngPicture(600, 2 * NewsPictureMaxSide) << QSize(300, NewsPictureMaxSide);
        // 4096 x 4096 lies within the area bound and is scaled to 2048 x 2048, while one more row
        // (4096 x 4097) is refused.
        QTest::newRow("largest area, scaled") << pngBomb(4096, 4096) << QSize(2048, 2048);
        QTest::newRow("one row beyond the area") << pngBomb(4096, 4097) << QSize();
        QTest::newRow("bomb 5000 x 5000") << pngBomb(5000, 5000) << QSize();
        QTest::newRow("bomb tall") << pngBomb(16, 3000000) << QSize();
        // Only the header holds the size here, so the refusal has to come from reading the header
        // alone.
        QTest::newRow("header claims 60000 x 60000") << pngBomb(60000, 60000, false) << QSize();
        QTest::newRow("small grey") << pngBomb(300, 200) << QSize(300, 200);
        QTest::newRow("not a picture") << QByteArray("<html>not found</html>") << QSize();
        QTest::newRow("empty") << QByteArray() << QSize();
        QByteArray tooMany = pngPicture(8, 8);
        // The picture itself is valid, but appending NewsPictureMaxSize zero bytes puts the total
        // over the byte bound, so it is refused.
        tooMany.append(QByteArray(int(NewsPictureMaxSize), '\0'));
        QTest::newRow("more bytes than the bound") << tooMany << QSize();
    }

    void pictures()
    {
        QFETCH(QByteArray, data);
        QFETCH(QSize, size);
        const QImage image = decodeNewsPicture(data);
        // A null image is expected exactly when the row's size is invalid.
        QCOMPARE(image.isNull(), !size.isValid());
        if (size.isValid())
            QCOMPARE(image.size(), size);
    }
};

QTEST_GUILESS_MAIN(TestBackendReplies)
#include "tst_backendreplies.moc"
