/*
 * Tests for OptionsFile, the key=value options file listva.cfg kept in the "GTA San Andreas User
 * Files" folder under a documents path. Before each test, init gives it a fresh temporary
 * documents folder with that subfolder, so no file is carried from one test to the next. The tests
 * write the raw bytes themselves, load them through loadFrom, and then check parsing, the getters
 * and their defaults, saving, and the paths that are derived from the documents folder.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "support/fixtures.h"
#include "launch/optionsfile.h"

namespace {
// The leading slash lets it be added straight onto a QTemporaryDir path, which has no trailing
// slash.
const QString kUserFiles = QStringLiteral("/GTA San Andreas User Files");

} // namespace

class OptionsFileTest : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        // Replacing the pointer deletes the previous test's temporary folder, along with its
        // options file.
        m_docs.reset(new QTemporaryDir);
        QVERIFY(m_docs->isValid());
        QVERIFY(QDir(m_docs->path()).mkpath(m_docs->path() + kUserFiles));
    }

    void parse_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expected"); // key:value pairs in map order, or "" for an empty map

        QTest::newRow("vulkan and velora") << QByteArray("vulkan=1\nvelora=0\n") << "velora:0 vulkan:1";
        QTest::newRow("crlf line ends") << QByteArray("vulkan=1\r\nvelora=0\r\n") << "velora:0 vulkan:1";
        // Only the key keeps its blank, as "grass ", while " 1" still reads as the number 1.
        QTest::newRow("blanks around =") << QByteArray("grass = 1\n") << "grass :1";
        QTest::newRow("unknown key kept") << QByteArray("foo=7\n") << "foo:7";
        // A value that is empty, not a number, negative or above 32 bits keeps its key with the
        // value 0, instead of dropping the line.
        QTest::newRow("empty value") << QByteArray("list=\n") << "list:0";
        QTest::newRow("empty key") << QByteArray("=5\n") << ":5";
        QTest::newRow("not a number") << QByteArray("grass=yes\n") << "grass:0";
        QTest::newRow("negative") << QByteArray("grass=-1\n") << "grass:0";
        // A line without exactly one "=" is dropped whole.
        QTest::newRow("no equals") << QByteArray("grass\n") << "";
        QTest::newRow("two equals") << QByteArray("a=1=2\n") << "";
        // Empty and all-blank lines are skipped, but a leading tab on a real line stays part of
        // the key.
        QTest::newRow("blank lines") << QByteArray("\n   \n\tvulkan=1\n") << "\tvulkan:1";
        QTest::newRow("last wins") << QByteArray("velora=1\nvelora=0\n") << "velora:0";
        // 1700000000 is beyond a signed 32-bit int yet kept, while 4294967296 = 2^32 in the row
        // below reads as 0, so values fit an unsigned 32-bit number.
        QTest::newRow("no final line end") << QByteArray("veloraTimeout=1700000000") << "veloraTimeout:1700000000";
        // A line longer than 31 bytes is read as pieces: the first piece has
        // no "=", the rest "=3" becomes the empty key.
        QTest::newRow("long line split") << QByteArray("abcdefghijklmnopqrstuvwxyz01234=3\n") << ":3";
        // The 29-byte key plus "=4" makes exactly 31 bytes, so the line is read in one piece.
        QTest::newRow("long key exactly fits")
            << QByteArray("abcdefghijklmnopqrstuvwxyz012=4\n") << "abcdefghijklmnopqrstuvwxyz012:4";
        QTest::newRow("too big for 32 bits") << QByteArray("t=4294967296\n") << "t:0";
        // The map orders keys by byte value, so "B" (0x42) comes before "a" (0x61) and "b".
        QTest::newRow("case-sensitive order") << QByteArray("b=1\nB=2\na=3\n") << "B:2 a:3 b:1";
    }

    void parse()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        writeOptions(content);
        OptionsFile options;
        options.loadFrom(m_docs->path());
        QStringList pairs;
        // The pairs are collected in map order so they can be compared with the expected string as
        // one text.
        for (auto it = options.values().cbegin(); it != options.values().cend(); ++it)
            pairs << it.key() + QLatin1Char(':') + QString::number(it.value());
        QCOMPARE(pairs.join(QLatin1Char(' ')), expected);
    }

    void gettersAndDefaults()
    {
        writeOptions("vulkan=1\nvelora=0\ngrass = 1\n");
        OptionsFile options;
        options.loadFrom(m_docs->path());
        QCOMPARE(options.getBool(QStringLiteral("vulkan"), false), true);
        QCOMPARE(options.getBool(QStringLiteral("velora"), true), false);
        // "grass " is another key: the option itself stays at its default.
        QCOMPARE(options.getBool(QStringLiteral("grass"), false), false);
        // An absent key gives back the default that was passed in, here 0 and below true.
        QCOMPARE(options.getUInt(QStringLiteral("veloraTimeout"), 0), 0u);
        QCOMPARE(options.getBool(QStringLiteral("list"), true), true);
        // The game's own settings file sits in the same folder as the options file.
        QCOMPARE(options.gameSetFilePath(), m_docs->path() + kUserFiles + QStringLiteral("/gta_sa.set"));
    }

    void saveWritesKeysInOrderAndKeepsUnknown()
    {
        writeOptions("foo=7\n");
        OptionsFile options;
        options.loadFrom(m_docs->path());
        options.setBool(QStringLiteral("vulkan"), true);
        options.setBool(QStringLiteral("list"), false);
        options.setUInt(QStringLiteral("grass"), 1);
        QVERIFY(options.save());
        // Keys are written sorted, and the unknown "foo" read from the file is written back beside
        // the ones that were set.
        QCOMPARE(contentOf(optionsPath()), QByteArray("foo=7\ngrass=1\nlist=0\nvulkan=1\n"));

        OptionsFile reread;
        reread.loadFrom(m_docs->path());
        // Loading the saved file gives the same map, so a save followed by a load loses nothing.
        QCOMPARE(reread.values(), options.values());
    }

    void missingFileGivesDefaultsAndFirstSaveCreatesIt()
    {
        OptionsFile options;
        options.loadFrom(m_docs->path());
        QVERIFY(options.values().isEmpty());
        QCOMPARE(options.getBool(QStringLiteral("velora"), true), true);
        options.setUInt(QStringLiteral("texCompressed"), 2);
        // The file did not exist, yet saving creates it, because its folder exists.
        QVERIFY(options.save());
        QCOMPARE(contentOf(optionsPath()), QByteArray("texCompressed=2\n"));
    }

    void saveNeverCreatesTheFolder()
    {
        QTemporaryDir emptyDocs;
        OptionsFile options;
        options.loadFrom(emptyDocs.path());
        options.setBool(QStringLiteral("vulkan"), true);
        QVERIFY(!options.save());
        QVERIFY(!QDir(emptyDocs.path() + kUserFiles).exists());
        // A failed save leaves nothing behind in the documents folder.
        QCOMPARE(QDir(emptyDocs.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    void noDocumentsFolderMeansNoFile()
    {
        OptionsFile options;
        options.loadFrom(QString());
        QVERIFY(options.optionsFilePath().isEmpty());
        options.setBool(QStringLiteral("vulkan"), true);
        QVERIFY(!options.save());
        // Without a file, values that were set are still held in memory.
        QCOMPARE(options.getBool(QStringLiteral("vulkan"), false), true);
    }

    void overlongPathIsNotTruncated()
    {
        // A 480-character folder name gives a path the class refuses, leaving both paths empty
        // instead of shortened.
        const QString deep = m_docs->path() + QLatin1Char('/') + QString(480, QLatin1Char('d'));
        OptionsFile options;
        options.loadFrom(deep);
        QVERIFY(options.optionsFilePath().isEmpty());
        QVERIFY(options.gameSetFilePath().isEmpty());
    }

    void saveReplacesTheFileAtomically()
    {
        writeOptions("velora=1\nfoo=7\n");
        OptionsFile options;
        options.loadFrom(m_docs->path());
        // A reader holding the old file must keep seeing whole old content:
        // the new options arrive as a new file, never as a rewrite in place
        // that a crash could leave truncated.
        QFile old(optionsPath());
        QVERIFY(old.open(QIODevice::ReadOnly));
        options.setBool(QStringLiteral("velora"), false);
        QVERIFY(options.save());
        QCOMPARE(old.readAll(), QByteArray("velora=1\nfoo=7\n"));
        QCOMPARE(contentOf(optionsPath()), QByteArray("foo=7\nvelora=0\n"));
        // Only listva.cfg remains, so the save leaves no temporary file next to it.
        QCOMPARE(QDir(m_docs->path() + kUserFiles).entryList(QDir::Files), QStringList{QStringLiteral("listva.cfg")});
    }

private:
    QString optionsPath() const { return m_docs->path() + kUserFiles + QStringLiteral("/listva.cfg"); }

    // The QFile closes when this returns, so the bytes are on disk before the test calls loadFrom.
    void writeOptions(const QByteArray &content)
    {
        QFile file(optionsPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    // Held through a pointer so init can replace the folder for each test.
    QScopedPointer<QTemporaryDir> m_docs;
};

QTEST_GUILESS_MAIN(OptionsFileTest)
#include "tst_optionsfile.moc"
