/*
 * Tests the pieces that turn a remote list entry into files on disk, with no network involved.
 * DownloadItem sizes and path safety come first. UnitSink decides remote names, receivers, body
 * limits, temporary files and part offsets per kind of unit. ContentCheck compares sizes and MD5
 * sums. CompressedBody unpacks qCompress-layout bodies, either from a device in one call or piece
 * by piece through Inflater. The only shared state is the global stopRequested flag, which one
 * test sets and then clears so later tests are not stopped. Random test data is generated from
 * fixed seeds, so every run sees the same bytes.
 */
#include <QBuffer>
#include <QCryptographicHash>
#include <QtEndian>
#include <QTemporaryFile>
#include <QtTest>

#include "core/stopflag.h"
#include "download/compressedbody.h"
#include "download/contentcheck.h"
#include "download/downloaditem.h"
#include "download/downloadtask.h"
#include "download/unitsink.h"
#include "storage/contentlayout.h"
#include "storage/filehash.h"
#include "support/fixtures.h"

using CompressedBody::Result;

namespace {
// Overwrites the first four bytes of a qCompress result, which hold the big-endian uncompressed
// length, with a chosen number. The zlib stream after them is left alone, so tests can make the
// announced size lie. The input must be at least four bytes long.
QByteArray withPrefix(quint32 announced, const QByteArray &compressed)
{
    QByteArray body = compressed;
    qToBigEndian<quint32>(announced, body.data());
    return body;
}

// Builds an IMG archive item with three members of 2048, 1 and 4097 bytes. The odd sizes make any
// rounding to 2048-byte blocks visible. The item-level size 999999 is used only when the whole
// archive is fetched.
DownloadItem imgItem(bool whole)
{
    DownloadItem item;
    item.kind = DownloadItem::ImgArchiveFile;
    item.path = QStringLiteral("models/gta3.img");
    item.size = 999999;
    item.whole = whole;
    item.imgMembers = {
        {QStringLiteral("a.dff"), 2048, {}}, {QStringLiteral("b.txd"), 1, {}}, {QStringLiteral("c.col"), 4097, {}}};
    return item;
}

// Builds a package archive item with two members. The first has a stored size of 40. The second
// has 0 there, which the tests treat as "unknown" so the member's own size of 300 is used instead.
DownloadItem packageItem(bool whole)
{
    DownloadItem item;
    item.kind = DownloadItem::PackageArchiveFile;
    item.path = QStringLiteral("data/x.rpak");
    item.size = 5000;
    item.whole = whole;
    item.packageMembers = {{QStringLiteral("/a/b.txt"), 100, 40, QString()},
                           {QStringLiteral("/c.bin"), 300, 0, QString()}};
    return item;
}
} // namespace

// Lets DownloadItem values be stored in QTest data columns.
Q_DECLARE_METATYPE(DownloadItem)
Q_DECLARE_METATYPE(Result)

class TestDownloadUnits : public QObject
{
    Q_OBJECT

private slots:
    // Sizes drive the progress bar and the free-space check.
    void sizes_data()
    {
        QTest::addColumn<DownloadItem>("item");
        QTest::addColumn<int>("member");
        QTest::addColumn<quint64>("download");
        QTest::addColumn<quint64>("disk");
        DownloadItem plain;
        plain.path = QStringLiteral("a.txt");
        plain.size = 1234;
        // A member index of -1 means the item as a whole rather than one of its members.
        QTest::newRow("plain file") << plain << -1 << quint64(1234) << quint64(1234);
        // Each member counts its own size, not the whole archive's once per member.
        QTest::newRow("IMG member") << imgItem(false) << 2 << quint64(4097) << quint64(4097);
        // 409,600 + 2048 + 2048 + 6144
        QTest::newRow("IMG whole") << imgItem(true) << -1 << quint64(999999) << quint64(419840);
        // A package member is downloaded at its listed size (100) but takes only its stored size
        // (40) on disk.
        QTest::newRow("package member stored") << packageItem(false) << 0 << quint64(100) << quint64(40);
        // Stored size 0 falls back to the download size of 300 for the disk figure.
        QTest::newRow("package member unknown stored") << packageItem(false) << 1 << quint64(300) << quint64(300);
        QTest::newRow("package whole") << packageItem(true) << -1 << quint64(5000) << quint64(5000);
    }
    void sizes()
    {
        QFETCH(DownloadItem, item);
        QFETCH(int, member);
        QFETCH(quint64, download);
        QFETCH(quint64, disk);
        QCOMPARE(item.downloadSize(member), download);
        QCOMPARE(item.diskSize(member), disk);
    }

