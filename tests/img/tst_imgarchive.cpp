/*
 * Exercises the IMG archive editor, the rebuild and the rebuild-due check against files built byte
 * by byte here rather than through the code under test. Helpers in the anonymous namespace write a
 * 4-byte magic, a little-endian 32-bit count and 32-byte records (sector offset, two 16-bit sizes,
 * 24-byte name), place member data at 2048-byte sectors, and parse a file back the same way so
 * each test can check the layout on disk. Tests build either the static-header layout ("V2SH",
 * placeholder record first, data from sector 200) or the game layout ("VER2", no placeholder).
 * They then compare what open, edit, close or rebuild leaves on disk, including failures that must
 * leave the file byte for byte unchanged.
 */
#include <QtTest>

#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <cstring>

#include "support/fixtures.h"
#include "storage/imgarchive.h"

using namespace ImgArchive;

namespace {

// A record as the tests write and read it, independent of the code under test.
struct Raw
{
    // Bytes for the 24-byte name field; putRaw copies at most 24 and leaves the rest zero.
    QByteArray name;
    // Start of the member's data, counted in 2048-byte sectors.
    quint32 offset = 0;
    // First 16-bit size in sectors; the game fixture and the "reaching into the directory area"
    // row give this as zero and put the size in the next field instead.
    quint16 streaming = 0;
    quint16 inArchive = 0;
};

// Sector size used for every offset and size in records; 200 sectors (409,600 bytes) form the
// static directory area that createEmpty writes.
constexpr qint64 Sector = 2048;

// Deterministic bytes that differ by seed. Without the i / 251 term the value would repeat every
// 256 bytes, so every 2048-byte sector of a member would be identical and a sector copied to the
// wrong place would still compare equal.
QByteArray pattern(int size, int seed)
{
    QByteArray bytes(size, '\0');
    // For example at i = 2048 the term adds 8 to the byte at i = 0, so the second sector differs
    // from the first.
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + seed * 7 + i / 251) & 0xFF);
    return bytes;
}

// Writes one 32-byte record in the layout the archive format uses: offset at 0, the two sizes at 4
// and 6, the name at 8.
void putRaw(char *out, const Raw &raw)
{
    qToLittleEndian<quint32>(raw.offset, out);
    qToLittleEndian<quint16>(raw.streaming, out + 4);
    qToLittleEndian<quint16>(raw.inArchive, out + 6);
    // The name field is zeroed first so a short name ends in zeros; a 24-byte name fills it with
    // no terminator, which storedNamesAreReadSafely relies on.
    std::memset(out + 8, 0, 24);
    std::memcpy(out + 8, raw.name.constData(), size_t(qMin(raw.name.size(), 24)));
}

// Header, `count` as given (it may lie) and the records, in a file of `fileSize` bytes.
QByteArray rawArchive(const QByteArray &magic, quint32 count, const QVector<Raw> &records, qint64 fileSize)
{
    // Sized to hold every record even when fileSize is smaller, so the records can be written in
    // full before the resize below cuts the file; that is how the "cut short" rows are made. A
    // larger fileSize is zero-filled.
    QByteArray file(int(qMax<qint64>(fileSize, 8 + 32 * records.size())), '\0');
    std::memcpy(file.data(), magic.constData(), 4);
    qToLittleEndian<quint32>(count, file.data() + 4);
    for (int i = 0; i < records.size(); ++i)
        putRaw(file.data() + 8 + 32 * i, records.at(i));
    file.resize(int(fileSize));
    return file;
}

// Copies data to the given sector, growing the file with zeros when it ends earlier; the archive
// may hold gaps between members.
void putData(QByteArray &file, quint32 sector, const QByteArray &data)
{
    // Sector is a qint64, so the product is computed in 64 bits even for large sector numbers.
    const qint64 at = sector * Sector;
    if (file.size() < at + data.size())
        file.resize(int(at + data.size()));
    std::memcpy(file.data() + at, data.constData(), size_t(data.size()));
}

// The record a static-header archive holds first: offset and both sizes zero.
Raw placeholder()
{
    return Raw{QByteArray("v2staticHeader.v2sh"), 0, 0, 0};
}

struct Parsed
{
    QByteArray magic;
    quint32 count = 0;
    QVector<Raw> records;
};

// Reads a file with the tests' own understanding of the layout. The loop stops at the last whole
// record the file holds, so a count larger than the file yields fewer records instead of reading
// past the end, while count keeps the stored value for the tests to compare.
Parsed parse(const QByteArray &file)
{
    Parsed parsed;
    parsed.magic = file.left(4);
    parsed.count = qFromLittleEndian<quint32>(file.constData() + 4);
    for (quint32 i = 0; i < parsed.count && 8 + 32 * qint64(i + 1) <= file.size(); ++i) {
        const char *raw = file.constData() + 8 + 32 * i;
        Raw record;
        record.offset = qFromLittleEndian<quint32>(raw);
        record.streaming = qFromLittleEndian<quint16>(raw + 4);
        record.inArchive = qFromLittleEndian<quint16>(raw + 6);
        // qstrnlen stops at 24, so a name that fills the field without a terminator comes back as
        // 24 bytes.
        record.name = QByteArray(raw + 8, int(qstrnlen(raw + 8, 24)));
        parsed.records.append(record);
    }
    return parsed;
}

// False as well when fewer bytes than given were written.
bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A game-style archive ("VER2", no placeholder) with three members whose data
// lies out of directory order, and one member whose name has a space.
struct Ver2Fixture
{
    // The whole 7-sector archive: header and four records in sector 0, member data in sectors 1 to
    // 6.
    QByteArray file;
    QByteArray b = pattern(2048, 1); // 1 sector, stored at sector 6
    QByteArray s = pattern(500, 2);  // 1 sector, name with a space
    QByteArray a = pattern(5000, 3); // 3 sectors, stored at sector 1, size given by sizeInArchive
    QByteArray c = pattern(10, 4);   // 1 sector, stored at sector 4
};

// The records are listed b, with space, a, c while their data lies at sectors 6, 5, 1 and 4, so a
// rebuild that keeps directory order must move every member; the last member ends exactly at the
// end of the 7-sector file.
Ver2Fixture ver2Fixture()
{
    Ver2Fixture f;
    const QVector<Raw> records = {Raw{"b.dff", 6, 1, 0}, Raw{"with space.txd", 5, 1, 0}, Raw{"a.txd", 1, 0, 3},
                                  Raw{"c.col", 4, 1, 0}};
    f.file = rawArchive("VER2", 4, records, 7 * Sector);
    putData(f.file, 6, f.b);
    putData(f.file, 5, f.s);
    putData(f.file, 1, f.a);
    putData(f.file, 4, f.c);
    return f;
}

