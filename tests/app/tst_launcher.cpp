// Runs the real launcher binary: a second start beside a running one, a
// start on a real X display (Xvfb), and a start against a local backend whose
// servers and news the window shows.

#include <QColor>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "support/devserverprocess.h"

namespace {
// The path comes from KESTRIN_BIN_DIR; when that variable is unset the result is
// "/kestrin-launcher", and initTestCase fails, printing that path.
QString launcherBinary()
{
    return qEnvironmentVariable("KESTRIN_BIN_DIR") + QStringLiteral("/kestrin-launcher");
}

// Three servers on the loopback address; their online counts come from serv1.txt to serv3.txt,
// numbered in this order, which the backend test writes.
const char kServers[] = "[{\"new_name\": \"Москва\", \"addr\": \"127.0.0.1\", \"port\": 7771},"
                        " {\"new_name\": \"Санкт-Петербург\", \"addr\": \"127.0.0.1\", \"port\": 7772},"
                        " {\"new_name\": \"Казань\", \"addr\": \"127.0.0.1\", \"port\": 7773}]";
// %1 separator, %2 number from 1, %3 picture from 0.
const char kNewsItem[] = "%1{\"caption\": \"Новость %2\", \"text\": \"Текст новости\", \"date\": \"0%2.12.2026\","
                         " \"link\": \"https://news.example/%2\", \"image\": \"{{base}}/pictures/news%3.png\"}";
} // namespace

