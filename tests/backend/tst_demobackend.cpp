/*
 * Starts the development server in demo mode and runs the real loader against it through
 * LoaderHarness, checking that a whole backend comes out of it. init() gives each test a fresh
 * temporary launcher directory. pointAt() must run after the server has started, because it reads
 * the server's URLs, and before the harness starts, because it fills the environment the loader
 * reads. The first test checks servers, news, pictures, mirrors and one status query. The second
 * asks the demo to offer an update and checks that the installer is downloaded and run, and that
 * the load does not finish.
 */
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "backend/serverquery.h"
#include "core/endpoints.h"
#include "core/launcherdir.h"
#include "loaderharness.h"
#include "support/devserverprocess.h"
#include "support/fixtures.h"

// kestrin-devserver --demo is what the demo and run.sh show: the real loader
// must find a whole backend in it.
class TestDemoBackend : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // A new directory per test keeps cache and list files of one test from reaching the next;
        // replacing the unique_ptr deletes the previous directory.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        setLauncherDir(m_dir->path());
    }

    void serversNewsAndPictures()
    {
        DevServerProcess server({QString(), {}, false, {"--demo"}});
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        pointAt(server);
        LoaderHarness harness;
        // With the image delay at 0, the picture step fits within the 20 s wait below.
        harness.loader()->setImageDelayForTesting(0);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(harness.ended(), 20000);

        const QStringList events = harness.events();
        QVERIFY2(events.contains("loadFinish"), qPrintable(events.join('\n')));
        QCOMPARE(events.filter(QRegularExpression("^server:.*\\|127\\.0\\.0\\.1\\|777[1-4]$")).size(), 4);
        QCOMPARE(harness.news().captions().size(), 3);
        // Three pictures, keyed 0 to 2 like the three captions, each decoded at 480x240.
        QCOMPARE(harness.images().keys(), (QList<uint>{0, 1, 2}));
        for (const QImage &image : harness.images())
            QCOMPARE(image.size(), QSize(480, 240));
        // The ping reply's two mirrors, after the primary, for the
        // synchronisation.
        QCOMPARE(cdnHosts(), (QStringList{server.url("/"), server.url("/mirror/1/"), server.url("/mirror/2/")}));

        // Status files for every demo server, as the rows ask for them.
        ServerQuery query("127.0.0.1", 7774, 3);
        // ServerQuery reports asynchronously, so the spy waits up to 10 s for the first
        // infoUpdated; argument 1 must be 50 and argument 0 no more than that.
        QSignalSpy info(&query, &ServerQuery::infoUpdated);
        QVERIFY(info.wait(10000));
        QCOMPARE(info.at(0).at(1).toInt(), 50);
        QVERIFY(info.at(0).at(0).toInt() <= 50);
    }

    void updateOffered()
    {
        DevServerProcess server({QString(), {}, false, {"--demo", "--demo-update", "3.2.2.4"}});
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        pointAt(server);
        // The installer starts through the game's runner; the stand-in
        // records that it ran.
        const QString marker = m_dir->filePath("ran");
        // KESTRIN_SOURCE_DIR is a string literal joined at compile time with the script path.
        qputenv("KESTRIN_GAME_RUNNER", KESTRIN_SOURCE_DIR "/scripts/standin-game.sh");
        qputenv("KESTRIN_STANDIN_RECORD", marker.toLocal8Bit());

        LoaderHarness harness;
        harness.loader()->setImageDelayForTesting(0);
        // With the install delay at 0, the installer runs within the 10 s wait below.
        harness.loader()->setInstallDelayForTesting(0);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(harness.ended(), 20000);
        // The record may be written after the harness has ended, hence a second wait.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);
        QVERIFY(readAll(marker).contains("update_installer.exe"));
        const QByteArray installer = readAll(m_dir->filePath("update_installer.exe"));
        // More than 1 MiB and the demo's header text at the start, so a truncated or foreign file
        // fails.
        QVERIFY(installer.size() > 1024 * 1024);
        QVERIFY(installer.startsWith("KESTRIN DEMO INSTALLER"));
        QVERIFY(!harness.events().contains("loadFinish"));
    }

private:
    static void pointAt(const DevServerProcess &server)
    {
        // The primary and fallback hosts get the bare base URL, the CDN gets a trailing slash, and
        // the status fallback is a format with %1 for the server id; the status URL index is reset
        // to 0 before each run.
        qputenv("KESTRIN_PRIMARY_URL", server.baseUrl().toUtf8());
        qputenv("KESTRIN_CDN_URL", (server.baseUrl() + "/").toUtf8());
        qputenv("KESTRIN_FALLBACK_URL", server.baseUrl().toUtf8());
        qputenv("KESTRIN_STATUS_FALLBACK_URL", server.url("/serv.php?id=%1").toUtf8());
        setStatusUrlIndex(0);
    }

    std::unique_ptr<QTemporaryDir> m_dir;
};

QTEST_GUILESS_MAIN(TestDemoBackend)
#include "tst_demobackend.moc"
