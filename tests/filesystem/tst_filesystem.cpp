/*
 * Tests the FileSystem model of a game tree. Its text form is read and written in two variants: a
 * remote list without modification times and a local state with them. The tests also cover the
 * disk scans that fill the model, the hashing passes and their progress signals, and the
 * normalize, digest, copy, remove and find helpers. Most tests build a model either by parse from
 * literal text or by scanning a QTemporaryDir, then inspect it through serialize, which gives one
 * byte-exact view of everything the model holds. The scans run in the order scanDirectories,
 * scanFiles, scanImgArchives, scanPackageArchives, readModificationTimes, and hashing comes after
 * them. Tree-walk classification is checked directly and, on Unix, through a real walk over
 * symbolic links.
 */
#include <QtTest>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

#include "support/fixtures.h"
#include "core/stopflag.h"
#include "storage/contentlayout.h"
#include "storage/filesystem.h"
#include "storage/imgarchive.h"
#include "storage/packagearchive.h"
#include "storage/treewalk.h"

namespace {

// Deterministic content: byte i is seed + 7*i truncated to char, so filled(5000, 1) starts 1, 8,
// 15 and wraps. Different seeds give different contents, so md5 comparisons need no random data.
QByteArray filled(int size, char seed)
{
    // Uninitialized skips zero-filling, because the loop writes every byte.
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>(seed + i * 7);
    return data;
}

// Canonical text of a model that has every kind of line, as serialize writes it.
QByteArray sampleText(bool withModificationTimes)
{
    // Fake md5 fields of 32 repeated letters make each hash easy to spot, so digest rows can
    // change one hash by editing a single letter.
    const QByteArray a(32, 'a'), b(32, 'b'), c(32, 'c'), d(32, 'd'), e(32, 'e');
    // Times are appended only in the state variant, where they end the entry line. An entry with
    // an empty md5 keeps its empty field, which is why the Cyrillic file's state line reads "0
    // 0".
    const QByteArray m1 = withModificationTimes ? " 1700000001" : "";
    const QByteArray m2 = withModificationTimes ? " 1700000002" : "";
    const QByteArray m3 = withModificationTimes ? " 1700000003" : "";
    // Entry lines hold path, name, kind word and size, then the kind's own fields. The tests below
    // read them as md5, part count and part size for audio; archive id, block count and extra for
    // archives; name, size and md5 for IMG members; and path, name, size, extra and md5 for
    // package members.
    return "[directories]\n"
           "audio\n"
           "models\n"
           "моды\n"
           "\n[entries]\n"
           "gta_sa.exe gta_sa.exe file 1234 " +
           a + m1 +
           "\n"
           "audio/sfx/genrl genrl audio_file 104857600 " +
           b + " 3 41943040" + m2 +
           "\n"
           "models/gta3.img gta3.img img_archive 415744 7 1 99" +
           m3 +
           "\n"
           "моды/файл.txt файл.txt file 0 " +
           (withModificationTimes ? " 0" : "") +
           "\n"
           "data/x.rpak x.rpak rpak_archive 4096 0 1 314572800\n"
           "data/y.rpak y.rpak rpak_archive 57 2 1 314572800\n"
           "\n[img] 7\n"
           "Player.dff 2048 " +
           c +
           "\n"
           "car.txd 4096 " +
           d +
           "\n"
           "\n[rpak] 0\n"
           "/a/b.txt /a/b.txt 10 18 " +
           e +
           "\n"
           "\n[rpak] 2\n";
}

// Returns the serialised text. Comparing this byte string is how most tests observe the whole
// model at once.
QByteArray serialized(const FileSystem &fs, bool withModificationTimes)
{
    QByteArray out;
    fs.serialize(out, withModificationTimes);
    return out;
}

// Records all four progress signals as strings in emission order, which separate QSignalSpy
// objects cannot show across signals. Bar events are written as current/max.
struct SignalLog
{
    QStringList events;
    // Without a context object the lambdas run directly in whichever thread emits, which
    // hashFilesStops relies on when it hashes on a worker thread.
    void watch(FileSystem &fs)
    {
        QObject::connect(&fs, &FileSystem::resetProgressBar, [this] { events << QStringLiteral("resetBar"); });
        QObject::connect(&fs, &FileSystem::resetCurrentFile, [this] { events << QStringLiteral("resetFile"); });
        QObject::connect(&fs, &FileSystem::updateCurrentFile,
                         [this](const QString &file) { events << QStringLiteral("file ") + file; });
        QObject::connect(&fs, &FileSystem::updateProgressBar, [this](quint64 max, quint64 current) {
            events << QStringLiteral("bar %1/%2").arg(current).arg(max);
        });
    }
};

} // namespace

class TestFileSystem : public QObject
{
    Q_OBJECT

private slots:
    // The walk's decision for one entry. The temporary-file walk accepts
    // names by suffix: a link with such a name (every ".lnk" shortcut is one
    // to Qt on Windows) is a file to delete, while every other link, and
    // every link in a walk without the filter, is skipped.
    void walkDecision_data()
    {
        // Columns are name, isDirectory, isRegularFile, isLink, whether the temporary-name filter
        // is set, and the expected TreeWalkEntry as an int. With the filter, a link whose name
        // matches is a File even when it dangles or points at a directory. Links that do not match
        // are skipped, and without the filter every link is skipped.
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("isDirectory");
        QTest::addColumn<bool>("isRegularFile");
        QTest::addColumn<bool>("isLink");
        QTest::addColumn<bool>("temporaryFilter");
        QTest::addColumn<int>("expected");
        const int skip = int(TreeWalkEntry::Skip), file = int(TreeWalkEntry::File), dir = int(TreeWalkEntry::Directory);
        QTest::newRow("shortcut as Qt lists it on Windows") << "Game.LNK" << false << true << true << true << file;
        QTest::newRow("dangling link with a temporary name") << "x.link" << false << false << true << true << file;
        QTest::newRow("linked directory with a temporary name") << "d.tmp" << true << false << true << true << file;
        QTest::newRow("other link") << "gta3.img" << false << true << true << true << skip;
        QTest::newRow("linked directory") << "models" << true << false << true << true << skip;
        QTest::newRow("shortcut, no filter") << "game.lnk" << false << true << true << false << skip;
        QTest::newRow("plain temporary file") << "a.tmp" << false << true << false << true << file;
        QTest::newRow("plain file") << "a.txt" << false << true << false << false << file;
        // A real directory is a Directory whether or not the filter is set.
        QTest::newRow("directory") << "data" << true << false << false << true << dir;
        // Neither a directory, a regular file nor a link: skipped despite its matching name.
        QTest::newRow("fifo") << "pipe.tmp" << false << false << false << true << skip;
    }