// Each test starts its own copy of the launcher inside one temporary root, and environment()
// points HOME and TMPDIR into that root, so runs share the lock but never touch the user's files.
class LauncherProcessTest : public QObject
{
    Q_OBJECT
private slots:
    // The home and tmp folders are made once here; every later run uses them as HOME and TMPDIR.
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QVERIFY2(QFile::exists(launcherBinary()), qPrintable(launcherBinary()));
        QDir(m_root.path()).mkpath(QStringLiteral("home"));
        QDir(m_root.path()).mkpath(QStringLiteral("tmp"));
    }

    // Three copies in three folders: whether a copy built a window is read from whether its own
    // rorov folder appeared.
    void secondInstanceIsRefused()
    {
        const QString first = installCopy(QStringLiteral("first"));
        const QString second = installCopy(QStringLiteral("second"));
        const QString third = installCopy(QStringLiteral("third"));

        QProcess running;
        // A 60 s quit delay keeps the first launcher alive while the others start; the offscreen
        // platform needs no display.
        start(running, first, 60000, QStringLiteral("offscreen"));
        // The window's constructor creates the game folders beside the binary.
        QTRY_VERIFY_WITH_TIMEOUT(QDir(dirOf(first) + QStringLiteral("/rorov")).exists(), 20000);

        QProcess refused;
        QElapsedTimer timer;
        timer.start();
        // The second launcher quits after 1500 ms; the later check for at least 1400 ms leaves 100
        // ms of slack below that.
        start(refused, second, 1500, QStringLiteral("offscreen"));
        QVERIFY(refused.waitForFinished(20000));
        // A refusal still ends normally with code 0, so it is told apart from a crash.
        QCOMPARE(refused.exitStatus(), QProcess::NormalExit);
        QCOMPARE(refused.exitCode(), 0);
        // It waited in the "Лаунчер уже запущен" message until its time was
        // up, and built no window.
        QVERIFY(timer.elapsed() >= 1400);
        QVERIFY(!QDir(dirOf(second) + QStringLiteral("/rorov")).exists());
        // The refused start left the running launcher alone.
        QCOMPARE(running.state(), QProcess::Running);

        // A launcher that died leaves its lock behind; the next start takes
        // it over instead of being refused forever.
        running.kill();
        // kill sends SIGKILL on Unix, so the launcher runs no cleanup and its lock stays in the
        // shared TMPDIR; waiting here makes sure it is gone before the third start.
        QVERIFY(running.waitForFinished(10000));
        QProcess next;
        // Same TMPDIR as before, so this start meets the dead launcher's lock.
        start(next, third, 1500, QStringLiteral("offscreen"));
        QVERIFY(next.waitForFinished(20000));
        QCOMPARE(next.exitCode(), 0);
        QVERIFY(QDir(dirOf(third) + QStringLiteral("/rorov")).exists());
    }

    // One row without arguments and one at half scale; both must start and quit cleanly.
    void runsOnARealDisplay_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("design size") << QStringList();
        QTest::newRow("half size") << QStringList{QStringLiteral("--scale=0.5")};
    }

    void runsOnARealDisplay()
    {
        QFETCH(QStringList, arguments);
        // findExecutable returns an empty string when xvfb-run is not on PATH.
        const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
        QVERIFY2(!xvfbRun.isEmpty(), "xvfb-run is missing (scripts/deps.sh installs it)");
        // The data tag "design size" gives the folder "xvfb-design-size".
        const QString copy = installCopy(QStringLiteral("xvfb-%1").arg(QTest::currentDataTag()).replace(' ', '-'));

        QProcess process;
        QProcessEnvironment env = environment(4000);
        // With both removed, nothing the test runner set leaks in: xvfb-run supplies DISPLAY, and
        // the launcher picks its own platform plugin.
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("DISPLAY"));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(dirOf(copy));
        // -a picks a free display number; -s passes the screen setup (1600x900, 24-bit) to the X
        // server; the launcher and the row's arguments follow.
        process.start(xvfbRun, QStringList{QStringLiteral("-a"), QStringLiteral("-s"),
                                           QStringLiteral("-screen 0 1600x900x24"), copy} +
                                   arguments);
        QVERIFY(process.waitForFinished(60000));
        const QByteArray errors = process.readAllStandardError();
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, errors.constData());
        // Besides the exit code, stderr is checked for display, painting, stylesheet and
        // missing-file messages.
        QVERIFY2(!errors.contains("could not connect to display") && !errors.contains("QPainter::") &&
                     !errors.contains("Could not parse stylesheet") && !errors.contains("Cannot open file"),
                 errors.constData());
        // Both game folders show that the window was built.
        QVERIFY(QDir(dirOf(copy) + QStringLiteral("/rorov")).exists());
        QVERIFY(QDir(dirOf(copy) + QStringLiteral("/velora")).exists());
    }

    void showsLiveServersAndNewsFromTheBackend()
    {
        const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
        QVERIFY2(!xvfbRun.isEmpty(), "xvfb-run is missing (scripts/deps.sh installs it)");
        // The api folder holds servers, status texts and news; the content folder holds the lists
        // and the pictures.
        const QString backend = m_root.path() + QStringLiteral("/backend");
        const QString api = backend + QStringLiteral("/api");
        const QString content = backend + QStringLiteral("/content");
        QVERIFY(QDir().mkpath(api) && QDir().mkpath(content + QStringLiteral("/pictures")));
        // After loading the launcher synchronises the game; an empty game on
        // the content host keeps that run short and free of error messages
        // over the window.
        const QByteArray emptyList = "[directories]\n\n[entries]\n";
        // Each channel gets an empty list and, beside it, the hex MD5 of exactly those bytes.
        for (const char *channel : {"launcher", "velora"}) {
            QVERIFY(QDir().mkpath(content + QLatin1Char('/') + QLatin1String(channel)));
            writeFile(content + QLatin1Char('/') + QLatin1String(channel) + QStringLiteral("/sync.lst"), emptyList);
            writeFile(content + QLatin1Char('/') + QLatin1String(channel) + QStringLiteral("/sync.lst.hash"),
                      QCryptographicHash::hash(emptyList, QCryptographicHash::Md5).toHex());
        }
        writeFile(api + QStringLiteral("/servers.json"), kServers);
        // Each text is online/capacity for the server at the same position in kServers.
        writeFile(api + QStringLiteral("/serv1.txt"), "154/1000");
        writeFile(api + QStringLiteral("/serv2.txt"), "37/500");
        writeFile(api + QStringLiteral("/serv3.txt"), "88/300");
        // The second pass (i = 1) gives a leading ",", the caption "Новость 2" and the picture
        // news1.png.
        QByteArray news = "[";
        // Three clearly different solid colours, so each card's pixel can be matched to its own
        // picture.
        const QColor colours[] = {QColor(255, 128, 0), QColor(0, 160, 255), QColor(48, 208, 96)};
        for (int i = 0; i < 3; ++i) {
            QImage picture(640, 360, QImage::Format_RGB32);
            picture.fill(colours[i]);
            QVERIFY(picture.save(content + QStringLiteral("/pictures/news%1.png").arg(i), "PNG"));
            news += QString::fromUtf8(kNewsItem).arg(i ? QStringLiteral(",") : QString()).arg(i + 1).arg(i).toUtf8();
        }
        writeFile(api + QStringLiteral("/news.json"), news + "]");

        DevServerProcess::Options options;
        options.apiDir = api;
        options.contentDirs = QStringList{content};
        // The dev server serves the api and content folders; if it fails to start, the test stops
        // with its errorString.
        DevServerProcess server(options);
        QVERIFY2(server.start(), qPrintable(server.errorString()));

        const QString copy = installCopy(QStringLiteral("backend-run"));
        const QString shot = dirOf(copy) + QStringLiteral("/window.png");
        QProcess process;
        // A 90 s quit delay leaves room for loading, the synchronisation and the screenshot; the
        // wait below allows 120 s.
        QProcessEnvironment env = environment(90000);
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("DISPLAY"));
        // Every backend address points at the local server; the CDN address alone ends in a slash.
        env.insert(QStringLiteral("KESTRIN_PRIMARY_URL"), server.baseUrl());
        env.insert(QStringLiteral("KESTRIN_CDN_URL"), server.baseUrl() + QLatin1Char('/'));
        env.insert(QStringLiteral("KESTRIN_FALLBACK_URL"), server.baseUrl());
        env.insert(QStringLiteral("KESTRIN_STATUS_FALLBACK_URL"), server.url(QStringLiteral("/serv.php?id=%1")));
        // The launcher saves its window to this file; the output line "window saved to" confirms
        // it.
        env.insert(QStringLiteral("KESTRIN_SCREENSHOT"), shot);
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(dirOf(copy));
        process.start(xvfbRun, QStringList{QStringLiteral("-a"), QStringLiteral("-s"),
                                           QStringLiteral("-screen 0 1600x900x24"), copy});
        QVERIFY(process.waitForFinished(120000));
        const QString output = QString::fromUtf8(process.readAllStandardOutput());
        const QByteArray errors = process.readAllStandardError();
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, errors.constData());
        QVERIFY2(!errors.contains("QPainter::") && !errors.contains("Cannot open file"), errors.constData());

        // Every server reported its count; the emptiest was chosen and
        // remembered; three cards with their pictures.
        QVERIFY2(output.contains(QStringLiteral("window saved to ") + shot), qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("server card: Санкт-Петербург | Онлайн: 37/500")), qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("servers: Москва 154/1000, Санкт-Петербург 37/500, Казань 88/300")),
                 qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("news cards: 3, with pictures: 3")), qPrintable(output));
        QSettings userIni(dirOf(copy) + QStringLiteral("/user.ini"), QSettings::IniFormat);
        // Index 1 is the second server: 37 is the lowest count and also the lowest share (7.4%
        // against 15.4% and 29.3%).
        QCOMPARE(userIni.value(QStringLiteral("SERVERS/Current")).toInt(), 1);
        // Each status file was fetched at least once.
        for (int n = 1; n <= 3; ++n)
            QVERIFY(server.requestCount(QStringLiteral("/serv%1.txt").arg(n)) >= 1);

        // What is on screen: the card's dot glows in the online colour, and
        // each news card shows its picture between its texts.
        const QImage window(shot);
        // The window's size on the 1600x900 screen; the pixel positions below assume it.
        QCOMPARE(window.size(), QSize(1440, 776));
        const QColor dot = window.pixelColor(900 + 12 + 11, 672 + 17 + 11);
        // The dot must read as the online colour: little red, strong green and blue.
        QVERIFY2(dot.red() < 60 && dot.green() > 180 && dot.blue() > 200, qPrintable(dot.name()));
        for (int i = 0; i < 3; ++i) {
            // Right of the caption, below the text, where the shade has
            // only begun.
            const QColor shown = window.pixelColor(1110 + 250, 150 + 161 * i + 75);
            const QColor source = colours[i];
            const int got[] = {shown.red(), shown.green(), shown.blue()};
            const int want[] = {source.red(), source.green(), source.blue()};
            // Each channel may be at most 8 above its source and no darker than 65% of it; for the
            // orange card, red must lie in 165.75..263, green in 83.2..136 and blue in 0..8.
            for (int c = 0; c < 3; ++c)
                QVERIFY2(got[c] <= want[c] + 8 && got[c] >= want[c] * 0.65,
                         qPrintable(shown.name() + QLatin1Char(' ') + source.name()));
        }
    }

