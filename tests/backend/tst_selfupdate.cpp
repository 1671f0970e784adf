#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkReply>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "backend/loadthread.h"
#include "core/launcherdir.h"
#include "core/stopflag.h"
#include "crypto/ed25519key.h"
#include "crypto/trustedkeys.h"
#include "loaderharness.h"
#include "support/devserverprocess.h"
#include "support/fixtures.h"

namespace {
const QString StandIn = QStringLiteral(KESTRIN_SOURCE_DIR "/scripts/standin-game.sh");
const QString Downloading = QStringLiteral("Загрузка обновления (v3.2.2.4)...|");
const QString Installing = QStringLiteral("Установка обновления...|");

QString errorState(int code)
{
    return QStringLiteral("Загрузка обновления (v3.2.2.4): произошла ошибка (%1)...|").arg(code);
}

// kestrin-publish --sign-file: writes file + ".sig".
bool signFile(const QString &file, const QString &key)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(binDir() + QStringLiteral("/kestrin-publish"),
                  {QStringLiteral("--sign-file"), file, QStringLiteral("--sign-key"), key});
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}
} // namespace

class TestSelfUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_api.isValid() && m_content.isValid());
        m_installer = randomBytes(3 * 1024 * 1024, 7);
        QVERIFY(writeFile(m_content.filePath("files/installer.exe"), m_installer));
        QVERIFY(writeFile(m_api.filePath("servers.json"), "[]"));
        QVERIFY(writeFile(m_api.filePath("news.json"), "[]"));

        // Installers for a launcher that trusts one key, each in a folder of
        // its own, all published as "installer.exe": the signed one, the
        // same-sized other bytes beside its statement, one with no
        // statement, one beside the statement of another file, and one
        // signed by a key the launcher does not trust.
        const Ed25519Key key = Ed25519Key::generate();
        const Ed25519Key stranger = Ed25519Key::generate();
        QVERIFY(writeFile(m_api.filePath("operator.pem"), key.privatePem()));
        QVERIFY(writeFile(m_api.filePath("stranger.pem"), stranger.privatePem()));
        m_trusted.add(key.publicKey());
        const auto installer = [this](const QString &folder) {
            return m_content.filePath("signed/" + folder + "/installer.exe");
        };
        for (const QString folder : {"good", "tampered", "unsigned", "other", "stranger"})
            QVERIFY(writeFile(installer(folder), m_installer));
        QVERIFY(signFile(installer("good"), m_api.filePath("operator.pem")));
        QVERIFY(signFile(installer("stranger"), m_api.filePath("stranger.pem")));
        QByteArray changed = m_installer;
        changed[changed.size() / 2] = char(changed[changed.size() / 2] ^ 0x20);
        QVERIFY(writeFile(installer("tampered"), changed));
        QVERIFY(QFile::copy(installer("good") + ".sig", installer("tampered") + ".sig"));
        const QString notes = m_content.filePath("signed/other/notes.txt");
        QVERIFY(writeFile(notes, m_installer));
        QVERIFY(signFile(notes, m_api.filePath("operator.pem")));
        QVERIFY(QFile::rename(notes + ".sig", installer("other") + ".sig"));

        // The installer is a Windows program: here it starts through the
        // game's runner, a stand-in that records what it was given.
        qputenv("KESTRIN_GAME_RUNNER", StandIn.toLocal8Bit());

        m_server =
            std::make_unique<DevServerProcess>(DevServerProcess::Options{m_api.path(), {m_content.path()}, false, {}});
        QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
    }

    void init()
    {
        QVERIFY(m_server->clearFaults());
        QVERIFY(m_server->clearLog());
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        setLauncherDir(m_dir->path());
        m_marker = m_dir->filePath("installer-ran");
        qputenv("KESTRIN_STANDIN_RECORD", m_marker.toLocal8Bit());
        QFile::remove("mainLog.log");
        pointAt(*m_server);
        offer("{{base}}/files/installer.exe");
    }

    void sizeText()
    {
        QCOMPARE(updateSizeText(1536 * 1024, 10 * 1024 * 1024), QStringLiteral("1.50/10.00 МБ"));
        QCOMPARE(updateSizeText(0, 0), QStringLiteral("0.00/0.00 МБ"));
        QCOMPARE(updateSizeText(512 * 1024, -1), QStringLiteral("0.50/-0.00 МБ"));
    }

    void downloadsAndStarts_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("http") << false;
        QTest::newRow("https, trusted certificate") << true;
    }

    // The progress texts, then the installer written whole and started.
    void downloadsAndStarts()
    {
        QFETCH(bool, tls);
        QTemporaryDir certDir;
        DevServerProcess secure({m_api.path(), {m_content.path()}, true, {"--cert-out", certDir.filePath("cert.pem")}});
        const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
        if (tls) {
            QVERIFY2(secure.start(), qPrintable(secure.errorString()));
            pointAt(secure);
            QSslConfiguration trusting = original;
            trusting.addCaCertificates(QSslCertificate::fromPath(certDir.filePath("cert.pem")));
            QSslConfiguration::setDefaultConfiguration(trusting);
        }
        LoaderHarness harness;
        prepare(harness);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_marker), 20000);
        QSslConfiguration::setDefaultConfiguration(original);
        QTRY_VERIFY(harness.ended());

        QCOMPARE(readAll(m_marker), startRecord());
        QCOMPARE(readAll(m_dir->filePath("update_installer.exe")), m_installer);
        QVERIFY(!QFile::exists(m_dir->filePath("update_installer.exe.part")));
        const QStringList states = harness.states();
        const int start = states.indexOf("Загрузка обновления...|");
        QCOMPARE(start, 5);
        QVERIFY(states.size() > start + 2);
        for (int i = start + 1; i < states.size() - 2; ++i)
            QVERIFY2(QRegularExpression("^Загрузка обновления \\(v3\\.2\\.2\\.4\\)\\.\\.\\.\\|\\d+\\.\\d\\d/3\\.00 МБ$")
                         .match(states[i])
                         .hasMatch(),
                     qPrintable(states[i]));
        QCOMPARE(states.mid(states.size() - 2), (QStringList{Downloading + "3.00/3.00 МБ", Installing}));
        const QStringList events = harness.events();
        QCOMPARE(events.mid(events.size() - 4),
                 (QStringList{"progress:3145728/3145728", "state:" + Installing, "progress:100/100", "ended"}));
        QVERIFY(!events.contains("loadFinish"));
        // Without a trusted key no statement is asked for.
        QCOMPARE((tls ? secure : *m_server).requestCount("/files/installer.exe.sig"), 0);
    }

    void signedInstaller_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("why");
        QTest::newRow("signed") << "good" << QString();
        QTest::newRow("changed after signing, same size") << "tampered"
                                                          << "does not match";
        QTest::newRow("no statement") << "unsigned"
                                      << "there is no statement";
        QTest::newRow("the statement of another file") << "other"
                                                       << "for another name";
        QTest::newRow("signed by a key not trusted") << "stranger"
                                                     << "unknown key";
    }

    // With a trusted key the installer starts only when the statement beside
    // its address vouches for the bytes on disk. Any other installer is
    // deleted unstarted and the launcher goes on to the ready state as if no
    // update had been offered, without fetching it again.
    void signedInstaller()
    {
        QFETCH(QString, folder);
        QFETCH(QString, why);
        offer("{{base}}/signed/" + folder + "/installer.exe");
        const QString remote = "/signed/" + folder + "/installer.exe";
        LoaderHarness harness;
        prepare(harness);
        harness.loader()->setTrustedKeys(m_trusted);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(harness.ended(), 30000);

        const QStringList events = harness.eventsWithoutProgress();
        const QByteArray log = readAll("mainLog.log");
        // Each fetched once: the prefix count takes in the statement.
        QCOMPARE(m_server->requestCount(remote + ".sig"), 1);
        QCOMPARE(m_server->requestCount(remote), 2);
        QVERIFY(!QFile::exists(m_dir->filePath("update_installer.exe.part")));
        if (why.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_marker), 20000);
            QCOMPARE(readAll(m_marker), startRecord());
            QCOMPARE(readAll(m_dir->filePath("update_installer.exe")), m_installer);
            QCOMPARE(events.mid(events.size() - 2), (QStringList{"state:" + Installing, "ended"}));
            QVERIFY2(log.contains("The installer installer.exe is vouched for"), log.constData());
            return;
        }
        QCOMPARE(events.mid(events.size() - 2), (QStringList{"loadFinish", "ended"}));
        QVERIFY(!events.contains("state:" + Installing));
        QVERIFY(events.filter("произошла ошибка").isEmpty());
        QVERIFY(!QFile::exists(m_dir->filePath("update_installer.exe")));
        QVERIFY(!QFile::exists(m_marker));
        QVERIFY2(log.contains("is refused: " + why.toUtf8()), log.constData());
        QVERIFY(log.contains("Update 3.2.2.4 not installed: its installer is not vouched for by a trusted key."));
        QVERIFY(!log.contains("Starting the installer"));
    }

    // Under a speed limit the body is read in slices over many ticks and the
    // reply's end waits for the last slice: the installer must still arrive
    // whole, and a body cut short must still fail the attempt.
    void limitedDownload()
    {
        QVERIFY(writeFile(m_dir->filePath("user.ini"), "[DOWNLOAD]\nLimitKBps=1024\n"));
        QVERIFY(m_server->setFault("/files/installer.exe", "truncate", {{"bytes", "1000000"}, {"times", "1"}}));
        LoaderHarness harness;
        prepare(harness);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_marker), 20000);
        QTRY_VERIFY(harness.ended());
        QCOMPARE(readAll(m_marker), startRecord());
        QCOMPARE(readAll(m_dir->filePath("update_installer.exe")), m_installer);
        QVERIFY(harness.states().contains(errorState(QNetworkReply::RemoteHostClosedError)));
        QCOMPARE(m_server->requestCount("/files/installer.exe"), 2);
        QVERIFY(readAll("mainLog.log").contains("[RateLimiter] downloads limited to 1024 KB/s"));
    }

    void redirects_data()
    {
        QTest::addColumn<QString>("offered");
        QTest::addColumn<int>("requests");
        QTest::newRow("302 to an absolute address") << "{{base}}/go/installer.exe" << 2;
        QTest::newRow("three relative hops") << "{{base}}/_chain/3/files/installer.exe" << 4;
    }

    // Redirects are followed by hand: the transfer continues from the new
    // address and the file holds only the final body.
    void redirects()
    {
        QFETCH(QString, offered);
        QFETCH(int, requests);
        offer(offered);
        QVERIFY(m_server->setFault("/go/", "redirect", {{"to", m_server->url("/files/installer.exe")}}));
        LoaderHarness harness;
        prepare(harness);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_marker), 20000);
        QCOMPARE(readAll(m_marker), startRecord());
        QCOMPARE(readAll(m_dir->filePath("update_installer.exe")), m_installer);
        const QList<DevServerProcess::Request> log = m_server->requestLog();
        QCOMPARE(log.size(), 5 + requests); // ping, ping.txt, updates, servers, news
        QCOMPARE(log.last().path, QStringLiteral("/files/installer.exe"));
    }

    void tooManyRedirectsFail()
    {
        offer("{{base}}/_chain/11/files/installer.exe");
        LoaderHarness harness;
        prepare(harness);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(harness.states().contains(errorState(QNetworkReply::TooManyRedirectsError)), 20000);
        harness.stop();
        QCOMPARE(m_server->requestCount("/_chain/"), 11);
        QVERIFY(!QFile::exists(m_marker));
    }

    void retries_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<Params>("args");
        QTest::addColumn<int>("code");
        QTest::newRow("stalled transfer") << "stall" << Params{{"seconds", "30"}, {"after", "100000"}, {"times", "1"}}
                                          << int(QNetworkReply::OperationCanceledError);
        QTest::newRow("server error") << "status" << Params{{"status", "500"}, {"times", "1"}}
                                      << int(QNetworkReply::InternalServerError);
        QTest::newRow("cut short") << "truncate" << Params{{"times", "1"}} << int(QNetworkReply::RemoteHostClosedError);
    }

    // A failed attempt shows its error with the code for three ticks, then a
    // new attempt starts from the beginning and its success starts the
    // installer. Ticks are shortened; a stall is ten of them.
    void retries()
    {
        QFETCH(QString, kind);
        QFETCH(Params, args);
        QFETCH(int, code);
        QVERIFY(m_server->setFault("/files/installer.exe", kind, args));
        LoaderHarness harness;
        prepare(harness);
        harness.loader()->setTickIntervalForTesting(50);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_marker), 20000);
        // The installer can write its marker before this thread has taken
        // the loader's last queued signals (seen on a busy machine); its end
        // comes after all of them.
        QTRY_VERIFY(harness.ended());
        QCOMPARE(readAll(m_marker), startRecord());
        QCOMPARE(readAll(m_dir->filePath("update_installer.exe")), m_installer);
        const QStringList events = harness.events();
        // Two attempts; the framework may itself send a request again once
        // when a kept-alive connection turns out closed, so the server can
        // count one more.
        QVERIFY(m_server->requestCount("/files/installer.exe") >= 2);
        QCOMPARE(events.count("state:" + errorState(code)), 1);

        const int error = events.indexOf("state:" + errorState(code));
        QVERIFY2(error > 0, qPrintable(events.join('\n')));
        QCOMPARE(events.at(error + 1), QStringLiteral("progress:0/100"));
        QCOMPARE(events.count("state:" + Installing), 1);
        QVERIFY(events.indexOf("state:" + Installing) > error);
    }

    // A second stall in a row, before any byte arrives, is cancelled too:
    // the stall count starts again with each attempt.
    void stallsAgainAfterAStall()
    {
        QVERIFY(
            m_server->setFault("/files/installer.exe", "stall", {{"seconds", "30"}, {"after", "0"}, {"times", "2"}}));
        LoaderHarness harness;
        prepare(harness);
        harness.loader()->setTickIntervalForTesting(50);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_marker), 20000);
        QCOMPARE(m_server->requestCount("/files/installer.exe"), 3);
    }

    // The installer file cannot be opened again after a redirect (here a
    // folder took its place): the attempt fails like a network error and
    // the next one, once the way is clear, succeeds.
    void reopenFailsAfterRedirect()
    {
        offer("{{base}}/_chain/1/files/installer.exe");
        QVERIFY(m_server->setFault("/_chain/", "stall", {{"seconds", "2"}, {"times", "1"}}));
        LoaderHarness harness;
        prepare(harness); // product tick: the error stays three seconds
        harness.start();
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requestCount("/_chain/"), 1, 20000);
        const QString path = m_dir->filePath("update_installer.exe.part");
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkdir(path));

        QTRY_VERIFY_WITH_TIMEOUT(harness.states().contains(errorState(QNetworkReply::UnknownContentError)), 10000);
        QVERIFY(QDir().rmdir(path));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_marker), 20000);
        QCOMPARE(readAll(m_marker), startRecord());
        QCOMPARE(readAll(m_dir->filePath("update_installer.exe")), m_installer);
    }

    void untrustedCertificateNeverInstalls()
    {
        DevServerProcess secure({m_api.path(), {m_content.path()}, true, {}});
        QVERIFY2(secure.start(), qPrintable(secure.errorString()));
        pointAt(secure);
        LoaderHarness harness;
        prepare(harness);
        harness.loader()->setTickIntervalForTesting(50);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(secure.requestCount("/files/installer.exe") == 0 &&
                                     harness.states().contains(errorState(QNetworkReply::SslHandshakeFailedError)),
                                 20000);
        harness.stop();
        QVERIFY(!QFile::exists(m_marker));
    }

    // The body arrives beside the installer name and takes it only when
    // complete: while it arrives, an installer left by an earlier update is
    // untouched and nothing half-written is under the name that is started.
    void writtenThroughTheTemporary()
    {
        const QString final = m_dir->filePath("update_installer.exe");
        const QString part = m_dir->filePath("update_installer.exe.part");
        QVERIFY(writeFile(final, "an earlier installer"));
        QVERIFY(m_server->setFault("/files/installer.exe", "slow", {{"rate", "1000000"}}));
        LoaderHarness harness;
        prepare(harness);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(part).size() > 0, 20000);
        QCOMPARE(readAll(final), QByteArray("an earlier installer"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_marker), 20000);
        QCOMPARE(readAll(m_marker), startRecord());
        QCOMPARE(readAll(final), m_installer);
        QVERIFY(!QFile::exists(part));
    }

    void givesUpAndGoesOn_data()
    {
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<Params>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("why");
        const QString installer = "{{base}}/files/installer.exe";
        const QString attempts = "5 attempts failed";
        const int badAddress = QNetworkReply::ProtocolUnknownError;
        const int refused = QNetworkReply::UnknownContentError;
        QTest::newRow("empty address") << "" << QString() << Params{} << badAddress << attempts;
        QTest::newRow("file address") << "file:///bin/sh" << QString() << Params{} << badAddress << attempts;
        QTest::newRow("ftp address") << "ftp://127.0.0.1/installer.exe" << QString() << Params{} << badAddress
                                     << attempts;
        QTest::newRow("always failing") << installer << "status" << Params{{"status", "500"}}
                                        << int(QNetworkReply::InternalServerError) << attempts;
        QTest::newRow("announced too large")
            << installer << "endless" << Params{{"length", QString::number(2 * 1024 * 1024)}} << refused << attempts;
        QTest::newRow("grows too large, no length") << installer << "endless" << Params{} << refused << attempts;
        // A byte every 50 ms never stalls; only the deadline ends it.
        QTest::newRow("trickle") << installer << "slow" << Params{{"rate", "20000"}} << -1 << "no installer within";
    }

    // An update that cannot be fetched must not keep the player from
    // playing: after five failed attempts, or when the time for the whole
    // download is up, the launcher says why in its log and goes on to the
    // ready state without the update, leaving nothing behind.
    void givesUpAndGoesOn()
    {
        QFETCH(QString, offered);
        QFETCH(QString, kind);
        QFETCH(Params, args);
        QFETCH(int, code);
        QFETCH(QString, why);
        offer(offered);
        if (!kind.isEmpty())
            QVERIFY(m_server->setFault("/files/installer.exe", kind, args));
        LoaderHarness harness;
        prepare(harness);
        harness.loader()->setTickIntervalForTesting(50);
        if (kind == "endless") // the installer itself is 3 MiB
            harness.loader()->setInstallerMaxSizeForTesting(1024 * 1024);
        harness.loader()->setGiveUpAfterForTesting(code < 0 ? 1500 : 60000);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(harness.ended(), 30000);

        const QStringList events = harness.eventsWithoutProgress();
        QCOMPARE(events.mid(events.size() - 2), (QStringList{"loadFinish", "ended"}));
        QVERIFY(!events.contains("state:" + Installing));
        if (code >= 0) {
            QCOMPARE(events.count("state:" + errorState(code)), LoadThread::MaxAttempts);
            QCOMPARE(events.filter("произошла ошибка").size(), LoadThread::MaxAttempts);
        }
        const QByteArray log = readAll("mainLog.log");
        QVERIFY2(log.contains("Update 3.2.2.4 not installed: " + why.toUtf8()), log.constData());
        QVERIFY(log.contains("Going on without it; the next start tries again."));
        QVERIFY(!QFile::exists(m_dir->filePath("update_installer.exe")));
        QVERIFY(!QFile::exists(m_dir->filePath("update_installer.exe.part")));
        QVERIFY(!QFile::exists(m_marker));
        if (offered.startsWith("{{base}}") && code >= 0)
            QVERIFY(m_server->requestCount("/files/installer.exe") >= LoadThread::MaxAttempts);
        else if (!offered.startsWith("{{base}}"))
            QCOMPARE(m_server->requestCount("/"), 5); // the loading steps only
    }

    // The installer's name is taken (here by a folder): each complete body
    // fails as a file error, shown for as long as any other, and after the
    // last attempt the launcher goes on without the update.
    void cannotPutInPlace()
    {
        QVERIFY(QDir().mkdir(m_dir->filePath("update_installer.exe")));
        LoaderHarness harness;
        prepare(harness);
        harness.loader()->setTickIntervalForTesting(50);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(harness.ended(), 30000);
        const QStringList events = harness.eventsWithoutProgress();
        QCOMPARE(events.mid(events.size() - 2), (QStringList{"loadFinish", "ended"}));
        const QString error = "state:" + errorState(QNetworkReply::UnknownContentError);
        QCOMPARE(events.count(error), LoadThread::MaxAttempts);
        // After an error the next attempt starts from the beginning.
        QVERIFY(events.at(events.indexOf(error) + 1).startsWith("state:" + Downloading));
        QVERIFY(readAll("mainLog.log").contains("Cannot put the installer in place"));
        QVERIFY(!QFile::exists(m_dir->filePath("update_installer.exe.part")));
        QVERIFY(!QFile::exists(m_marker));
    }

    // Without a runner nothing here can start the Windows installer; the
    // launcher says so and goes on instead of showing the install for good.
    void noRunnerGoesOn()
    {
        const QByteArray path = qgetenv("PATH");
        qputenv("KESTRIN_GAME_RUNNER", "");
        qputenv("PATH", m_dir->path().toLocal8Bit()); // no wine on it
        LoaderHarness harness;
        prepare(harness);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(harness.ended(), 20000);
        qputenv("PATH", path);
        qputenv("KESTRIN_GAME_RUNNER", StandIn.toLocal8Bit());
        const QStringList events = harness.eventsWithoutProgress();
        QCOMPARE(events.mid(events.size() - 3), (QStringList{"state:" + Installing, "loadFinish", "ended"}));
        QCOMPARE(readAll(m_dir->filePath("update_installer.exe")), m_installer);
        const QByteArray log = readAll("mainLog.log");
        QVERIFY(log.contains("No runner for Windows programs"));
        QVERIFY(log.contains("Update 3.2.2.4 downloaded but not started"));
    }

    void closing_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<Params>("args");
        QTest::addColumn<QString>("waitFor");
        QTest::newRow("during the transfer") << "slow" << Params{{"rate", "100000"}} << Downloading;
        QTest::newRow("while an error is shown") << "status" << Params{{"status", "500"}} << errorState(401);
        QTest::newRow("before the installer starts") << QString() << Params{} << Installing;
    }

    // Closing at any point of the update starts nothing and returns at once.
    void closing()
    {
        QFETCH(QString, kind);
        QFETCH(Params, args);
        QFETCH(QString, waitFor);
        if (!kind.isEmpty())
            QVERIFY(m_server->setFault("/files/installer.exe", kind, args));
        LoaderHarness harness;
        prepare(harness);
        harness.loader()->setInstallDelayForTesting(30000);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(!harness.states().isEmpty() && harness.states().last().startsWith(waitFor), 20000);
        QElapsedTimer clock;
        clock.start();
        harness.stop();
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!readAll("mainLog.log").contains("Starting the installer"));
        QVERIFY(!QFile::exists(m_marker));
    }

    // A loop quit from outside, without a stop request, ends the download:
    // the half-written installer is neither started nor fetched again.
    void quitFromOutside()
    {
        QVERIFY(m_server->setFault("/files/installer.exe", "slow", {{"rate", "200000"}}));
        LoaderHarness harness;
        prepare(harness);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(!harness.states().isEmpty() && harness.states().last().startsWith(Downloading), 20000);
        harness.quitThread();
        QTRY_VERIFY_WITH_TIMEOUT(harness.ended(), 2000);
        QVERIFY(!harness.states().contains(Installing));
        QCOMPARE(m_server->requestCount("/files/installer.exe"), 1);
        QVERIFY(!QFile::exists(m_marker));
    }

    // Last: the stop flag is never cleared. The launcher closes during the
    // transfer; the handlers see the flag, the transfer ends and nothing
    // is started, without the thread being told anything else.
    void stopFlagDuringTheTransfer()
    {
        QVERIFY(m_server->setFault("/files/installer.exe", "slow", {{"rate", "200000"}}));
        LoaderHarness harness;
        prepare(harness);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(!harness.states().isEmpty() && harness.states().last().startsWith(Downloading), 20000);
        stopRequested = true;
        QTRY_VERIFY_WITH_TIMEOUT(harness.ended(), 2000);
        QVERIFY(!harness.states().contains(Installing));
        QVERIFY(!readAll("mainLog.log").contains("Starting the installer"));
        QVERIFY(!QFile::exists(m_marker));
    }

