// Reading files into a hash in chunks: ranges, copies, short reads and stops.

#include <QBuffer>
#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "storage/filehash.h"
#include "support/fixtures.h"

// Each test drives FileHash::feed or FileHash::md5OfFile on a QBuffer or a temporary file, then
// checks the result code, the byte count, the copy written to the optional sink and the hash
// against md5Hex of the expected bytes.
class TestFileHash : public QObject
{
    Q_OBJECT

private slots:
    void feedReadsTheRangeAsked_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("start");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<int>("expected");
        // Sizes are built from FileHash::ChunkSize so reads that cross a chunk boundary are
        // covered. A limit of -1 reads to the end, and a range past the end gives only what is
        // left: 3000 bytes from offset 2048 leave 952.
        const int chunk = int(FileHash::ChunkSize);
        QTest::newRow("empty") << 0 << 0 << qint64(-1) << 0;
        QTest::newRow("whole, several chunks") << chunk * 2 + 7 << 0 << qint64(-1) << chunk * 2 + 7;
        QTest::newRow("range inside") << 5000 << 100 << qint64(2048) << 2048;
        QTest::newRow("range across a chunk end") << chunk + 10 << 5 << qint64(chunk) << chunk;
        QTest::newRow("range past the end") << 3000 << 2048 << qint64(2048) << 952;
        QTest::newRow("nothing asked") << 3000 << 0 << qint64(0) << 0;
    }

    void feedReadsTheRangeAsked()
    {
        QFETCH(int, size);
        QFETCH(int, start);
        QFETCH(qint64, limit);
        QFETCH(int, expected);
        const QByteArray content = randomBytes(size, 7);
        QBuffer in;
        in.setData(content);
        QVERIFY(in.open(QIODevice::ReadOnly));
        // feed is expected to start at the device's current position, so the copy and the hash are
        // compared with content.mid(start, expected).
        QVERIFY(in.seek(start));
        QByteArray copy;
        QBuffer out(&copy);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCryptographicHash hash(QCryptographicHash::Md5);
        QByteArray buffer;
        // Starts at -1 so the comparison shows that feed writes the count even when zero bytes are
        // read.
        qint64 read = -1;
        QCOMPARE(FileHash::feed(in, hash, buffer, &read, &out, limit), FileHash::Result::Complete);
        QCOMPARE(read, qint64(expected));
        QCOMPARE(copy, content.mid(start, expected));
        QCOMPARE(FileHash::hex(hash), md5Hex(content.mid(start, expected)));
    }

    void failuresAreTold()
    {
        QBuffer in;
        in.setData(QByteArray(100, 'x'));
        QVERIFY(in.open(QIODevice::ReadOnly));
        QByteArray sink;
        QBuffer readOnlyOut(&sink);
        // A sink opened read-only refuses writes, which the test expects to surface as WriteError.
        QVERIFY(readOnlyOut.open(QIODevice::ReadOnly));
        QCryptographicHash hash(QCryptographicHash::Md5);
        QByteArray buffer;
        QCOMPARE(FileHash::feed(in, hash, buffer, nullptr, &readOnlyOut), FileHash::Result::WriteError);

        QBuffer closed;
        // A QBuffer that was never opened is expected to give ReadError.
        QCOMPARE(FileHash::feed(closed, hash, buffer), FileHash::Result::ReadError);

        QTemporaryDir dir;
        // Preset so the test can see that md5OfFile leaves its output alone when the file cannot
        // be read.
        QString md5 = QStringLiteral("untouched");
        QCOMPARE(FileHash::md5OfFile(dir.filePath(QStringLiteral("missing")), &md5), FileHash::Result::ReadError);
        QCOMPARE(md5, QStringLiteral("untouched"));
    }

    void wholeFileMd5()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f.bin"));
        // Three bytes past one chunk, so the whole-file hash needs a second, short read.
        const QByteArray content = randomBytes(int(FileHash::ChunkSize) + 3, 11);
        QVERIFY(writeFile(path, content));
        QString md5;
        QCOMPARE(FileHash::md5OfFile(path, &md5), FileHash::Result::Complete);
        QCOMPARE(md5, md5Hex(content));
    }

    // A thread asked to stop gives up before reading, and its event loop is
    // left running for its driver to decide about.
    void stopIsSeenWithoutQuittingTheLoop()
    {
        QBuffer in;
        in.setData(QByteArray(100, 'x'));
        QVERIFY(in.open(QIODevice::ReadOnly));
        FileHash::Result result = FileHash::Result::Complete;
        qint64 read = -1;
        int loopResult = -1;
        std::unique_ptr<QThread> thread(QThread::create([&] {
            // The interruption is requested on the worker itself before feed runs, so feed is
            // expected to return Stopped having read 0 bytes.
            QThread::currentThread()->requestInterruption();
            QCryptographicHash hash(QCryptographicHash::Md5);
            QByteArray buffer;
            result = FileHash::feed(in, hash, buffer, &read);
            // A quit asked for above would make this loop return -1 at once.
            QEventLoop loop;
            QTimer::singleShot(0, &loop, [&loop] { loop.exit(5); });
            loopResult = loop.exec();
        }));
        thread->start();
        // The wait has a limit, so a hang fails the test instead of blocking the run.
        QVERIFY(thread->wait(10000));
        QCOMPARE(result, FileHash::Result::Stopped);
        QCOMPARE(read, qint64(0));
        QCOMPARE(loopResult, 5);
    }
};

QTEST_GUILESS_MAIN(TestFileHash)
#include "tst_filehash.moc"