    void walkDecision()
    {
        QFETCH(QString, name);
        QFETCH(bool, isDirectory);
        QFETCH(bool, isRegularFile);
        QFETCH(bool, isLink);
        QFETCH(bool, temporaryFilter);
        QFETCH(int, expected);
        TreeWalkOptions options;
        if (temporaryFilter)
            options.linksNamed = [](const QString &n) {
                return n.endsWith(QLatin1String(".tmp"), Qt::CaseInsensitive) ||
                       n.endsWith(QLatin1String(".lnk"), Qt::CaseInsensitive) ||
                       n.endsWith(QLatin1String(".link"), Qt::CaseInsensitive);
            };
        QCOMPARE(int(classifyTreeEntry(name, isDirectory, isRegularFile, isLink, options)), expected);
    }

#ifdef Q_OS_UNIX
    // The same through a real walk: links are listed by name, never followed.
    void walkListsNamedLinksOnly()
    {
        // The link targets live in "outside", so following any link would list paths outside root.
        // root holds sub/game.lnk and plain, both links to a file, and linked.tmp, a link to a
        // directory.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir().mkpath(dir.filePath("outside")));
        QVERIFY(QDir().mkpath(dir.filePath("root/sub")));
        QFile target(dir.filePath("outside/target.txt"));
        QVERIFY(target.open(QIODevice::WriteOnly));
        target.close();
        QVERIFY(QFile::link(dir.filePath("outside/target.txt"), dir.filePath("root/sub/game.lnk")));
        QVERIFY(QFile::link(dir.filePath("outside/target.txt"), dir.filePath("root/plain")));
        QVERIFY(QFile::link(dir.filePath("outside"), dir.filePath("root/linked.tmp")));
        // Collects the relative paths the walk reports, sorted so the comparisons do not depend on
        // directory order.
        auto listed = [&](const TreeWalkOptions &options) {
            QStringList paths;
            walkTree(dir.filePath("root"), options,
                     [&paths](const QString &relative, bool, qint64, quint32) { paths << relative; });
            paths.sort();
            return paths;
        };
        TreeWalkOptions options;
        // Without linksNamed every link is left out and only the real subdirectory remains.
        QCOMPARE(listed(options), QStringList{"sub"});
        options.linksNamed = [](const QString &n) { return n.endsWith(".lnk") || n.endsWith(".tmp"); };
        // The named links are listed, but nothing below linked.tmp appears: the link to a
        // directory is not descended into.
        QCOMPARE(listed(options), (QStringList{"linked.tmp", "sub", "sub/game.lnk"}));
        // Turning on fileDetails must not change which paths are listed.
        options.fileDetails = true;
        QCOMPARE(listed(options), (QStringList{"linked.tmp", "sub", "sub/game.lnk"}));
    }
#endif

    // Found by fuzzing: two archives of one kind with the same id share one
    // member list. Written once per archive, the list came back doubled from
    // every save and load, so the state file grew with every run.
    void sharedArchiveIdReadsBackAsWritten_data()
    {
        QTest::addColumn<QByteArray>("text");
        // Both archive lines name id 0, so the two entries share the member list of that id.
        QTest::newRow("packages") << QByteArray("[entries]\n"
                                                "a.rpak a.rpak rpak_archive 10 0 1 314572800\n"
                                                "b.rpak b.rpak rpak_archive 10 0 1 314572800\n"
                                                "\n[rpak] 0\n"
                                                "/x.lua same 5 3 0123\n"
                                                "/y.lua same 5 3 4567\n");
        QTest::newRow("IMG archives") << QByteArray("[entries]\n"
                                                    "a.img a.img img_archive 4096 0 1 0\n"
                                                    "b.img b.img img_archive 4096 0 1 0\n"
                                                    "\n[img] 0\n"
                                                    "x.dff 5 0123\n"
                                                    "y.dff 5 4567\n");
    }

    void sharedArchiveIdReadsBackAsWritten()
    {
        QFETCH(QByteArray, text);
        // Each variant goes through two save-and-load rounds. The second text must equal the
        // first, and the shared list must still hold its two members rather than four.
        for (bool withTimes : {false, true}) {
            FileSystem first;
            first.parse(text, withTimes);
            first.normalize();
            QByteArray written;
            first.serialize(written, withTimes);
            FileSystem second;
            second.parse(written, withTimes);
            second.normalize();
            QByteArray again;
            second.serialize(again, withTimes);
            QCOMPARE(again, written);
            const auto &members = text.contains("[rpak]") ? second.rpakMembers : second.imgMembers;
            // Both rows use id 0, so the shared list sits at index 0 of the matching map.
            QCOMPARE(members.at(0).size(), size_t(2));
        }
    }

    void roundTrip_data()
    {
        QTest::addColumn<bool>("withModificationTimes");
        QTest::newRow("remote list") << false;
        QTest::newRow("local state") << true;
    }

