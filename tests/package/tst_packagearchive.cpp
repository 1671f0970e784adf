#include <QtTest>

#include "support/fixtures.h"
#include "storage/packagearchive.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <unistd.h>

#include <csignal>
#include <memory>
#include <vector>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

using Package::Archive;
using Package::DirectoryEntry;
using Package::Entry;

namespace {

struct Record
{
    quint32 a, b, c, d;
};

Record dirRecord(quint32 childCount, quint32 firstChild, quint32 nameOffset, quint32 tag = 0xF0000000u)
{
    return {tag, childCount, firstChild, nameOffset};
}

Record fileRecord(quint32 uncompressedSize, quint32 size, quint32 offset, quint32 nameOffset)
{
    return {uncompressedSize, size, offset, nameOffset};
}

void putU32(QByteArray &out, quint32 value)
{
    char buffer[4];
    qToLittleEndian<quint32>(value, buffer);
    out.append(buffer, 4);
}

// An archive file written field by field, so damaged layouts can be made
// that the archive code itself would never write.
QByteArray rawArchive(quint32 n, const QVector<Record> &records, const QByteArray &names, QByteArray hashes = {},
                      quint32 s = quint32(-1))
{
    QByteArray out;
    putU32(out, n);
    putU32(out, s == quint32(-1) ? quint32(names.size()) : s);
    for (const Record &r : records) {
        putU32(out, r.a);
        putU32(out, r.b);
        putU32(out, r.c);
        putU32(out, r.d);
    }
    out.append(names);
    if (hashes.isEmpty())
        hashes = QByteArray(32 * records.size(), '\0');
    out.append(hashes);
    return out;
}

QByteArray md5(const QByteArray &content)
{
    return QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
}

// The stored block: qCompress output without its 4-byte length prefix.
QByteArray stored(const QByteArray &content)
{
    return qCompress(content, 9).mid(4);
}

QByteArray contentFor(int i)
{
    return QByteArray("member ") + QByteArray::number(i) + QByteArray(" ") + QByteArray(i % 37 + 1, char('a' + i % 26));
}

[[nodiscard]] bool addMember(Archive &archive, const QByteArray &path, const QByteArray &content,
                             bool writeIndexNow = false)
{
    return archive.addFile(path, stored(content), quint32(content.size()), md5(content), writeIndexNow);
}

struct Member
{
    QByteArray hash;
    quint32 uncompressedSize;
    QByteArray content;
    bool operator==(const Member &o) const
    {
        return hash == o.hash && uncompressedSize == o.uncompressedSize && content == o.content;
    }
};

// The record table in table order. The records stay valid while this
// single-threaded test leaves the archive alone.
std::vector<const Entry *> table(Archive &archive)
{
    std::vector<const Entry *> records;
    archive.forEachEntry([&records](const Entry &entry) { records.push_back(&entry); });
    return records;
}

// Every member by full path, with its content read back from the file.
QMap<QByteArray, Member> snapshot(Archive &archive)
{
    QMap<QByteArray, Member> result;
    for (const Entry *entry : table(archive)) {
        if (entry->isDirectory)
            continue;
        bool ok = false;
        const QByteArray content = archive.readContent(entry, &ok);
        result.insert(entry->path, {entry->hash, entry->uncompressedSize, ok ? content : QByteArray("<unreadable>")});
    }
    return result;
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// The most address space the process has ever reserved, or -1 where the
// system does not say.
qint64 peakVirtualMemory()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmPeak:"))
            return line.mid(7).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// Files may not grow past `bytes` while this lives, as on a full disk.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(qint64 bytes)
    {
#ifdef Q_OS_UNIX
        std::signal(SIGXFSZ, SIG_IGN);
        m_active = getrlimit(RLIMIT_FSIZE, &m_saved) == 0;
        rlimit limit = m_saved;
        limit.rlim_cur = rlim_t(bytes);
        m_active = m_active && setrlimit(RLIMIT_FSIZE, &limit) == 0;
#else
        Q_UNUSED(bytes)
#endif
    }
    ~FileSizeLimit()
    {
#ifdef Q_OS_UNIX
        if (m_active)
            setrlimit(RLIMIT_FSIZE, &m_saved);
#endif
    }
    Q_DISABLE_COPY_MOVE(FileSizeLimit)
    [[nodiscard]] bool active() const
    {
        return m_active;
    }

private:
    bool m_active = false;
#ifdef Q_OS_UNIX
    rlimit m_saved{};
#endif
};

} // namespace

