#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

#include "core/workerthread.h"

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
