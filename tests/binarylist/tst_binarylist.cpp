#include <QtTest>

#include "core/launcherdir.h"
#include "storage/binarylist.h"

#include <QTemporaryDir>

#include <unistd.h>

class TestBinaryList : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    QString filePath(const QString &name) const { return m_dir.path() + name; }

    void writeRaw(const QString &name, const QByteArray &bytes)
    {
        QFile file(filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(bytes), qint64(bytes.size()));
    }

    QByteArray readRaw(const QString &name)
    {
        QFile file(filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        setLauncherDir(m_dir.path());
    }

    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("plain");
        QTest::newRow("state text") << QByteArray(
            "d /models\nf /models/gta3.img 0123456789abcdef0123456789abcdef 12\n");
        QTest::newRow("json") << QByteArray("{\"servers\":[{\"ip\":\"127.0.0.1\",\"port\":7777}]}").repeated(200);
        QTest::newRow("binary") << QByteArray::fromHex("00ff00ff1c1c0102");
        QTest::newRow("empty") << QByteArray();
    }

    void roundTrip()
    {
        QFETCH(QByteArray, plain);
        QVERIFY(writeBinaryList(QStringLiteral("/zt_launcher.bin"), plain));
        const QByteArray raw = readRaw(QStringLiteral("/zt_launcher.bin"));
        QCOMPARE(raw.left(16), QByteArray("KESTRINBNRYLST01"));

        // The envelope holds exactly what the cache cipher makes: version
        // 0x1C, flags compressed + hash.
        QCOMPARE(raw.mid(16, 2), QByteArray::fromHex("1C05"));
        TextCipher cipher = cacheCipher();
        QCOMPARE(cipher.decrypt(raw.mid(16)), plain);

        QCOMPARE(readBinaryList(QStringLiteral("/zt_launcher.bin")), plain);
    }

    void rejections_data()
    {
        QTest::addColumn<QByteArray>("contents");
        TextCipher cipher = cacheCipher();
        const QByteArray good = cipher.encrypt("saved state");
        QByteArray magic("KESTRINBNRYLST01");
        QByteArray oneCharOff = magic;
        oneCharOff[7] = 'b';
        QByteArray damaged = magic + good;
        damaged[damaged.size() - 3] = char(damaged[damaged.size() - 3] ^ 1);
        TextCipher otherKey(cacheKey() ^ 1);
        otherKey.setCompressionMode(TextCipher::CompressionAlways);
        otherKey.setIntegrityProtection(TextCipher::ProtectionHash);

        QTest::newRow("magic off by one character") << oneCharOff + good;
        QTest::newRow("short magic") << magic.left(10);
        QTest::newRow("magic only") << magic;
        QTest::newRow("damaged cipher text") << damaged;
        QTest::newRow("other key") << magic + otherKey.encrypt("saved state");
        QTest::newRow("bare cipher text") << good;
    }

    void rejections()
    {
        QFETCH(QByteArray, contents);
        writeRaw(QStringLiteral("/zt_servers.bin"), contents);
        QVERIFY(readBinaryList(QStringLiteral("/zt_servers.bin")).isEmpty());
    }

    void missingFile() { QVERIFY(readBinaryList(QStringLiteral("/no_such_file.bin")).isEmpty()); }

    // The new content goes to a new file that replaces the old one by rename:
    // the old inode, seen here through a second hard link, is never truncated
    // or written, so an interrupted save leaves the old state whole.
    void replacesWithoutTouchingOldFile()
    {
        const QString name = QStringLiteral("/zt_launcher_velora.bin");
        const QByteArray oldPlain = QByteArray("old state, rather long ").repeated(50);
        QVERIFY(writeBinaryList(name, oldPlain));
        const QByteArray oldRaw = readRaw(name);
        const QString link = filePath(QStringLiteral("/old_link.bin"));
        QFile::remove(link);
        QCOMPARE(::link(QFile::encodeName(filePath(name)).constData(), QFile::encodeName(link).constData()), 0);

        QVERIFY(writeBinaryList(name, "new"));
        QCOMPARE(readBinaryList(name), QByteArray("new"));
        QFile linked(link);
        QVERIFY(linked.open(QIODevice::ReadOnly));
        QCOMPARE(linked.readAll(), oldRaw);

        const QStringList leftovers = QDir(m_dir.path()).entryList(QDir::Files);
        QCOMPARE(leftovers.filter(QStringLiteral("zt_launcher_velora")).size(), 1);
    }

    void unwritableTargetReportsFailure()
    {
        // A directory where the file should be: nothing can be committed.
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("blocked.bin")));
        QVERIFY(!writeBinaryList(QStringLiteral("/blocked.bin"), "state"));
        QVERIFY(QFileInfo(filePath(QStringLiteral("/blocked.bin"))).isDir());
    }
};

QTEST_GUILESS_MAIN(TestBinaryList)
#include "tst_binarylist.moc"
