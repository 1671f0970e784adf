#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

#include "core/workerthread.h"

#ifdef Q_OS_LINUX
#include <pthread.h>
#endif

namespace {
std::atomic<int> g_deleted{0};
std::atomic<bool> g_onOwnThread{false};

// Its destruction takes a while, as a worker's does when it tears down a
// network access manager and a thread pool at the end of its thread.
class SlowWorker final : public QObject
{
public:
    ~SlowWorker() override
    {
        g_onOwnThread = QThread::currentThread() == thread();
        QThread::msleep(300);
        ++g_deleted;
    }
};
#ifdef Q_OS_LINUX
// Stands for a library's per-thread clean-up (the TLS library has one),
// which runs after QThread::wait() has already returned.
std::atomic<bool> g_cleanedUp{false};
pthread_key_t g_cleanupKey;

class LibraryUser final : public QObject
{
public:
    void use() { pthread_setspecific(g_cleanupKey, this); }
};
#endif
} // namespace

class TestWorkerThread : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        g_deleted = 0;
        g_onOwnThread = false;
    }

    // The window resets its holder from the queued finished() of the
    // thread, which arrives while the thread is still deleting its worker.
    void resetFromFinishedWaitsForTheWorker()
    {
        WorkerThread holder;
        QThread *thread = holder.adopt(std::make_unique<SlowWorker>());
        bool reset = false;
        connect(
            thread, &QThread::finished, this,
            [&] {
                holder.reset();
                reset = true;
            },
            Qt::QueuedConnection);
        connect(thread, &QThread::started, thread, &QThread::quit);
        holder.start();
        QTRY_VERIFY_WITH_TIMEOUT(reset, 10000);
        QCOMPARE(g_deleted.load(), 1);
        QVERIFY(g_onOwnThread.load());
        QVERIFY(!holder);
    }

#ifdef Q_OS_LINUX
    // When the process exits right after reset(), a library's clean-up of
    // the whole process must not run while the thread still cleans up its
    // own share: both free the same memory (seen as heap corruption when
    // kestrin-sync ended).
    void resetOutlastsThePerThreadCleanUp()
    {
        QCOMPARE(pthread_key_create(&g_cleanupKey,
                                    [](void *) {
                                        QThread::msleep(300);
                                        g_cleanedUp = true;
                                    }),
                 0);
        g_cleanedUp = false;
        WorkerThread holder;
        auto user = std::make_unique<LibraryUser>();
        LibraryUser *worker = user.get();
        QThread *thread = holder.adopt(std::move(user));
        connect(thread, &QThread::started, worker, &LibraryUser::use, Qt::DirectConnection);
        QSignalSpy started(thread, &QThread::started);
        holder.start();
        QVERIFY(started.wait(10000));
        holder.reset();
        QVERIFY(g_cleanedUp.load());
        pthread_key_delete(g_cleanupKey);
    }
#endif

    void reset_data()
    {
        QTest::addColumn<bool>("started");
        QTest::newRow("never started") << false;
        QTest::newRow("running") << true;
    }
    void reset()
    {
        QFETCH(bool, started);
        WorkerThread holder;
        holder.adopt(std::make_unique<SlowWorker>());
        if (started) {
            holder.start();
            QTRY_VERIFY(holder.isRunning());
        }
        holder.reset();
        QCOMPARE(g_deleted.load(), 1);
        QCOMPARE(g_onOwnThread.load(), started);
        QVERIFY(!holder.worker());
    }
};

QTEST_GUILESS_MAIN(TestWorkerThread)
#include "tst_workerthread.moc"