private:
    // A failing QVERIFY or QCOMPARE here returns only from this helper; the calling test goes on.
    static void writeFile(const QString &path, const QByteArray &data)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(data), qint64(data.size()));
    }

    static QString dirOf(const QString &binary) { return QFileInfo(binary).absolutePath(); }

    // Each run gets its own copy, so the game folders it creates beside
    // itself show which runs built a window.
    QString installCopy(const QString &name)
    {
        // The folder is named after the run, so every copy has its own folder.
        const QString dir = m_root.path() + QLatin1Char('/') + name;
        QDir().mkpath(dir);
        const QString copy = dir + QStringLiteral("/kestrin-launcher");
        // An existing copy is reused rather than copied again.
        if (!QFile::exists(copy)) {
            // QVERIFY returns void, so it is wrapped in a lambda inside this QString function.
            [&] { QVERIFY(QFile::copy(launcherBinary(), copy)); }();
            // The owner's execute bit is added so the copy can be started.
            QFile::setPermissions(copy, QFile::permissions(copy) | QFileDevice::ExeOwner);
        }
        return copy;
    }

    QProcessEnvironment environment(int quitAfterMs) const
    {
        // The copy of the system environment is changed here; the test process keeps its own.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The lock lives in the temp folder, the options and the nickname in
        // the home folder: keep both inside this test.
        env.insert(QStringLiteral("HOME"), m_root.path() + QStringLiteral("/home"));
        env.insert(QStringLiteral("TMPDIR"), m_root.path() + QStringLiteral("/tmp"));
        // Without XDG_CONFIG_HOME, configuration paths follow the redirected HOME.
        env.remove(QStringLiteral("XDG_CONFIG_HOME"));
        // The launcher quits on its own after this many milliseconds.
        env.insert(QStringLiteral("KESTRIN_QUIT_AFTER_MS"), QString::number(quitAfterMs));
        return env;
    }

    void start(QProcess &process, const QString &binary, int quitAfterMs, const QString &platform)
    {
        QProcessEnvironment env = environment(quitAfterMs);
        // Each call chooses the platform plugin; the display tests remove this variable instead.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        process.setProcessEnvironment(env);
        // The working directory is the copy's folder, where it creates its game folders.
        process.setWorkingDirectory(dirOf(binary));
        process.start(binary, QStringList());
        QVERIFY(process.waitForStarted(10000));
    }

    // QTemporaryDir removes the root and everything in it when the test object is destroyed.
    QTemporaryDir m_root;
};

// The test itself runs without a GUI application; windows exist only in the launched processes.
QTEST_GUILESS_MAIN(LauncherProcessTest)
#include "tst_launcher.moc"
