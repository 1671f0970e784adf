// The news picture cache: what it reads back, what it evicts first, and that
// a backend naming new pictures at every start cannot grow it past its bound.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "backend/loadthread.h"
#include "backend/picturecache.h"
#include "core/launcherdir.h"
#include "loaderharness.h"
#include "storage/binarylist.h"
#include "support/devserverprocess.h"

namespace {
// Bytes that do not compress, as a picture's do not.
QByteArray noise(qint64 size, quint32 seed)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (char &byte : bytes)
        byte = char(random.generate());
    return bytes;
}

void pointAt(const QString &base)
{
    qputenv("KESTRIN_PRIMARY_URL", base.toUtf8());
    qputenv("KESTRIN_CDN_URL", (base + "/").toUtf8());
    qputenv("KESTRIN_FALLBACK_URL", base.toUtf8());
    qputenv("KESTRIN_STATUS_FALLBACK_URL", (base + "/serv.php?id=%1").toUtf8());
}

int imageEvents(const QStringList &events)
{
    int images = 0;
    for (const QString &event : events)
        images += event.startsWith(QLatin1String("image:")) ? 1 : 0;
    return images;
}
} // namespace

class TestPictureCache : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        setLauncherDir(m_dir->path());
    }

    // The cipher compresses what it gets, and a picture grows by that: a
    // picture just under the size bound must still be read back instead of
    // being fetched again at every start.
    void largestPictureIsReadBack()
    {
        const PictureCache cache(m_dir->filePath("cache"));
        const QByteArray largest = noise(NewsPictureMaxSize, 1);
        QVERIFY(cache.write("http://x/largest.png", largest));
        const qint64 stored =
            QFileInfo(PictureCache::filePath(m_dir->filePath("cache"), "http://x/largest.png")).size();
        QVERIFY2(stored > NewsPictureMaxSize + 64, qPrintable(QString::number(stored)));
        QVERIFY(stored <= PictureCache::sealedSizeBound(NewsPictureMaxSize));
        QCOMPARE(cache.read("http://x/largest.png"), largest);

        // A file larger than any picture could become is not read at all.
        QFile grown(PictureCache::filePath(m_dir->filePath("cache"), "http://x/largest.png"));
        QVERIFY(grown.open(QIODevice::Append));
        grown.write(QByteArray(int(PictureCache::sealedSizeBound(NewsPictureMaxSize) - stored + 1), '\0'));
        grown.close();
        QCOMPARE(cache.read("http://x/largest.png"), QByteArray());
        QCOMPARE(cache.read("http://x/never.png"), QByteArray());
    }

    // Room is made from the picture used longest ago; a read is a use.
    void leastRecentlyUsedGoesFirst()
    {
        const qint64 one = PictureCache::sealedSizeBound(40000);
        const PictureCache cache(m_dir->filePath("cache"), 3 * one + one / 2);
        // The cache orders by time stamps in milliseconds.
        const auto use = [](auto step) {
            QTest::qWait(5);
            step();
        };
        use([&] { QVERIFY(cache.write("a", noise(40000, 'a'))); });
        use([&] { QVERIFY(cache.write("b", noise(40000, 'b'))); });
        use([&] { QVERIFY(cache.write("c", noise(40000, 'c'))); });
        use([&] { QCOMPARE(cache.read("a"), noise(40000, 'a')); });
        use([&] { QVERIFY(cache.write("d", noise(40000, 'd'))); });
        QCOMPARE(cache.read("b"), QByteArray());
        for (const char *kept : {"a", "c", "d"})
            QVERIFY2(!cache.read(kept).isEmpty(), kept);
        QVERIFY(cache.size() <= 3 * one + one / 2);
        // Writing a picture again replaces it without evicting another.
        use([&] { QVERIFY(cache.write("d", noise(40000, 'e'))); });
        for (const char *kept : {"a", "c", "d"})
            QVERIFY2(!cache.read(kept).isEmpty(), kept);
    }

    // Each start of the launcher meets 50 new pictures of 1.5 MB, more than
    // the bound in one start: the cache stays within it all the same, and
    // keeps the pictures of the latest start.
    void rotatingPicturesStayWithinTheBound()
    {
        DevServerProcess server(DevServerProcess::Options{
            {}, {}, false, {"--flood-news", "50", "--flood-servers", "3", "--flood-picture-kb", "1500"}});
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        pointAt(server.baseUrl());
        const PictureCache cache(m_dir->filePath("cache"));
        for (int start = 0; start < 2; ++start) {
            LoaderHarness harness;
            harness.loader()->setImageDelayForTesting(0);
            harness.start();
            QTRY_VERIFY_WITH_TIMEOUT(harness.ended(), 60000);
            QCOMPARE(imageEvents(harness.events()), 50);
            QVERIFY2(cache.size() <= PictureCacheMaxSize, qPrintable(QString::number(cache.size())));
            QVERIFY(cache.size() > PictureCacheMaxSize - 2 * PictureCache::sealedSizeBound(1600 * 1024));
            const QString latest = server.url(QStringLiteral("/flood/1500/%1-49.png").arg(start));
            QVERIFY(QFile::exists(LoadThread::cacheFilePath(latest)));
        }
    }

    // However slow the picture host, the window gets the ready state once
    // the picture step's time is up, with the pictures it has by then.
    void pictureStepEndsAtItsDeadline()
    {
        DevServerProcess server(
            DevServerProcess::Options{{}, {}, false, {"--flood-news", "50", "--flood-picture-kb", "20"}});
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        pointAt(server.baseUrl());
        QVERIFY(server.setFault("/flood/", "slow", {{"rate", "10000"}}));
        LoaderHarness harness;
        harness.loader()->setImageDelayForTesting(0);
        harness.loader()->setImageDeadlineForTesting(3000);
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(harness.events().contains("newsListLoaded"), 20000);
        QElapsedTimer pictures;
        pictures.start();
        // Without the deadline: 50 pictures of 2 s each.
        QTRY_VERIFY_WITH_TIMEOUT(harness.ended(), 20000);
        QVERIFY2(pictures.elapsed() < 15000, qPrintable(QString::number(pictures.elapsed())));
        QVERIFY(harness.events().contains("loadFinish"));
        QVERIFY(imageEvents(harness.events()) < 50);
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

QTEST_GUILESS_MAIN(TestPictureCache)
#include "tst_picturecache.moc"
