// Runs the real launcher binary: a second start beside a running one, and a
// start on a real X display (Xvfb).

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {
QString launcherBinary()
{
    return qEnvironmentVariable("KESTRIN_BIN_DIR") + QStringLiteral("/kestrin-launcher");
}
} // namespace

class LauncherProcessTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QVERIFY2(QFile::exists(launcherBinary()), qPrintable(launcherBinary()));
        QDir(m_root.path()).mkpath(QStringLiteral("home"));
        QDir(m_root.path()).mkpath(QStringLiteral("tmp"));
    }

    void secondInstanceIsRefused()
    {
        const QString first = installCopy(QStringLiteral("first"));
        const QString second = installCopy(QStringLiteral("second"));
        const QString third = installCopy(QStringLiteral("third"));

        QProcess running;
        start(running, first, 60000, QStringLiteral("offscreen"));
        // The window's constructor creates the game folders beside the binary.
        QTRY_VERIFY_WITH_TIMEOUT(QDir(dirOf(first) + QStringLiteral("/rorov")).exists(), 20000);

        QProcess refused;
        QElapsedTimer timer;
        timer.start();
        start(refused, second, 1500, QStringLiteral("offscreen"));
        QVERIFY(refused.waitForFinished(20000));
        QCOMPARE(refused.exitStatus(), QProcess::NormalExit);
        QCOMPARE(refused.exitCode(), 0);
        // It waited in the "Лаунчер уже запущен" message until its time was
        // up, and built no window.
        QVERIFY(timer.elapsed() >= 1400);
        QVERIFY(!QDir(dirOf(second) + QStringLiteral("/rorov")).exists());
        QCOMPARE(running.state(), QProcess::Running);

        // A launcher that died leaves its lock behind; the next start takes
        // it over instead of being refused forever.
        running.kill();
        QVERIFY(running.waitForFinished(10000));
        QProcess next;
        start(next, third, 1500, QStringLiteral("offscreen"));
        QVERIFY(next.waitForFinished(20000));
        QCOMPARE(next.exitCode(), 0);
        QVERIFY(QDir(dirOf(third) + QStringLiteral("/rorov")).exists());
    }

    void runsOnARealDisplay_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("design size") << QStringList();
        QTest::newRow("half size") << QStringList{QStringLiteral("--scale=0.5")};
    }

    void runsOnARealDisplay()
    {
        QFETCH(QStringList, arguments);
        const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
        QVERIFY2(!xvfbRun.isEmpty(), "xvfb-run is missing (scripts/deps.sh installs it)");
        const QString copy = installCopy(QStringLiteral("xvfb-%1").arg(QTest::currentDataTag()).replace(' ', '-'));

        QProcess process;
        QProcessEnvironment env = environment(4000);
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("DISPLAY"));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(dirOf(copy));
        process.start(xvfbRun, QStringList{QStringLiteral("-a"), QStringLiteral("-s"),
                                           QStringLiteral("-screen 0 1600x900x24"), copy} +
                                   arguments);
        QVERIFY(process.waitForFinished(60000));
        const QByteArray errors = process.readAllStandardError();
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, errors.constData());
        QVERIFY2(!errors.contains("could not connect to display") && !errors.contains("QPainter::") &&
                     !errors.contains("Could not parse stylesheet") && !errors.contains("Cannot open file"),
                 errors.constData());
        QVERIFY(QDir(dirOf(copy) + QStringLiteral("/rorov")).exists());
        QVERIFY(QDir(dirOf(copy) + QStringLiteral("/velora")).exists());
    }

private:
    static QString dirOf(const QString &binary) { return QFileInfo(binary).absolutePath(); }

    // Each run gets its own copy, so the game folders it creates beside
    // itself show which runs built a window.
    QString installCopy(const QString &name)
    {
        const QString dir = m_root.path() + QLatin1Char('/') + name;
        QDir().mkpath(dir);
        const QString copy = dir + QStringLiteral("/kestrin-launcher");
        if (!QFile::exists(copy)) {
            [&] { QVERIFY(QFile::copy(launcherBinary(), copy)); }();
            QFile::setPermissions(copy, QFile::permissions(copy) | QFileDevice::ExeOwner);
        }
        return copy;
    }

    QProcessEnvironment environment(int quitAfterMs) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The lock lives in the temp folder, the options and the nickname in
        // the home folder: keep both inside this test.
        env.insert(QStringLiteral("HOME"), m_root.path() + QStringLiteral("/home"));
        env.insert(QStringLiteral("TMPDIR"), m_root.path() + QStringLiteral("/tmp"));
        env.remove(QStringLiteral("XDG_CONFIG_HOME"));
        env.insert(QStringLiteral("KESTRIN_QUIT_AFTER_MS"), QString::number(quitAfterMs));
        return env;
    }

    void start(QProcess &process, const QString &binary, int quitAfterMs, const QString &platform)
    {
        QProcessEnvironment env = environment(quitAfterMs);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(dirOf(binary));
        process.start(binary, QStringList());
        QVERIFY(process.waitForStarted(10000));
    }

    QTemporaryDir m_root;
};

QTEST_GUILESS_MAIN(LauncherProcessTest)
#include "tst_launcher.moc"
