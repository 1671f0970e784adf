/*
 * Qt tests for the platform helpers: the single-instance lock, the documents folder, the
 * free-space query and its replaceable hook, the tick counter, opening links in the shell,
 * starting detached processes and the client registry. initTestCase runs first and points HOME and
 * TMPDIR at a temporary folder, so every later test derives its paths from that folder. These
 * environment changes and the free-space hook are process-wide and carry over from one test to the
 * next. UrlCatcher stands in for the desktop's link handlers, so shellOpen can be observed without
 * launching anything.
 */
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUrl>

#include "platform/clientregistry.h"
#include "platform/documents.h"
#include "platform/freespace.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/singleinstance.h"
#include "platform/tickcount.h"

// QDesktopServices calls the handler's slot by its name, "open", so that slot must stay a slot
// under that name.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    // Each URL handed over, in the order received; the test checks only how many arrived.
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

class PlatformTest : public QObject
{
    Q_OBJECT
private slots:
    // m_home already exists at this point, created under the original temporary folder, before
    // HOME is redirected into it.
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // Keep the config and documents folders out of the real home.
        qputenv("HOME", m_home.path().toLocal8Bit());
        // With this variable unset, the config path derives from HOME, which
        // clientRegistryValueRoundTrip expects under HOME/.config/.
        qunsetenv("XDG_CONFIG_HOME");
        // This makes QDir::tempPath() point into m_home, which the lock-path check below relies
        // on.
        qputenv("TMPDIR", m_home.path().toLocal8Bit());
    }

    void singleInstanceHeldUntilReleased()
    {
        const QString name = QStringLiteral("Mutex: Kestrin Launcher");
        QVERIFY(SingleInstance::lockFilePath(name).startsWith(QDir::tempPath()));
        // The name contains a colon, yet the path built from it must not.
        QVERIFY(!SingleInstance::lockFilePath(name).contains(QLatin1Char(':')));
        {
            SingleInstance first;
            QVERIFY(!first.anotherInstanceRunning(name));
            // A second object in the same process must see the name as taken while the first one
            // is alive.
            SingleInstance second;
            QVERIFY(second.anotherInstanceRunning(name));
            // A long-running launcher must keep its name however old the lock.
            QThread::msleep(20);
            QVERIFY(second.anotherInstanceRunning(name));
        }
        // Both objects have been destroyed at the closing brace, which releases the name.
        SingleInstance again;
        QVERIFY(!again.anotherInstanceRunning(name));
    }

    void staleLockOfDeadProcessIsTakenOver()
    {
        const QString name = QStringLiteral("stale test");
        QFile file(SingleInstance::lockFilePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A lock file left behind by a crashed launcher (PID that cannot exist).
        file.write("2147483646\nkestrin-launcher\n" + QSysInfo::machineHostName().toLocal8Bit() + "\n");
        file.close();
        SingleInstance instance;
        QVERIFY(!instance.anotherInstanceRunning(name));
    }

    void documentsFolderFollowsHome() { QCOMPARE(documentsFolder(), m_home.path() + QStringLiteral("/Documents")); }

    void freeSpaceQueryIsReplaceable()
    {
        // The real query runs before the hook is replaced, so both paths get tested.
        const qint64 real = freeBytesForUser(m_home.path());
        QVERIFY(real > 0);
        QString asked;
        setFreeSpaceQuery([&asked](const QString &dir) {
            asked = dir;
            return qint64(1234);
        });
        QCOMPARE(freeBytesForUser(QStringLiteral("/some/dir")), qint64(1234));
        QCOMPARE(asked, QStringLiteral("/some/dir"));
        // An empty function restores the default query; without this, later tests would keep
        // getting 1234.
        setFreeSpaceQuery({});
        QVERIFY(freeBytesForUser(m_home.path()) > 0);
    }

    void tickCountFollowsMonotonicTime()
    {
        QElapsedTimer timer;
        timer.start();
        const quint32 before = tickCount();
        QThread::msleep(50);
        // Unsigned subtraction gives the right difference even if the 32-bit counter wraps between
        // the two reads.
        const quint32 elapsed = tickCount() - before;
        QVERIFY(elapsed >= 49);
        // The timer starts before the first tick is read, so the tick difference may exceed the
        // timer's count by at most a rounding millisecond.
        QVERIFY(elapsed <= quint32(timer.elapsed()) + 1);
    }

    void shellOpensOnlyWebLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("passed");
        QTest::newRow("https") << "https://example.invalid/news?id=3" << true;
        QTest::newRow("http") << "http://example.invalid/" << true;
        QTest::newRow("upper-case scheme") << "HTTPS://example.invalid/" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("custom scheme") << "steam://run/1" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("no host") << "https:///path" << false;
        QTest::newRow("relative") << "news/3" << false;
    }

    void shellOpensOnlyWebLinks()
    {
        QFETCH(QString, link);
        QFETCH(bool, passed);
        UrlCatcher catcher;
        // Handlers are set for the rejected schemes as well, so a wrongly opened file or steam
        // link would be counted instead of launched.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("steam"), &catcher, "open");
        QCOMPARE(shellOpen(link), passed);
        QCOMPARE(catcher.urls.size(), passed ? 1 : 0);
        // The handlers are removed before catcher goes out of scope at the end of this function.
        for (const char *scheme : {"http", "https", "file", "steam"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }

    void detachedProcessRunsInItsDirectory()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        qint64 pid = 0;
        // The shell writes to a temporary name and then renames it, so once where.txt exists its
        // content is complete; QTRY_VERIFY polls for it.
        QVERIFY(startDetached(QStringLiteral("/bin/sh"),
                              {QStringLiteral("-c"), QStringLiteral("pwd > where.tmp && mv where.tmp where.txt")},
                              dir.path(), &pid));
        QVERIFY(pid > 0);
        QTRY_VERIFY(QFile::exists(dir.filePath(QStringLiteral("where.txt"))));
        QFile out(dir.filePath(QStringLiteral("where.txt")));
        QVERIFY(out.open(QIODevice::ReadOnly));
        // The output is compared with the canonical form of the folder, so a temporary folder
        // reached through a symlink still matches.
        QCOMPARE(QString::fromLocal8Bit(out.readAll()).trimmed(), QDir(dir.path()).canonicalPath());
        QVERIFY(!startDetached(dir.filePath(QStringLiteral("missing-program")), {}, dir.path()));
    }

    void clientRegistryValueRoundTrip()
    {
        QVERIFY(ClientRegistry::keyPath().startsWith(m_home.path() + QStringLiteral("/.config/")));
        QCOMPARE(ClientRegistry::value(QStringLiteral("player_name"), QStringLiteral("none")), QStringLiteral("none"));
        QVERIFY(ClientRegistry::setValue(QStringLiteral("player_name"), QStringLiteral("Ivan_Petrov")));
        QCOMPARE(ClientRegistry::value(QStringLiteral("player_name")), QStringLiteral("Ivan_Petrov"));
        // A non-ASCII value must survive the round trip as well.
        QVERIFY(ClientRegistry::setValue(QStringLiteral("player_name"), QStringLiteral("Иван")));
        QCOMPARE(ClientRegistry::value(QStringLiteral("player_name")), QStringLiteral("Иван"));
    }

private:
    QTemporaryDir m_home;
};

QTEST_GUILESS_MAIN(PlatformTest)
#include "tst_platform.moc"
