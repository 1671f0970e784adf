// The whole window against a backend that sends far more than it can show:
// 10,000 servers whose names carry markup and 10,000 news with a picture
// each. The window shows its bounds' worth, stays responsive, keeps its
// memory and its picture cache bounded, and closes at once when asked.

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

#include "backend/backendreplies.h"
#include "backend/picturecache.h"
#include "backend/serverquery.h"
#include "core/launcherdir.h"
#include "core/stopflag.h"
#include "support/devserverprocess.h"
#include "ui/fonts.h"
#include "ui/mainwindow.h"
#include "ui/newslist.h"
#include "ui/resources.h"
#include "ui/serverlist.h"
#include "ui/serverwidget.h"

namespace {
// Measured 207 MiB; the address sanitizer's shadow memory triples it. Without
// the bounds the cards alone took gigabytes.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 PeakMemoryBoundMib = 2048;
#else
constexpr qint64 PeakMemoryBoundMib = 768;
#endif

// The peak resident memory of this process so far, in MiB.
qint64 peakMemoryMib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() / 1024;
    }
    return -1;
}
} // namespace

class FloodTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        qputenv("HOME", m_home.path().toLocal8Bit());
        qunsetenv("XDG_CONFIG_HOME");
        setLauncherDir(m_home.path() + QStringLiteral("/launcher"));
        QVERIFY(QDir().mkpath(launcherDir()));
        initUiResources();
        registerApplicationFonts();
    }

    void floodedBackendStaysWithinTheBounds()
    {
        DevServerProcess server(
            DevServerProcess::Options{{}, {}, false, {"--demo", "--flood-servers", "10000", "--flood-news", "10000"}});
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        for (const char *name : {"KESTRIN_PRIMARY_URL", "KESTRIN_FALLBACK_URL"})
            qputenv(name, server.baseUrl().toUtf8());
        qputenv("KESTRIN_CDN_URL", (server.baseUrl() + "/").toUtf8());
        qputenv("KESTRIN_STATUS_FALLBACK_URL", (server.baseUrl() + "/serv.php?id=%1").toUtf8());

        // The event loop's longest pause while the flood arrives.
        QElapsedTimer sinceTick;
        qint64 longestPause = 0;
        QTimer ticks;
        ticks.setInterval(10);
        connect(&ticks, &QTimer::timeout, this, [&] {
            longestPause = std::max(longestPause, sinceTick.restart());
            // The demo has no game files: the synchronisation's error comes
            // as a question, answered "Нет".
            if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                dialog->reject();
        });

        auto window = std::make_unique<MainWindow>();
        window->show();
        sinceTick.start();
        ticks.start();
        window->startLoader();
        QTRY_VERIFY_WITH_TIMEOUT(window->isGameReady(), 90000);
        NewsList *news = window->newsList();
        QTRY_COMPARE_WITH_TIMEOUT(news->pictureCount(), NewsMaxCount, 10000);
        ticks.stop();

        ServerList *servers = window->serverList();
        QCOMPARE(servers->rowCount(), ServerListMaxCount);
        QCOMPARE(news->recordCount(), NewsMaxCount);
        QCOMPARE(news->cardCount(), NewsMaxCount);
        QSet<const ServerQuery *> statusQueries;
        for (int i = 0; i < servers->rowCount(); ++i) {
            if (servers->row(i)->query()->id() >= 0)
                statusQueries << servers->row(i)->query();
        }
        QCOMPARE(statusQueries.size(), 3);
        QVERIFY2(servers->row(0)->shownName().startsWith(QStringLiteral("<b>Flood</b> 0")),
                 qPrintable(servers->row(0)->shownName()));
        QCOMPARE(news->record(0).caption, QStringLiteral("<h1>News 0</h1>"));

        const qint64 cache = PictureCache(launcherDir() + QStringLiteral("/cache")).size();
        QVERIFY2(cache <= PictureCacheMaxSize, qPrintable(QString::number(cache)));
        const qint64 peak = peakMemoryMib();
        qInfo("longest pause of the event loop %lld ms, peak memory %lld MiB, picture cache %lld KiB", longestPause,
              peak, cache / 1024);
        QVERIFY2(longestPause < 3000, qPrintable(QString::number(longestPause)));
        QVERIFY2(peak > 0 && peak < PeakMemoryBoundMib, qPrintable(QString::number(peak)));

        QElapsedTimer closing;
        closing.start();
        window->btnExitClick();
        window.reset();
        QVERIFY2(closing.elapsed() < 5000, qPrintable(QString::number(closing.elapsed())));
    }

private:
    QTemporaryDir m_home;
};

QTEST_MAIN(FloodTest)
#include "tst_flood.moc"