    // Names from the remote list end up in paths on disk; none may leave the
    // game directory.
    void safety_data()
    {
        QTest::addColumn<DownloadItem>("item");
        QTest::addColumn<bool>("safe");
        DownloadItem plain;
        plain.path = QStringLiteral("data/a.txt");
        QTest::newRow("plain") << plain << true;
        plain.path = QStringLiteral("../a.txt");
        QTest::newRow("parent") << plain << false;
        plain.path = QStringLiteral("/etc/passwd");
        QTest::newRow("absolute") << plain << false;
        plain.path = QStringLiteral("C:/windows/x.dll");
        QTest::newRow("drive") << plain << false;
        plain.path = QStringLiteral("data\\..\\..\\x");
        QTest::newRow("backslash") << plain << false;
        plain.path = QString();
        QTest::newRow("empty") << plain << false;
        QTest::newRow("IMG") << imgItem(false) << true;
        DownloadItem img = imgItem(false);
        img.imgMembers[1].name = QStringLiteral("../../x.dff");
        QTest::newRow("IMG member name with a path") << img << false;
        img.imgMembers[1].name = QStringLiteral("..");
        QTest::newRow("IMG member name dot-dot") << img << false;
        QTest::newRow("package") << packageItem(false) << true;
        DownloadItem package = packageItem(false);
        package.packageMembers[0].path = QStringLiteral("/../../x");
        QTest::newRow("package member leaving") << package << false;
        package.packageMembers[0].path = QStringLiteral("a/b.txt");
        // Package member paths must start at the archive root with a slash. The same path without
        // it is refused.
        QTest::newRow("package member without root") << package << false;
    }
    void safety()
    {
        QFETCH(DownloadItem, item);
        QFETCH(bool, safe);
        QString reason;
        QCOMPARE(item.isSafe(&reason), safe);
        // The reason text is filled exactly when the item is refused, so an accepted item must
        // leave it empty.
        QCOMPARE(reason.isEmpty(), safe);
    }

    void remoteNames_data()
    {
        QTest::addColumn<DownloadItem>("item");
        QTest::addColumn<int>("member");
        QTest::addColumn<int>("part");
        QTest::addColumn<QString>("expected");
        DownloadItem plain;
        plain.path = QStringLiteral("data/a.txt");
        // Compressed single files are fetched under their own path plus ".compressed".
        QTest::newRow("plain") << plain << -1 << 0 << QStringLiteral("data/a.txt.compressed");
        // An IMG member is fetched from a directory named after the archive plus "_img", as its
        // own compressed file.
        QTest::newRow("IMG member") << imgItem(false) << 1 << 0
                                    << QStringLiteral("models/gta3.img_img/b.txd.compressed");
        // Parts carry ".b" and the part number. IMG parts are still compressed and keep the
        // suffix, while audio and package parts are fetched raw without it.
        QTest::newRow("IMG part") << imgItem(true) << -1 << 3 << QStringLiteral("models/gta3.img.b3.compressed");
        DownloadItem audio;
        audio.kind = DownloadItem::AudioFile;
        audio.path = QStringLiteral("audio/sfx/genrl");
        QTest::newRow("audio part") << audio << -1 << 12 << QStringLiteral("audio/sfx/genrl.b12");
        QTest::newRow("package member") << packageItem(false) << 0 << 0
                                        << QStringLiteral("data/x.rpak_rpak/a/b.txt.compressed");
        QTest::newRow("package part") << packageItem(true) << -1 << 2 << QStringLiteral("data/x.rpak.b2");
    }
    void remoteNames()
    {
        QFETCH(DownloadItem, item);
        QFETCH(int, member);
        QFETCH(int, part);
        QFETCH(QString, expected);
        QCOMPARE(UnitSink::forItem(item, member)->remoteName(part), expected);
    }

    // Characters that are reserved in URLs ('#', '?' and '%') must be percent-encoded in the path.
    // Otherwise they would start a fragment or query, or be read as escapes. The decoded path
    // still gives back the original name.
    void remoteUrlEncodesReservedCharacters()
    {
        const QUrl url = DownloadTask::remoteUrl(QStringLiteral("http://127.0.0.1:1/launcher/filesystem"),
                                                 QStringLiteral("data/a#b?c%d.txt.compressed"));
        QCOMPARE(url.toString(QUrl::FullyEncoded),
                 QStringLiteral("http://127.0.0.1:1/launcher/filesystem/data/a%23b%3Fc%25d.txt.compressed"));
        QCOMPARE(url.path(), QStringLiteral("/launcher/filesystem/data/a#b?c%d.txt.compressed"));
    }