// A static-header archive of `usedBytes` of member data from sector 200 on
// (records of at most 65,535 sectors) followed by `unusedBytes` nothing points
// at; the data is left sparse.
bool tiledArchive(const QString &path, qint64 usedBytes, qint64 unusedBytes)
{
    // Worked example: 1800 MiB of data is 921,600 sectors, split into 14 records of 65,535 sectors
    // and one of 4,110, fifteen members after the placeholder.
    QVector<Raw> records{placeholder()};
    quint32 sector = 200;
    for (qint64 left = usedBytes / Sector; left > 0;) {
        const quint16 sectors = quint16(qMin<qint64>(left, 65535));
        records.append(Raw{QByteArray("m") + QByteArray::number(records.size()), sector, sectors, 0});
        sector += sectors;
        left -= sectors;
    }
    QFile file(path);
    // Only the 409,600-byte directory area is written; the resize then extends the file to its
    // full length, so a test of 1800 MiB of member data needs no such amount of writing.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(rawArchive("V2SH", quint32(records.size()), records, 409600)) == 409600 &&
           file.resize(409600 + usedBytes + unusedBytes);
}

} // namespace

// Lets Raw be a QTest data column, as damagedRecordsAreDropped_data uses it.
Q_DECLARE_METATYPE(Raw)

// Records what a rebuild reports.
struct ProgressProbe
{
    // Each file name the rebuild reports, in order.
    QStringList files;
    // Each (maximum, current) progress pair, in the order reported.
    QVector<QPair<qulonglong, qulonglong>> progress;

    // The lambdas capture this, so the probe must outlive the rebuild call they are passed to.
    ImgArchive::RebuildProgress callbacks()
    {
        return {[this](const QString &fileName) { files << fileName; },
                [this](quint64 maxValue, quint64 currentValue) { progress.append(qMakePair(maxValue, currentValue)); }};
    }
};

class TestImgArchive : public QObject
{
    Q_OBJECT

private:
    // One temporary directory for every test slot; it and all files in it are removed when the
    // test object is destroyed.
    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }

