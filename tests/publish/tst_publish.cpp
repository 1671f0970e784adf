/*
 * Runs the kestrin-publish binary from KESTRIN_BIN_DIR against source trees built under temporary
 * directories, then reads sync.lst back through FileSystem and checks each remote file against its
 * source bytes. initTestCase builds one shared tree in m_src with a plain file, a name holding
 * blanks, a classic IMG, a sparse audio file and a package. publishesEveryRemoteName and
 * republishWritesOnlyTheChange both use that tree, and the second changes it and then puts it
 * back. The remaining tests build private trees: they check that refused input leaves no sync.lst,
 * and that a second run on an unchanged tree replaces no output file, using the inode and
 * nanosecond time stamps from treeStamp.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <sys/stat.h>

#include "storage/filesystem.h"
#include "storage/imgarchive.h"
#include "storage/packagearchive.h"
#include "support/fixtures.h"

namespace {
// 70 MiB split at the 40 MiB blockSize checked below gives a 40 MiB and a 30 MiB part, so the
// bytes written at offset 10 and at 50 MiB land one in each part.
constexpr qint64 kAudioSize = 70 * 1024 * 1024; // two parts of 40 MiB and 30 MiB

// Every file below dir with its inode and modification time: a rewrite
// through a temporary file and rename changes the inode even when the
// content and the second stay the same.
QMap<QString, QString> treeStamp(const QString &dir)
{
    // Keys are relative to dir, so stamps taken of the same output tree on two runs compare equal
    // with QMap ==.
    QMap<QString, QString> stamp;
    // Only files are listed, dot files included; directories do not appear in the stamp.
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Value-initialised, so fields stat does not fill stay zero.
        struct stat st
        {
        };
        // A file that disappears between listing and stat is left out of the stamp instead of
        // failing.
        if (::stat(QFile::encodeName(path).constData(), &st) == 0)
            stamp.insert(QDir(dir).relativeFilePath(path),
                         QStringLiteral("%1 %2.%3").arg(st.st_ino).arg(st.st_mtim.tv_sec).arg(st.st_mtim.tv_nsec));
    }
    return stamp;
}

// Runs kestrin-publish; returns its exit code (-1 when it did not finish)
// and its output in *output.
int runPublish(const QStringList &args, QString *output)
{
    QProcess proc;
    // If KESTRIN_BIN_DIR is unset the program path becomes "/kestrin-publish".
    proc.start(qEnvironmentVariable("KESTRIN_BIN_DIR") + QStringLiteral("/kestrin-publish"), args);
    // Two minutes at most; on timeout *output is left unchanged.
    if (!proc.waitForFinished(120000))
        return -1;
    *output = QString::fromUtf8(proc.readAllStandardOutput() + proc.readAllStandardError());
    // A crash yields -1, which can never equal an expected exit code such as 0 or 1.
    return proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
}
} // namespace

class TestPublish : public QObject
{
    Q_OBJECT

private:
    // Holds every shared source and output directory and is removed with the test object.
    QTemporaryDir m_tmp;
    QString m_src;
    // Name and content pairs in the order classicImg lays them out.
    QList<QPair<QByteArray, QByteArray>> m_imgMembers;
    // Keys carry the leading slash that the list's member paths have.
    QMap<QByteArray, QByteArray> m_packageMembers; // member path -> content

    // Returns the combined output on the expected exit code, otherwise "timeout" or "exit N:
    // output", so a caller's contains check fails and prints the reason. Only exitCode is checked,
    // not exitStatus, and the timeout is five minutes.
    QString publish(const QString &edition, const QString &out, int expectedExit = 0)
    {
        QProcess proc;
        proc.start(qEnvironmentVariable("KESTRIN_BIN_DIR") + QStringLiteral("/kestrin-publish"),
                   {QStringLiteral("--edition"), edition, m_src, out});
        if (!proc.waitForFinished(300000))
            return QStringLiteral("timeout");
        const QString output = QString::fromUtf8(proc.readAllStandardOutput() + proc.readAllStandardError());
        if (proc.exitCode() != expectedExit)
            return QStringLiteral("exit %1: %2").arg(proc.exitCode()).arg(output);
        return output;
    }

    // A failing QVERIFY here returns from this helper only; the failure is recorded, but the
    // caller keeps running with a partly filled fs.
    static void parseList(const QString &out, FileSystem &fs)
    {
        const QByteArray list = readAll(out + QStringLiteral("/sync.lst"));
        QVERIFY(!list.isEmpty());
        const QByteArray hash = readAll(out + QStringLiteral("/sync.lst.hash"));
        // sync.lst.hash must hold exactly the lower-case hex MD5 of sync.lst, with nothing after
        // it.
        QCOMPARE(hash, QCryptographicHash::hash(list, QCryptographicHash::Md5).toHex());
        fs.parse(list, false);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        m_src = m_tmp.filePath(QStringLiteral("src"));
        // Distinct seeds give each random body different bytes.
        QVERIFY(writeFile(m_src + QStringLiteral("/GTA_SA.exe"), randomBytes(300000, 1)));
        // Mixed case and two blanks exercise the name mapping, which the expected list below shows
        // as data/weapon_list.dat.
        QVERIFY(writeFile(m_src + QStringLiteral("/Data/Weapon  List.dat"), "weapon list\n"));
        // Expected to be skipped with a warning and never listed.
        QVERIFY(writeFile(m_src + QStringLiteral("/junk.tmp"), "scratch"));
        m_imgMembers = {{"Player.dff", randomBytes(4096, 2)},
                        {"car.txd", randomBytes(2048, 3)},
                        {"zebra.col", randomBytes(6144, 4)}};
        QVERIFY(writeFile(m_src + QStringLiteral("/Models/GTA3.IMG"), classicImg(m_imgMembers)));

        // Sparse audio file over 60 MiB with a few distinct bytes in each part.
        QDir().mkpath(m_src + QStringLiteral("/Audio/SFX"));
        QFile audio(m_src + QStringLiteral("/Audio/SFX/GENRL"));
        QVERIFY(audio.open(QIODevice::WriteOnly));
        // Resizing without writing leaves the file sparse; every byte not written below reads as
        // zero.
        QVERIFY(audio.resize(kAudioSize));
        QVERIFY(audio.seek(10) && audio.write("first part") == 10);
        QVERIFY(audio.seek(50 * 1024 * 1024) && audio.write("second part") == 11);
        audio.close();

        // Two members, one text and one random binary, that the velora checks compare one by one.
        m_packageMembers = {{"/scripts/Main.lua", "print('hello')\n"}, {"/textures/Sky.png", randomBytes(10000, 5)}};
        QVERIFY(buildPackage(m_src + QStringLiteral("/packs/Game.rpak"), m_packageMembers));
    }

    void publishesEveryRemoteName_data()
    {
        QTest::addColumn<QString>("edition");
        QTest::newRow("classic") << "classic";
        QTest::newRow("velora") << "velora";
    }

    void publishesEveryRemoteName()
    {
        QFETCH(QString, edition);
        const QString out = m_tmp.filePath(QStringLiteral("out-") + edition);
        const QString first = publish(edition, out);
        QVERIFY2(first.contains(QStringLiteral("published")), qPrintable(first));
        QVERIFY2(first.contains(QStringLiteral("junk.tmp")), qPrintable(first)); // skipped with a warning

        FileSystem fs;
        parseList(out, fs);
        QStringList paths;
        for (const auto &e : fs.entries)
            paths << e->path;
        paths.sort();
        // Remote names are lower-cased and the blanks collapse to one underscore; junk.tmp is
        // absent.
        QCOMPARE(paths, QStringList({"audio/sfx/genrl", "data/weapon_list.dat", "gta_sa.exe", "models/gta3.img",
                                     "packs/game.rpak"}));
        // The list also records parent directories separately from the files.
        QVERIFY(fs.directories.contains(QStringLiteral("audio/sfx")));
        const QString remote = out + QStringLiteral("/filesystem/");

        // Plain files: the compressed layout of the source's bytes.
        for (const auto &[path, source] :
             {qMakePair(QStringLiteral("gta_sa.exe"), QStringLiteral("GTA_SA.exe")),
              qMakePair(QStringLiteral("data/weapon_list.dat"), QStringLiteral("Data/Weapon  List.dat"))}) {
            const QByteArray original = readAll(m_src + QLatin1Char('/') + source);
            const QByteArray body = readAll(remote + path + QStringLiteral(".compressed"));
            // .compressed files use qCompress layout: a 4-byte big-endian uncompressed length,
            // then the zlib stream.
            QCOMPARE(qFromBigEndian<quint32>(body.constData()), quint32(original.size()));
            QCOMPARE(qUncompress(body), original);
            QCOMPARE(fs.findEntry(path)->md5, md5Hex(original));
            QCOMPARE(fs.findEntry(path)->size, quint32(original.size()));
        }

        // Audio: raw parts of blockSize that join to the source.
        const FileEntry *audio = fs.findEntry(QStringLiteral("audio/sfx/genrl"));
        // The kind values 2, 1 and 3 checked in this test are the ones the list records for split
        // audio, IMG and package entries respectively.
        QCOMPARE(audio->kind, 2);
        QCOMPARE(audio->blockCount, 2u);
        // 41943040 is 40 MiB, so 70 MiB takes exactly parts b0 and b1.
        QCOMPARE(audio->blockSize, 41943040u);
        const QByteArray audioSource = readAll(m_src + QStringLiteral("/Audio/SFX/GENRL"));
        QByteArray joined = readAll(remote + QStringLiteral("audio/sfx/genrl.b0"));
        QCOMPARE(joined.size(), 41943040);
        joined += readAll(remote + QStringLiteral("audio/sfx/genrl.b1"));
        QVERIFY(joined == audioSource);
        QCOMPARE(audio->md5, md5Hex(audioSource));
        QVERIFY(!QFile::exists(remote + QStringLiteral("audio/sfx/genrl.b2")));

        // IMG archive: the whole static-header form in 16 MiB parts, and the
        // members one by one for the classic edition.
        const FileEntry *img = fs.findEntry(QStringLiteral("models/gta3.img"));
        QCOMPARE(img->kind, 1);
        // The small test archive fits in one 16 MiB part.
        QCOMPARE(img->blockCount, 1u);
        // Member lists are indexed by the entry's archiveId.
        const auto &members = fs.imgMembers.at(img->archiveId);
        QCOMPARE(int(members.size()), m_imgMembers.size());
        const QString whole = m_tmp.filePath(edition + QStringLiteral("-whole.img"));
        // The whole converted archive is decompressed to disk so ImgArchive can open it as a file.
        QVERIFY(writeFile(whole, qUncompress(readAll(remote + QStringLiteral("models/gta3.img.b0.compressed")))));
        QVERIFY(ImgArchive::isStaticHeader(whole));
        // The converted size must equal what FileSystem computes for this entry.
        QCOMPARE(QFileInfo(whole).size(), qint64(fs.expectedImgSize(*img)));
        ImgArchive::ArchiveEditor editor(whole);
        QVERIFY(editor.open());
        for (const auto &m : m_imgMembers) {
            const QString name = QString::fromLatin1(m.first);
            QCOMPARE(editor.read(editor.indexOf(name)), m.second);
            const auto listed =
                std::find_if(members.begin(), members.end(), [&](const auto &e) { return e->name == name; });
            QVERIFY(listed != members.end());
            QCOMPARE((*listed)->md5, md5Hex(m.second));
            const QString memberFile =
                remote + QStringLiteral("models/gta3.img_img/") + name + QStringLiteral(".compressed");
            if (edition == QLatin1String("classic"))
                QCOMPARE(qUncompress(readAll(memberFile)), m.second);
            else
                QVERIFY(!QFile::exists(memberFile));
        }
        editor.close();

        // Package archive: raw parts of blockSize plus its MD5 in the list,
        // and the stored blocks member by member for the new engine.
        const FileEntry *pkg = fs.findEntry(QStringLiteral("packs/game.rpak"));
        QCOMPARE(pkg->kind, 3);
        const QByteArray pkgSource = readAll(m_src + QStringLiteral("/packs/Game.rpak"));
        // The package is served raw and uncompressed as a single part equal to the source.
        QCOMPARE(readAll(remote + QStringLiteral("packs/game.rpak.b0")), pkgSource);
        QCOMPARE(pkg->md5, md5Hex(pkgSource));
        // Package members are looked up by archiveId, like IMG members.
        const auto &pkgMembers = fs.rpakMembers.at(pkg->archiveId);
        QCOMPARE(int(pkgMembers.size()), m_packageMembers.size());
        for (const auto &m : pkgMembers) {
            // An unknown member path yields an empty QByteArray, whose MD5 would not match.
            const QByteArray content = m_packageMembers.value(m->path.toUtf8());
            QCOMPARE(m->md5, md5Hex(content));
            const QString memberFile =
                remote + QStringLiteral("packs/game.rpak_rpak") + m->path + QStringLiteral(".compressed");
            if (edition == QLatin1String("velora")) {
                const QByteArray body = readAll(memberFile);
                QCOMPARE(qFromBigEndian<quint32>(body.constData()), m->size);
                // extra is the length of the zlib stream alone, the file size minus its 4-byte
                // length prefix.
                QCOMPARE(quint32(body.size() - 4), m->extra);
                QCOMPARE(qUncompress(body), content);
            } else {
                QVERIFY(!QFile::exists(memberFile));
            }
        }

        // Nothing else lies in the tree.
        QVERIFY(!QFile::exists(remote + QStringLiteral("junk.tmp.compressed")));

        // An unchanged source rewrites nothing.
        const QString again = publish(edition, out);
        // The leading colon and space anchor the count, so for example ": 10 files written" does
        // not match.
        QVERIFY2(again.contains(QStringLiteral(": 0 files written")), qPrintable(again));
    }

    // Works on the shared m_src; a failed check returns early and skips the restore at the end,
    // leaving the tree changed for later tests.
    void republishWritesOnlyTheChange()
    {
        const QString out = m_tmp.filePath(QStringLiteral("out-change"));
        QVERIFY(publish(QStringLiteral("velora"), out).contains(QStringLiteral("published")));
        const QString remote = out + QStringLiteral("/filesystem/");

        // Same path, not a copy: the changes below go straight into the shared source.
        const QString changeSrc = m_src;
        QVERIFY(writeFile(changeSrc + QStringLiteral("/Data/Weapon  List.dat"), "weapon list, second edition\n"));
        QVERIFY(writeFile(changeSrc + QStringLiteral("/Data/New.txt"), "new"));
        // Moved outside the source tree, so the publisher sees gta_sa.exe as removed.
        QVERIFY(QFile::rename(changeSrc + QStringLiteral("/GTA_SA.exe"), m_tmp.filePath(QStringLiteral("exe.bak"))));

        const QString output = publish(QStringLiteral("velora"), out);
        // The two writes are the changed weapon list and the new Data/New.txt.
        QVERIFY2(output.contains(QStringLiteral(": 2 files written")), qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral(" 1 removed")), qPrintable(output));
        QVERIFY(!QFile::exists(remote + QStringLiteral("gta_sa.exe.compressed")));
        QCOMPARE(qUncompress(readAll(remote + QStringLiteral("data/new.txt.compressed"))), QByteArray("new"));
        FileSystem fs;
        parseList(out, fs);
        QVERIFY(!fs.findEntry(QStringLiteral("gta_sa.exe")));
        QCOMPARE(fs.findEntry(QStringLiteral("data/weapon_list.dat"))->md5, md5Hex("weapon list, second edition\n"));

        // Restore the shared source for any later test.
        QVERIFY(QFile::remove(changeSrc + QStringLiteral("/Data/New.txt")));
        QVERIFY(QFile::rename(m_tmp.filePath(QStringLiteral("exe.bak")), changeSrc + QStringLiteral("/GTA_SA.exe")));
        QVERIFY(writeFile(changeSrc + QStringLiteral("/Data/Weapon  List.dat"), "weapon list\n"));
    }

    // An empty second name means only the first file is written.
    void refusesBadInput_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("message");
        QTest::newRow("names that collide once lower-cased") << "Readme.TXT"
                                                             << "readme.txt"
                                                             << "both become";
        QTest::newRow("names that collide once blanks are replaced") << "a b.txt"
                                                                     << "a_b.txt"
                                                                     << "both become";
        QTest::newRow("damaged package") << "broken.rpak"
                                         << ""
                                         << "cannot be read";
    }

    // Output goes to an "out" directory under a fresh parent, so the absence of out/sync.lst shows
    // nothing was published.
    void refusesBadInput()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, message);
        QTemporaryDir src;
        QTemporaryDir outParent;
        // For the damaged package row the body "x" is not a valid package.
        QVERIFY(writeFile(src.filePath(first), "x"));
        if (!second.isEmpty())
            QVERIFY(writeFile(src.filePath(second), "y"));
        QProcess proc;
        proc.start(qEnvironmentVariable("KESTRIN_BIN_DIR") + QStringLiteral("/kestrin-publish"),
                   {QStringLiteral("--edition"), QStringLiteral("classic"), src.path(),
                    outParent.filePath(QStringLiteral("out"))});
        QVERIFY(proc.waitForFinished(60000));
        QCOMPARE(proc.exitCode(), 1);
        // Only stderr is searched here, unlike runPublish, which joins both streams.
        const QString err = QString::fromUtf8(proc.readAllStandardError());
        QVERIFY2(err.contains(message), qPrintable(err));
        QVERIFY(!QFile::exists(outParent.filePath(QStringLiteral("out/sync.lst"))));
    }

    // Things a launcher would misread or never get whole: publishing them
    // must fail rather than serve a list that does not describe the tree.
    void refusesWhatPlayersCouldNotGet_data()
    {
        QTest::addColumn<QString>("edition");
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("message");
        // Each fixture runs once for each edition.
        for (const char *edition : {"classic", "velora"}) {
            QTest::addRow("%s: package member with a blank", edition) << edition << "member with a blank"
                                                                      << "cannot describe";
            QTest::addRow("%s: IMG archive cut short", edition) << edition << "img cut short"
                                                                << "is damaged";
            QTest::addRow("%s: output inside the source", edition) << edition << "output inside"
                                                                   << "inside each other";
            QTest::addRow("%s: output is the source", edition) << edition << "output is source"
                                                               << "inside each other";
            QTest::addRow("%s: one remote name for two files", edition) << edition << "remote name taken"
                                                                        << "would both be published as "
                                                                           "models/gta3.img.b0.compressed";
        }
    }

    void refusesWhatPlayersCouldNotGet()
    {
        QFETCH(QString, edition);
        QFETCH(QString, fixture);
        QFETCH(QString, message);
        QTemporaryDir tmp;
        const QString src = tmp.filePath(QStringLiteral("src"));
        // Not const because two fixtures point the output into the source.
        QString out = tmp.filePath(QStringLiteral("out"));
        QVERIFY(writeFile(src + QStringLiteral("/data/readme.txt"), "readme"));
        if (fixture == QLatin1String("member with a blank")) {
            QVERIFY(buildPackage(src + QStringLiteral("/packs/p.rpak"), {{"/my file.txt", "two words"}}));
        } else if (fixture == QLatin1String("img cut short")) {
            QVERIFY(writeFile(src + QStringLiteral("/models/gta3.img"),
                              classicImg({{"a.dff", randomBytes(4096, 7)}, {"b.dff", randomBytes(8192, 8)}})));
            QFile img(src + QStringLiteral("/models/gta3.img"));
            QVERIFY(img.resize(img.size() - 4096)); // half of b.dff is gone
        } else if (fixture == QLatin1String("remote name taken")) {
            // The archive's first part and the plain file share one remote name.
            QVERIFY(writeFile(src + QStringLiteral("/models/gta3.img"), classicImg({{"a.dff", randomBytes(4096, 7)}})));
            // As a plain file this becomes models/gta3.img.b0.compressed, the same remote name as
            // the archive's first part.
            QVERIFY(writeFile(src + QStringLiteral("/models/gta3.img.b0"), "not a part"));
        } else if (fixture == QLatin1String("output inside")) {
            out = src + QStringLiteral("/out");
        } else {
            out = src;
        }
        // Only the top level of the source is listed, which is where an output directory would be
        // created.
        const QStringList before = QDir(src).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

        QString output;
        QCOMPARE(runPublish({QStringLiteral("--edition"), edition, src, out}, &output), 1);
        QVERIFY2(output.contains(message), qPrintable(output));
        QVERIFY(!QFile::exists(out + QStringLiteral("/sync.lst")));
        // Nothing was made inside the source either.
        QCOMPARE(QDir(src).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
    }

    // A re-run on an unchanged tree leaves every output file alone, the list
    // and its hash included, also for members whose package holds no hash
    // text; and a path that begins with "[" does not hide the package MD5
    // of the list lines after it.
    void unchangedTreeRewritesNothing_data()
    {
        QTest::addColumn<QString>("edition");
        QTest::newRow("classic") << "classic";
        QTest::newRow("velora") << "velora";
    }

    // The [Notes].txt file checks that the bracketed path is listed and that the package line
    // after it still carries its MD5.
    void unchangedTreeRewritesNothing()
    {
        QFETCH(QString, edition);
        QTemporaryDir tmp;
        const QString src = tmp.filePath(QStringLiteral("src"));
        const QString out = tmp.filePath(QStringLiteral("out"));
        QVERIFY(writeFile(src + QStringLiteral("/[Notes].txt"), "notes"));
        QVERIFY(writeFile(src + QStringLiteral("/models/gta3.img"), classicImg({{"a.dff", randomBytes(4096, 9)}})));
        QVERIFY(QDir().mkpath(src + QStringLiteral("/packs")));
        // A scoped archive object that is reset before publishing runs.
        auto package = Package::Archive::open(src + QStringLiteral("/packs/p.rpak"), true);
        QVERIFY(package);
        const QByteArray hashed("hashed member");
        const QByteArray unhashed("member without a hash text");
        // qCompress(...).mid(4) drops the 4-byte length prefix, leaving the raw zlib stream; the
        // uncompressed size is passed separately.
        QVERIFY(package->addFile("/a/hashed.txt", qCompress(hashed).mid(4), quint32(hashed.size()),
                                 md5Hex(hashed).toLatin1(), false));
        // An empty hash text gives the member with no stored hash.
        QVERIFY(package->addFile("/a/unhashed.txt", qCompress(unhashed).mid(4), quint32(unhashed.size()), QByteArray(),
                                 false));
        QVERIFY(package->save());
        package.reset();

        const QStringList args{QStringLiteral("--edition"), edition, src, out};
        QString output;
        QCOMPARE(runPublish(args, &output), 0);
        FileSystem fs;
        parseList(out, fs);
        QVERIFY(fs.findEntry(QStringLiteral("[notes].txt")));
        const FileEntry *pkg = fs.findEntry(QStringLiteral("packs/p.rpak"));
        QVERIFY(pkg);
        // The package MD5 in the list is computed over the whole package file.
        QCOMPARE(pkg->md5, md5Hex(readAll(src + QStringLiteral("/packs/p.rpak"))));
        // Only velora publishes members separately; the member without a hash text must still be
        // written and decompress to its content.
        if (edition == QLatin1String("velora"))
            QCOMPARE(
                qUncompress(readAll(out + QStringLiteral("/filesystem/packs/p.rpak_rpak/a/unhashed.txt.compressed"))),
                unhashed);

        const QMap<QString, QString> first = treeStamp(out);
        QVERIFY(first.contains(QStringLiteral("sync.lst")) && first.contains(QStringLiteral("sync.lst.hash")));
        // 20 ms makes any rewrite show in the nanosecond modification time as well as the inode.
        QTest::qWait(20); // so that a rewrite would also show in the time stamps
        QCOMPARE(runPublish(args, &output), 0);
        QVERIFY2(output.contains(QStringLiteral(": 0 files written")), qPrintable(output));
        // Equal stamps mean no output file was created, removed or replaced.
        QCOMPARE(treeStamp(out), first);
    }

    // The stage falls back to copies when the work directory lies on another
    // file system than the source; IMG archives still go out converted.
    void imgConvertedWhereverTheWorkDirectoryLies()
    {
        struct stat shm
        {
        };
        struct stat tmpStat
        {
        };
        // Both stats must succeed and report different devices, otherwise the cross-filesystem
        // path cannot be exercised.
        if (::stat("/dev/shm", &shm) != 0 || ::stat(QFile::encodeName(m_tmp.path()).constData(), &tmpStat) != 0 ||
            shm.st_dev == tmpStat.st_dev)
            QSKIP("needs /dev/shm on a file system of its own");
        // The XXXXXX suffix is replaced by QTemporaryDir with a unique name.
        QTemporaryDir work(QStringLiteral("/dev/shm/kestrin-publish-test-XXXXXX"));
        QVERIFY(work.isValid());
        QTemporaryDir tmp;
        const QString src = tmp.filePath(QStringLiteral("src"));
        const QString out = tmp.filePath(QStringLiteral("out"));
        QVERIFY(writeFile(src + QStringLiteral("/models/gta3.img"), classicImg(m_imgMembers)));
        const QStringList args{
            QStringLiteral("--edition"), QStringLiteral("classic"), QStringLiteral("--work"), work.path(), src, out};
        QString output;
        QCOMPARE(runPublish(args, &output), 0);

        FileSystem fs;
        parseList(out, fs);
        const FileEntry *img = fs.findEntry(QStringLiteral("models/gta3.img"));
        QVERIFY(img);
        const QString whole = tmp.filePath(QStringLiteral("whole.img"));
        QVERIFY(
            writeFile(whole, qUncompress(readAll(out + QStringLiteral("/filesystem/models/gta3.img.b0.compressed")))));
        QVERIFY(ImgArchive::isStaticHeader(whole));
        // The list's size for the IMG entry is the size of the converted whole archive, not of the
        // classic source.
        QCOMPARE(QFileInfo(whole).size(), qint64(img->size));
        QCOMPARE(img->size, fs.expectedImgSize(*img));

        const QMap<QString, QString> first = treeStamp(out);
        QCOMPARE(runPublish(args, &output), 0);
        // A rerun with the same work directory must leave the output tree untouched.
        QCOMPARE(treeStamp(out), first);
    }
};

// Runs the tests without a GUI application; the moc include supplies the Q_OBJECT code for this
// file.
QTEST_GUILESS_MAIN(TestPublish)
#include "tst_publish.moc"