    void roundTrip()
    {
        QFETCH(bool, withModificationTimes);
        const QByteArray text = sampleText(withModificationTimes);
        FileSystem fs;
        // The sample is already in serialize's order and spacing, so parsing it and writing it
        // back must reproduce it byte for byte.
        fs.parse(text, withModificationTimes);
        QCOMPARE(serialized(fs, withModificationTimes), text);

        QCOMPARE(fs.directories, QStringList({"audio", "models", QStringLiteral("моды")}));
        // One entry per entry line of the sample, the empty Cyrillic file included.
        QCOMPARE(fs.entries.size(), size_t(6));
        const FileEntry *audio = fs.findEntry(QStringLiteral("audio/sfx/genrl"));
        QVERIFY(audio);
        QCOMPARE(audio->kind, qint32(FileEntry::KindAudioFile));
        // The "3" after the audio md5 is read as the part count.
        QCOMPARE(audio->blockCount, 3u);
        QCOMPARE(audio->mtime, withModificationTimes ? 1700000002u : 0u);
        const FileEntry *img = fs.findEntry(QStringLiteral("models/gta3.img"));
        QVERIFY(img);
        QCOMPARE(img->archiveId, 7);
        // The last archive number before the time (99) lands in extra; 7 is the id whose [img]
        // section the members come from.
        QCOMPARE(img->extra, 99u);
        QCOMPARE(img->mtime, withModificationTimes ? 1700000003u : 0u);
        QCOMPARE(fs.imgMembers.at(7).size(), size_t(2));
        QCOMPARE(fs.imgMembers.at(7).front()->name, QStringLiteral("Player.dff"));
        // The fourth field of a package member line (18 in "/a/b.txt /a/b.txt 10 18 e…") is read
        // as extra.
        QCOMPARE(fs.rpakMembers.at(0).front()->extra, 18u);
        // A package header without member lines still gives that id a list.
        QVERIFY(fs.rpakMembers.count(2) == 1 && fs.rpakMembers.at(2).empty());

        // The variants differ only in the time fields.
        FileSystem other;
        // Written in the other variant and read back as that variant. Times are either dropped or
        // added as zeros, and the remote text and the md5-only digest must still match the
        // original.
        other.parse(serialized(fs, !withModificationTimes), !withModificationTimes);
        QCOMPARE(serialized(other, false), sampleText(false));
        QCOMPARE(other.digest(false), fs.digest(false));
    }

    // Each row: text fed to parse, the variant, and the text the model then serialises to.
    void parseDamaged_data()
    {
        // An empty model still serialises both section headers, which is the text the dropped-line
        // rows expect.
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("withModificationTimes");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray empty = "[directories]\n\n[entries]\n";
        // Lines before any section header are dropped.
        QTest::newRow("lines before any section") << QByteArray("models\nx x file 1 m\n") << false << empty;
        // An entry line needs at least four fields; with three the whole entry is dropped.
        QTest::newRow("entry of three fields") << QByteArray("[entries]\nx x file\n") << false << empty;
        // In the state variant a four-field line gets an empty md5 and a time of 0, written as "5
        // 0".
        QTest::newRow("file line of four fields")
            << QByteArray("[entries]\nx x file 5\n") << true << QByteArray(empty + "x x file 5  0\n");
        // The remote variant stops after the md5, so a time and anything after it are ignored.
        QTest::newRow("remote ignores a time field")
            << QByteArray("[entries]\nx x file 5 m 77 extra\n") << false << QByteArray(empty + "x x file 5 m\n");
        // The state variant reads the time (77) and ignores what follows it.
        QTest::newRow("state reads the time field")
            << QByteArray("[entries]\nx x file 5 m 77 extra\n") << true << QByteArray(empty + "x x file 5 m 77\n");
        // A state written before archives kept their time: unknown, so
        // their members are hashed once more.
        QTest::newRow("state's IMG archive without a time")
            << QByteArray("[entries]\ni i img_archive 1 3 1 0\n") << true
            << QByteArray(empty + "i i img_archive 1 3 1 0 0\n\n[img] 3\n");
        // Unparsable numbers become 0: 4294967296 overflows 32 bits, -1 is negative, and "z" is
        // not a number. The md5 field "m" is kept as written.
        QTest::newRow("numbers that do not parse")
            << QByteArray("[entries]\nx x file 4294967296 m\ny y audio_file -1 m z 2\n") << false
            << QByteArray(empty + "x x file 0 m\ny y audio_file 0 m 0 2\n");
        // An unrecognised kind word is read as a plain file.
        QTest::newRow("unknown kind word is a file")
            << QByteArray("[entries]\nx x folder 3 m\n") << false << QByteArray(empty + "x x file 3 m\n");
        // A sixth field on a package line is read but not written back, and the archive's id still
        // gets an empty [rpak] section on output.
        QTest::newRow("package md5 read but never written")
            << QByteArray("[entries]\np p rpak_archive 9 0 1 2 abc\n") << false
            << QByteArray(empty + "p p rpak_archive 9 0 1 2\n\n[rpak] 0\n");
        // IMG member lines must have exactly three fields and package member lines exactly five;
        // others are dropped. The output also adds the blank line serialize puts before each
        // section header.
        QTest::newRow("member lines with the wrong field count")
            << QByteArray("[entries]\ni i img_archive 1 3 1 0\np p rpak_archive 1 4 1 2\n"
                          "[img] 3\nok 2048 h\ntwo 2048\nfour 2048 h x\n"
                          "[rpak] 4\n/a /a 1 2 h\n/b /b 1 2\n/c /c 1 2 h x\n")
            << false
            << QByteArray(empty + "i i img_archive 1 3 1 0\np p rpak_archive 1 4 1 2\n"
                                  "\n[img] 3\nok 2048 h\n\n[rpak] 4\n/a /a 1 2 h\n");
        // The explicit length keeps the embedded zero byte in the array. Parsing stops there, so
        // "dropped" never reaches the model.
        QTest::newRow("text ends at a zero byte") << QByteArray("[directories]\nkept\n\0dropped\n", 29) << false
                                                  << QByteArray("[directories]\nkept\n\n[entries]\n");
        // The carriage return stays in the header line, so "[directories]\r" is not recognised and
        // "kept" counts as a line before any section.
        QTest::newRow("carriage return stays part of the line")
            << QByteArray("[directories]\r\nkept\n") << false << QByteArray("[directories]\n\n[entries]\n");
    }

