// One cycle's pieces around the plan, on models built in code and a fake
// driver: the comparison (quick exit, hashing what changed), the executor
// (deletions on disk, the order of the hand-over to the scheduler, hostile
// paths) and the recorder (completion notices, saving from several threads).
// The rules of the plan itself are tabled in tst_syncplan.cpp.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

#include "core/edition.h"
#include "core/launcherdir.h"
#include "download/filedownloader.h"
#include "storage/binarylist.h"
#include "storage/filesystem.h"
#include "storage/imgarchive.h"
#include "storage/packagearchive.h"
#include "sync/planexecutor.h"
#include "sync/staterecorder.h"
#include "sync/syncdiffhandler.h"
#include "sync/synccycle.h"
#include "sync/syncdriver.h"
#include "support/fixtures.h"
#include "tests/sync/readonlyfile.h"
#include "tests/sync/syncmodel.h"
#include "tools/sync/demobuild.h"

namespace {

QString fakeMd5(char c)
{
    // 32 copies of one character, the length of a hex MD5. The letter tells the made-up digests
    // apart.
    return QString(32, QLatin1Char(c));
}

// The defaults give a plain file with digest 'a'×32, mtime 1000 and size 10.
FileEntry *addEntry(FileSystem &fs, const QString &path, FileEntry::Kind kind = FileEntry::KindFile,
                    const QString &md5 = fakeMd5('a'), quint32 mtime = 1000, quint32 size = 10)
{
    return SyncModel::addEntry(fs, path, kind, md5, mtime, size);
}

// members: name (IMG) or "/member/path" (package) -> md5
FileEntry *addArchive(FileSystem &fs, const QString &path, FileEntry::Kind kind, qint32 id,
                      const QList<QPair<QString, QString>> &members, const QString &md5 = QString())
{
    // The archive's own digest defaults to empty. Its members go into the IMG or package member
    // map under the same id the entry carries.
    FileEntry *archive = addEntry(fs, path, kind, md5);
    archive->archiveId = id;
    const bool package = kind == FileEntry::KindPackageArchive;
    auto &list = package ? fs.rpakMembers[id] : fs.imgMembers[id];
    for (const auto &member : members)
        SyncModel::addMember(list, member.first, package, member.second);
    return archive;
}

// The same file on disk, in the saved state and in the scan.
void addEverywhere(FileSystem &scanned, FileSystem &local, const QString &path, const QString &md5 = fakeMd5('a'))
{
    // The scan side has no digest, as an unhashed scan has none, while the saved state carries
    // md5. Both get the default mtime of 1000, so the file counts as untouched.
    addEntry(scanned, path, FileEntry::KindFile, QString());
    addEntry(local, path, FileEntry::KindFile, md5);
}

const Edition &editionOf(bool velora)
{
    return Edition::fromVeloraOption(velora);
}

// The driver as the comparison and the scheduler see it; it only counts.
class FakeDriver final : public SyncDriver
{
public:
    void updateProgressBar(quint64, quint64) override {}
    void updateCurrentFile(const QString &, const QString &) override {}
    // Only saves are counted; progress and current-file calls are ignored.
    void saveLocalState() override { ++saves; }

    int saves = 0;
};

// The scheduler as the driver makes it for a cycle, filled from a plan.
std::unique_ptr<FileDownloader> filledScheduler(const QString &game, FakeDriver &driver, bool velora,
                                                const SyncPlan &plan, const FileSystem &remote,
                                                const QStringList &broken)
{
    // fillScheduler fills the scheduler from the plan, the remote list and the packages the scan
    // could not open.
    auto scheduler = std::make_unique<FileDownloader>(game, &driver, nullptr, Edition::fromVeloraOption(velora));
    PlanExecutor::fillScheduler(plan, remote, broken, *scheduler);
    return scheduler;
}

} // namespace

