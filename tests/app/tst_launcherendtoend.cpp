// The real launcher binary under Xvfb against kestrin-devserver serving the
// published demo build and demo servers: it loads, synchronises the new
// engine, then the classic client through the settings page, and joins; the
// stand-in game records what it got. A launcher closed in the middle of a
// download ends at once and the next start finishes the job.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "support/devserverprocess.h"
#include "support/fixtures.h"
#include "tools/sync/demobuild.h"

namespace {
// runLauncher puts this path in KESTRIN_GAME_RUNNER, so the launcher runs the script instead of
// the game, and the tests read what it wrote to the file named by KESTRIN_STANDIN_RECORD.
const QString kStandIn = QStringLiteral(KESTRIN_SOURCE_DIR "/scripts/standin-game.sh");

// exitCode stays -1 when the process timed out or did not end normally; after a timeout err holds
// "timed out" and out is empty.
struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};
} // namespace

class LauncherEndToEndTest : public QObject
{
    Q_OBJECT

private:
    // Holds everything the tests make: home, tmp, the demo build, served content, API files and
    // the launcher folders.
    QTemporaryDir m_root;
    // The demo build that each launcher's edition folders are compared against with
    // missingOrDifferent.
    QString m_build;
    // Started once in initTestCase and shared by both tests, so faults and the request log carry
    // over from one test to the next unless they are cleared.
    std::unique_ptr<DevServerProcess> m_server;
    QString m_xvfbRun;

    // Each name gets its own folder holding a copy of the launcher, and what that launcher
    // downloads lands beside it. The copy is made only when it is missing, so a second call with
    // the same name reuses the folder and whatever was already downloaded there. Owner execute is
    // added so the copy can be started.
    QString launcherCopy(const QString &name)
    {
        const QString dir = m_root.filePath(name);
        QDir().mkpath(dir);
        const QString copy = dir + QStringLiteral("/kestrin-launcher");
        if (!QFile::exists(copy) && QFile::copy(binDir() + QStringLiteral("/kestrin-launcher"), copy))
            QFile::setPermissions(copy, QFile::permissions(copy) | QFileDevice::ExeOwner);
        return copy;
    }