class TestPackageArchive : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    int m_counter = 0;

    QString freshPath() { return m_dir.filePath(QStringLiteral("p%1.rpak").arg(++m_counter)); }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void emptyArchiveIs57Bytes()
    {
        const QString path = freshPath();
        auto archive = Archive::open(path, true);
        QVERIFY(archive);
        QVERIFY(archive->save());
        const QByteArray expected = rawArchive(1, {dirRecord(0, 1, 0)}, QByteArray(1, '\0'));
        QCOMPARE(expected.size(), 57);
        QCOMPARE(readAll(path).toHex(), expected.toHex());
        QCOMPARE(archive->fileSize(), qint64(57));
        QCOMPARE(archive->N(), 1u);
        QCOMPARE(archive->S(), 1u);

        auto loaded = Archive::open(path, false);
        QVERIFY(loaded);
        QVERIFY(loaded->root());
        QCOMPARE(loaded->entryCount(), size_t(1));
    }

    void loadRejections_data()
    {
        QTest::addColumn<QByteArray>("file");
        const QByteArray one(1, '\0');
        QByteArray padded = rawArchive(1, {dirRecord(0, 1, 0)}, one);
        QTest::newRow("7 bytes") << QByteArray(7, '\0');
        QTest::newRow("count 0") << rawArchive(0, {}, one) + QByteArray(100, '\0');
        QTest::newRow("count 100001") << rawArchive(100001, {dirRecord(0, 1, 0)}, one);
        QTest::newRow("names larger than file") << rawArchive(1, {dirRecord(0, 1, 0)}, one, {}, 1000);
        QTest::newRow("too short for tables") << padded.left(56);
        QTest::newRow("name offset outside block") << rawArchive(1, {dirRecord(0, 1, 1)}, one);
        QTest::newRow("first record is a file") << rawArchive(1, {fileRecord(0, 0, 0, 0)}, one);
        QTest::newRow("range passes count") << rawArchive(2, {dirRecord(2, 1, 0), dirRecord(0, 2, 0)}, one);
        QTest::newRow("negative first child") << rawArchive(1, {dirRecord(0, 0x80000000u, 0)}, one);
        QTest::newRow("range overflows") << rawArchive(1, {dirRecord(0xFFFFFFFFu, 0x7FFFFFFFu, 0)}, one);
        QByteArray names("\0d\0e\0f\0", 7);
        QTest::newRow("overlapping child ranges") << rawArchive(
            4, {dirRecord(2, 1, 0), dirRecord(1, 3, 1), dirRecord(1, 3, 3), fileRecord(0, 0, 0, 5)}, names);
        QTest::newRow("cycle back to root")
            << rawArchive(3, {dirRecord(1, 1, 0), dirRecord(2, 0, 1), fileRecord(0, 0, 0, 5)}, names);
        QTest::newRow("directory contains itself") << rawArchive(2, {dirRecord(1, 1, 0), dirRecord(1, 1, 1)}, names);
        // Blocks must lie between the index and the end of the file: a
        // record claiming more would make addFile and save write behind it,
        // growing the file by gigabytes.
        const QByteArray memberName("\0a\0", 3);
        QByteArray pastEnd = rawArchive(2, {dirRecord(1, 1, 0), fileRecord(5, 0x0FFFFFF0u, 200, 1)}, memberName);
        pastEnd.append(QByteArray(300 - pastEnd.size(), 'z'));
        QTest::newRow("block past the end") << pastEnd;
        QTest::newRow("block far out") << rawArchive(2, {dirRecord(1, 1, 0), fileRecord(5, 1, 0x7FFFFFFFu, 1)},
                                                     memberName);
        QByteArray inIndex = rawArchive(2, {dirRecord(1, 1, 0), fileRecord(5, 10, 8, 1)}, memberName);
        inIndex.append(QByteArray(20, 'z'));
        QTest::newRow("block inside the index") << inIndex;
        QTest::newRow("empty block past the end")
            << rawArchive(2, {dirRecord(1, 1, 0), fileRecord(0, 0, 500, 1)}, memberName);
    }

    // Every one of these must give no archive, promptly, without a crash.
    void loadRejections()
    {
        QFETCH(QByteArray, file);
        const QString path = freshPath();
        writeAll(path, file);
        QString why;
        QVERIFY(!Archive::open(path, false, &why));
        QVERIFY2(why.startsWith(QStringLiteral("damaged")), qPrintable(why));
        QCOMPARE(readAll(path), file); // loading never writes
    }

    // A file that cannot be reached is told apart from a damaged one.
    void openSaysWhy()
    {
        QString why;
        QVERIFY(!Archive::open(freshPath(), false, &why));
        QVERIFY2(why.startsWith(QStringLiteral("cannot open")), qPrintable(why));
        const QString readOnly = freshPath();
        writeAll(readOnly, QByteArray(64, '\0'));
        QVERIFY(QFile::setPermissions(readOnly, QFile::ReadOwner));
        why.clear();
        // Root ignores permissions; the reason is then that the bytes are no archive.
        QVERIFY(!Archive::open(readOnly, false, &why));
        QVERIFY2(why.startsWith(::geteuid() == 0 ? QStringLiteral("damaged") : QStringLiteral("cannot open")),
                 qPrintable(why));
        QVERIFY(!Archive::open(freshPath() + QStringLiteral("/no/such/folder"), true, &why));
        QVERIFY2(why.startsWith(QStringLiteral("cannot create")), qPrintable(why));
    }

    void acceptsMaximumCount()
    {
        // Root plus 99,999 records that belong to no directory.
        QVector<Record> records(100000, fileRecord(0, 0, 0, 0));
        records[0] = dirRecord(0, 1, 0);
        const QString path = freshPath();
        writeAll(path, rawArchive(100000, records, QByteArray(1, '\0')));
        auto archive = Archive::open(path, false);
        QVERIFY(archive);
        QCOMPARE(archive->N(), 100000u);
        QCOMPARE(archive->entryCount(), size_t(1)); // the strays drop out
    }

    // A full archive refuses new records instead of saving one that no
    // reader would open again; replacing a member still works.
    void fullArchiveRefusesMoreRecords()
    {
        QVector<Record> records(100000, fileRecord(0, 0, 0, 1));
        records[0] = dirRecord(99999, 1, 0);
        const QString path = freshPath();
        writeAll(path, rawArchive(100000, records, QByteArray("\0f\0", 3)));
        auto archive = Archive::open(path, false);
        QVERIFY(archive);
        QVERIFY(!archive->addFile("new", QByteArray("x"), 1, "h", false));
        QVERIFY(!archive->createDirectory(archive->root(), "dir"));
        QVERIFY(!archive->addFile("dir/new", QByteArray("x"), 1, "h", false));
        QVERIFY(archive->addFile("f", QByteArray("replacement"), 0, "h", false));
        QVERIFY(archive->save());
        auto loaded = Archive::open(path, false);
        QVERIFY(loaded);
        QCOMPARE(loaded->N(), 100000u);
        QCOMPARE(loaded->readBlock(loaded->findFile("f")), QByteArray("replacement"));
    }

    void anyTagIsDirectory()
    {
        const QByteArray names("\0sub\0x.bin\0", 11);
        const QByteArray content("tagged");
        const QByteArray block = stored(content);
        const quint32 dataOffset = 8 + 48 * 3 + quint32(names.size());
        QByteArray hashes(96, '\0');
        hashes.replace(64, 32, md5(content));
        QByteArray file = rawArchive(3,
                                     {dirRecord(1, 1, 0, 0x10000000u), dirRecord(1, 2, 1, 0x10000000u),
                                      fileRecord(quint32(content.size()), quint32(block.size()), dataOffset, 5)},
                                     names, hashes);
        file.append(block);
        const QString path = freshPath();
        writeAll(path, file);

        auto archive = Archive::open(path, false);
        QVERIFY(archive);
        QVERIFY(table(*archive)[1]->isDirectory);
        Entry *member = archive->findFile("sub/x.bin");
        QVERIFY(member);
        QCOMPARE(member->path, QByteArray("/sub/x.bin"));
        QCOMPARE(member->hash, md5(content));
        QCOMPARE(archive->readContent(member), content);

        // Only 0xF0000000 is ever written back.
        QVERIFY(archive->save());
        const QByteArray saved = readAll(path);
        QCOMPARE(qFromLittleEndian<quint32>(saved.constData() + 8), 0xF0000000u);
        QCOMPARE(qFromLittleEndian<quint32>(saved.constData() + 24), 0xF0000000u);
    }

    void nestedMemberMakesDirectories()
    {
        const QString path = freshPath();
        auto archive = Archive::open(path, true);
        QVERIFY(archive);
        QVERIFY(addMember(*archive, "a/b/c.bin", "deep content"));

        DirectoryEntry *a = archive->root()->findSubdirectory("a");
        QVERIFY(a);
        DirectoryEntry *b = a->findSubdirectory("b");
        QVERIFY(b);
        QCOMPARE(b->path, QByteArray("/a/b"));
        QCOMPARE(b->parent, a);
        QCOMPARE(archive->findDirectory("a/b/c.bin", false), b);
        QCOMPARE(archive->findDirectory("/a/b/c.bin", false), b);
        QCOMPARE(archive->findDirectory("a/x/c.bin", false), nullptr);
        Entry *member = archive->findFile("/a/b/c.bin");
        QVERIFY(member);
        QCOMPARE(member->path, QByteArray("/a/b/c.bin"));
        QCOMPARE(member->parent, b);

        QVERIFY(archive->save());
        auto loaded = Archive::open(path, false);
        QVERIFY(loaded);
        QCOMPARE(snapshot(*loaded), snapshot(*archive));
        QCOMPARE(loaded->entryCount(), size_t(4));
    }

    // Table order: each directory's children sorted by bytes; the stack
    // makes the last subdirectory's block follow its parent's directly.
    // Equal names share one names-block entry.
    void tableOrderAndSharedNames()
    {
        const QString path = freshPath();
        auto archive = Archive::open(path, true);
        QVERIFY(archive);
        for (const char *member : {"abc", "d/same", "a", "e/same", "ab", "B"})
            QVERIFY(addMember(*archive, member, member));
        QVERIFY(archive->save());

        auto loaded = Archive::open(path, false);
        QVERIFY(loaded);
        QList<QByteArray> order;
        for (const Entry *entry : table(*loaded))
            order << entry->path;
        const QList<QByteArray> expected{"", "/B", "/a", "/ab", "/abc", "/d", "/e", "/e/same", "/d/same"};
        QCOMPARE(order, expected);

        const QByteArray raw = readAll(path);
        const quint32 n = qFromLittleEndian<quint32>(raw.constData());
        const quint32 s = qFromLittleEndian<quint32>(raw.constData() + 4);
        QCOMPARE(n, 9u);
        QCOMPARE(raw.mid(8 + 16 * 9, int(s)), QByteArray("\0B\0a\0ab\0abc\0d\0e\0same\0", 21));
        QCOMPARE(table(*loaded)[7]->nameOffset, table(*loaded)[8]->nameOffset);
        const auto *rootDir = static_cast<const DirectoryEntry *>(table(*loaded)[0]);
        QCOMPARE(rootDir->firstChild, 1u);
        QCOMPARE(rootDir->childCount, 6u);
        const auto *e = static_cast<const DirectoryEntry *>(table(*loaded)[6]);
        QCOMPARE(e->firstChild, 7u);
        QCOMPARE(e->childCount, 1u);
    }

    // After saving, more members make the index grow over the first blocks;
    // the next save moves exactly those and every member still reads back.
    void indexGrowsOverData()
    {
        const QString path = freshPath();
        auto archive = Archive::open(path, true);
        QVERIFY(archive);
        for (int i = 0; i < 3; ++i)
            QVERIFY(addMember(*archive, "first/" + QByteArray::number(i), contentFor(i)));
        QVERIFY(archive->save());
        const quint32 firstOffset = archive->findFile("first/0")->offset;
        const quint64 oldEnd = 8 + 48ull * archive->N() + archive->S();
        QVERIFY(firstOffset >= oldEnd);

        for (int i = 3; i < 300; ++i)
            QVERIFY(addMember(*archive, "more/dir" + QByteArray::number(i % 7) + "/m" + QByteArray::number(i),
                              contentFor(i)));
        const auto before = snapshot(*archive);
        QCOMPARE(before.size(), 300);
        QVERIFY(archive->save());

        const quint64 indexEnd = 8 + 48ull * archive->N() + archive->S();
        QVERIFY(indexEnd > firstOffset);
        for (const Entry *entry : table(*archive)) {
            if (!entry->isDirectory)
                QVERIFY2(entry->offset >= indexEnd, entry->path.constData());
        }
        auto loaded = Archive::open(path, false);
        QVERIFY(loaded);
        QCOMPARE(snapshot(*loaded), before);
    }

    // Replacing or removing a member frees its block for later members; the
    // smallest adequate gap wins, the lowest one among equals.
    void freedSpaceIsReused()
    {
        const QString path = freshPath();
        auto archive = Archive::open(path, true);
        QVERIFY(archive);
        // Raw stored blocks of chosen sizes keep the gap arithmetic exact.
        const int sizes[] = {10, 30, 10, 20, 10, 20, 10};
        for (int i = 0; i < 7; ++i)
            QVERIFY(archive->addFile("m" + QByteArray::number(i), QByteArray(sizes[i], char('0' + i)), 0, "h", false));
        QVERIFY(archive->save()); // moves them all out of the grown index
        QVector<quint32> offsets;
        for (int i = 0; i < 7; ++i)
            offsets << archive->findFile("m" + QByteArray::number(i))->offset;
        for (int i = 1; i < 7; ++i)
            QCOMPARE(offsets[i], offsets[i - 1] + quint32(sizes[i - 1]));

        // Replacing keeps one record and may take the old block's place.
        QVERIFY(archive->addFile("m2", QByteArray(10, 'R'), 0, "h2", false));
        QCOMPARE(archive->findFile("m2")->offset, offsets[2]);
        QCOMPARE(archive->readBlock(archive->findFile("m2")), QByteArray(10, 'R'));
        QCOMPARE(archive->readBlock(archive->findFile("m1")), QByteArray(30, '1'));

        QVERIFY(archive->removeFile("m1"));  // gap of 30
        QVERIFY(archive->removeFile("/m3")); // gap of 20
        QVERIFY(archive->removeFile("m5"));  // gap of 20, further on
        QVERIFY(!archive->removeFile("m5"));
        QVERIFY(archive->findFile("m1") == nullptr);

        QVERIFY(archive->addFile("n15", QByteArray(15, 'a'), 0, "h", false));
        QCOMPARE(archive->findFile("n15")->offset, offsets[3]);
        QVERIFY(archive->addFile("n25", QByteArray(25, 'b'), 0, "h", false));
        QCOMPARE(archive->findFile("n25")->offset, offsets[1]);
        QVERIFY(archive->addFile("n21", QByteArray(21, 'c'), 0, "h", false));
        QCOMPARE(archive->findFile("n21")->offset, offsets[6] + 10);
        QVERIFY(archive->addFile("n5", QByteArray(5, 'd'), 0, "h", false));
        // Two 5-byte remainders now (after n25 and after n15): the lower wins.
        QCOMPARE(archive->findFile("n5")->offset, offsets[1] + 25);

        const auto before = snapshot(*archive);
        QVERIFY(archive->save());
        auto loaded = Archive::open(path, false);
        QVERIFY(loaded);
        QCOMPARE(snapshot(*loaded), before);
        QCOMPARE(loaded->entryCount(), size_t(1 + 8));
        QCOMPARE(loaded->readBlock(loaded->findFile("m2")), QByteArray(10, 'R'));
        QCOMPARE(loaded->findFile("m2")->hash, QByteArray("h2"));
    }

    // A record that promises more data than the file holds cannot be moved
    // out of the index's way: save fails (instead of spinning forever on the
    // short read) and the index on disk stays the one last written.
    void truncatedBlockFailsSave()
    {
        const QString path = freshPath();
        {
            auto archive = Archive::open(path, true);
            QVERIFY(archive);
            QVERIFY(archive->addFile("big", QByteArray(100, 'x'), 0, "h", false));
            QCOMPARE(archive->findFile("big")->offset, 57u);
            QFile::resize(path, 57 + 50);
            QVERIFY(!archive->save());
            QVERIFY(archive->readBlock(archive->findFile("big")).isEmpty());
        }
        auto reloaded = Archive::open(path, false);
        QVERIFY(reloaded);
        QCOMPARE(reloaded->entryCount(), size_t(1));
    }

    // Overlapping records in a damaged file must not make the space inside
    // a block look free: the first block [300,500) holds [320,350) inside
    // it, so the only gap is [500,600), not [350,600).
    void overlappingBlocksOfferNoFalseGap()
    {
        const QByteArray names("\0a\0b\0c\0", 7);
        QByteArray file = rawArchive(
            4, {dirRecord(3, 1, 0), fileRecord(0, 200, 300, 1), fileRecord(0, 30, 320, 3), fileRecord(0, 10, 600, 5)},
            names);
        QVERIFY(file.size() <= 300);
        file.append(QByteArray(300 - file.size(), '\0'));
        file.append(QByteArray(200, 'A'));
        file.append(QByteArray(100, '\0'));
        file.append(QByteArray(10, 'C'));
        const QString path = freshPath();
        writeAll(path, file);

        auto archive = Archive::open(path, false);
        QVERIFY(archive);
        QVERIFY(archive->addFile("d", QByteArray(150, 'D'), 0, "h", false));
        QCOMPARE(archive->findFile("d")->offset, 610u);
        QCOMPARE(archive->readBlock(archive->findFile("a")), QByteArray(200, 'A'));
        QVERIFY(archive->addFile("e", QByteArray(100, 'E'), 0, "h", false));
        QCOMPARE(archive->findFile("e")->offset, 500u);
        QCOMPARE(archive->readBlock(archive->findFile("a")), QByteArray(200, 'A'));
    }

    void addFileRejections()
    {
        const QString path = freshPath();
        auto archive = Archive::open(path, true);
        QVERIFY(archive);
        // 2^28 would spill into the type tag and read back as a directory.
        QVERIFY(!archive->addFile("too/big", QByteArray("x"), 0x10000000u, "h", true));
        QVERIFY(archive->addFile("max", QByteArray("x"), 0x0FFFFFFFu, "h", true));
        QVERIFY(!archive->addFile("dir/", QByteArray("x"), 1, "h", true));
        QVERIFY(!archive->addFile("", QByteArray("x"), 1, "h", true));
        QVERIFY(!archive->addFile(QByteArray("nul\0name", 8), QByteArray("x"), 1, "h", true));
        QVERIFY(archive->findFile("too/big") == nullptr);

        auto loaded = Archive::open(path, false);
        QVERIFY(loaded);
        QCOMPARE(loaded->findFile("max")->uncompressedSize, 0x0FFFFFFFu);
        QVERIFY(!loaded->findFile("max")->isDirectory);

        // A hash longer than a slot keeps its first 32 bytes.
        QVERIFY(loaded->addFile("long", QByteArray("x"), 1, QByteArray(40, 'f'), true));
        QCOMPARE(Archive::open(path, false)->findFile("long")->hash, QByteArray(32, 'f'));

        // The file vanished under the archive: nothing is stored and nothing
        // is recreated, since a new file could not hold the old members.
        QVERIFY(QFile::remove(path));
        QVERIFY(!loaded->addFile("late", QByteArray("x"), 1, "h", false));
        QVERIFY(loaded->findFile("late") == nullptr);
        QVERIFY(!loaded->save());
        QVERIFY(!QFile::exists(path));
        QVERIFY(!Archive::open(path, false));
        QVERIFY(!QFile::exists(path));
    }

    // A record may claim 256 MiB over a block of a few bytes; the claim is
    // held against what the block can unpack to before anything is reserved
    // for it. The address space the process ever reserved shows whether
    // qUncompress was handed the claim.
    void readContentBoundedByBlock()
    {
        const QByteArray content(3000, 'q');
        const QByteArray block = stored(content);
        const QByteArray names("\0a\0b\0", 5);
        const quint32 h = 8 + 48 * 3 + 5;
        QByteArray file = rawArchive(3,
                                     {dirRecord(2, 1, 0), fileRecord(0x0FFFFFF0u, quint32(block.size()), h, 1),
                                      fileRecord(quint32(content.size()), quint32(block.size()), h, 3)},
                                     names);
        QCOMPARE(quint32(file.size()), h);
        file.append(block);
        const QString path = freshPath();
        writeAll(path, file);
        auto archive = Archive::open(path, false);
        QVERIFY(archive);

        const qint64 peakBefore = peakVirtualMemory();
        bool ok = true;
        QVERIFY(archive->readContent(archive->findFile("a"), &ok).isEmpty());
        QVERIFY(!ok);
        if (peakBefore > 0)
            QVERIFY2(peakVirtualMemory() - peakBefore < 64 * 1024 * 1024, "the claimed size was allocated");
        QCOMPARE(archive->readContent(archive->findFile("b"), &ok), content);
        QVERIFY(ok);
    }

    // The index cannot be written (here: the file may not grow any more, as
    // on a full disk) after the block went in: addFile fails and the tree is
    // as it was, for a new member in new directories and for a replacement,
    // whose old record and block come back.
    void failedIndexWriteLeavesTreeUnchanged()
    {
        const QByteArray x(100, 'X');
        const QByteArray a(100, 'A');
        const QString path = freshPath();
        auto archive = Archive::open(path, true);
        QVERIFY(archive);
        QVERIFY(archive->addFile("x", x, 0, "hx", false)); // at 57, below any grown index
        {
            FileSizeLimit limit(QFileInfo(path).size() + 100);
            QVERIFY(limit.active());
            QVERIFY(!archive->addFile("new/dir/b", QByteArray(100, 'B'), 0, "hb", true));
        }
        QVERIFY(archive->findFile("new/dir/b") == nullptr);
        QVERIFY(archive->findDirectory("new/dir/b", false) == nullptr);
        QCOMPARE(archive->root()->directoryCount(), 0);
        QCOMPARE(archive->entryCount(), size_t(2));
        QCOMPARE(archive->readBlock(archive->findFile("x")), x);

        QVERIFY(archive->addFile("a", a, 0, "ha", false));
        {
            FileSizeLimit limit(QFileInfo(path).size() + 100);
            QVERIFY(limit.active());
            QVERIFY(!archive->addFile("a", QByteArray(100, 'N'), 0, "hn", true));
        }
        QCOMPARE(archive->entryCount(), size_t(3));
        QCOMPARE(archive->findFile("a")->hash, QByteArray("ha"));
        QCOMPARE(archive->readBlock(archive->findFile("a")), a);
        QCOMPARE(archive->readBlock(archive->findFile("x")), x);

        QVERIFY(archive->save());
        auto reloaded = Archive::open(path, false);
        QVERIFY(reloaded);
        QCOMPARE(reloaded->entryCount(), size_t(3));
        QCOMPARE(reloaded->readBlock(reloaded->findFile("a")), a);
        QCOMPARE(reloaded->readBlock(reloaded->findFile("x")), x);
    }

    // Pool threads store members into one archive at the same time.
    void concurrentAdds()
    {
        const QString path = freshPath();
        auto archive = Archive::open(path, true);
        QVERIFY(archive);
        std::vector<std::unique_ptr<QThread>> threads;
        QAtomicInt failures;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back(QThread::create([&archive, &failures, t] {
                for (int i = 0; i < 50; ++i) {
                    const int id = t * 50 + i;
                    if (!addMember(*archive, "t" + QByteArray::number(t) + "/f" + QByteArray::number(id),
                                   contentFor(id)))
                        failures.ref();
                }
            }));
            threads.back()->start();
        }
        for (auto &thread : threads)
            QVERIFY(thread->wait(60000));
        QCOMPARE(failures.loadRelaxed(), 0);
        QVERIFY(archive->save());

        auto loaded = Archive::open(path, false);
        QVERIFY(loaded);
        const auto members = snapshot(*loaded);
        QCOMPARE(members.size(), 200);
        for (int id = 0; id < 200; ++id) {
            const QByteArray memberPath = "/t" + QByteArray::number(id / 50) + "/f" + QByteArray::number(id);
            QCOMPARE(members.value(memberPath).content, contentFor(id));
        }
    }
};

QTEST_GUILESS_MAIN(TestPackageArchive)
#include "tst_packagearchive.moc"