private:
    using Params = QMap<QString, QString>;

    static void pointAt(const DevServerProcess &server)
    {
        qputenv("KESTRIN_PRIMARY_URL", server.baseUrl().toUtf8());
        qputenv("KESTRIN_CDN_URL", (server.baseUrl() + "/").toUtf8());
        qputenv("KESTRIN_FALLBACK_URL", server.baseUrl().toUtf8());
        qputenv("KESTRIN_STATUS_FALLBACK_URL", server.url("/serv.php?id=%1").toUtf8());
    }

    void offer(const QString &url)
    {
        QVERIFY(
            writeFile(m_api.filePath("updates.json"),
                      "{\"act\":\"update\",\"latest_version\":\"3.2.2.4\",\"download_url\":\"" + url.toUtf8() + "\"}"));
    }

    // What the runner records when the installer starts: the launcher folder
    // as working directory, the installer as the runner's first argument and
    // nothing after it.
    QByteArray startRecord() const
    {
        return ("cwd " + m_dir->path() + "\narg " + m_dir->filePath("update_installer.exe") + "\n").toUtf8();
    }

    void prepare(LoaderHarness &harness)
    {
        harness.loader()->setImageDelayForTesting(0);
        harness.loader()->setInstallDelayForTesting(0);
    }

    QTemporaryDir m_api;
    QTemporaryDir m_content;
    QByteArray m_installer;
    TrustedKeys m_trusted;
    QString m_marker;
    std::unique_ptr<DevServerProcess> m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
};

QTEST_GUILESS_MAIN(TestSelfUpdate)
#include "tst_selfupdate.moc"