class TestSyncDiffHandler : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    FakeDriver m_driver;
    QString m_game;

    // A fresh, empty game directory of the edition.
    FakeDriver &owner(bool velora)
    {
        // Resetting the driver sets saves to 0, so each row counts only its own saves. The game
        // directory is wiped and made again.
        m_driver = FakeDriver();
        m_game = editionOf(velora).gameDirectory(m_dir.path());
        QDir(m_game).removeRecursively();
        QDir().mkpath(m_game);
        return m_driver;
    }

    SyncPlan compare(bool velora, FileSystem &scanned, FileSystem &local, FileSystem &remote,
                     bool stateJustBuilt = false)
    {
        // A handler is built for each call on the current game directory and m_driver, so owner()
        // must run first.
        return SyncDiffHandler(m_game, editionOf(velora), m_driver).compare(scanned, local, remote, stateJustBuilt);
    }

    void deleteExtras(bool velora, SyncPlan &plan, FileSystem &local, const FileSystem &scanned)
    {
        // The executor edits local in place: entries it deletes from disk leave the state too.
        PlanExecutor(m_game, editionOf(velora), local, scanned.brokenPackages).deleteExtras(plan);
    }

    void write(const QString &relative, const QByteArray &content)
    {
        QVERIFY(DemoBuild::writeFile(m_game + QLatin1Char('/') + relative, content));
    }

    // Scans the game directory the way the driver does.
    void scan(FileSystem &fs, bool hash)
    {
        // Without hashing, only the tree is read. With hashing, file digests and IMG member
        // digests are computed as well.
        fs.setRoot(m_game);
        fs.scanTree();
        if (hash) {
            fs.hashFiles();
            fs.hashImgMembers();
        }
    }

    // A hashed scan of the game directory, with a local state and a remote
    // list that both match it.
    void scanAsStateAndList(FileSystem &scanned, FileSystem &local, FileSystem &remote)
    {
        scan(scanned, true);
        // The hashed scan is serialized and parsed back twice, once as a state and once as a list.
        // All three then agree with the disk, so whatever a test changes afterwards is the only
        // difference.
        QByteArray text;
        scanned.serialize(text, true);
        local.parse(text, true);
        remote.parse(text, false);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Every test works below m_dir, which is also made the launcher's directory.
        setLauncherDir(m_dir.path());
    }

    void quickExitAndRehash_data()
    {
        QTest::addColumn<bool>("velora");
        QTest::addColumn<bool>("touched");
        QTest::addColumn<bool>("contentChanged");
        QTest::addColumn<QStringList>("expected");
        const QStringList none;
        const QStringList changed = {QStringLiteral("file Changed data/a.txt")};
        // Each case runs for both editions: untouched (same times), touched with the same bytes,
        // and touched with new bytes.
        for (bool velora : {false, true}) {
            const char *edition = velora ? "velora" : "classic";
            QTest::addRow("%s: nothing changed", edition) << velora << false << false << none;
            QTest::addRow("%s: touched, same content", edition) << velora << true << false << none;
            QTest::addRow("%s: touched, new content", edition) << velora << true << true << changed;
        }
    }

    // The quick exit decides from modification times and digests; a file is
    // read only when its modification time changed.
    void quickExitAndRehash()
    {
        QFETCH(bool, velora);
        QFETCH(bool, touched);
        QFETCH(bool, contentChanged);
        QFETCH(QStringList, expected);
        FakeDriver &driver = owner(velora);
        const QByteArray content = "content on disk\n";
        write(QStringLiteral("data/a.txt"), content);

        // The state and the list claim a hash the disk does not have unless
        // the content "did not change": only hashing can notice.
        const QString claimed = contentChanged || !touched ? fakeMd5('a') : md5Hex(content);
        FileSystem scanned, local, remote;
        for (FileSystem *fs : {&scanned, &local, &remote})
            fs->directories << QStringLiteral("data");
        // Touched means only the scan's time moves, from 1000 to 2000.
        addEntry(scanned, QStringLiteral("data/a.txt"), FileEntry::KindFile, QString(), touched ? 2000 : 1000);
        addEntry(local, QStringLiteral("data/a.txt"), FileEntry::KindFile, claimed, 1000);
        addEntry(remote, QStringLiteral("data/a.txt"), FileEntry::KindFile, claimed, 0);

        const SyncPlan plan = compare(velora, scanned, local, remote);
        QCOMPARE(SyncModel::describe(plan), expected);
        QCOMPARE(plan.hasWork(), !expected.isEmpty());
        // The updated state is saved once, and only when it was updated.
        QCOMPARE(driver.saves, touched ? 1 : 0);
        const FileEntry *entry = local.findEntry(QStringLiteral("data/a.txt"));
        QVERIFY(entry);
        QCOMPARE(entry->md5, touched ? md5Hex(content) : fakeMd5('a'));
        QCOMPARE(entry->mtime, touched ? 2000u : 1000u);
    }

    void veloraImgMemberHashes_data()
    {
        QTest::addColumn<bool>("touched");
        QTest::newRow("archive unchanged since saved") << false;
        QTest::newRow("archive touched since saved") << true;
    }

    // The new engine's state knows an IMG archive by its members' hashes:
    // taken over from the saved state while the archive's modification time
    // is unchanged, read from the archive otherwise. The list names the bytes
    // on disk: only the state that still claims others fetches the archive.
    void veloraImgMemberHashes()
    {
        QFETCH(bool, touched);
        owner(true);
        const QString path = QStringLiteral("models/gta3.img");
        QVERIFY(DemoBuild::writeImgArchive(m_game + QLatin1Char('/') + path, {{QStringLiteral("a.dff"), "fresh"}}));
        // IMG members fill whole sectors, so the digest on disk is that of "fresh" padded with
        // zeros to SectorSize.
        const QString onDisk = md5Hex(QByteArray("fresh").leftJustified(int(ImgArchive::SectorSize), '\0'));
        FileSystem scanned, local, remote;
        addArchive(scanned, path, FileEntry::KindImgArchive, 0, {{"a.dff", QString()}});
        FileEntry *saved = addArchive(local, path, FileEntry::KindImgArchive, 0, {{"a.dff", fakeMd5('a')}});
        // Both sides default to mtime 1000, so 999 makes the saved archive look touched.
        if (touched)
            saved->mtime = 999;
        addArchive(remote, path, FileEntry::KindImgArchive, 0, {{"a.dff", onDisk}});

        const SyncPlan plan = compare(true, scanned, local, remote);
        const FileEntry *archive = local.findEntry(path);
        QVERIFY(archive);
        // Untouched, the stale 'a'×32 is kept, differs from the list, and the archive is Changed.
        // Touched, the real digest is read, matches the list, and nothing is left to do.
        QCOMPARE(local.imgMembers.at(archive->archiveId).at(0)->md5, touched ? onDisk : fakeMd5('a'));
        QCOMPARE(SyncModel::describe(plan),
                 touched ? QStringList() : QStringList{QStringLiteral("file Changed models/gta3.img")});
    }

    // A package the scan could not open is deleted first and then fetched
    // whole; its member group is not handed over on top.
    void brokenPackageIsFetchedWhole()
    {
        FakeDriver &driver = owner(true);
        write(QStringLiteral("data/p.rpak"), "not a package");
        FileSystem scanned, local, remote;
        // An unhashed scan is enough to notice a package that cannot be opened; it is listed in
        // brokenPackages.
        scan(scanned, false);
        QCOMPARE(scanned.brokenPackages, QStringList{QStringLiteral("data/p.rpak")});
        local.directories << QStringLiteral("data");
        remote.directories << QStringLiteral("data");
        const QList<QPair<QString, QString>> members = {{"/a.lua", fakeMd5('a')}};
        const QList<QPair<QString, QString>> newMembers = {{"/a.lua", fakeMd5('b')}};
        FileEntry *localPackage =
            addArchive(local, QStringLiteral("data/p.rpak"), FileEntry::KindPackageArchive, 0, members, fakeMd5('p'));
        // The times match, so only the broken list marks the package as needing work.
        localPackage->mtime = scanned.entries.front()->mtime;
        addArchive(remote, QStringLiteral("data/p.rpak"), FileEntry::KindPackageArchive, 0, newMembers, fakeMd5('p'));

        SyncPlan plan = compare(true, scanned, local, remote);
        QVERIFY(SyncModel::describe(plan).contains(QStringLiteral("file Changed data/p.rpak")));

        // The broken package leaves the disk and the local state before anything is scheduled.
        deleteExtras(true, plan, local, scanned);
        QVERIFY(!QFileInfo::exists(m_game + QStringLiteral("/data/p.rpak")));
        QVERIFY(!local.findEntry(QStringLiteral("data/p.rpak")));

        const auto scheduler = filledScheduler(m_game, driver, true, plan, remote, scanned.brokenPackages);
        const auto &items = scheduler->items();
        // There is exactly one item: the package fetched whole, carrying its one listed member,
        // with no separate member group added.
        QCOMPARE(int(items.size()), 1);
        QCOMPARE(items[0]->kind, qint32(DownloadItem::PackageArchiveFile));
        QCOMPARE(items[0]->path, QStringLiteral("data/p.rpak"));
        QVERIFY(items[0]->whole);
        QCOMPARE(items[0]->packageMembers.size(), 1);
    }

    void prepareDownloadsOrder_data()
    {
        QTest::addColumn<bool>("velora");
        // Each line is an item's kind as a number, its path, the whole and create flags, and its
        // member count.
        QTest::addColumn<QStringList>("expected"); // kind path whole create members
        // Classic yields no package items, so the rpak member change produces nothing. new.img
        // comes whole with two members, and gta3.img stays a group of two: a changed a.dff and a
        // new c.dff.
        QTest::newRow("classic") << false
                                 << QStringList{QStringLiteral("0 a.txt - - 0"), QStringLiteral("2 audio/x - - 0"),
                                                QStringLiteral("1 models/new.img whole create 2"),
                                                QStringLiteral("1 models/gta3.img - - 2")};
        // On the new engine the changed package member comes first as a group. Both IMG archives
        // come whole with create set, and q.rpak, listed only remotely, comes whole as well.
        QTest::newRow("velora") << true
                                << QStringList{QStringLiteral("3 data/p.rpak - - 1"),
                                               QStringLiteral("0 a.txt - - 0"),
                                               QStringLiteral("2 audio/x - - 0"),
                                               QStringLiteral("3 data/q.rpak whole create 1"),
                                               QStringLiteral("1 models/gta3.img whole create 2"),
                                               QStringLiteral("1 models/new.img whole create 2")};
    }

    // Directories first, then package member groups, whole files by kind, and
    // IMG member groups last.
    void prepareDownloadsOrder()
    {
        QFETCH(bool, velora);
        QFETCH(QStringList, expected);
        FakeDriver &driver = owner(velora);
        FileSystem scanned, local, remote;
        const QString a = fakeMd5('a'), b = fakeMd5('b');
        for (FileSystem *fs : {&scanned, &local, &remote})
            fs->directories << QStringLiteral("data") << QStringLiteral("models") << QStringLiteral("audio");
        // newdir exists only in the list, so it is the only directory handed over.
        remote.directories << QStringLiteral("newdir");
        addArchive(scanned, QStringLiteral("models/gta3.img"), FileEntry::KindImgArchive, 0, {{"a.dff", a}});
        addArchive(local, QStringLiteral("models/gta3.img"), FileEntry::KindImgArchive, 0, {{"a.dff", a}});
        addArchive(remote, QStringLiteral("models/gta3.img"), FileEntry::KindImgArchive, 0,
                   {{"a.dff", b}, {"c.dff", a}});
        addArchive(scanned, QStringLiteral("data/p.rpak"), FileEntry::KindPackageArchive, 0, {{"/x", a}}, a);
        addArchive(local, QStringLiteral("data/p.rpak"), FileEntry::KindPackageArchive, 0, {{"/x", a}}, a);
        addArchive(remote, QStringLiteral("data/p.rpak"), FileEntry::KindPackageArchive, 0, {{"/x", b}}, a);
        addArchive(remote, QStringLiteral("models/new.img"), FileEntry::KindImgArchive, 1, {{"n1", a}, {"n2", a}});
        addEntry(remote, QStringLiteral("a.txt"));
        FileEntry *audio = addEntry(remote, QStringLiteral("audio/x"), FileEntry::KindAudioFile);
        audio->blockCount = 2;
        audio->blockSize = 5;
        if (velora)
            addArchive(remote, QStringLiteral("data/q.rpak"), FileEntry::KindPackageArchive, 1, {{"/y", a}}, a);
        // gone.txt is on disk and in the state but not in the list. Its deletion never shows among
        // the scheduler's items.
        addEverywhere(scanned, local, QStringLiteral("gone.txt"));

        const SyncPlan plan = compare(velora, scanned, local, remote);
        const auto scheduler = filledScheduler(m_game, driver, velora, plan, remote, scanned.brokenPackages);

        QCOMPARE(scheduler->directories(), QStringList{QStringLiteral("newdir")});
        QStringList items;
        for (const auto &item : scheduler->items()) {
            // The count adds both member lists of the item.
            items << QStringLiteral("%1 %2 %3 %4 %5")
                         .arg(item->kind)
                         .arg(item->path, item->whole ? QStringLiteral("whole") : QStringLiteral("-"),
                              item->create ? QStringLiteral("create") : QStringLiteral("-"))
                         .arg(item->imgMembers.size() + item->packageMembers.size());
        }
        QCOMPARE(items, expected);
    }

    // Deleting, classic: extra IMG members leave the archive (and the state),
    // extra files and directories leave the disk; protected names stay.
    void deleteClassic()
    {
        owner(false);
        QVERIFY(DemoBuild::writeImgArchive(m_game + QStringLiteral("/models/gta3.img"),
                                           {{QStringLiteral("keep.dff"), "keep"}, {QStringLiteral("old.dff"), "old"}}));
        write(QStringLiteral("keep.txt"), "keep");
        write(QStringLiteral("stale.txt"), "stale");
        // enbseries is missing from the list below, yet it never appears as an Extra directory and
        // survives. Its files and its shaders subfolder do not.
        write(QStringLiteral("enbseries/enbseries.ini"), "enb");
        write(QStringLiteral("enbseries/shaders/x.fx"), "fx");
        write(QStringLiteral("data/compressed/c.dat"), "c");

        FileSystem scanned, local, remote;
        scanAsStateAndList(scanned, local, remote);
        remote.removeEntry(QStringLiteral("stale.txt"));
        remote.removeEntry(QStringLiteral("enbseries/enbseries.ini"));
        remote.removeEntry(QStringLiteral("enbseries/shaders/x.fx"));
        remote.removeEntry(QStringLiteral("data/compressed/c.dat"));
        // Only models and data stay listed, so enbseries, enbseries/shaders and data/compressed
        // are all unlisted.
        remote.directories = QStringList{QStringLiteral("models"), QStringLiteral("data")};
        const FileEntry *remoteImg = remote.findEntry(QStringLiteral("models/gta3.img"));
        auto &members = remote.imgMembers[remoteImg->archiveId];
        members.erase(std::remove_if(members.begin(), members.end(),
                                     [](const auto &m) { return m->name == QLatin1String("old.dff"); }),
                      members.end());

        SyncPlan plan = compare(false, scanned, local, remote, true);
        QCOMPARE(
            SyncModel::describe(plan),
            (QStringList{QStringLiteral("dir Extra data/compressed"), QStringLiteral("dir Extra enbseries/shaders"),
                         QStringLiteral("file Extra enbseries/enbseries.ini"),
                         QStringLiteral("file Extra enbseries/shaders/x.fx"), QStringLiteral("file Extra stale.txt"),
                         QStringLiteral("img Extra models/gta3.img:old.dff")}));
        deleteExtras(false, plan, local, scanned);

        QVERIFY(QFileInfo::exists(m_game + QStringLiteral("/keep.txt")));
        QVERIFY(!QFileInfo::exists(m_game + QStringLiteral("/stale.txt")));
        QVERIFY(QFileInfo::exists(m_game + QStringLiteral("/enbseries")));
        QVERIFY(!QFileInfo::exists(m_game + QStringLiteral("/enbseries/shaders")));
        QVERIFY(!QFileInfo::exists(m_game + QStringLiteral("/data/compressed")));
        // Reopening the archive proves the member left the file itself, not just the state.
        ImgArchive::ArchiveEditor editor(m_game + QStringLiteral("/models/gta3.img"));
        QVERIFY(editor.open());
        QVERIFY(editor.indexOf(QStringLiteral("keep.dff")) >= 0);
        QCOMPARE(editor.indexOf(QStringLiteral("old.dff")), -1);
        editor.close();

        // The check reads the state as it would be serialized.
        local.normalize();
        QByteArray text;
        local.serialize(text, true);
        QVERIFY(!text.contains("old.dff"));
        QVERIFY(!text.contains("stale.txt"));
        QVERIFY(text.contains("keep.dff"));
    }

    // Deleting, new engine: extra package members leave the package.
    void deleteVeloraPackageMembers()
    {
        owner(true);
        QVERIFY(DemoBuild::writePackage(m_game + QStringLiteral("/data/p.rpak"),
                                        {{"/keep.lua", "keep"}, {"/old.lua", "old"}}));
        FileSystem scanned, local, remote;
        scanAsStateAndList(scanned, local, remote);
        const FileEntry *package = remote.findEntry(QStringLiteral("data/p.rpak"));
        QVERIFY(package);
        // The list loses one member, so the plan should hold exactly that member as Extra.
        remote.removePackageMember(package->archiveId, QStringLiteral("/old.lua"));

        SyncPlan plan = compare(true, scanned, local, remote, true);
        QCOMPARE(SyncModel::describe(plan), QStringList{QStringLiteral("rpak Extra data/p.rpak:/old.lua")});
        deleteExtras(true, plan, local, scanned);

        auto archive = Package::Archive::open(m_game + QStringLiteral("/data/p.rpak"), false);
        QVERIFY(archive);
        QVERIFY(archive->findFile("/keep.lua"));
        QVERIFY(!archive->findFile("/old.lua"));
        const FileEntry *localPackage = local.findEntry(QStringLiteral("data/p.rpak"));
        QVERIFY(localPackage);
        // The state drops the deleted member and keeps the other.
        QVERIFY(!local.findPackageMember(*localPackage, QStringLiteral("/old.lua")));
        QVERIFY(local.findPackageMember(*localPackage, QStringLiteral("/keep.lua")));
    }

    void unopenableArchiveDropsItsMembers_data()
    {
        QTest::addColumn<bool>("velora");
        QTest::newRow("classic") << false;
        QTest::newRow("velora") << true;
    }

    // An archive the deletion step cannot open for writing (here: read-only)
    // keeps its members as they are and drops its member actions, so the
    // scheduler never fails on it; everything else still goes ahead.
    void unopenableArchiveDropsItsMembers()
    {
        QFETCH(bool, velora);
        owner(velora);
        const QString archivePath = velora ? QStringLiteral("data/p.rpak") : QStringLiteral("models/gta3.img");
        const QString full = m_game + QLatin1Char('/') + archivePath;
        if (velora)
            QVERIFY(DemoBuild::writePackage(full, {{"/keep.lua", "keep"}, {"/old.lua", "old"}}));
        else
            QVERIFY(DemoBuild::writeImgArchive(
                full, {{QStringLiteral("keep.dff"), "keep"}, {QStringLiteral("old.dff"), "old"}}));
        write(QStringLiteral("keep.txt"), "keep");
        FileSystem scanned, local, remote;
        scanAsStateAndList(scanned, local, remote);
        const FileEntry *archive = remote.findEntry(archivePath);
        QVERIFY(archive);
        auto &members = velora ? remote.rpakMembers[archive->archiveId] : remote.imgMembers[archive->archiveId];
        // Every member gets a new digest, then old.* is removed. That leaves keep as Changed and
        // old as Extra, and with new.txt as Missing the plan has three lines.
        for (auto &member : members)
            member->md5 = fakeMd5('c'); // keep.* changed
        members.erase(std::remove_if(members.begin(), members.end(),
                                     [](const auto &m) { return m->name.contains(QLatin1String("old.")); }),
                      members.end());
        addEntry(remote, QStringLiteral("new.txt"), FileEntry::KindFile, fakeMd5('n'));
        // The archive's bytes before the deletion step, compared afterwards to show the file was
        // left as it was.
        const QByteArray before = readAll(full);

        SyncPlan plan = compare(velora, scanned, local, remote, true);
        QCOMPARE(SyncModel::describe(plan).size(), 3);
        // The archive refuses writers from here until release(). Where the file system cannot do
        // that, the test is skipped instead of passing without proof.
        ReadOnlyFile readOnly(full);
        if (!readOnly.active())
            QSKIP("this file system cannot make a file refuse writers");
        deleteExtras(velora, plan, local, scanned);
        // Released straight away so the later checks and the removal of the temporary folder can
        // reach the file.
        readOnly.release();

        // Both member actions are dropped from the plan; only the new file remains.
        QCOMPARE(SyncModel::describe(plan), QStringList{QStringLiteral("file Missing new.txt")});
        QVERIFY(plan.imgMembers.isEmpty());
        QVERIFY(plan.packageMembers.isEmpty());
        QCOMPARE(readAll(full), before);
        QVERIFY(QFileInfo::exists(m_game + QStringLiteral("/keep.txt")));
    }

    // Paths from the remote list or the saved state that could leave the game
    // directory never reach an action, a deletion or the scheduler.
    void hostilePathsStayOutside_data()
    {
        QTest::addColumn<bool>("velora");
        QTest::newRow("classic") << false;
        QTest::newRow("velora") << true;
    }

    void hostilePathsStayOutside()
    {
        QFETCH(bool, velora);
        FakeDriver &driver = owner(velora);
        // The victims live in m_dir, outside the game directory.
        const QString victim = m_dir.filePath(QStringLiteral("victim.txt"));
        const QString victimDir = m_dir.filePath(QStringLiteral("victimdir"));
        QVERIFY(DemoBuild::writeFile(victim, "keep me"));
        QVERIFY(DemoBuild::writeFile(victimDir + QStringLiteral("/inner.txt"), "keep me too"));
        write(QStringLiteral("fine.txt"), "fine");

        FileSystem scanned, local, remote;
        scanAsStateAndList(scanned, local, remote);
        // A tampered state file names things outside the game directory.
        addEntry(local, QStringLiteral("../victim.txt"));
        local.directories << QStringLiteral("../victimdir") << QStringLiteral("..");
        // Each path leaves by another route: parent steps, an absolute path, backslash separators,
        // parent steps after a subfolder, and a drive letter.
        const QStringList hostile = {QStringLiteral("../evil.txt"), m_dir.filePath(QStringLiteral("abs.txt")),
                                     QStringLiteral("sub\\..\\..\\evil.txt"), QStringLiteral("sub/../../evil.txt"),
                                     QStringLiteral("C:/evil.txt")};
        for (const QString &path : hostile)
            addEntry(remote, path);
        remote.directories << QStringLiteral("../evildir") << QStringLiteral("/abs/dir");
        addArchive(remote, QStringLiteral("models/x.img"), FileEntry::KindImgArchive, 9,
                   {{"../../evil.dff", fakeMd5('a')}, {"good.dff", fakeMd5('a')}});
        addArchive(remote, QStringLiteral("data/x.rpak"), FileEntry::KindPackageArchive, 9,
                   {{"/../../evil.lua", fakeMd5('a')}, {"/good.lua", fakeMd5('a')}});

        SyncPlan plan = compare(velora, scanned, local, remote);
        // No plan line may name any of them, and a failing line is shown as the message.
        for (const QString &line : SyncModel::describe(plan))
            QVERIFY2(!line.contains(QLatin1String("..")) && !line.contains(QLatin1String("evil")) &&
                         !line.contains(QLatin1String("abs")) && !line.contains(QLatin1String("victim")),
                     qPrintable(line));
        deleteExtras(velora, plan, local, scanned);
        const auto scheduler = filledScheduler(m_game, driver, velora, plan, remote, scanned.brokenPackages);
        // models/x.img and its good member are missing locally, so items exist and each must pass
        // isSafe().
        QVERIFY(!scheduler->items().empty());
        for (const auto &item : scheduler->items())
            QVERIFY2(item->isSafe(), qPrintable(item->path));

        QVERIFY(QFileInfo::exists(victim));
        QVERIFY(QFileInfo::exists(victimDir + QStringLiteral("/inner.txt")));
        QVERIFY(QFileInfo::exists(m_game + QStringLiteral("/fine.txt")));
        QFile log(QStringLiteral("mainLog.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        // The first hostile remote path must be logged as skipped in mainLog.log in the working
        // directory.
        QVERIFY(log.readAll().contains("skipped unsafe entry in remote list: ../evil.txt"));
    }

    // Notices from the download tasks keep the local state in step with the
    // disk; new archives get ids of their own in the local state; the
    // recorder saves what it holds and hands it back.
    void completionNotices()
    {
        owner(false);
        FileSystem remote;
        const QByteArray content = "downloaded content";
        addEntry(remote, QStringLiteral("data/a.txt"), FileEntry::KindFile, md5Hex(content), 0,
                 quint32(content.size()));
        addEntry(remote, QStringLiteral("data/b.txt"), FileEntry::KindFile, md5Hex(content), 0,
                 quint32(content.size()));
        addArchive(remote, QStringLiteral("models/new.img"), FileEntry::KindImgArchive, 0, {{"m.dff", fakeMd5('m')}});
        addArchive(remote, QStringLiteral("data/new.rpak"), FileEntry::KindPackageArchive, 0,
                   {{"/n.lua", fakeMd5('n')}}, fakeMd5('p'));
        auto local = std::make_unique<FileSystem>();
        // The local state already numbers another package 0.
        addArchive(*local, QStringLiteral("data/old.rpak"), FileEntry::KindPackageArchive, 0,
                   {{"/o.lua", fakeMd5('o')}});

        // The recorder owns the local state from here until takeState(). The expected digests come
        // from the remote list and are empty for names it does not hold.
        StateRecorder recorder(std::move(local), remote, m_game, QStringLiteral("/state.bin"));
        QCOMPARE(recorder.expectedMd5(QStringLiteral("data/a.txt")), md5Hex(content));
        QCOMPARE(recorder.expectedMd5(QStringLiteral("unknown")), QString());
        QCOMPARE(recorder.expectedImgMemberMd5(QStringLiteral("models/new.img"), QStringLiteral("m.dff")),
                 fakeMd5('m'));
        QCOMPARE(recorder.expectedImgMemberMd5(QStringLiteral("models/new.img"), QStringLiteral("x.dff")), QString());

        // Without a hash from the sender the file is read back; with one, the
        // sender has just read it and the hash is taken as it is.
        write(QStringLiteral("data/a.txt"), content);
        write(QStringLiteral("data/b.txt"), content);
        recorder.fileSaved(QStringLiteral("data/a.txt"), QString());
        // fakeMd5('r') differs from the file's real digest, so finding it in the state shows the
        // file was not read.
        recorder.fileSaved(QStringLiteral("data/b.txt"), fakeMd5('r'));
        recorder.packageArchiveSaved(QStringLiteral("data/new.rpak"));
        // The empty archive exists on disk before archiveOpened and the member notice that
        // follows.
        QVERIFY(DemoBuild::writeImgArchive(m_game + QStringLiteral("/models/new.img"), {}));
        recorder.archiveOpened(QStringLiteral("models/new.img"));
        recorder.imgMemberSaved(QStringLiteral("models/new.img"), QStringLiteral("m.dff"));
        // Nothing the list does not know is recorded.
        recorder.fileSaved(QStringLiteral("data/unlisted.txt"), fakeMd5('u'));
        recorder.imgMemberSaved(QStringLiteral("models/new.img"), QStringLiteral("unlisted.dff"));
        // b arrives twice and out of order; the state ends up with a, a/c and b once each.
        for (const QString &dir :
             {QStringLiteral("b"), QStringLiteral("a/c"), QStringLiteral("a"), QStringLiteral("b")})
            recorder.directoryCreated(dir);
        // new.img received a member, so it is listed for rebuilding. Taking the list empties it,
        // so a second take returns nothing.
        QCOMPARE(recorder.takeImgToRebuild(), QList<QByteArray>{"models/new.img"});
        QCOMPARE(recorder.takeImgToRebuild(), QList<QByteArray>());

        // The saved file, parsed back, must serialize to the same text as the state the recorder
        // hands back.
        recorder.save();
        FileSystem saved;
        saved.parse(readBinaryList(QStringLiteral("/state.bin")), true);
        const std::unique_ptr<FileSystem> state = recorder.takeState();
        QVERIFY(state);
        QByteArray held;
        state->serialize(held, true);
        QByteArray reread;
        saved.serialize(reread, true);
        QCOMPARE(reread, held);

        const FileEntry *a = state->findEntry(QStringLiteral("data/a.txt"));
        QVERIFY(a);
        QCOMPARE(a->md5, md5Hex(content));
        // With no hash given, the digest and the time were taken from the file on disk.
        QCOMPARE(qint64(a->mtime), QFileInfo(m_game + QStringLiteral("/data/a.txt")).lastModified().toSecsSinceEpoch());
        QCOMPARE(state->findEntry(QStringLiteral("data/b.txt"))->md5, fakeMd5('r'));
        QVERIFY(!state->findEntry(QStringLiteral("data/unlisted.txt")));

        const FileEntry *oldPackage = state->findEntry(QStringLiteral("data/old.rpak"));
        const FileEntry *newPackage = state->findEntry(QStringLiteral("data/new.rpak"));
        QVERIFY(oldPackage && newPackage);
        // The local package already holds id 0, so the new one needs an id of its own. Its member
        // must not show under the old package.
        QVERIFY(newPackage->archiveId != oldPackage->archiveId);
        QVERIFY(state->findPackageMember(*oldPackage, QStringLiteral("/o.lua")));
        QVERIFY(state->findPackageMember(*newPackage, QStringLiteral("/n.lua")));
        QVERIFY(!state->findPackageMember(*oldPackage, QStringLiteral("/n.lua")));

        const FileEntry *img = state->findEntry(QStringLiteral("models/new.img"));
        QVERIFY(img && img->kind == FileEntry::KindImgArchive && img->archiveId >= 0);
        // The archive's own digest stays empty; only its members carry digests.
        QVERIFY(img->md5.isEmpty());
        QCOMPARE(int(state->imgMembers[img->archiveId].size()), 1);
        QCOMPARE(state->imgMembers[img->archiveId].front()->md5, fakeMd5('m'));

        QCOMPARE(state->directories, (QStringList{QStringLiteral("a"), QStringLiteral("a/c"), QStringLiteral("b")}));
    }

    // An archive that came whole was checked by its size alone: the state
    // takes its members' hashes from the disk with the archive's time, so a
    // member that arrived damaged is fetched again in the next cycle, and an
    // intact archive is not read again while its time stays.
    void wholeImgArchiveIsRecordedAsOnDisk()
    {
        owner(true);
        const QString path = QStringLiteral("models/whole.img");
        // The digest of a member padded to one sector, as it sits in the archive.
        const auto sectorMd5 = [](const QByteArray &bytes) {
            return md5Hex(bytes.leftJustified(int(ImgArchive::SectorSize), '\0'));
        };
        FileSystem remote;
        remote.directories << QStringLiteral("models");
        addArchive(remote, path, FileEntry::KindImgArchive, 0,
                   {{"a.dff", sectorMd5("intact")}, {"b.dff", sectorMd5("as listed")}});
        // Each member is listed as one sector, the size each takes on disk, so the archive passes
        // a size-only check despite the damaged member.
        for (auto &member : remote.imgMembers[0])
            member->size = quint32(ImgArchive::SectorSize);
        QVERIFY(DemoBuild::writeImgArchive(m_game + QLatin1Char('/') + path, {{QStringLiteral("a.dff"), "intact"},
                                                                              {QStringLiteral("b.dff"), "damaged"}}));
        // The local state starts empty, so imgArchiveSaved alone must create the entry.
        StateRecorder recorder(std::make_unique<FileSystem>(), remote, m_game, QStringLiteral("/state.bin"));
        recorder.imgArchiveSaved(path);
        const std::unique_ptr<FileSystem> state = recorder.takeState();
        QVERIFY(state);
        const FileEntry *archive = state->findEntry(path);
        QVERIFY(archive);
        QCOMPARE(qint64(archive->mtime), QFileInfo(m_game + QLatin1Char('/') + path).lastModified().toSecsSinceEpoch());
        const auto &members = state->imgMembers.at(archive->archiveId);
        QCOMPARE(int(members.size()), 2);
        QCOMPARE(members.at(0)->md5, sectorMd5("intact"));
        // The second member is recorded with the bytes on disk, not the listed digest.
        QCOMPARE(members.at(1)->md5, sectorMd5("damaged"));

        // The next cycle, through the state file as a real one goes.
        QByteArray text;
        state->serialize(text, true);
        FileSystem local, scanned;
        local.parse(text, true);
        scan(scanned, false);
        // The state's time matches the file, so its digests stand. The damaged member differs from
        // the list, and the archive is Changed.
        const SyncPlan plan = compare(true, scanned, local, remote);
        QCOMPARE(SyncModel::describe(plan), QStringList{QStringLiteral("file Changed models/whole.img")});
    }

    // While the downloads run the cycle's recorder holds the state; ending
    // them deletes the scheduler and hands the state back with what was
    // recorded, and the archives that received members.
    void cycleHandsTheStateBack()
    {
        FakeDriver &driver = owner(false);
        FileSystem remote;
        addArchive(remote, QStringLiteral("models/gta3.img"), FileEntry::KindImgArchive, 5, {{"m.dff", fakeMd5('m')}});
        auto local = std::make_unique<FileSystem>();
        addEntry(*local, QStringLiteral("keep.txt"));

        // An empty plan: only the hand-over through startDownloads and endDownloads is exercised.
        SyncCycle cycle{SyncPlan()};
        FileDownloader &scheduler = cycle.startDownloads(std::move(local), remote, m_game, QStringLiteral("/cycle.bin"),
                                                         Edition::classic(), driver);
        QVERIFY(cycle.scheduler() == &scheduler);
        QVERIFY(cycle.recorder());
        cycle.recorder()->imgMemberSaved(QStringLiteral("models/gta3.img"), QStringLiteral("m.dff"));
        scheduler.createDirectories(); // saves through the driver, which the real one forwards to the recorder
        QCOMPARE(driver.saves, 1);

        QList<QByteArray> rebuild;
        // endDownloads returns the state and fills rebuild with the archives that received
        // members.
        const std::unique_ptr<FileSystem> state = cycle.endDownloads(&rebuild);
        QVERIFY(!cycle.scheduler());
        QVERIFY(!cycle.recorder());
        QVERIFY(state);
        QCOMPARE(rebuild, QList<QByteArray>{"models/gta3.img"});
        QVERIFY(state->findEntry(QStringLiteral("keep.txt")));
        const FileEntry *img = state->findEntry(QStringLiteral("models/gta3.img"));
        QVERIFY(img && img->archiveId >= 0);
        QCOMPARE(int(state->imgMembers[img->archiveId].size()), 1);
        // A second end has no state left to hand back.
        QVERIFY(!cycle.endDownloads(nullptr));
    }

    // Notices arrive from the pool thread while the driver has the recorder
    // save the state; none may be lost and nothing may be touched unlocked.
    void noticesFromSeveralThreads()
    {
        owner(true);
        FileSystem remote;
        // 4 threads × 150 notices = 600 distinct members, all listed remotely under id 3. The
        // local package has id 0 and no members.
        constexpr int threads = 4;
        constexpr int perThread = 150;
        QList<QPair<QString, QString>> members;
        for (int i = 0; i < threads * perThread; ++i)
            members.append({QStringLiteral("/m%1").arg(i), fakeMd5('a')});
        addArchive(remote, QStringLiteral("data/p.rpak"), FileEntry::KindPackageArchive, 3, members);
        auto local = std::make_unique<FileSystem>();
        addArchive(*local, QStringLiteral("data/p.rpak"), FileEntry::KindPackageArchive, 0, {});

        StateRecorder recorder(std::move(local), remote, m_game, QStringLiteral("/state.bin"));
        std::atomic<int> running{threads};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            // Each thread reports its own slice of members, so no notice repeats another.
            workers.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i)
                    recorder.packageMemberSaved(QStringLiteral("data/p.rpak"),
                                                QStringLiteral("/m%1").arg(t * perThread + i));
                --running;
            });
        }
        // The main thread keeps saving while the workers run, so saves and notices interleave.
        while (running.load() > 0)
            recorder.save();
        for (auto &worker : workers)
            worker.join();
        const std::unique_ptr<FileSystem> state = recorder.takeState();
        state->normalize();
        const FileEntry *package = state->findEntry(QStringLiteral("data/p.rpak"));
        QVERIFY(package);
        // Every one of the 600 notices must have added a member.
        QCOMPARE(int(state->rpakMembers[package->archiveId].size()), threads * perThread);
    }
};

QTEST_GUILESS_MAIN(TestSyncDiffHandler)
#include "tst_syncdiffhandler.moc"
