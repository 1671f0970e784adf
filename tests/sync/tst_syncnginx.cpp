// kestrin-sync against nginx, the web server a deployment serves its content
// tree with (docs/nginx/): a published build reaches an empty folder byte for
// byte, for both editions, over HTTPS where nginx offers HTTP/2 and over
// plain HTTP/1.1 - and each transfer really used the protocol it was meant to.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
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
};

QTEST_GUILESS_MAIN(TestSyncNginx)
#include "tst_syncnginx.moc"