private slots:
    // Runs before every other slot; without a valid directory no test could write its files.
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void createEmptyOpensWithoutMembers()
    {
        const QString file = path("empty.img");
        QVERIFY(createEmpty(file));
        QVERIFY(isStaticHeader(file));

        ArchiveEditor editor(file);
        QVERIFY(editor.open());
        QVERIFY(editor.recordList().isEmpty());
        // The first free sector lies right behind the 200-sector directory area.
        QCOMPARE(editor.endSector(), 200u);
        QVERIFY(editor.close());

        const QByteArray bytes = readAll(file);
        QCOMPARE(bytes.size(), 409600);
        const Parsed parsed = parse(bytes);
        QCOMPARE(parsed.magic, QByteArray("V2SH"));
        QCOMPARE(parsed.count, 1u);
        QCOMPARE(parsed.records.at(0).name, QByteArray("v2staticHeader.v2sh"));
        QCOMPARE(parsed.records.at(0).offset, 0u);
        // Everything after the 8-byte header and the single 32-byte placeholder record is zero.
        QCOMPARE(bytes.mid(40), QByteArray(409600 - 40, '\0'));
    }

    void createEmptyFailsWhereNoFileCanBe()
    {
        // The parent folder does not exist, so neither can the file.
        QVERIFY(!createEmpty(path("no-such-dir/x.img")));
        QVERIFY(!QFile::exists(path("no-such-dir/x.img")));
    }

    void appendWritesSectorsAndDirectory()
    {
        const QString file = path("append.img");
        QVERIFY(createEmpty(file));
        ArchiveEditor editor(file);
        QVERIFY(editor.open());

        const QByteArray one = QByteArray("x");
        const QByteArray full = pattern(2048, 5);
        const QByteArray three = pattern(2 * 2048 + 1, 6);
        QVERIFY(editor.append("zeta.dff", one));
        QVERIFY(editor.append("alpha.txd", full));
        QVERIFY(editor.append("mid.col", three));
        // Worked example: 200 + 1 sector for one byte + 1 for 2048 bytes + 3 for 4,097 bytes gives
        // 205.
        QCOMPARE(editor.endSector(), 205u);

        const int z = editor.indexOf("zeta.dff");
        // Lookup ignores case: the upper-case query finds the member appended as "alpha.txd".
        const int a = editor.indexOf("ALPHA.TXD");
        QVERIFY(z >= 0 && a >= 0);
        QCOMPARE(editor.recordList().at(z).offset, 200u);
        QCOMPARE(editor.recordList().at(a).offset, 201u);
        QCOMPARE(editor.read(z), padded(one));
        // read returns whole sectors: 4,097 bytes come back as 3 × 2048 = 6,144.
        QCOMPARE(editor.read(editor.indexOf("mid.col")).size(), 6144);
        QVERIFY(editor.close());

        const QByteArray bytes = readAll(file);
        // The file ends exactly at the end sector, with no slack after the last member.
        QCOMPARE(bytes.size(), 205 * 2048);
        const Parsed parsed = parse(bytes);
        QCOMPARE(parsed.count, 4u);
        // The placeholder stays first; the members follow it in name order, not in append order.
        QCOMPARE(parsed.records.at(0).name, QByteArray("v2staticHeader.v2sh"));
        // Written back sorted by name.
        QCOMPARE(parsed.records.at(1).name, QByteArray("alpha.txd"));
        QCOMPARE(parsed.records.at(1).offset, 201u);
        QCOMPARE(parsed.records.at(1).streaming, quint16(1));
        QCOMPARE(parsed.records.at(2).name, QByteArray("mid.col"));
        QCOMPARE(parsed.records.at(2).offset, 202u);
        QCOMPARE(parsed.records.at(2).streaming, quint16(3));
        QCOMPARE(parsed.records.at(3).name, QByteArray("zeta.dff"));
        QCOMPARE(bytes.mid(200 * 2048, 2048), padded(one));
        QCOMPARE(bytes.mid(201 * 2048, 2048), full);
    }

    // Each row appends "car.dff" and asks for one name; only case may differ for a match, and the
    // placeholder's name never matches a member.
    void indexOf_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("found");
        QTest::newRow("same case") << "car.dff" << true;
        QTest::newRow("upper case") << "CAR.DFF" << true;
        QTest::newRow("mixed case") << "Car.Dff" << true;
        QTest::newRow("other") << "car.txd" << false;
        QTest::newRow("prefix") << "car" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("placeholder") << "v2staticHeader.v2sh" << false;
    }

    void indexOf()
    {
        QFETCH(QString, name);
        QFETCH(bool, found);
        const QString file = path("index.img");
        QVERIFY(createEmpty(file));
        ArchiveEditor editor(file);
        // An editor that has not been opened knows no records and answers -1.
        QCOMPARE(editor.indexOf("car.dff"), -1); // not open yet
        QVERIFY(editor.open());
        QVERIFY(editor.append("car.dff", "data"));
        QCOMPARE(editor.indexOf(name) >= 0, found);
        editor.remove(editor.indexOf("car.dff"));
        // After the only member is removed no name matches, including the ones that did before.
        QCOMPARE(editor.indexOf(name), -1);
        QVERIFY(editor.close());
    }

    // The middle member fills one sector; a new size needing two sectors moves it, anything up to
    // one sector, including none, stays in place.
    void replace_data()
    {
        QTest::addColumn<int>("newSize");
        QTest::addColumn<bool>("moves");
        QTest::newRow("grows to two sectors") << 4096 << true;
        QTest::newRow("grows by one byte") << 2049 << true;
        QTest::newRow("shrinks") << 100 << false;
        QTest::newRow("same size") << 2048 << false;
        QTest::newRow("empty") << 0 << false;
    }

    // A one-sector member between two others: it is rewritten in place unless
    // it grows, and the neighbours are never touched.
    void replace()
    {
        QFETCH(int, newSize);
        QFETCH(bool, moves);
        const QString file = path("replace.img");
        QVERIFY(createEmpty(file));
        const QByteArray first = pattern(3000, 1), middle = pattern(2048, 2), last = pattern(1, 3);
        const QByteArray data = pattern(newSize, 9);
        {
            ArchiveEditor editor(file);
            QVERIFY(editor.open());
            QVERIFY(editor.append("first", first));
            QVERIFY(editor.append("middle", middle));
            QVERIFY(editor.append("last", last));
            // "first" takes 3000 bytes, two sectors (200 and 201), so "middle" sits at 202, "last"
            // at 203 and the end is 204.
            QCOMPARE(editor.endSector(), 204u);
            QVERIFY(editor.replace(editor.indexOf("middle"), data));
            const Record record = editor.recordList().at(editor.indexOf("middle"));
            // A grown member moves to the end sector, 204; otherwise it keeps 202.
            QCOMPARE(record.offset, moves ? 204u : 202u);
            // Sectors for the new size, rounded up: 2,049 bytes give 2, 0 bytes give 0.
            QCOMPARE(int(record.streamingSize), int((newSize + 2047) / 2048));
            // Moving adds the member's new sectors to the end; writing in place leaves the end
            // where it was, even when the member shrinks.
            QCOMPARE(editor.endSector(), moves ? 204u + record.streamingSize : 204u);
            QVERIFY(editor.close());
        }
        // Reopened from disk to check that the replaced data and both neighbours were written, not
        // only held in the editor.
        ArchiveEditor editor(file);
        QVERIFY(editor.open());
        QCOMPARE(editor.read(editor.indexOf("middle")), padded(data));
        QCOMPARE(editor.read(editor.indexOf("first")), padded(first));
        QCOMPARE(editor.read(editor.indexOf("last")), padded(last));
        QVERIFY(editor.close());
    }

    void removeDropsRecordAndTail()
    {
        const QString file = path("remove.img");
        QVERIFY(createEmpty(file));
        ArchiveEditor editor(file);
        QVERIFY(editor.open());
        // "a" takes sector 200, "b" 5000 bytes in 201 to 203, "c" 3000 bytes in 204 and 205.
        QVERIFY(editor.append("a", pattern(100, 1)));
        QVERIFY(editor.append("b", pattern(5000, 2)));
        QVERIFY(editor.append("c", pattern(3000, 3)));
        editor.remove(editor.indexOf("c"));
        // Indexes outside the record list are ignored without error.
        editor.remove(-1);
        editor.remove(99);
        // The removed name is no longer found, and read of index -1 gives nothing.
        QVERIFY(editor.read(editor.indexOf("c")).isEmpty());
        QVERIFY(editor.close());

        const QByteArray bytes = readAll(file);
        const Parsed parsed = parse(bytes);
        // The placeholder and the two remaining members.
        QCOMPARE(parsed.count, 3u);
        QCOMPARE(parsed.records.at(1).name, QByteArray("a"));
        QCOMPARE(parsed.records.at(2).name, QByteArray("b"));
        // "b" ends at sector 204; the removed member's sectors are cut off and
        // its stale record in the directory area is cleared.
        QCOMPARE(bytes.size(), 204 * 2048);
        QCOMPARE(bytes.mid(8 + 3 * 32, 32), QByteArray(32, '\0'));
    }

    void operationsOnClosedEditorDoNothing()
    {
        const QString file = path("closed.img");
        QVERIFY(createEmpty(file));
        const QByteArray before = readAll(file);
        ArchiveEditor editor(file);
        QVERIFY(!editor.isOpen());
        QVERIFY(!editor.append("a", "x"));
        QVERIFY(!editor.replace(0, "x"));
        editor.remove(0);
        QVERIFY(editor.read(0).isEmpty());
        QVERIFY(!editor.writeDirectory());
        // Closing an editor that never opened succeeds, and the file below stays exactly as it
        // was.
        QVERIFY(editor.close());
        QCOMPARE(readAll(file), before);
    }

    void damagedHeaderIsRejected_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<int>("members");
        // Too short to hold a count: an archive without records, as an empty
        // count would be; closing it writes a sound directory.
        QTest::newRow("empty file") << QByteArray() << true << 0;
        QTest::newRow("magic only") << QByteArray("V2SH") << true << 0;
        QTest::newRow("count cut short") << QByteArray("V2SH\x01\x00\x00", 7) << true << 0;
        // Four billion 32-byte records cannot lie in 100 bytes, so open refuses rather than
        // trusting the count.
        QTest::newRow("count 4,000,000,000 in 100 bytes")
            << rawArchive("V2SH", 4000000000u, {placeholder()}, 100) << false << 0;
        QTest::newRow("count one record beyond the file")
            << rawArchive("VER2", 3, {Raw{"a", 0, 0, 0}, Raw{"b", 0, 0, 0}}, 8 + 2 * 32) << false << 0;
        QTest::newRow("count 0") << rawArchive("V2SH", 0, {}, 409600) << true << 0;
        // 8 + 2 × 32 = 72 bytes hold both records exactly, so the archive opens with two members;
        // there is no placeholder to subtract in this layout.
        QTest::newRow("count exactly fills the file")
            << rawArchive("VER2", 2, {Raw{"a", 0, 0, 0}, Raw{"b", 0, 0, 0}}, 8 + 2 * 32) << true << 2;
    }

    void damagedHeaderIsRejected()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, opens);
        QFETCH(int, members);
        const QString file = path("damaged.img");
        QVERIFY(writeAll(file, bytes));
        ArchiveEditor editor(file);
        QCOMPARE(editor.open(), opens);
        QCOMPARE(editor.isOpen(), opens);
        QCOMPARE(editor.recordList().size(), members);
        // An error text is set exactly when opening fails.
        QCOMPARE(editor.errorString().isEmpty(), opens);
        if (!opens)
            QCOMPARE(readAll(file), bytes);
        Directory directory;
        QFile device(file);
        QVERIFY(device.open(QIODevice::ReadOnly));
        // The low-level directory reader agrees with the editor about which headers it accepts.
        QCOMPARE(readDirectory(device, directory), opens);
        // However large the stored count, no more records are produced than 32-byte slots the file
        // holds.
        QVERIFY(directory.records.size() <= bytes.size() / 32);
        if (!opens) {
            QVERIFY(!rebuild(file));
            QCOMPARE(readAll(file), bytes);
        }
    }

    // A creation cut off after the truncation leaves a file too short for a
    // count. It must not block every later run: the editor fills it like an
    // empty archive, and a rebuild makes an empty static-header archive.
    void fileTooShortForACountIsAnEmptyArchive_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty file") << QByteArray();
        QTest::newRow("count cut short") << QByteArray("VER2\x01", 5);
    }

    void fileTooShortForACountIsAnEmptyArchive()
    {
        QFETCH(QByteArray, bytes);
        const QString file = path("short.img");
        QVERIFY(writeAll(file, bytes));
        {
            ArchiveEditor editor(file);
            QVERIFY(editor.open());
            // A file with no readable count opens like a fresh empty archive, its end right behind
            // the directory area.
            QCOMPARE(editor.endSector(), 200u);
            QVERIFY(editor.append("car.dff", "data"));
            QVERIFY(editor.close());
        }
        // Closing writes a full static-header directory over the short file.
        QVERIFY(isStaticHeader(file));
        // The 200-sector directory area plus one sector for "data".
        QCOMPARE(QFileInfo(file).size(), qint64(201 * 2048));
        ArchiveEditor editor(file);
        QVERIFY(editor.open());
        QCOMPARE(editor.read(editor.indexOf("car.dff")), padded("data"));
        QVERIFY(editor.close());

        QVERIFY(writeAll(file, bytes));
        // A rebuild of the same short bytes gives a bare 409,600-byte archive with only the
        // placeholder.
        QVERIFY(rebuild(file));
        QVERIFY(isStaticHeader(file));
        const QByteArray rebuilt = readAll(file);
        QCOMPARE(rebuilt.size(), 409600);
        QCOMPARE(parse(rebuilt).count, 1u);
    }

    // Opening an open archive again writes its directory first: members
    // appended since the last write are still there afterwards.
    void reopenKeepsAppendedMembers()
    {
        const QString file = path("reopen.img");
        QVERIFY(createEmpty(file));
        ArchiveEditor editor(file);
        QVERIFY(editor.open());
        QVERIFY(editor.append("first.dff", pattern(3000, 1)));
        // Second open on an editor that is already open.
        QVERIFY(editor.open());
        QCOMPARE(editor.recordList().size(), 1);
        QCOMPARE(editor.read(editor.indexOf("first.dff")), padded(pattern(3000, 1)));
        QVERIFY(editor.append("second.dff", "x"));
        // "first.dff" takes 3000 bytes in sectors 200 and 201, so the next member lands at 202.
        QCOMPARE(editor.recordList().at(editor.indexOf("second.dff")).offset, 202u);
        QVERIFY(editor.close());
        // The placeholder and both members were written.
        QCOMPARE(parse(readAll(file)).count, 3u);
    }

    void openDoesNotCreateMissingFile()
    {
        ArchiveEditor editor(path("missing.img"));
        QVERIFY(!editor.open());
        QVERIFY(!QFile::exists(path("missing.img")));
        QVERIFY(!isStaticHeader(path("missing.img")));
        // None of the four calls creates the file it was given.
        QVERIFY(!rebuild(path("missing.img")));
    }

    void damagedRecordsAreDropped_data()
    {
        QTest::addColumn<Raw>("bad");
        // The file is 201 sectors long, so sector 300 lies outside it.
        QTest::newRow("offset past the end") << Raw{"bad", 300, 1, 0};
        // 201 + 50 sectors runs far past the 201-sector file.
        QTest::newRow("size past the end") << Raw{"bad", 201, 50, 0};
        // 0xFFFFFFF0 + 0xFFFF wraps a 32-bit sum to a small number, so the check must not add in
        // 32 bits.
        QTest::newRow("offset and size overflow 32 bits") << Raw{"bad", 0xFFFFFFF0u, 0xFFFF, 0};
        // Even a member of zero sectors is dropped when its offset lies past the end.
        QTest::newRow("empty member far past the end") << Raw{"bad", 0x7FFFFFFFu, 0, 0};
        // Sector 0 belongs to the directory area (sectors 0 to 199).
        QTest::newRow("data inside the directory area") << Raw{"bad", 0, 1, 0};
        // Two sectors from 199 cover 199 and 200, one sector of it inside the directory area; the
        // size comes from the second field.
        QTest::newRow("data reaching into the directory area") << Raw{"bad", 199, 0, 2};
    }

    // Edits through such a record would write over the directory or far past
    // the file; the record is dropped, the good member stays usable.
    void damagedRecordsAreDropped()
    {
        QFETCH(Raw, bad);
        const QString file = path("badrecord.img");
        const QByteArray good = pattern(2048, 4);
        // Three records: the placeholder, "good" at sector 200 filling the file, and the row's
        // damaged record.
        QByteArray bytes = rawArchive("V2SH", 3, {placeholder(), Raw{"good", 200, 1, 0}, bad}, 201 * Sector);
        putData(bytes, 200, good);
        QVERIFY(writeAll(file, bytes));
        {
            ArchiveEditor editor(file);
            QVERIFY(editor.open());
            QCOMPARE(editor.indexOf("bad"), -1);
            QCOMPARE(editor.read(editor.indexOf("good")), good);
            // The dropped record does not raise the end sector, so the next append lands at 201.
            QCOMPARE(editor.endSector(), 201u);
            QVERIFY(editor.append("new", "n"));
            QCOMPARE(editor.recordList().at(editor.indexOf("new")).offset, 201u);
            QVERIFY(editor.close());
        }
        const QByteArray after = readAll(file);
        QCOMPARE(after.size(), 202 * 2048);
        // The placeholder, "good" and "new": the damaged record is not written back.
        QCOMPARE(parse(after).count, 3u);
        QCOMPARE(after.mid(200 * 2048, 2048), good);

        // A rebuild of the damaged original drops the record as well.
        QVERIFY(writeAll(file, bytes));
        QVERIFY(rebuild(file));
        const Parsed rebuilt = parse(readAll(file));
        // The rebuilt directory holds only the placeholder and "good".
        QCOMPARE(rebuilt.count, 2u);
        QCOMPARE(rebuilt.records.at(1).name, QByteArray("good"));
    }

    void hostileNamesAreRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        // 23 bytes plus a terminating zero fill the 24-byte name field.
        QTest::newRow("23 bytes") << QString(23, QLatin1Char('n')) << true;
        // Six Cyrillic letters take two bytes each in UTF-8: 12 + 4 = 16 bytes.
        QTest::newRow("cyrillic within 23 bytes") << QStringLiteral("машина.dff") << true;
        QTest::newRow("path-like name stays a name") << "../../evil.dff" << true;
        QTest::newRow("empty") << "" << false;
        // 24 bytes would leave no room for the terminating zero.
        QTest::newRow("24 bytes") << QString(24, QLatin1Char('n')) << false;
        // 12 letters × 2 + 4 = 28 bytes, more than 23.
        QTest::newRow("cyrillic over 23 bytes") << QStringLiteral("машинамашина.dff") << false;
        QTest::newRow("space") << "with space.dff" << false;
        QTest::newRow("zero byte") << QString::fromLatin1("a\0b", 3) << false;
        QTest::newRow("placeholder") << "v2staticHeader.v2sh" << false;
        // A longer name that starts with the placeholder's name is refused too.
        QTest::newRow("placeholder prefix") << "v2staticHeader.v2shX" << false;
    }

    // Names that would be cut, hidden or dropped could not be found again,
    // so the member would be fetched and appended anew on every run.
    void hostileNamesAreRefused()
    {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        const QString file = path("names.img");
        QVERIFY(createEmpty(file));
        {
            ArchiveEditor editor(file);
            QVERIFY(editor.open());
            QCOMPARE(editor.append(name, "data"), accepted);
            QCOMPARE(editor.errorString().isEmpty(), accepted);
            // A refused name takes no sector.
            QCOMPARE(editor.endSector(), accepted ? 201u : 200u);
            QVERIFY(editor.close());
        }
        ArchiveEditor editor(file);
        QVERIFY(editor.open());
        QCOMPARE(editor.recordList().size(), accepted ? 1 : 0);
        if (accepted)
            QCOMPARE(editor.read(editor.indexOf(name)), padded("data"));
        QVERIFY(editor.close());
    }

    void storedNamesAreReadSafely()
    {
        // 24 name bytes without a terminator, and bytes that are not UTF-8.
        const QString file = path("storednames.img");
        QByteArray bytes = rawArchive(
            "V2SH", 3, {placeholder(), Raw{QByteArray(24, 'q'), 200, 1, 0}, Raw{QByteArray("\xff\xfe.dff"), 201, 1, 0}},
            202 * Sector);
        QVERIFY(writeAll(file, bytes));
        ArchiveEditor editor(file);
        QVERIFY(editor.open());
        // Index 0 is the first member: the placeholder does not appear in the record list.
        QCOMPARE(editor.indexOf(QString(24, QLatin1Char('q'))), 0);
        // Its one sector is read in full.
        QCOMPARE(editor.read(0).size(), 2048);
        // The name that is not UTF-8 still keeps its record.
        QCOMPARE(editor.recordList().size(), 2);
        QVERIFY(editor.close());
        const Parsed parsed = parse(readAll(file));
        QCOMPARE(parsed.count, 3u);
        // Cut to 23 bytes so the field keeps its terminating zero.
        QCOMPARE(parsed.records.at(1).name, QByteArray(23, 'q'));
    }

    void tooLargeMemberIsRefused()
    {
        const QString file = path("large.img");
        QVERIFY(createEmpty(file));
        ArchiveEditor editor(file);
        QVERIFY(editor.open());
        // 65,536 sectors do not fit the 16-bit size field.
        QByteArray huge(65536 * 2048, 'h');
        QVERIFY(!editor.append("huge", huge));
        QVERIFY(!editor.errorString().isEmpty());
        QVERIFY(editor.append("small", "s"));
        // A refused replace leaves the member's old content in place.
        QVERIFY(!editor.replace(editor.indexOf("small"), huge));
        QCOMPARE(editor.read(editor.indexOf("small")), padded("s"));
        QCOMPARE(editor.endSector(), 201u);
        QVERIFY(editor.close());
        // Nothing was written past the one small member.
        QCOMPARE(QFileInfo(file).size(), 201 * 2048);
    }

    void appendRefusesWhenDirectoryIsFull_data()
    {
        QTest::addColumn<int>("members");
        QTest::addColumn<int>("appendable");
        // (409,600 − 8) / 32 gives room for 12,799 records; one is the placeholder, so 12,798
        // members fill the directory.
        QTest::newRow("two short of full") << 12796 << 2;
        QTest::newRow("one short of full") << 12797 << 1;
        QTest::newRow("full") << 12798 << 0;
    }

    void appendRefusesWhenDirectoryIsFull()
    {
        QFETCH(int, members);
        QFETCH(int, appendable);
        QVector<Raw> records{placeholder()};
        for (int i = 0; i < members; ++i)
            records.append(Raw{QByteArray("m") + QByteArray::number(i), 200, 0, 0});
        const QString file = path("full.img");
        QVERIFY(writeAll(file, rawArchive("V2SH", quint32(records.size()), records, 200 * Sector)));

        ArchiveEditor editor(file);
        QVERIFY(editor.open());
        QCOMPARE(editor.recordList().size(), members);
        for (int i = 0; i < appendable; ++i)
            QVERIFY(editor.append(QStringLiteral("new%1").arg(i), pattern(10, i)));
        QVERIFY(!editor.append("onetoomany", pattern(10, 9)));
        // The refusal names the full directory in its error text.
        QVERIFY(editor.errorString().contains("directory full"));
        QCOMPARE(editor.indexOf("onetoomany"), -1);
        QVERIFY(editor.close());

        const QByteArray bytes = readAll(file);
        const Parsed parsed = parse(bytes);
        // Whatever the start, the directory ends completely full: 12,799 records.
        QCOMPARE(parsed.count, 12799u);
        // Only the appends that fitted wrote data, one sector each from sector 200 on.
        QCOMPARE(bytes.size(), (200 + appendable) * 2048);
        for (int i = 0; i < appendable; ++i)
            QCOMPARE(bytes.mid((200 + i) * 2048, 10), pattern(10, i));
    }

    // An archive in the game's own layout whose records fill the room in
    // front of its first member: adding the placeholder would spill into the
    // member, so the directory is not written and the file stays as it was.
    void directoryNeverOverwritesMemberData()
    {
        // 63 records plus a placeholder would need 8 + 64 × 32 = 2,056 bytes, more than sector 0
        // holds before member data begins at sector 1.
        QVector<Raw> records;
        for (int i = 0; i < 63; ++i)
            records.append(Raw{QByteArray("m") + QByteArray::number(i), quint32(1 + i), 1, 0});
        QByteArray bytes = rawArchive("VER2", 63, records, 64 * Sector);
        for (int i = 0; i < 63; ++i)
            putData(bytes, quint32(1 + i), pattern(2048, i));
        const QString file = path("tight.img");
        QVERIFY(writeAll(file, bytes));

        ArchiveEditor editor(file);
        QVERIFY(editor.open());
        QCOMPARE(editor.recordList().size(), 63);
        QVERIFY(!editor.append("extra", "x"));
        QVERIFY(!editor.writeDirectory());
        // close reports the refused directory write.
        QVERIFY(!editor.close());
        // Not a single byte of the file changed.
        QCOMPARE(readAll(file), bytes);

        // One record fewer leaves room for the placeholder: the game layout is
        // then turned into a static header in place, its members untouched.
        records.removeLast();
        // 8 + 63 × 32 = 2,024 bytes fit in sector 0 together with the placeholder.
        bytes = rawArchive("VER2", 62, records, 64 * Sector);
        for (int i = 0; i < 63; ++i)
            putData(bytes, quint32(1 + i), pattern(2048, i));
        QVERIFY(writeAll(file, bytes));
        // The same editor is opened again on the rewritten file.
        QVERIFY(editor.open());
        QVERIFY(editor.close());
        const QByteArray after = readAll(file);
        QVERIFY(isStaticHeader(file));
        // All 62 members' sectors are unchanged after the conversion.
        QCOMPARE(after.mid(2048, 62 * 2048), bytes.mid(2048, 62 * 2048));
    }

    void detectStaticHeader_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("isStatic");
        QTest::newRow("static header") << rawArchive("V2SH", 1, {placeholder()}, 409600) << true;
        QTest::newRow("game layout") << ver2Fixture().file << false;
        // The placeholder alone is not enough; the magic must be "V2SH" too.
        QTest::newRow("other magic with placeholder") << rawArchive("VER2", 1, {placeholder()}, 409600) << false;
        // A count of 0 makes the placeholder bytes unread.
        QTest::newRow("count 0") << rawArchive("V2SH", 0, {placeholder()}, 409600) << false;
        QTest::newRow("placeholder not first")
            << rawArchive("V2SH", 2, {Raw{"a", 200, 0, 0}, placeholder()}, 409600) << false;
        // 30 bytes cannot hold the 8-byte header and the 32-byte placeholder record.
        QTest::newRow("placeholder cut short") << rawArchive("V2SH", 1, {placeholder()}, 30) << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void detectStaticHeader()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, isStatic);
        const QString file = path("probe.img");
        QVERIFY(writeAll(file, bytes));
        QCOMPARE(ImgArchive::isStaticHeader(file), isStatic);
    }

    void rebuildConvertsGameLayout()
    {
        const Ver2Fixture f = ver2Fixture();
        const QString file = path("gta3.img");
        QVERIFY(writeAll(file, f.file));
        QVERIFY(!ImgArchive::isStaticHeader(file));

        ProgressProbe probe;
        QVERIFY(rebuild(file, probe.callbacks()));
        QVERIFY(ImgArchive::isStaticHeader(file));
        QVERIFY(!QFile::exists(path("gta3.img.tmp")));
        // Only the file name is reported, without its folder.
        QCOMPARE(probe.files, QStringList{"gta3.img"});
        // A first (0, 0), then one step per copied member: three, since the name with a space is
        // dropped.
        const QVector<QPair<qulonglong, qulonglong>> expected{{0, 0}, {3, 1}, {3, 2}, {3, 3}};
        QCOMPARE(probe.progress, expected);

        // Kept in directory order, packed from sector 200, sizes unchanged.
        const QByteArray bytes = readAll(file);
        const Parsed parsed = parse(bytes);
        QCOMPARE(parsed.magic, QByteArray("V2SH"));
        QCOMPARE(parsed.count, 4u);
        QCOMPARE(parsed.records.at(1).name, QByteArray("b.dff"));
        // b.dff, first in directory order, moves from sector 6 to 200.
        QCOMPARE(parsed.records.at(1).offset, 200u);
        QCOMPARE(parsed.records.at(2).name, QByteArray("a.txd"));
        QCOMPARE(parsed.records.at(2).offset, 201u);
        QCOMPARE(parsed.records.at(2).streaming, quint16(0));
        // The member keeps its size in the second field and zero in the first.
        QCOMPARE(parsed.records.at(2).inArchive, quint16(3));
        QCOMPARE(parsed.records.at(3).name, QByteArray("c.col"));
        // a.txd fills 201 to 203, so c.col follows at 204.
        QCOMPARE(parsed.records.at(3).offset, 204u);
        QCOMPARE(bytes.size(), 205 * 2048);
        QCOMPARE(bytes.mid(200 * 2048, 2048), f.b);
        QCOMPARE(bytes.mid(201 * 2048, 3 * 2048), padded(f.a));
        QCOMPARE(bytes.mid(204 * 2048, 2048), padded(f.c));
        // The directory area after the placeholder and three records is zero.
        QCOMPARE(bytes.mid(8 + 4 * 32, 409600 - 8 - 4 * 32), QByteArray(409600 - 8 - 4 * 32, '\0'));
    }

    // Write through the editor, leave gaps by growing and removing, rebuild,
    // read everything back.
    void roundTrip()
    {
        const QString file = path("round.trip.img");
        QVERIFY(createEmpty(file));
        QMap<QString, QByteArray> expected;
        {
            ArchiveEditor editor(file);
            QVERIFY(editor.open());
            for (int i = 0; i < 12; ++i) {
                // Names member11 down to member00, appended in the reverse of name order; sizes
                // are i × 1500 + 1 bytes, so member11 is a single byte.
                const QString name = QStringLiteral("member%1.dff").arg(11 - i, 2, 10, QLatin1Char('0'));
                expected[name] = pattern(i * 1500 + 1, i);
                QVERIFY(editor.append(name, expected[name]));
            }
            // The directory is written before the edits, so the close below writes it a second
            // time.
            QVERIFY(editor.writeDirectory());
            // member03 (i = 8) had 12,001 bytes in 6 sectors; 20,000 bytes need 10, so it moves to
            // the end and leaves a gap.
            expected["member03.dff"] = pattern(20000, 40);
            QVERIFY(editor.replace(editor.indexOf("member03.dff"), expected["member03.dff"]));
            // member07 (i = 4) shrinks from 3 sectors to one, written in place, leaving two unused
            // sectors.
            expected["member07.dff"] = pattern(3, 41);
            QVERIFY(editor.replace(editor.indexOf("member07.dff"), expected["member07.dff"]));
            // member05 is not last in the file, so its sectors stay as a gap until the rebuild.
            editor.remove(editor.indexOf("member05.dff"));
            expected.remove("member05.dff");
            QVERIFY(editor.close());
        }
        const qint64 before = QFileInfo(file).size();
        QVERIFY(rebuild(file));
        QVERIFY(!QFile::exists(path("round.img.tmp")));
        // The rebuild reclaims the gaps left by the moved, shrunk and removed members.
        QVERIFY(QFileInfo(file).size() < before);

        ArchiveEditor editor(file);
        QVERIFY(editor.open());
        QCOMPARE(editor.recordList().size(), expected.size());
        quint32 sectors = 200;
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            const int index = editor.indexOf(it.key());
            QVERIFY2(index >= 0, qPrintable(it.key()));
            QCOMPARE(editor.read(index), padded(it.value()));
            // Summing every member's sectors gives the packed end, since a rebuild leaves no gaps.
            sectors += editor.recordList().at(index).sectors();
        }
        QCOMPARE(editor.endSector(), sectors);
        QVERIFY(editor.close());
        // The file ends exactly at the end sector.
        QCOMPARE(QFileInfo(file).size(), qint64(sectors) * 2048);
    }

    void rebuildPadsPartialLastSector()
    {
        // The record claims two sectors from sector 1, but the file holds only 2048 + 3000 bytes,
        // so the second sector has 952.
        QByteArray bytes = rawArchive("VER2", 1, {Raw{"tail.dff", 1, 2, 0}}, 2048);
        bytes += pattern(3000, 7); // the second sector is cut short
        const QString file = path("tail.img");
        QVERIFY(writeAll(file, bytes));
        QVERIFY(rebuild(file));
        const QByteArray after = readAll(file);
        // The rebuilt member still takes its two sectors, 200 and 201, the missing tail filled
        // with zeros.
        QCOMPARE(after.size(), 202 * 2048);
        QCOMPARE(after.mid(200 * 2048), padded(pattern(3000, 7)));
    }

    // Records that share sectors keep sharing one copy: 63 names on sector 1
    // of a 4,096-byte archive must not become 63 copies, and a partial
    // overlap keeps both members' bytes exact.
    void rebuildCopiesSharedSectorsOnce()
    {
        QVector<Raw> records;
        for (int i = 0; i < 63; ++i)
            records.append(Raw{QByteArray("alias") + QByteArray::number(i) + ".dff", 1, 1, 0});
        QByteArray aliased = rawArchive("VER2", 63, records, 2 * Sector);
        putData(aliased, 1, pattern(2048, 9));
        const QString file = path("aliased.img");
        QVERIFY(writeAll(file, aliased));
        QVERIFY(rebuild(file));
        QByteArray after = readAll(file);
        // The 200-sector directory plus a single copy of sector 1.
        QCOMPARE(after.size(), 201 * Sector);
        Parsed parsed = parse(after);
        QCOMPARE(parsed.count, 64u);
        for (int i = 1; i < 64; ++i)
            QCOMPARE(parsed.records.at(i).offset, 200u);
        QCOMPARE(after.mid(200 * Sector), pattern(2048, 9));

        // [3,6) and [5,8) form one region [3,8), placed where its first
        // record ("late") comes in directory order, ahead of the lone member.
        QByteArray overlap = rawArchive(
            "VER2", 3, {Raw{"late.dff", 5, 3, 0}, Raw{"lone.dff", 1, 1, 0}, Raw{"early.dff", 3, 3, 0}}, 8 * Sector);
        putData(overlap, 1, pattern(2048, 1));
        putData(overlap, 3, pattern(5 * 2048, 2));
        const QByteArray early = overlap.mid(3 * Sector, 3 * Sector);
        const QByteArray late = overlap.mid(5 * Sector, 3 * Sector);
        const QString second = path("overlap.img");
        QVERIFY(writeAll(second, overlap));
        QVERIFY(rebuild(second));
        after = readAll(second);
        // 200 + 5 sectors for the region [3,8) + 1 for lone.
        QCOMPARE(after.size(), (200 + 5 + 1) * Sector);
        ArchiveEditor editor(second);
        QVERIFY(editor.open());
        QCOMPARE(editor.read(editor.indexOf("early.dff")), early);
        QCOMPARE(editor.read(editor.indexOf("late.dff")), late);
        QCOMPARE(editor.read(editor.indexOf("lone.dff")), pattern(2048, 1));
        parsed = parse(after);
        QCOMPARE(parsed.records.at(1).name, QByteArray("late.dff"));
        // The region starts at 200, so late, two sectors into it, lands at 200 + (5 − 3) = 202.
        QCOMPARE(parsed.records.at(1).offset, 202u);
        // early, at the region's start, lands at 200; lone follows at 205.
        QCOMPARE(parsed.records.at(3).offset, 200u);
        QVERIFY(editor.close());
    }

    // Writing in place over shared sectors would change the other name's
    // content too; the replaced member moves behind the last one instead.
    void replaceNeverWritesIntoSharedSectors()
    {
        QByteArray bytes = rawArchive("VER2", 2, {Raw{"one.dff", 1, 1, 0}, Raw{"two.dff", 1, 1, 0}}, 2 * Sector);
        putData(bytes, 1, pattern(2048, 5));
        const QString file = path("shared.img");
        QVERIFY(writeAll(file, bytes));
        ArchiveEditor editor(file);
        QVERIFY(editor.open());
        // A 100-byte replacement would fit in place, yet writing there would change "two.dff" as
        // well.
        QVERIFY(editor.replace(editor.indexOf("one.dff"), pattern(100, 6)));
        QCOMPARE(editor.read(editor.indexOf("two.dff")), pattern(2048, 5));
        QCOMPARE(editor.read(editor.indexOf("one.dff")), padded(pattern(100, 6)));
        QVERIFY(editor.close());
    }

    void rebuildLeavesSourceOnFailure_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QVector<Raw> many;
        // 12,799 members plus the placeholder the rebuild adds make 12,800 records, one more than
        // the directory area holds.
        for (int i = 0; i < 12799; ++i)
            many.append(Raw{QByteArray("m") + QByteArray::number(i), 0, 0, 0});
        QTest::newRow("more members than the directory area holds")
            << "many.img" << rawArchive("VER2", 12799, many, 8 + 12799 * 32);
        QTest::newRow("count beyond the file") << "count.img" << rawArchive("VER2", 4000000000u, {}, 100);
        // The rebuild's temporary file would be the archive itself.
        QTest::newRow("temporary name is the archive's own") << "own.img.tmp" << ver2Fixture().file;
    }

    void rebuildLeavesSourceOnFailure()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        const QString file = path(name);
        QVERIFY(writeAll(file, bytes));
        QVERIFY(!rebuild(file));
        QCOMPARE(readAll(file), bytes);
        // For other names no temporary file is left behind; its name is formed from the base name.
        if (!name.endsWith(".tmp"))
            QVERIFY(!QFile::exists(path(QFileInfo(name).baseName() + ".img.tmp")));
    }

    void rebuildStopsWhenAsked()
    {
        const Ver2Fixture f = ver2Fixture();
        const QString file = path("stopped.img");
        QVERIFY(writeAll(file, f.file));
        bool result = true;
        QThread *worker = QThread::create([&] {
            // The interruption is requested on the worker thread itself before rebuild starts, so
            // the rebuild runs with it already pending.
            QThread::currentThread()->requestInterruption();
            result = rebuild(file);
        });
        worker->start();
        // Ten seconds for the worker to finish before the test fails.
        QVERIFY(worker->wait(10000));
        delete worker;
        QVERIFY(!result);
        QCOMPARE(readAll(file), f.file);
        // A stopped rebuild removes its temporary file and leaves the archive as it was.
        QVERIFY(!QFile::exists(path("stopped.img.tmp")));
    }

    void rebuildDueOnlyWhenItPays_data()
    {
        constexpr qint64 MiB = 1024 * 1024;
        QTest::addColumn<qint64>("used");
        QTest::addColumn<qint64>("unused");
        QTest::addColumn<bool>("due");
        // A fifth of the file bounds a small archive, 256 MiB a large one.
        QTest::newRow("compact") << 8 * MiB << qint64(0) << false;
        // The file is 409,600 + used + unused = 8 MiB + 2 MiB = 10 MiB, so 2 MiB unused is exactly
        // a fifth and not yet due.
        QTest::newRow("a fifth, not passed") << 8 * MiB - 409600 << 2 * MiB << false;
        // One sector more unused than a fifth.
        QTest::newRow("a fifth, passed") << 8 * MiB - 409600 << 2 * MiB + Sector << true;
        QTest::newRow("large, 250 MiB unused") << 1800 * MiB << 250 * MiB << false;
        // A fifth of this file (over 2,000 MiB) would exceed 400 MiB, so the 256 MiB bound
        // decides: 250 is below it, 257 above.
        QTest::newRow("large, 257 MiB unused") << 1800 * MiB << 257 * MiB << true;
    }

    void rebuildDueOnlyWhenItPays()
    {
        QFETCH(qint64, used);
        QFETCH(qint64, unused);
        QFETCH(bool, due);
        const QString file = path("due.img");
        QVERIFY(tiledArchive(file, used, unused));
        QCOMPARE(rebuildDue(file), due);
        // A repair reclaims whatever there is.
        QCOMPARE(rebuildDue(file, true), unused > 0);
        QFile::remove(file);
    }

    // Conversion still happens, and a repair drops names a rebuild would drop.
    void rebuildDueForConversionAndRepair()
    {
        const QString game = path("due-game.img");
        QVERIFY(writeAll(game, ver2Fixture().file));
        // The game layout is always due, to convert it.
        QVERIFY(rebuildDue(game));
        // A missing file is due as well.
        QVERIFY(rebuildDue(path("due-missing.img")));

        const QString spaced = path("due-spaced.img");
        QVERIFY(
            writeAll(spaced, rawArchive("V2SH", 2, {placeholder(), Raw{"with space.txd", 200, 1, 0}}, 201 * Sector)));
        // Nothing unused, so no ordinary rebuild is due; the repair is due because the rebuild
        // would drop the name with a space.
        QVERIFY(!rebuildDue(spaced));
        QVERIFY(rebuildDue(spaced, true));
    }

    // Update after update written in place, rebuilt only when due: the unused
    // share never passes its bound, every member reads back as a full rebuild
    // of the same archive gives it, and a name with a space survives only up
    // to the first rebuild.
    void successiveUpdatesStayCompactEnough()
    {
        const QString file = path("updates.img");
        const QString copy = path("updates-copy.img");
        QMap<QString, QByteArray> expected;
        // A fixed linear congruential sequence, so every run makes the same changes and sizes.
        quint32 seed = 12345;
        const auto next = [&seed](quint32 bound) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) % bound;
        };
        // One member with a space, as an old copy may hold; then 40 members.
        QVERIFY(writeAll(file, rawArchive("V2SH", 2, {placeholder(), Raw{"with space.txd", 200, 1, 0}}, 201 * Sector)));
        {
            ArchiveEditor editor(file);
            QVERIFY(editor.open());
            for (int i = 0; i < 40; ++i) {
                const QString name = QStringLiteral("member%1.dff").arg(i);
                // Sizes from 1 to 60,000 bytes, so a replacement may grow, shrink or keep its
                // sector count.
                expected[name] = pattern(int(1 + next(60000)), i);
                QVERIFY(editor.append(name, expected[name]));
            }
            QVERIFY(editor.close());
        }
        int rebuilds = 0;
        constexpr int Rounds = 60;
        for (int round = 0; round < Rounds; ++round) {
            {
                ArchiveEditor editor(file);
                QVERIFY(editor.open());
                for (int change = 0; change < 2; ++change) {
                    // A random member of the 40; both changes of a round may hit the same one.
                    const QString name = QStringLiteral("member%1.dff").arg(next(40));
                    expected[name] = pattern(int(1 + next(60000)), 100 + round * 2 + change);
                    QVERIFY(editor.replace(editor.indexOf(name), expected[name]));
                    // The task writes the directory after every member.
                    QVERIFY(editor.writeDirectory());
                }
                QVERIFY(editor.close());
            }
            if (rebuildDue(file)) {
                QVERIFY(rebuild(file));
                ++rebuilds;
            }
            Usage usage;
            QVERIFY(measureUsage(file, &usage));
            // After every round, rebuilt or not, at most a fifth of the file is unused.
            QVERIFY2(usage.unusedBytes() <= usage.fileBytes / 5,
                     qPrintable(QStringLiteral("round %1: %2 of %3 bytes unused")
                                    .arg(round)
                                    .arg(usage.unusedBytes())
                                    .arg(usage.fileBytes)));

            QFile::remove(copy);
            QVERIFY(QFile::copy(file, copy));
            // A full rebuild of a copy gives the reference each in-place member is compared with.
            QVERIFY(rebuild(copy));
            ArchiveEditor kept(file);
            ArchiveEditor rebuilt(copy);
            QVERIFY(kept.open() && rebuilt.open());
            QCOMPARE(rebuilt.recordList().size(), expected.size());
            // The name with a space is still readable in place only as long as no rebuild has run.
            QCOMPARE(kept.indexOf(QStringLiteral("with space.txd")) >= 0, rebuilds == 0);
            for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
                const QByteArray inPlace = kept.read(kept.indexOf(it.key()));
                QCOMPARE(inPlace, padded(it.value()));
                QCOMPARE(inPlace, rebuilt.read(rebuilt.indexOf(it.key())));
            }
        }
        // The bound was reached now and then, not at every update.
        QVERIFY(rebuilds > 0);
        // Fewer than 15 rebuilds in 60 rounds: the bound is reached only now and then.
        QVERIFY2(rebuilds < Rounds / 4, qPrintable(QString::number(rebuilds)));
    }

    // Download tasks on the pool thread and the driver share one editor.
    void concurrentAppendsAreSerialised()
    {
        const QString file = path("threads.img");
        QVERIFY(createEmpty(file));
        ArchiveEditor editor(file);
        QVERIFY(editor.open());
        // Each thread appends 40 members and writes the directory after each, stopping at the
        // first failure, which would show as missing records below.
        auto work = [&editor](int thread) {
            for (int i = 0; i < 40; ++i) {
                const QString name = QStringLiteral("t%1_%2").arg(thread).arg(i);
                if (!editor.append(name, pattern(1000 + i * 100, thread * 100 + i)) || !editor.writeDirectory())
                    return;
            }
        };
        QThread *one = QThread::create(work, 1);
        QThread *two = QThread::create(work, 2);
        one->start();
        two->start();
        QVERIFY(one->wait(30000) && two->wait(30000));
        delete one;
        delete two;
        QVERIFY(editor.close());

        QVERIFY(editor.open());
        // Both threads' 40 members each were written to disk and read back.
        QCOMPARE(editor.recordList().size(), 80);
        for (int thread = 1; thread <= 2; ++thread) {
            for (int i = 0; i < 40; ++i) {
                const int index = editor.indexOf(QStringLiteral("t%1_%2").arg(thread).arg(i));
                QVERIFY(index >= 0);
                QCOMPARE(editor.read(index), padded(pattern(1000 + i * 100, thread * 100 + i)));
            }
        }
        QVERIFY(editor.close());
    }
};

// Runs the test object without creating a GUI application.
QTEST_GUILESS_MAIN(TestImgArchive)
#include "tst_imgarchive.moc"
