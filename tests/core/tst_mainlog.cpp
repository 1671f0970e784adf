#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "core/mainlog.h"

class TestMainLog : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QDir::setCurrent(m_dir.path()));
        QFile::remove(QStringLiteral("mainLog.log"));
    }

    void linesAreAppendedUnchanged()
    {
        QVERIFY(writeMainLog("[Test] first %d", 1));
        QVERIFY(writeMainLog("[Test] two\nlines %s", "here"));
        QCOMPARE(readLog(), QByteArray("[Test] first 1\n[Test] two\nlines here\n"));
    }

    void overlongMessageIsTruncated()
    {
        const std::string big(30000, 'x');
        QVERIFY(writeMainLog("%s", big.c_str()));
        const QByteArray log = readLog();
        QCOMPARE(log.size(), 20479 + 1);
        QVERIFY(log.endsWith("x\n"));
    }

    void unopenableFileReturnsFalse()
    {
        QVERIFY(QDir().mkdir(QStringLiteral("mainLog.log"))); // a directory cannot be opened for append
        QVERIFY(!writeMainLog("[Test] lost"));
        QVERIFY(QDir().rmdir(QStringLiteral("mainLog.log")));
    }

    void simultaneousCallersNeverInterleave()
    {
        constexpr int kThreads = 4;
        constexpr int kLines = 500;
        QList<QThread *> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads << QThread::create([t] {
                for (int i = 0; i < kLines; ++i)
                    writeMainLog("[Thread%d] line %04d %s", t, i, "payload-payload-payload");
            });
            threads.last()->start();
        }
        for (QThread *thread : threads) {
            QVERIFY(thread->wait(30000));
            delete thread;
        }
        const QList<QByteArray> lines = readLog().split('\n');
        QCOMPARE(lines.size(), kThreads * kLines + 1);
        QRegularExpression shape(QStringLiteral("^\\[Thread\\d\\] line \\d{4} payload-payload-payload$"));
        for (int i = 0; i < lines.size() - 1; ++i)
            QVERIFY2(shape.match(QString::fromLatin1(lines[i])).hasMatch(), lines[i].constData());
    }

private:
    static QByteArray readLog()
    {
        QFile file(QStringLiteral("mainLog.log"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir m_dir;
};

QTEST_GUILESS_MAIN(TestMainLog)
#include "tst_mainlog.moc"