    // Each kind of unit decides where its body waits, how much a request may
    // bring and what is cleaned up when it is fetched again; a wrong answer
    // here leaves files behind or refuses good bodies.
    void unitSinks_data()
    {
        QTest::addColumn<DownloadItem>("item");
        QTest::addColumn<int>("member");
        QTest::addColumn<int>("receiver");
        QTest::addColumn<qint64>("bodyLimit");
        QTest::addColumn<QString>("bodyPath"); // of part 1, below the game directory
        QTest::addColumn<QStringList>("temporaries");
        QTest::addColumn<bool>("savedByUnpacking");
        using R = UnitSink::Receiver;
        const QString img = QStringLiteral("models/gta3.img");
        const QString pak = QStringLiteral("data/x.rpak");

        DownloadItem plain;
        plain.path = QStringLiteral("a.txt");
        plain.size = 1234;
        // A plain file is inflated straight into its ".tmp" sibling. Its body may be at most the
        // worst-case compressed size of its 1234 bytes.
        QTest::newRow("plain") << plain << -1 << int(R::InflateToFile) << CompressedBody::maxBodySize(1234)
                               << QStringLiteral("a.txt.tmp") << QStringList() << false;
        // An IMG member is kept in memory, so it has no body path and no temporary files.
        QTest::newRow("IMG member") << imgItem(false) << 2 << int(R::Memory) << CompressedBody::maxBodySize(4097)
                                    << QString() << QStringList() << false;
        DownloadItem imgWhole = imgItem(true);
        imgWhole.partCount = 2;
        // The whole IMG is fetched as compressed parts, each in its own "_b<n>.tmp" file. A final
        // ".tmp" receives the joined result, which is why saving goes through the unpacking state.
        // Each part's limit is the worst case for one ImgPartSize part.
        QTest::newRow("IMG whole") << imgWhole << -1 << int(R::PartFiles)
                                   << CompressedBody::maxBodySize(ContentLayout::ImgPartSize) << img + "_b1.tmp"
                                   << QStringList{img + "_b0.tmp", img + "_b1.tmp", img + ".tmp"} << true;
        DownloadItem audio;
        audio.kind = DownloadItem::AudioFile;
        audio.path = QStringLiteral("audio/x");
        audio.size = 2500;
        audio.partSize = 1000;
        audio.partCount = 3;
        // Audio parts are raw, so a part's body can be no longer than partSize (1000). There are
        // three part files plus the joined ".tmp".
        QTest::newRow("audio") << audio << -1 << int(R::PartFiles) << qint64(1000) << QStringLiteral("audio/x_b1.tmp")
                               << QStringList{"audio/x_b0.tmp", "audio/x_b1.tmp", "audio/x_b2.tmp", "audio/x.tmp"}
                               << false;
        // A stored size from the list bounds the body exactly; without one
        // the bound is what the content can compress to.
        QTest::newRow("package member stored")
            << packageItem(false) << 0 << int(R::Memory) << qint64(44) << QString() << QStringList() << false;
        // Without a stored size the limit is the worst-case compressed size of the member's 300
        // bytes. With stored size 40, the row above expects a limit of exactly 44.
        QTest::newRow("package member unknown stored")
            << packageItem(false) << 1 << int(R::Memory) << CompressedBody::maxBodySize(300) << QString()
            << QStringList() << false;
        DownloadItem packageWhole = packageItem(true);
        packageWhole.partSize = 2000;
        packageWhole.partCount = 3;
        // Raw package parts are all written into the one ".tmp" file at their own offsets. So
        // every part has the same body path, and that file is the only temporary.
        QTest::newRow("package whole") << packageWhole << -1 << int(R::OneFile) << qint64(2000) << pak + ".tmp"
                                       << QStringList{pak + ".tmp"} << true;
    }
    void unitSinks()
    {
        QFETCH(DownloadItem, item);
        QFETCH(int, member);
        QFETCH(int, receiver);
        QFETCH(qint64, bodyLimit);
        QFETCH(QString, bodyPath);
        QFETCH(QStringList, temporaries);
        QFETCH(bool, savedByUnpacking);
        // The sink is given a game directory. Every path it reports must be that directory joined
        // with the relative name.
        const QString game = QStringLiteral("/game");
        const auto sink = UnitSink::forItem(item, member, game);
        QCOMPARE(int(sink->receiver()), receiver);
        QCOMPARE(sink->bodyLimit(), bodyLimit);
        // Memory receivers have no body file, so the path check is skipped for them.
        if (receiver != int(UnitSink::Receiver::Memory))
            QCOMPARE(sink->bodyPath(1), game + '/' + bodyPath);
        QStringList expected;
        for (const QString &name : temporaries)
            expected.append(game + '/' + name);
        QCOMPARE(sink->temporaryFiles(), expected);
        QCOMPARE(sink->saveState() == UnitSink::SaveState::Unpacking, savedByUnpacking);
    }

