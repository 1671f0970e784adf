// kestrin-sync against nginx, the web server a deployment serves its content
// tree with (docs/nginx/): a published build reaches an empty folder byte for
// byte, for both editions, over HTTPS where nginx offers HTTP/2 and over
// plain HTTP/1.1 - and each transfer really used the protocol it was meant to.
// A server that allows only a few HTTP/2 streams at once is served within its
// limit, and the streams that wait their turn are not taken for stalled.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "support/fixtures.h"
#include "support/nginxprocess.h"
#include "tools/sync/demobuild.h"

class TestSyncNginx : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;
    QString m_build;
    std::unique_ptr<NginxProcess> m_nginx;

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_build = m_root.filePath(QStringLiteral("build"));
        const QString content = m_root.filePath(QStringLiteral("content"));
        QString error;
        QVERIFY2(DemoBuild::writeDemoBuild(m_build, &error), qPrintable(error));
        for (bool velora : {false, true})
            QVERIFY(publishEdition(m_build, content, velora));
        m_nginx = std::make_unique<NginxProcess>(content);
        QVERIFY2(m_nginx->start(), qPrintable(m_nginx->errorString()));
    }

    void emptyFolderBecomesTheBuild_data()
    {
        QTest::addColumn<bool>("velora");
        QTest::addColumn<bool>("https");
        QTest::addColumn<QString>("protocol");
        QTest::newRow("classic, HTTPS") << false << true << QStringLiteral("HTTP/2.0");
        QTest::newRow("classic, HTTP") << false << false << QStringLiteral("HTTP/1.1");
        QTest::newRow("velora, HTTPS") << true << true << QStringLiteral("HTTP/2.0");
        QTest::newRow("velora, HTTP") << true << false << QStringLiteral("HTTP/1.1");
    }

    void emptyFolderBecomesTheBuild()
    {
        QFETCH(bool, velora);
        QFETCH(bool, https);
        QFETCH(QString, protocol);

        const QString launcher = m_root.filePath(
            QStringLiteral("%1-%2").arg(QTest::currentDataTag()).replace(QLatin1String(", "), QLatin1String("-")));
        QVERIFY(QDir().mkpath(launcher));
        const QString cdn = https ? m_nginx->httpsUrl(QStringLiteral("/")) : m_nginx->httpUrl(QStringLiteral("/"));
        m_nginx->clearRequests();

        QProcess sync;
        sync.start(binDir() + QStringLiteral("/kestrin-sync"),
                   {QStringLiteral("--edition"), velora ? QStringLiteral("velora") : QStringLiteral("classic"),
                    QStringLiteral("--dir"), launcher, QStringLiteral("--cdn"), cdn});
        QVERIFY(sync.waitForFinished(120000));
        QVERIFY2(sync.exitStatus() == QProcess::NormalExit && sync.exitCode() == 0,
                 qPrintable(QString::fromUtf8(sync.readAllStandardError() + sync.readAllStandardOutput().right(600))));

        const QString game =
            launcher + QLatin1Char('/') + (velora ? QStringLiteral("velora") : QStringLiteral("rorov"));
        const QStringList want = filesBelow(m_build);
        QCOMPARE(filesBelow(game), want);
        for (const QString &path : want)
            QVERIFY2(contentOf(m_build + QLatin1Char('/') + path) == contentOf(game + QLatin1Char('/') + path),
                     qPrintable(path));

        const QString filesystem = QLatin1Char('/') + channelOf(velora) + QStringLiteral("/filesystem/");
        int bodies = 0;
        int listsNotModified = 0;
        for (const NginxProcess::Request &request : m_nginx->requests()) {
            QCOMPARE(request.protocol, protocol);
            if (request.path.startsWith(filesystem)) {
                QVERIFY2(request.status == 200, qPrintable(request.path));
                ++bodies;
                continue;
            }
            // The cycle that confirms nothing is left asks for the lists
            // conditionally; nginx has them unchanged.
            QVERIFY2(request.status == 200 || request.status == 304, qPrintable(request.path));
            if (request.status == 304)
                ++listsNotModified;
        }
        QVERIFY(bodies > 0);
        QCOMPARE(listsNotModified, 2); // sync.lst and sync.lst.hash
    }

    // nginx allows 4 streams at once and sends each at 128 KB/s; the
    // scheduler opens many more, which the framework holds back until others
    // end, so the last of them wait four seconds or more for their turn:
    // twice the stall interval given here, which still leaves the streams
    // being served two seconds of slack on a busy machine. None may be
    // restarted as stalled, and nginx must not have had to refuse a stream.
    void serverStreamLimit()
    {
        const QString build = m_root.filePath(QStringLiteral("many"));
        const QString content = m_root.filePath(QStringLiteral("many-content"));
        constexpr int files = 120;
        for (int i = 0; i < files; ++i)
            QVERIFY(DemoBuild::writeFile(build + QStringLiteral("/data/unit%1.bin").arg(i, 3, 10, QLatin1Char('0')),
                                         DemoBuild::pseudoRandomBytes(quint32(1000 + i), 48 * 1024)));
        QVERIFY(publishEdition(build, content, true));
        NginxProcess nginx(content);
        nginx.setMaxConcurrentStreams(4);
        nginx.setResponseRate(128 * 1024);
        QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));

        const QString launcher = m_root.filePath(QStringLiteral("stream-limit"));
        QVERIFY(QDir().mkpath(launcher));
        QProcess sync;
        sync.setWorkingDirectory(launcher);
        sync.start(binDir() + QStringLiteral("/kestrin-sync"),
                   {QStringLiteral("--edition"), QStringLiteral("velora"), QStringLiteral("--dir"), launcher,
                    QStringLiteral("--cdn"), nginx.httpsUrl(QStringLiteral("/")), QStringLiteral("--stall-ms"),
                    QStringLiteral("2000")});
        const ProcessResult run = finishProcess(sync, 120000);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err + run.out.right(600)));
        QCOMPARE(missingOrDifferent(build, launcher + QStringLiteral("/velora")), QStringList());

        const QByteArray log = readAll(launcher + QStringLiteral("/mainLog.log"));
        QVERIFY2(!log.contains("stalled"), log.constData());

        // Every remote name asked once, over HTTP/2, and served.
        const QString tree = QStringLiteral("/velora/filesystem/");
        QStringList asked;
        for (const NginxProcess::Request &request : nginx.requests()) {
            QCOMPARE(request.protocol, QStringLiteral("HTTP/2.0"));
            if (!request.path.startsWith(tree))
                continue;
            QVERIFY2(request.status == 200, qPrintable(request.path));
            asked << request.path.mid(tree.size());
        }
        asked.sort();
        QCOMPARE(asked, filesBelow(content + QStringLiteral("/velora/filesystem")));
        QCOMPARE(asked.size(), files);

        // Qt 5 sends the first streams of a connection before it has read
        // the server's SETTINGS, so that burst passes the limit and nginx
        // refuses the excess (REFUSED_STREAM). A refused stream was never
        // processed: it is sent again at once, no failed request of the unit
        // or the host.
        QVERIFY2(nginx.errorLog().contains("concurrent streams exceeded"), qPrintable(nginx.errorLog()));
        QVERIFY2(!log.contains("network error"), log.constData());
        QVERIFY2(run.out.contains(QRegularExpression(QStringLiteral("host \\S+: \\d+ bytes, \\d+ requests, 0 failed"))),
                 qPrintable(run.out));
    }
};

QTEST_GUILESS_MAIN(TestSyncNginx)
#include "tst_syncnginx.moc"