    void parseDamaged()
    {
        QFETCH(QByteArray, input);
        QFETCH(bool, withModificationTimes);
        QFETCH(QByteArray, expected);
        FileSystem fs;
        fs.parse(input, withModificationTimes);
        QCOMPARE(serialized(fs, withModificationTimes), expected);
    }

    void parseSectionIds()
    {
        FileSystem fs;
        // "[img] junk" has no number, so its member goes to id 0, next to the list for id 7.
        fs.parse("[img] 7\nPlayer.dff 2048 h\n[img] junk\nx 1 h\n[rpak]2\n/a /a 1 1 h\n", false);
        QCOMPARE(fs.imgMembers.size(), size_t(2));
        QCOMPARE(fs.imgMembers.at(7).front()->name, QStringLiteral("Player.dff"));
        QCOMPARE(fs.imgMembers.at(0).front()->name, QStringLiteral("x"));
        // "[rpak]2": the id is read from the eighth character on, which is past the end.
        QCOMPARE(fs.currentRpakId, 0);
        QCOMPARE(fs.rpakMembers.at(0).size(), size_t(1));
        // Parsing adds to what the model holds.
        fs.parse("[img] 7\nsecond 2048 h\n", false);
        // The second parse adds "second" to the existing list for id 7 instead of replacing it.
        QCOMPARE(fs.imgMembers.at(7).size(), size_t(2));
    }

    // Paths of a list are kept as written, but never joined to a root.
    void unsafePathsNeverReachTheDisk()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // "secret" is a sibling of the target root, so any escaping path would reach or create
        // files next to it.
        const QString target = dir.filePath(QStringLiteral("game"));
        QVERIFY(QDir().mkpath(target));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("secret")), "outside"));

        FileSystem fs;
        fs.setRoot(target);
        fs.setTargetRoot(target);
        // The list mixes parent-directory steps, "a/../../" and an absolute path with one safe
        // directory. Parse keeps every line as written, as the counts below check.
        fs.parse("[directories]\n../escaped\nok/inner\n/abs\n[entries]\n../secret secret file 7 \n"
                 "a/../../secret secret audio_file 7  1 7\n../secret.img x img_archive 1 0 1 0\n"
                 "../x.rpak x.rpak rpak_archive 1 0 1 1\n",
                 true);
        QCOMPARE(fs.directories.size(), 3);
        QCOMPARE(fs.entries.size(), size_t(4));

        // Only the safe directory is created under the target; "../escaped" must not appear beside
        // it.
        fs.createDirectories();
        QVERIFY(QDir(target + QStringLiteral("/ok/inner")).exists());
        QVERIFY(!QDir(dir.filePath(QStringLiteral("escaped"))).exists());

        // Every pass that would read the disk runs over the unsafe entries, and each entry must
        // keep an empty md5 and a zero time afterwards.
        fs.readModificationTimes();
        fs.hashFiles();
        fs.hashFilesWithoutMd5(nullptr, target);
        fs.scanImgArchives();
        fs.scanPackageArchives();
        for (const auto &entry : fs.entries) {
            QCOMPARE(entry->md5, QString());
            QCOMPARE(entry->mtime, 0u);
        }
        // Not reported broken either: the driver would delete what is listed there.
        QVERIFY(fs.brokenPackages.isEmpty());
        // Only the two entries set up above remain in the temporary directory, so nothing was
        // created or removed outside the target.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList({"game", "secret"}));
    }

    void scanKinds_data()
    {
        // Audio parts worked through: up to 60 MiB (62914560 bytes) is one part of the whole size.
        // One byte more gives 2 parts of 40 MiB (41943040), since 62914561 / 41943040 rounds up to
        // 2. 125829121 is three 40 MiB parts plus one byte, so 4 parts. An empty audio file is one
        // part of 0. A package has one block of 314572800 whatever its size.
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("kind");
        QTest::addColumn<quint32>("blockCount");
        QTest::addColumn<quint32>("blockSize");
        QTest::newRow("img archive") << "Models/GTA3.IMG" << qint64(10) << 1 << 0u << 0u;
        QTest::newRow("img the game reads itself") << "anim/anim.img" << qint64(10) << 0 << 0u << 0u;
        QTest::newRow("audio") << "audio/sfx/genrl" << qint64(10) << 2 << 1u << 10u;
        QTest::newRow("audio settings are plain") << "audio/config/bankslot.dat" << qint64(10) << 0 << 0u << 0u;
        QTest::newRow("package") << "data/x.rpak" << qint64(10) << 3 << 1u << 314572800u;
        QTest::newRow("audio of 60 MiB") << "audio/big" << qint64(62914560) << 2 << 1u << 62914560u;
        QTest::newRow("audio of 60 MiB + 1") << "audio/big" << qint64(62914561) << 2 << 2u << 41943040u;
        QTest::newRow("audio of 120 MiB + 1") << "audio/big" << qint64(125829121) << 2 << 4u << 41943040u;
        QTest::newRow("empty audio") << "audio/none" << qint64(0) << 2 << 1u << 0u;
    }

    void scanKinds()
    {
        QFETCH(QString, path);
        QFETCH(qint64, size);
        QFETCH(int, kind);
        QFETCH(quint32, blockCount);
        QFETCH(quint32, blockSize);
        QTemporaryDir dir;
        // The file is created empty and then resized, so the large rows need no written data.
        QVERIFY(writeFile(dir.filePath(path), QByteArray()));
        QFile sparse(dir.filePath(path));
        QVERIFY(sparse.resize(size));
        // A .json file in a subdirectory is expected to be left out, so the scan yields exactly
        // the one entry under test.
        QVERIFY(writeFile(dir.filePath(QStringLiteral("sub/Config.JSON")), "{}"));

        FileSystem fs;
        fs.setRoot(dir.path());
        fs.scanFiles();
        QCOMPARE(fs.entries.size(), size_t(1));
        const FileEntry &entry = *fs.entries.front();
        // Paths and names are stored lower-cased ("Models/GTA3.IMG" becomes "models/gta3.img").
        QCOMPARE(entry.path, path.toLower());
        QCOMPARE(entry.name, QFileInfo(path).fileName().toLower());
        QCOMPARE(entry.kind, kind);
        QCOMPARE(entry.size, quint32(size));
        QCOMPARE(entry.blockCount, blockCount);
        QCOMPARE(entry.blockSize, blockSize);
        // scanFiles alone assigns no archive id; only the archive scans do.
        QCOMPARE(entry.archiveId, -1);
        // The scan counts an audio file's parts as the published layout does.
        if (entry.kind == FileEntry::KindAudioFile) {
            // The scan's part count and size must agree with ContentLayout for the same size.
            QCOMPARE(ContentLayout::audioPartCount(entry.size), blockCount);
            QCOMPARE(ContentLayout::audioPartSize(entry.size), blockSize);
        }
    }

    // The driver's scan sequence on a small tree with upper-case names and real archives.
    void scanTree()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString root = dir.path();
        // Distinct seeds keep every file's content, and so its md5, distinct.
        const QByteArray exe = filled(5000, 1);
        QVERIFY(writeFile(root + QStringLiteral("/GTA_SA.exe"), exe));
        QVERIFY(writeFile(root + QStringLiteral("/Audio/SFX/GENRL"), filled(3000, 2)));
        QVERIFY(writeFile(root + QStringLiteral("/Config.json"), "{}"));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/Empty/Dir")));