    // Parts of a raw multi-part unit are partSize long but the last; where
    // they begin in one shared file follows from that.
    void unitSinkPartLengths()
    {
        // Size 5000 with parts of 2000 gives parts of 2000, 2000 and 1000. Any part past the end
        // has length 0, and part 2 starts at 2 × 2000 = 4000.
        DownloadItem package = packageItem(true);
        package.partSize = 2000;
        const auto sink = UnitSink::forItem(package, -1);
        QCOMPARE(sink->expectedPartLength(0), qint64(2000));
        QCOMPARE(sink->expectedPartLength(2), qint64(1000));
        QCOMPARE(sink->expectedPartLength(3), qint64(0));
        QCOMPARE(sink->partOffset(2), qint64(4000));
        // IMG parts are compressed: their length on the wire is unknown.
        QCOMPARE(UnitSink::forItem(imgItem(true), -1)->expectedPartLength(0), qint64(-1));
    }

    // Every size and MD5 comparison of the engine; the same answer whether
    // the content is fed, read from a file or its hash was finished elsewhere.
    void contentCheck_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("md5");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("accepted");
        const QByteArray content = QByteArray("kestrin content");
        const QString md5 = md5Hex(content);
        // The listed MD5 is compared without regard to case, as the upper-case row shows.
        QTest::newRow("size and MD5") << qint64(content.size()) << md5 << content << true;
        QTest::newRow("upper-case MD5 in the list") << qint64(content.size()) << md5.toUpper() << content << true;
        QTest::newRow("other content") << qint64(content.size()) << md5 << QByteArray("kestrin CONTENT") << false;
        // An empty MD5 skips the hash comparison, but the size is still checked.
        QTest::newRow("no MD5 accepts any content")
            << qint64(content.size()) << QString() << QByteArray("kestrin CONTENT") << true;
        // The hash of the shorter content matching must not rescue it.
        QTest::newRow("MD5 matches, size does not") << qint64(content.size() + 1) << md5 << content << false;
        // AnySize skips the size comparison, and the MD5 still decides.
        QTest::newRow("any size") << ContentCheck::AnySize << md5 << content << true;
        QTest::newRow("empty content") << qint64(0) << md5Hex(QByteArray()) << QByteArray() << true;
    }
    void contentCheck()
    {
        QFETCH(qint64, size);
        QFETCH(QString, md5);
        QFETCH(QByteArray, content);
        QFETCH(bool, accepted);

        // There are three ways to reach a verdict: hashing fed bytes, hashing a file, and
        // comparing a hex digest computed elsewhere. All must agree with the expected verdict for
        // every row.
        ContentCheck fed(size, md5);
        fed.hash().addData(content);
        QCOMPARE(fed.accepts(content.size()), accepted);

        QTemporaryFile file;
        QVERIFY(file.open());
        QCOMPARE(file.write(content), qint64(content.size()));
        // The write leaves the position at the end of the file, so it is rewound before addFile
        // hashes it.
        QVERIFY(file.seek(0));
        ContentCheck read(size, md5);
        QCOMPARE(read.addFile(file), FileHash::Result::Complete);
        QCOMPARE(read.accepts(file.size()), accepted);

        // Here the check gets the size and a ready digest, with no hashing of its own.
        QCOMPARE(ContentCheck(size, md5).accepts(content.size(), md5Hex(content)), accepted);
    }

    // Bodies in the qCompress layout, unpacked in bounded chunks.
    void unpack_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<qint64>("expectedSize");
        QTest::addColumn<qint64>("maxSize");
        QTest::addColumn<int>("result");
        QTest::addColumn<QByteArray>("content");

        // The repeated text shrinks a lot when compressed. The 700000 random bytes barely
        // compress, so their stream is large enough to be unpacked over more than one chunk.
        const QByteArray text = QByteArray("kestrin ").repeated(5000);
        const QByteArray noise = randomBytes(700000, 7);
        QTest::newRow("text") << qCompress(text) << qint64(text.size()) << qint64(-1) << int(Result::Ok) << text;
        QTest::newRow("incompressible, several chunks")
            << qCompress(noise) << qint64(noise.size()) << qint64(-1) << int(Result::Ok) << noise;
        QTest::newRow("empty content") << qCompress(QByteArray()) << qint64(0) << qint64(-1) << int(Result::Ok)
                                       << QByteArray();
        // The two-field limit is {expected size, maximum size}, and -1 turns a field off. Here
        // only the upper bound applies, and the content sits exactly at it.
        QTest::newRow("any size within a bound")
            << qCompress(text) << qint64(-1) << qint64(text.size()) << int(Result::Ok) << text;
        QTest::newRow("over the bound") << qCompress(text) << qint64(-1) << qint64(text.size() - 1)
                                        << int(Result::BadData) << QByteArray();
        // A server's number is compared before anything is unpacked or
        // allocated for it.
        QTest::newRow("huge announced size") << withPrefix(0xFFFFFFF0u, qCompress(text)) << qint64(text.size())
                                             << qint64(-1) << int(Result::BadData) << QByteArray();
        QTest::newRow("announced size differs from the list")
            << qCompress(text) << qint64(text.size() + 1) << qint64(-1) << int(Result::BadData) << QByteArray();
        // The stream yields 10 bytes more than its prefix announces, so it must be refused even
        // though the prefix and the list agree.
        QTest::newRow("announced smaller than the stream")
            << withPrefix(quint32(text.size() - 10), qCompress(text)) << qint64(text.size() - 10) << qint64(-1)
            << int(Result::BadData) << QByteArray();
        QByteArray corrupt = qCompress(noise);
        corrupt[corrupt.size() / 2] = char(corrupt.at(corrupt.size() / 2) ^ 0x5a);
        QTest::newRow("corrupted stream")
            << corrupt << qint64(noise.size()) << qint64(-1) << int(Result::BadData) << QByteArray();
        QTest::newRow("truncated stream") << qCompress(noise).left(40000) << qint64(noise.size()) << qint64(-1)
                                          << int(Result::BadData) << QByteArray();
        // Three bytes cannot even hold the four-byte length prefix.
        QTest::newRow("prefix only") << QByteArray(3, '\0') << qint64(0) << qint64(-1) << int(Result::BadData)
                                     << QByteArray();
        // A valid prefix of 5 followed by bytes that are not a zlib stream.
        QTest::newRow("not zlib") << withPrefix(5, QByteArray(12, 'x')) << qint64(5) << qint64(-1)
                                  << int(Result::BadData) << QByteArray();
    }
    void unpack()
    {
        QFETCH(QByteArray, body);
        QFETCH(qint64, expectedSize);
        QFETCH(qint64, maxSize);
        QFETCH(int, result);
        QFETCH(QByteArray, content);

        QBuffer in(&body);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QByteArray unpacked;
        QBuffer out(&unpacked);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCryptographicHash md5(QCryptographicHash::Md5);
        qint64 produced = -1;
        // The arguments after the limits are an optional hash fed with the unpacked bytes, an
        // optional error text and an optional count of bytes produced.
        const Result got = CompressedBody::unpack(in, &out, {expectedSize, maxSize}, &md5, nullptr, &produced);
        QCOMPARE(int(got), result);
        if (got == Result::Ok) {
            QCOMPARE(unpacked, content);
            QCOMPARE(produced, qint64(content.size()));
            // The hash must cover exactly the bytes written out, which lets the caller verify the
            // MD5 while unpacking.
            QCOMPARE(md5.result(), QCryptographicHash::hash(content, QCryptographicHash::Md5));
        }
        // For these two rows the prefix alone is enough to refuse the body. The output must stay
        // empty, showing that nothing was inflated or written first.
        if (QByteArray(QTest::currentDataTag()).startsWith("huge") ||
            QByteArray(QTest::currentDataTag()).startsWith("announced size differs"))
            QVERIFY(unpacked.isEmpty());
    }

    // A network reply hands the body over in pieces of any size.
    void inflaterTakesAnyPieces_data()
    {
        QTest::addColumn<int>("piece");
        QTest::newRow("1 byte") << 1;
        QTest::newRow("3 bytes") << 3;
        QTest::newRow("1000 bytes") << 1000;
        // 1 << 30 is larger than the body, so the whole body goes in with a single feed.
        QTest::newRow("whole body") << (1 << 30);
    }
    void inflaterTakesAnyPieces()
    {
        QFETCH(int, piece);
        const QByteArray content = randomBytes(20000, 11) + QByteArray("abc").repeated(100000);
        const QByteArray body = qCompress(content);
        CompressedBody::Inflater inflater({qint64(content.size()), -1});
        QByteArray unpacked;
        QBuffer out(&unpacked);
        QVERIFY(out.open(QIODevice::WriteOnly));
        // Pieces may split the length prefix or the zlib stream anywhere. Each feed must still
        // succeed, and the last piece is shorter when the body size is not a multiple of the piece
        // size.
        for (int at = 0; at < body.size(); at += piece) {
            QCOMPARE(inflater.feed(body.constData() + at, qMin(piece, body.size() - at), &out, nullptr, nullptr),
                     Result::Ok);
            // finish() is called in the middle of the stream. It may report Ok only if everything
            // was already produced, and it must not spoil the later feeds.
            if (at + piece < body.size())
                QVERIFY(inflater.finish() != Result::Ok || inflater.produced() == content.size());
        }
        QCOMPARE(inflater.finish(), Result::Ok);
        QVERIFY(unpacked == content);
    }

    void inflaterRefusesTheWrongLengthAtOnce()
    {
        const QByteArray body = qCompress(QByteArray(1000, 'x'));
        CompressedBody::Inflater inflater({999, -1});
        // Four bytes are just the prefix, which announces 1000 against an expected 999. The
        // refusal comes at once, before any output. Later feeds and finish keep reporting BadData,
        // and a null output device is accepted.
        QCOMPARE(inflater.feed(body.constData(), 4, nullptr, nullptr, nullptr), Result::BadData);
        QCOMPARE(inflater.produced(), qint64(0));
        QCOMPARE(inflater.feed(body.constData() + 4, body.size() - 4, nullptr, nullptr, nullptr), Result::BadData);
        QCOMPARE(inflater.finish(), Result::BadData);
    }

    // A QBuffer opened read-only refuses writes. Unpack must turn that into WriteError and fill in
    // the error text, while the hash pointer may be null.
    void unpackReportsTheWriteError()
    {
        const QByteArray text = QByteArray("x").repeated(100000);
        QByteArray body = qCompress(text);
        QBuffer in(&body);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QBuffer readOnly;
        QVERIFY(readOnly.open(QIODevice::ReadOnly));
        QString error;
        QCOMPARE(CompressedBody::unpack(in, &readOnly, {qint64(text.size()), -1}, nullptr, &error), Result::WriteError);
        QVERIFY(!error.isEmpty());
    }

    // stopRequested is global and is cleared right after the call, before the comparison can fail.
    // That way a failure here cannot stop the tests that follow.
    void unpackStopsOnRequest()
    {
        const QByteArray noise = randomBytes(100000, 3);
        QByteArray body = qCompress(noise);
        QBuffer in(&body);
        QVERIFY(in.open(QIODevice::ReadOnly));
        stopRequested = true;
        const Result got = CompressedBody::unpack(in, nullptr, {qint64(noise.size()), -1}, nullptr, nullptr);
        stopRequested = false;
        QCOMPARE(got, Result::Stopped);
    }

    // maxBodySize must bound qCompress output for random data at level 9 and at level 0, which
    // only stores the data and so gives the largest output. The sizes range from 0 up to a million
    // bytes.
    void maxBodySizeCoversWorstCase()
    {
        for (int size : {0, 1, 1000, 65536, 1000000}) {
            const QByteArray noise = randomBytes(size, quint32(size));
            QVERIFY(qCompress(noise, 9).size() <= CompressedBody::maxBodySize(size));
            QVERIFY(qCompress(noise, 0).size() <= CompressedBody::maxBodySize(size));
        }
    }
};

// Runs the slots without a GUI application object.
QTEST_GUILESS_MAIN(TestDownloadUnits)
#include "tst_downloadunits.moc"