    // Points every launcher endpoint at the dev server and keeps the home and temp files under
    // m_root; the extra entries are inserted last, so they can override any of these values.
    Run runLauncher(const QString &copy, const QMap<QString, QString> &extra, int timeoutMs)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // An inherited platform setting or display would otherwise take the launcher off the
        // virtual screen that xvfb-run provides.
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("DISPLAY"));
        // Without it, configuration follows the HOME set below.
        env.remove(QStringLiteral("XDG_CONFIG_HOME"));
        env.insert(QStringLiteral("HOME"), m_root.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("TMPDIR"), m_root.filePath(QStringLiteral("tmp")));
        env.insert(QStringLiteral("KESTRIN_PRIMARY_URL"), m_server->baseUrl());
        env.insert(QStringLiteral("KESTRIN_CDN_URL"), m_server->url(QStringLiteral("/")));
        env.insert(QStringLiteral("KESTRIN_FALLBACK_URL"), m_server->baseUrl());
        env.insert(QStringLiteral("KESTRIN_STATUS_FALLBACK_URL"), m_server->url(QStringLiteral("/serv.php?id=%1")));
        env.insert(QStringLiteral("KESTRIN_GAME_RUNNER"), kStandIn);
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            env.insert(it.key(), it.value());
        QProcess process;
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(QFileInfo(copy).absolutePath());
        // -a picks a free display number; -s passes the server one screen of 1600x900 at 24-bit
        // depth.
        process.start(m_xvfbRun,
                      {QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 1600x900x24"), copy});
        Run run;
        // On a timeout the process is killed and reaped, and the result keeps exitCode -1, so the
        // caller's check fails and shows "timed out".
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished();
            run.err = QStringLiteral("timed out");
            return run;
        }
        // A crash counts as -1, so it fails the callers' exitCode == 0 checks.
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
        QVERIFY2(!m_xvfbRun.isEmpty(), "xvfb-run is missing (scripts/deps.sh installs it)");
        // The launcher later writes listva.cfg into this folder under the fake home.
        QVERIFY(QDir().mkpath(m_root.filePath(QStringLiteral("home/Documents/GTA San Andreas User Files"))));
        QVERIFY(QDir().mkpath(m_root.filePath(QStringLiteral("tmp"))));

        m_build = m_root.filePath(QStringLiteral("build"));
        const QString content = m_root.filePath(QStringLiteral("content"));
        QVERIFY(DemoBuild::writeDemoBuild(m_build));
        // The build is published into content once for each edition, classic (false) and velora
        // (true).
        for (bool velora : {false, true})
            QVERIFY(publishEdition(m_build, content, velora));
        const QString api = m_root.filePath(QStringLiteral("api"));
        QVERIFY(DemoBuild::writeFile(api + QStringLiteral("/servers.json"),
                                     "[{\"new_name\": \"Север\", \"addr\": \"127.0.0.1\", \"port\": 7771},"
                                     " {\"new_name\": \"Юг\", \"addr\": \"127.0.0.1\", \"port\": 7772}]"));
        // Status replies in players/total form for the two listed servers on ports 7771 and 7772.
        QVERIFY(DemoBuild::writeFile(api + QStringLiteral("/serv1.txt"), "90/100"));
        QVERIFY(DemoBuild::writeFile(api + QStringLiteral("/serv2.txt"), "10/100"));
        DevServerProcess::Options options;
        options.apiDir = api;
        options.contentDirs << content;
        m_server = std::make_unique<DevServerProcess>(options);
        QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
    }

    void synchronisesBothEditionsAndJoins()
    {
        const QString copy = launcherCopy(QStringLiteral("play"));
        const QString launcher = QFileInfo(copy).absolutePath();
        const QString record = m_root.filePath(QStringLiteral("play-record.txt"));
        const QString shots = m_root.filePath(QStringLiteral("shots"));
        // Slow enough that the download is seen part-way for its picture.
        QVERIFY(m_server->setFault(QStringLiteral("/velora/filesystem/"), QStringLiteral("slow"),
                                   {{QStringLiteral("rate"), QStringLiteral("20000")}}));
        const Run run = runLauncher(copy,
                                    {{QStringLiteral("KESTRIN_AUTOPLAY_NICKNAME"), QStringLiteral("Demo_Player")},
                                     {QStringLiteral("KESTRIN_AUTOPLAY_EDITIONS"), QStringLiteral("velora,classic")},
                                     {QStringLiteral("KESTRIN_AUTOPLAY_SHOTS"), shots},
                                     {QStringLiteral("KESTRIN_STANDIN_RECORD"), record},
                                     {QStringLiteral("KESTRIN_QUIT_AFTER_MS"), QStringLiteral("240000")}},
                                    250000);
        // Cleared before the checks, so a failed check below does not leave the slow fault on the
        // shared server.
        QVERIFY(m_server->clearFaults());
        QVERIFY2(run.exitCode == 0, qPrintable(run.err + run.out));
        const QStringList steps = {
            QStringLiteral("kestrin-launcher: Готово к игре! (velora)"),
            QStringLiteral("kestrin-launcher: settings: switching to classic"),
            QStringLiteral("kestrin-launcher: Готово к игре! (classic)"),
            QStringLiteral("kestrin-launcher: pressing ИГРАТЬ as Demo_Player"),
        };
        // Each search starts where the previous step matched, so the steps must appear in this
        // order; a classic ready line printed before the velora one fails the test.
        int at = 0;
        for (const QString &step : steps) {
            at = run.out.indexOf(step, at);
            QVERIFY2(at >= 0, qPrintable(step + QStringLiteral(" missing in:\n") + run.out));
        }
        QCOMPARE(missingOrDifferent(m_build, launcher + QStringLiteral("/velora")), QStringList());
        // The classic edition is synchronised into the folder named "rorov".
        QCOMPARE(missingOrDifferent(m_build, launcher + QStringLiteral("/rorov")), QStringList());

        // The game is started detached; its record follows shortly.
        QTRY_VERIFY(QFile::exists(record));
        const QString got = QString::fromUtf8(readAll(record));
        const QSettings userIni(launcher + QStringLiteral("/user.ini"), QSettings::IniFormat);
        // The chosen server is read back instead of assumed: index 0, or no entry, gives 7771, and
        // index 1 gives 7772.
        const int port = 7771 + userIni.value(QStringLiteral("SERVERS/Current"), 0).toInt();
        // The record holds the working directory, then one "arg" line for each argument the
        // launcher passed.
        QCOMPARE(got, QStringLiteral("cwd %1/rorov\narg %1/rorov/gta_sa.exe\narg -kestrin\narg -c\narg -n\n"
                                     "arg Demo_Player\narg -h\narg 127.0.0.1\narg -p\narg %2\n")
                          .arg(launcher)
                          .arg(port));
        // After switching to classic, the user file has to hold velora=0.
        QVERIFY(readAll(m_root.filePath(QStringLiteral("home/Documents/GTA San Andreas User Files/listva.cfg")))
                    .contains("velora=0"));
        // Each of the four screenshots has to be 1440 x 776.
        for (const char *name : {"sync.png", "ready-velora.png", "settings.png", "ready-classic.png"})
            QCOMPARE(QImage(shots + QLatin1Char('/') + QLatin1String(name)).size(), QSize(1440, 776));
    }

    // The first launcher is closed (as the close button does) while the new
    // engine downloads at a rate that would take minutes; it ends at once,
    // and the next launcher finishes the job and joins.
    void closedMidDownloadThenNextStartFinishes()
    {
        const QString copy = launcherCopy(QStringLiteral("closed"));
        const QString launcher = QFileInfo(copy).absolutePath();
        QVERIFY(m_server->setFault(QStringLiteral("/velora/filesystem/"), QStringLiteral("slow"),
                                   {{QStringLiteral("rate"), QStringLiteral("100")}}));
        // Clears the log so that requestCount below counts only this run's requests.
        QVERIFY(m_server->clearLog());
        // This run starts without the file the first test left.
        QFile::remove(m_root.filePath(QStringLiteral("home/Documents/GTA San Andreas User Files/listva.cfg")));
        // With no autoplay, the launcher quits itself after 30 s, mid-download; exit code 0 within
        // the 60 s limit shows that it ended promptly.
        Run run = runLauncher(copy, {{QStringLiteral("KESTRIN_QUIT_AFTER_MS"), QStringLiteral("30000")}}, 60000);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QVERIFY(m_server->requestCount(QStringLiteral("/velora/filesystem/")) > 0);
        // Requests were made but the folder is still incomplete, which shows the download was cut
        // off.
        QVERIFY(!missingOrDifferent(m_build, launcher + QStringLiteral("/velora")).isEmpty());

        // Without the fault the second run downloads at full speed.
        QVERIFY(m_server->clearFaults());
        const QString record = m_root.filePath(QStringLiteral("closed-record.txt"));
        // The same copy runs again, so it starts from whatever the first run left in its folder.
        run = runLauncher(copy,
                          {{QStringLiteral("KESTRIN_AUTOPLAY_NICKNAME"), QStringLiteral("Demo_Player")},
                           {QStringLiteral("KESTRIN_STANDIN_RECORD"), record},
                           {QStringLiteral("KESTRIN_QUIT_AFTER_MS"), QStringLiteral("120000")}},
                          130000);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err + run.out));
        QVERIFY2(run.out.contains(QStringLiteral("pressing ИГРАТЬ as Demo_Player")), qPrintable(run.out));
        QCOMPARE(missingOrDifferent(m_build, launcher + QStringLiteral("/velora")), QStringList());
        QTRY_VERIFY(QFile::exists(record));
        // Only the start of the record is checked: the working directory, the velora executable
        // and its first argument.
        QVERIFY(readAll(record).startsWith(("cwd " + launcher + "/velora\narg " + launcher +
                                            "/velora/velora.exe\n"
                                            "arg -vlqK4819206\n")
                                               .toUtf8()));
    }
};

// The test itself needs no GUI; the launcher runs as a separate process under the virtual display.
QTEST_GUILESS_MAIN(LauncherEndToEndTest)
#include "tst_launcherendtoend.moc"