#ifdef Q_OS_UNIX
        // A FIFO is not a file of the game; hashing it would block forever.
        QCOMPARE(::mkfifo(QFile::encodeName(root + QStringLiteral("/Empty/pipe")).constData(), 0600), 0);
#endif

        // Two IMG archives with members, one with a directory count of 0 and
        // one that claims four billion records in 100 bytes.
        const QByteArray player = filled(2048, 3), car = filled(4096, 4);
        // Each editor is closed in its own scope before the scan reads the archive.
        const QString gta3 = root + QStringLiteral("/Models/GTA3.IMG");
        QVERIFY(QDir().mkpath(root + QStringLiteral("/Models")));
        QVERIFY(ImgArchive::createEmpty(gta3));
        {
            ImgArchive::ArchiveEditor editor(gta3);
            QVERIFY(editor.open());
            QVERIFY(editor.append(QStringLiteral("Player.dff"), player));
            QVERIFY(editor.append(QStringLiteral("car.txd"), car));
            QVERIFY(editor.close());
        }
        const QString other = root + QStringLiteral("/Models/other.img");
        QVERIFY(ImgArchive::createEmpty(other));
        {
            ImgArchive::ArchiveEditor editor(other);
            QVERIFY(editor.open());
            QVERIFY(editor.append(QStringLiteral("a.dff"), filled(100, 5)));
            QVERIFY(editor.close());
        }
        // Both archives have a valid header but an unusable directory: one is empty, and one
        // claims more records than 100 bytes can hold. The scan is expected to demote both to
        // plain files with no id.
        QVERIFY(writeFile(root + QStringLiteral("/Models/none.img"), QByteArray("VER2\0\0\0\0", 8)));
        QByteArray huge(100, '\0');
        huge.replace(0, 8, QByteArray("VER2\xff\xff\xff\xee", 8));
        QVERIFY(writeFile(root + QStringLiteral("/Models/huge.img"), huge));

        // A package archive with two members, and a damaged one.
        const QByteArray content = filled(700, 6);
        // qCompress puts a four-byte length in front of the zlib stream; mid(4) drops it, leaving
        // what the package stores.
        const QByteArray stored = qCompress(content).mid(4);
        {
            QVERIFY(QDir().mkpath(root + QStringLiteral("/Data")));
            auto package = Package::Archive::open(root + QStringLiteral("/Data/Pack.RPAK"), true);
            QVERIFY(package);
            QVERIFY(package->addFile("a/b.txt", stored, quint32(content.size()), md5Hex(content).toLatin1(), false));
            // Given a placeholder md5 rather than its content's hash; the scan must still list it
            // as a member.
            QVERIFY(package->addFile("c.txt", stored, quint32(content.size()), QByteArray(32, 'f'), false));
            QVERIFY(package->save());
        }
        // Not a package at all: expected to become a plain file and to be listed in
        // brokenPackages.
        QVERIFY(writeFile(root + QStringLiteral("/Data/broken.rpak"), "not a package"));
        QFile exeFile(root + QStringLiteral("/GTA_SA.exe"));
        QVERIFY(exeFile.open(QIODevice::ReadWrite));
        // A fixed time, checked after readModificationTimes.
        QVERIFY(exeFile.setFileTime(QDateTime::fromSecsSinceEpoch(1600000000), QFileDevice::FileModificationTime));
        exeFile.close();

        FileSystem fs;
        fs.setRoot(root);
        fs.scanDirectories();
        fs.scanFiles();
        fs.scanImgArchives();
        fs.scanPackageArchives();
        fs.readModificationTimes();

        QStringList directories = fs.directories;
        directories.sort();
        // Directories come back lower-cased, empty ones included. The FIFO is created inside
        // "empty".
        QCOMPARE(directories, QStringList({"audio", "audio/sfx", "data", "empty", "empty/dir", "models"}));
        // Eight entries: the exe, the audio file, four .img files and two .rpak files. Config.json
        // and the FIFO are left out.
        QCOMPARE(fs.entries.size(), size_t(8));
        QVERIFY(!fs.findEntry(QStringLiteral("config.json")));

        FileEntry *gta3Entry = fs.findEntry(QStringLiteral("models/gta3.img"));
        FileEntry *otherEntry = fs.findEntry(QStringLiteral("models/other.img"));
        QVERIFY(gta3Entry && otherEntry);
        QCOMPARE(gta3Entry->kind, qint32(FileEntry::KindImgArchive));
        QCOMPARE(gta3Entry->name, QStringLiteral("gta3.img"));
        // The two archives with members get ids 0 and 1, in either order.
        QCOMPARE(QSet<qint32>({gta3Entry->archiveId, otherEntry->archiveId}), QSet<qint32>({0, 1}));
        QCOMPARE(fs.expectedImgSize(*gta3Entry), 415744u);
        QCOMPARE(gta3Entry->blockCount, 1u);
        const auto &members = fs.imgMembers.at(gta3Entry->archiveId);
        QCOMPARE(members.size(), size_t(2));
        QCOMPARE(members[0]->name, QStringLiteral("Player.dff"));
        QCOMPARE(members[0]->size, 2048u);
        // Player.dff fills one 2048-byte sector at 200, so car.txd starts right after it at 201.
        QCOMPARE(members[0]->sectorOffset, 200u);
        QCOMPARE(members[1]->name, QStringLiteral("car.txd"));
        QCOMPARE(members[1]->size, 4096u);
        QCOMPARE(members[1]->sectorOffset, 201u);
        for (const char *path : {"models/none.img", "models/huge.img"}) {
            const FileEntry *demoted = fs.findEntry(QString::fromLatin1(path));
            QVERIFY(demoted);
            QCOMPARE(demoted->kind, qint32(FileEntry::KindFile));
            QCOMPARE(demoted->archiveId, -1);
        }

        const FileEntry *pack = fs.findEntry(QStringLiteral("data/pack.rpak"));
        QVERIFY(pack);
        QCOMPARE(pack->kind, qint32(FileEntry::KindPackageArchive));
        QCOMPARE(pack->archiveId, 0);
        QCOMPARE(pack->blockCount, 1u);
        const FileEntry *member = fs.findPackageMember(*pack, QStringLiteral("/a/b.txt"));
        QVERIFY(member);
        // A package member's name is its full path.
        QCOMPARE(member->name, member->path);
        QCOMPARE(member->size, quint32(content.size()));
        // extra holds the stored, compressed size, while size is the original content's size.
        QCOMPARE(member->extra, quint32(stored.size()));
        QCOMPARE(member->md5, md5Hex(content));
        QVERIFY(fs.findPackageMember(*pack, QStringLiteral("/c.txt")));
        QCOMPARE(fs.findEntry(QStringLiteral("data/broken.rpak"))->kind, qint32(FileEntry::KindFile));
        QCOMPARE(fs.brokenPackages, QStringList({"data/broken.rpak"}));

        // Upper-case files on a case-sensitive disk are still found under their lower-case paths.
        QCOMPARE(fs.findEntry(QStringLiteral("gta_sa.exe"))->mtime, 1600000000u);
        // After readModificationTimes every entry has a nonzero time.
        for (const auto &entry : fs.entries)
            QVERIFY2(entry->mtime != 0, qPrintable(entry->path));

        // hashFiles covers whole files, the demoted archives included. hashImgMembers covers the
        // members of real archives only, so gta3's own md5 stays empty.
        fs.hashFiles();
        fs.hashImgMembers();
        QCOMPARE(fs.findEntry(QStringLiteral("gta_sa.exe"))->md5, md5Hex(exe));
        QCOMPARE(fs.findEntry(QStringLiteral("audio/sfx/genrl"))->md5, md5Hex(filled(3000, 2)));
        QCOMPARE(fs.findEntry(QStringLiteral("models/none.img"))->md5, md5Hex(QByteArray("VER2\0\0\0\0", 8)));
        QVERIFY(gta3Entry->md5.isEmpty()); // archives are hashed member by member
        QCOMPARE(members[0]->md5, md5Hex(player));
        QCOMPARE(members[1]->md5, md5Hex(car));
        // A member of 100 bytes occupies, and is hashed as, one whole sector.
        QCOMPARE(fs.imgMembers.at(otherEntry->archiveId).front()->md5, md5Hex(filled(100, 5) + QByteArray(1948, '\0')));

        // What the scan found survives the state text.
        fs.normalize();
        // After normalize, the state text must carry the scan's results in full: both digests of
        // the reloaded model must match.
        FileSystem state;
        state.parse(serialized(fs, true), true);
        QCOMPARE(state.digest(true), fs.digest(true));
        QCOMPARE(state.digest(false), fs.digest(false));
    }

    void hashFilesSignals()
    {
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.filePath(QStringLiteral("a.txt")), "alpha"));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("c.txt")), "gamma"));
        FileSystem fs;
        fs.setRoot(dir.path());
        // Four entries: two text files, an IMG archive that hashFiles skips, and "u" with an empty
        // name. The bar's current value is the entry's position in the list, so c.txt in fourth
        // place shows 4/4.
        fs.parse("[entries]\na.txt a.txt file 5 \nb.img b.img img_archive 0 0 1 0\n"
                 "u  file 0 \nc.txt c.txt file 5 \n",
                 false);
        QSignalSpy bars(&fs, &FileSystem::updateProgressBar);
        QSignalSpy files(&fs, &FileSystem::updateCurrentFile);
        SignalLog log;
        log.watch(fs);
        fs.hashFiles();
        QCOMPARE(log.events, QStringList({"resetBar", "resetFile", "file a.txt", "bar 1/4", "file c.txt", "bar 4/4",
                                          "resetBar", "resetFile"}));
        // Skipped entries emit nothing, so only the two hashed files move the bar.
        QCOMPARE(bars.count(), 2);
        QCOMPARE(bars.at(1).at(0).value<quint64>(), quint64(4));
        QCOMPARE(files.at(1).at(0).toString(), QStringLiteral("c.txt"));
        QCOMPARE(fs.entries[3]->md5, md5Hex("gamma"));

        // A file that cannot be opened ends the pass without the closing resets.
        QVERIFY(QFile::remove(dir.filePath(QStringLiteral("c.txt"))));
        // Cleared so the second pass hashes both files again; a.txt succeeds before c.txt fails.
        fs.entries[0]->md5.clear();
        fs.entries[3]->md5.clear();
        log.events.clear();
        fs.hashFiles();
        QCOMPARE(log.events, QStringList({"resetBar", "resetFile", "file a.txt", "bar 1/4"}));
        QCOMPARE(fs.entries[0]->md5, md5Hex("alpha"));
        QVERIFY(fs.entries[3]->md5.isEmpty());
    }

    void hashFilesStops()
    {
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.filePath(QStringLiteral("a")), "1"));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("b")), "2"));
        FileSystem fs;
        fs.setRoot(dir.path());
        fs.parse("[entries]\na a file 1 \nb b file 1 \n", false);
        SignalLog log;
        std::unique_ptr<QThread> worker(QThread::create([&] {
            // The first progress signal requests interruption of the worker itself, so the pass
            // stops before the second file and never emits its closing resets.
            QObject::connect(&fs, &FileSystem::updateProgressBar,
                             [] { QThread::currentThread()->requestInterruption(); });
            log.watch(fs);
            fs.hashFiles();
        }));
        worker->start();
        QVERIFY(worker->wait(10000));
        // The log was connected inside the worker and records only the events emitted before the
        // stop.
        QCOMPARE(log.events, QStringList({"resetBar", "resetFile", "file a", "bar 1/2"}));
        QCOMPARE(fs.entries[0]->md5, md5Hex("1"));
        QVERIFY(fs.entries[1]->md5.isEmpty());
    }

    void hashImgMembersSignals()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("x.img"));
        QVERIFY(ImgArchive::createEmpty(path));
        {
            ImgArchive::ArchiveEditor editor(path);
            QVERIFY(editor.open());
            QVERIFY(editor.append(QStringLiteral("one"), filled(2048, 1)));
            QVERIFY(editor.append(QStringLiteral("two"), filled(2048, 2)));
            QVERIFY(editor.close());
        }
        FileSystem fs;
        fs.setRoot(dir.path());
        // The list for id 4 has an unnamed middle member, and the list for id 9 belongs to no
        // archive entry. The bar total of 4 counts members across both lists.
        fs.parse("[entries]\nx.img x.img img_archive 0 4 1 0\n[img] 4\none 2048 \n 2048 \ntwo 2048 \n"
                 "[img] 9\norphan 2048 \n",
                 false);
        // The parsed text carries no sector offsets, so they are set by hand to where the editor
        // put the two members.
        fs.imgMembers.at(4)[0]->sectorOffset = 200;
        fs.imgMembers.at(4)[2]->sectorOffset = 201;
        SignalLog log;
        log.watch(fs);
        fs.hashImgMembers();
        // Four members in all; the unnamed one is skipped, and the list of id 9
        // has no archive, which ends the pass.
        QCOMPARE(log.events, QStringList({"resetBar", "resetFile", "file x.img", "bar 1/4", "file x.img", "bar 2/4"}));
        QCOMPARE(fs.imgMembers.at(4)[0]->md5, md5Hex(filled(2048, 1)));
        QCOMPARE(fs.imgMembers.at(4)[2]->md5, md5Hex(filled(2048, 2)));

        // With the orphan list gone the pass completes: two file and bar pairs between the opening
        // and closing resets make eight events.
        fs.imgMembers.erase(9);
        log.events.clear();
        fs.hashImgMembers();
        QCOMPARE(log.events.last(), QStringLiteral("resetFile"));
        QCOMPARE(log.events.size(), 8);
    }

    void hashFilesWithoutMd5()
    {
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.filePath(QStringLiteral("base/a")), "alpha"));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("base/b")), "beta"));
        FileSystem fs;
        // The model's root does not exist; the files are read from the base passed to
        // hashFilesWithoutMd5 instead.
        fs.setRoot(dir.filePath(QStringLiteral("elsewhere")));
        fs.parse("[entries]\na a file 5 \nb b file 4 known\nmissing missing file 1 \ni i img_archive 0 0 1 0\n", false);
        QStringList shown;
        fs.hashFilesWithoutMd5([&](const QString &path) { shown << path; }, dir.filePath(QStringLiteral("base")));
        // The callback sees each entry the pass attempts: entries with an empty md5 ("a" and the
        // absent "missing"). "b" already has one and the IMG archive is passed over.
        QCOMPARE(shown, QStringList({"a", "missing"}));
        QCOMPARE(fs.entries[0]->md5, md5Hex("alpha"));
        QCOMPARE(fs.entries[1]->md5, QStringLiteral("known"));
        QVERIFY(fs.entries[2]->md5.isEmpty());
    }

    void normalize()
    {
        FileSystem fs;
        fs.parse("[directories]\nb\na\nb\nA\n[entries]\n"
                 "z z file 1 first\nb b file 1 m\nz z file 2 second\na a file 1 m\n"
                 "r r rpak_archive 0 1 1 1\n"
                 "[img] 1\ny 2048 m\nx 2048 first\nx 4096 second\n"
                 "[rpak] 1\n/q /q 1 1 m\n/p /p 1 1 first\n/p /p 2 2 second\n",
                 false);
        // An entry with an empty name is dropped by normalize.
        fs.entries[1]->name.clear(); // blanked by a comparison: dropped
        fs.normalize();
        // Directories are sorted by code point and de-duplicated, so "A" comes before "a".
        QCOMPARE(fs.directories, QStringList({"A", "a", "b"}));
        QStringList paths;
        for (const auto &entry : fs.entries)
            paths << entry->path;
        // Entries are sorted by path and duplicates collapse; the dropped "b" is gone.
        QCOMPARE(paths, QStringList({"a", "r", "z"}));
        // Of the two "z" lines the first one read is kept.
        QCOMPARE(fs.entries[2]->md5, QStringLiteral("first"));
        // Member lists are sorted the same way: IMG members by name and package members by path,
        // keeping the first of duplicate names or paths.
        QCOMPARE(fs.imgMembers.at(1).size(), size_t(2));
        QCOMPARE(fs.imgMembers.at(1)[0]->name, QStringLiteral("x"));
        QCOMPARE(fs.imgMembers.at(1)[0]->md5, QStringLiteral("first"));
        QCOMPARE(fs.rpakMembers.at(1).size(), size_t(2));
        QCOMPARE(fs.rpakMembers.at(1)[0]->path, QStringLiteral("/p"));
        QCOMPARE(fs.rpakMembers.at(1)[0]->md5, QStringLiteral("first"));
    }

    void digest_data()
    {
        QTest::addColumn<QByteArray>("changed");
        QTest::addColumn<bool>("differsByHash");
        QTest::addColumn<bool>("differsByTime");
        const QByteArray base = sampleText(true);
        // QByteArray::replace changes every match. Each edited fragment occurs once in the sample,
        // so each row changes one field.
        auto edit = [&](const char *from, const char *to) { return QByteArray(base).replace(from, to); };
        // The rows show what each digest covers: digest(false) ignores times, and digest(true)
        // ignores the md5 of files and IMG members. Sizes, part counts, package member md5 and
        // directory names change both.
        QTest::newRow("member md5") << edit("car.txd 4096 ddd", "car.txd 4096 ddD") << true << false;
        QTest::newRow("member size") << edit("car.txd 4096", "car.txd 6144") << true << true;
        QTest::newRow("file mtime") << edit("1700000001", "1700000009") << false << true;
        QTest::newRow("file md5") << edit(" aaaa", " Aaaa") << true << false;
        QTest::newRow("package member md5") << edit("18 eee", "18 eeE") << true << true;
        QTest::newRow("audio parts") << edit(" 3 41943040", " 4 41943040") << true << true;
        // The same characters split into different names must change both digests, so names are
        // not simply run together.
        QTest::newRow("directory split differently") << edit("audio\nmodels\n", "audiom\nodels\n") << true << true;
    }

    void digest()
    {
        QFETCH(QByteArray, changed);
        QFETCH(bool, differsByHash);
        QFETCH(bool, differsByTime);
        FileSystem original, other;
        original.parse(sampleText(true), true);
        other.parse(changed, true);
        QCOMPARE(original.digest(false) != other.digest(false), differsByHash);
        QCOMPARE(original.digest(true) != other.digest(true), differsByTime);
        // Both digests are 32 lowercase characters.
        QCOMPARE(original.digest(true).size(), 32);
        QCOMPARE(original.digest(true), original.digest(true).toLower());
    }

    void digestIgnoresOrder()
    {
        FileSystem original, reordered;
        original.parse(sampleText(true), true);
        reordered.parse(sampleText(true), true);
        // Directories, entries and IMG member lists are reversed in place; the digests must not
        // change, and normalize must not change them either.
        std::reverse(reordered.directories.begin(), reordered.directories.end());
        std::reverse(reordered.entries.begin(), reordered.entries.end());
        for (auto &[id, members] : reordered.imgMembers)
            std::reverse(members.begin(), members.end());
        QCOMPARE(reordered.digest(false), original.digest(false));
        QCOMPARE(reordered.digest(true), original.digest(true));
        reordered.normalize();
        QCOMPARE(reordered.digest(true), original.digest(true));
    }

    void deepCopy()
    {
        FileSystem original;
        original.parse(sampleText(true), true);
        original.brokenPackages << QStringLiteral("data/y.rpak");
        FileSystem copy;
        copy.parse("[entries]\nold old file 1 m\n", false);
        // Assignment replaces the old content, drops the "old" entry, and takes over
        // brokenPackages and the current section ids. currentRpakId is 2 because "[rpak] 2" is the
        // sample's last header.
        copy = original;
        QCOMPARE(serialized(copy, true), serialized(original, true));
        QCOMPARE(copy.brokenPackages, original.brokenPackages);
        QCOMPARE(copy.currentImgId, original.currentImgId);
        QCOMPARE(copy.currentRpakId, 2);
        // Entries compare equal by value but are separate objects.
        QVERIFY(*copy.entries[0] == *original.entries[0]);
        QVERIFY(copy.entries[0].get() != original.entries[0].get());

        // Every kind of change to the original afterwards must leave the copy equal to a fresh
        // parse of the sample.
        original.entries[0]->md5 = QStringLiteral("changed");
        original.imgMembers.at(7)[0]->md5 = QStringLiteral("changed");
        original.rpakMembers.at(0).clear();
        original.removeEntry(QStringLiteral("models/gta3.img"));
        original.directories.clear();
        FileSystem fresh;
        fresh.parse(sampleText(true), true);
        QCOMPARE(serialized(copy, true), serialized(fresh, true));
    }

    void removeAndFind()
    {
        FileSystem fs;
        fs.parse("[entries]\na a file 1 first\na a file 1 second\np p rpak_archive 0 3 1 1\n"
                 "[rpak] 3\n/x /x 1 1 m\n/y /y 1 1 m\n",
                 false);
        // With two "a" entries, removeEntry removes the first, so findEntry then finds "second".
        fs.removeEntry(QStringLiteral("a"));
        QCOMPARE(fs.findEntry(QStringLiteral("a"))->md5, QStringLiteral("second"));
        // Removing a path that is not listed leaves both remaining entries.
        fs.removeEntry(QStringLiteral("absent"));
        QCOMPARE(fs.entries.size(), size_t(2));
        const FileEntry *package = fs.findEntry(QStringLiteral("p"));
        // Package members are removed by archive id and path; the other member of that list stays.
        fs.removePackageMember(3, QStringLiteral("/x"));
        QVERIFY(!fs.findPackageMember(*package, QStringLiteral("/x")));
        QVERIFY(fs.findPackageMember(*package, QStringLiteral("/y")));
        // clear empties the entries and the member maps.
        fs.clear();
        QVERIFY(fs.entries.empty() && fs.rpakMembers.empty());
    }
};

QTEST_GUILESS_MAIN(TestFileSystem)
#include "tst_filesystem.moc"
