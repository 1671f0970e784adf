// The comparison on models built in code: quick exit, hashing what changed,
// the editions' exceptions, archive members, deletions on disk, the order of
// the hand-over to the scheduler, hostile paths and the completion notices.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

#include "core/launcherdir.h"
#include "download/filedownloader.h"
#include "storage/filesystem.h"
#include "storage/imgarchive.h"
#include "storage/packagearchive.h"
#include "sync/syncdiffhandler.h"
#include "sync/syncthread.h"
#include "tests/sync/readonlyfile.h"
#include "tests/sync/syncmodel.h"
#include "tools/sync/demobuild.h"

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString fakeMd5(char c)
{
    return QString(32, QLatin1Char(c));
}

QString md5Of(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

FileEntry *addEntry(FileSystem &fs, const QString &path, FileEntry::Kind kind = FileEntry::KindFile,
                    const QString &md5 = fakeMd5('a'), quint32 mtime = 1000, quint32 size = 10)
{
    return SyncModel::addEntry(fs, path, kind, md5, mtime, size);
}

// members: name (IMG) or "/member/path" (package) -> md5
FileEntry *addArchive(FileSystem &fs, const QString &path, FileEntry::Kind kind, qint32 id,
                      const QList<QPair<QString, QString>> &members, const QString &md5 = QString())
{
    FileEntry *archive = addEntry(fs, path, kind, md5);
    archive->archiveId = id;
    const bool package = kind == FileEntry::KindPackageArchive;
    auto &list = package ? fs.rpakMembers[id] : fs.imgMembers[id];
    for (const auto &member : members)
        SyncModel::addMember(list, member.first, package, member.second);
    return archive;
}

QStringList describe(const SyncDiffHandler &diff)
{
    static const char *names[] = {"", "Missing", "Extra", "Changed"};
    QStringList out;
    for (const auto &action : diff.directoryActions)
        out << QStringLiteral("dir %1 %2").arg(QLatin1String(names[action.action]), action.path);
    for (const auto &action : diff.fileActions)
        out << QStringLiteral("file %1 %2").arg(QLatin1String(names[action.action]), action.entry.path);
    for (const auto &group : diff.imgMemberActions) {
        for (const auto &member : group.members)
            out << QStringLiteral("img %1 %2:%3")
                       .arg(QLatin1String(names[member.action]), group.archivePath, member.entry.name);
    }
    for (const auto &group : diff.packageMemberActions) {
        for (const auto &member : group.members)
            out << QStringLiteral("rpak %1 %2:%3")
                       .arg(QLatin1String(names[member.action]), group.archivePath, member.entry.path);
    }
    out.sort();
    return out;
}

// The same file on disk, in the saved state and in the scan.
void addEverywhere(FileSystem &scanned, FileSystem &local, const QString &path, const QString &md5 = fakeMd5('a'))
{
    addEntry(scanned, path, FileEntry::KindFile, QString());
    addEntry(local, path, FileEntry::KindFile, md5);
}

void compare(SyncDiffHandler &diff, bool velora, bool stateJustBuilt = false)
{
    if (velora)
        diff.compareVelora(stateJustBuilt);
    else
        diff.compareClassic(stateJustBuilt);
}

} // namespace

class TestSyncDiffHandler : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::unique_ptr<SyncThread> m_owner;
    QString m_game;

    SyncThread &owner(bool velora)
    {
        m_owner = std::make_unique<SyncThread>();
        m_owner->setEdition(Edition::fromVeloraOption(velora));
        m_game = m_owner->gameDirectoryPath();
        QDir(m_game).removeRecursively();
        QDir().mkpath(m_game);
        return *m_owner;
    }

    void write(const QString &relative, const QByteArray &content)
    {
        QVERIFY(DemoBuild::writeFile(m_game + QLatin1Char('/') + relative, content));
    }

    // Scans the game directory the way the driver does.
    void scan(FileSystem &fs, bool hash)
    {
        fs.setRoot(m_game);
        fs.scanDirectories();
        fs.scanFiles();
        fs.scanImgArchives();
        fs.scanPackageArchives();
        fs.readModificationTimes();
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
        QByteArray text;
        scanned.serialize(text, true);
        local.parse(text, true);
        remote.parse(text, false);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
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
        SyncThread &driver = owner(velora);
        const QByteArray content = "content on disk\n";
        write(QStringLiteral("data/a.txt"), content);

        // The state and the list claim a hash the disk does not have unless
        // the content "did not change": only hashing can notice.
        const QString claimed = contentChanged || !touched ? fakeMd5('a') : md5Of(content);
        FileSystem scanned, local, remote;
        for (FileSystem *fs : {&scanned, &local, &remote})
            fs->directories << QStringLiteral("data");
        addEntry(scanned, QStringLiteral("data/a.txt"), FileEntry::KindFile, QString(), touched ? 2000 : 1000);
        addEntry(local, QStringLiteral("data/a.txt"), FileEntry::KindFile, claimed, 1000);
        addEntry(remote, QStringLiteral("data/a.txt"), FileEntry::KindFile, claimed, 0);

        SyncDiffHandler diff(m_game, &driver);
        diff.setModels(&scanned, &local, &remote);
        compare(diff, velora);
        QCOMPARE(describe(diff), expected);
        QCOMPARE(diff.hasWork(), !expected.isEmpty());
        const FileEntry *entry = local.findEntry(QStringLiteral("data/a.txt"));
        QVERIFY(entry);
        QCOMPARE(entry->md5, touched ? md5Of(content) : fakeMd5('a'));
        QCOMPARE(entry->mtime, touched ? 2000u : 1000u);
    }

    void exceptions_data()
    {
        QTest::addColumn<bool>("velora");
        QTest::addColumn<QStringList>("localFiles");
        QTest::addColumn<QStringList>("localDirs");
        QTest::addColumn<QStringList>("remoteFiles");
        QTest::addColumn<QStringList>("expected");
        const QStringList none;
        const QString disabled = QStringLiteral("d3d9.disabled");
        const QString dll = QStringLiteral("d3d9.dll");
        const QString packed = QStringLiteral("models/COMPRESSED/car.dff");
        const QStringList enbDirs = {QStringLiteral("enbseries"), QStringLiteral("enbseries/shaders"),
                                     QStringLiteral("compressed")};

        QTest::newRow("classic keeps d3d9.disabled") << false << QStringList{disabled} << none << none << none;
        QTest::newRow("classic keeps an unlisted d3d9.dll") << false << QStringList{dll} << none << none << none;
        QTest::newRow("classic skips d3d9.dll while disabled")
            << false << QStringList{disabled} << none << QStringList{dll} << none;
        QTest::newRow("classic downloads d3d9.dll otherwise")
            << false << none << none << QStringList{dll} << QStringList{QStringLiteral("file Missing d3d9.dll")};
        QTest::newRow("classic keeps compressed/ in any case") << false << QStringList{packed} << none << none << none;
        QTest::newRow("velora deletes compressed/ files")
            << true << QStringList{packed} << none << none
            << QStringList{QStringLiteral("file Extra models/COMPRESSED/car.dff")};
        QTest::newRow("velora deletes d3d9.disabled")
            << true << QStringList{disabled} << none << QStringList{dll}
            << QStringList{QStringLiteral("file Extra d3d9.disabled"), QStringLiteral("file Missing d3d9.dll")};
        for (bool velora : {false, true}) {
            QTest::addRow("%s keeps enbseries and compressed, not below", velora ? "velora" : "classic")
                << velora << none << enbDirs << none << QStringList{QStringLiteral("dir Extra enbseries/shaders")};
        }
    }

    void exceptions()
    {
        QFETCH(bool, velora);
        QFETCH(QStringList, localFiles);
        QFETCH(QStringList, localDirs);
        QFETCH(QStringList, remoteFiles);
        QFETCH(QStringList, expected);
        SyncThread &driver = owner(velora);
        FileSystem scanned, local, remote;
        scanned.directories = localDirs;
        local.directories = localDirs;
        for (const QString &path : qAsConst(localFiles)) {
            addEntry(scanned, path, FileEntry::KindFile, QString());
            addEntry(local, path);
        }
        for (const QString &path : qAsConst(remoteFiles))
            addEntry(remote, path);
        // Something the remote list has that the state lacks, so that the
        // comparison runs in every row.
        remote.directories << QStringLiteral("always");
        expected << QStringLiteral("dir Missing always");
        expected.sort();

        SyncDiffHandler diff(m_game, &driver);
        diff.setModels(&scanned, &local, &remote);
        compare(diff, velora);
        QCOMPARE(describe(diff), expected);
    }

    void archiveMembers_data()
    {
        QTest::addColumn<bool>("velora");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("classic compares IMG members")
            << false
            << QStringList{QStringLiteral("img Changed models/gta3.img:b.dff"),
                           QStringLiteral("img Extra models/gta3.img:old.dff"),
                           QStringLiteral("img Missing models/gta3.img:new.dff")};
        QTest::newRow("velora compares package members")
            << true
            << QStringList{QStringLiteral("rpak Changed data/p.rpak:/b.lua"),
                           QStringLiteral("rpak Extra data/p.rpak:/old.lua"),
                           QStringLiteral("rpak Missing data/p.rpak:/new.lua")};
    }

    // Each edition compares only its own kind of archive members, and a
    // member change never turns into a download of the whole archive.
    void archiveMembers()
    {
        QFETCH(bool, velora);
        QFETCH(QStringList, expected);
        SyncThread &driver = owner(velora);
        FileSystem scanned, local, remote;
        const QString a = fakeMd5('a'), b = fakeMd5('b'), c = fakeMd5('c');
        for (FileSystem *fs : {&scanned, &local})
            fs->directories << QStringLiteral("data") << QStringLiteral("models");
        remote.directories = local.directories;

        const QList<QPair<QString, QString>> localImg = {{"a.dff", a}, {"b.dff", b}, {"old.dff", a}};
        const QList<QPair<QString, QString>> remoteImg = {{"a.dff", a}, {"b.dff", c}, {"new.dff", a}};
        const QList<QPair<QString, QString>> localPak = {{"/a.lua", a}, {"/b.lua", b}, {"/old.lua", a}};
        const QList<QPair<QString, QString>> remotePak = {{"/a.lua", a}, {"/b.lua", c}, {"/new.lua", a}};
        addArchive(scanned, QStringLiteral("models/gta3.img"), FileEntry::KindImgArchive, 0, localImg);
        addArchive(local, QStringLiteral("models/gta3.img"), FileEntry::KindImgArchive, 0, localImg);
        addArchive(remote, QStringLiteral("models/gta3.img"), FileEntry::KindImgArchive, 4, remoteImg);
        addArchive(scanned, QStringLiteral("data/p.rpak"), FileEntry::KindPackageArchive, 0, localPak, a);
        addArchive(local, QStringLiteral("data/p.rpak"), FileEntry::KindPackageArchive, 0, localPak, a);
        addArchive(remote, QStringLiteral("data/p.rpak"), FileEntry::KindPackageArchive, 7, remotePak, a);

        SyncDiffHandler diff(m_game, &driver);
        diff.setModels(&scanned, &local, &remote);
        compare(diff, velora);
        QCOMPARE(describe(diff), expected);
    }

    // A package the scan could not open is deleted first and then fetched
    // whole; its member group is not handed over on top.
    void brokenPackageIsFetchedWhole()
    {
        SyncThread &driver = owner(true);
        write(QStringLiteral("data/p.rpak"), "not a package");
        FileSystem scanned, local, remote;
        scan(scanned, false);
        QCOMPARE(scanned.brokenPackages, QStringList{QStringLiteral("data/p.rpak")});
        local.directories << QStringLiteral("data");
        remote.directories << QStringLiteral("data");
        const QList<QPair<QString, QString>> members = {{"/a.lua", fakeMd5('a')}};
        const QList<QPair<QString, QString>> newMembers = {{"/a.lua", fakeMd5('b')}};
        FileEntry *localPackage =
            addArchive(local, QStringLiteral("data/p.rpak"), FileEntry::KindPackageArchive, 0, members, fakeMd5('p'));
        localPackage->mtime = scanned.entries.front()->mtime;
        addArchive(remote, QStringLiteral("data/p.rpak"), FileEntry::KindPackageArchive, 0, newMembers, fakeMd5('p'));

        SyncDiffHandler diff(m_game, &driver);
        diff.setModels(&scanned, &local, &remote);
        diff.compareVelora(false);
        QVERIFY(describe(diff).contains(QStringLiteral("file Changed data/p.rpak")));

        diff.deleteExtraFiles();
        QVERIFY(!QFileInfo::exists(m_game + QStringLiteral("/data/p.rpak")));
        QVERIFY(!local.findEntry(QStringLiteral("data/p.rpak")));

        diff.setScheduler(new FileDownloader(m_game, &driver, &diff, true));
        diff.prepareDownloads();
        const auto &items = diff.downloader()->items();
        QCOMPARE(int(items.size()), 1);
        QCOMPARE(items[0]->kind, qint32(DownloadItem::PackageArchiveFile));
        QCOMPARE(items[0]->path, QStringLiteral("data/p.rpak"));
        QVERIFY(items[0]->whole);
        QCOMPARE(items[0]->packageMembers.size(), 1);
    }

    void prepareDownloadsOrder_data()
    {
        QTest::addColumn<bool>("velora");
        QTest::addColumn<QStringList>("expected"); // kind path whole create members
        QTest::newRow("classic") << false
                                 << QStringList{QStringLiteral("0 a.txt - - 0"), QStringLiteral("2 audio/x - - 0"),
                                                QStringLiteral("1 models/new.img whole create 2"),
                                                QStringLiteral("1 models/gta3.img - - 2")};
        QTest::newRow("velora") << true
                                << QStringList{QStringLiteral("3 data/p.rpak - - 1"), QStringLiteral("0 a.txt - - 0"),
                                               QStringLiteral("2 audio/x - - 0"),
                                               QStringLiteral("3 data/q.rpak whole create 1"),
                                               QStringLiteral("1 models/new.img whole create 2")};
    }

    // Directories first, then package member groups, whole files by kind, and
    // IMG member groups last.
    void prepareDownloadsOrder()
    {
        QFETCH(bool, velora);
        QFETCH(QStringList, expected);
        SyncThread &driver = owner(velora);
        FileSystem scanned, local, remote;
        const QString a = fakeMd5('a'), b = fakeMd5('b');
        for (FileSystem *fs : {&scanned, &local, &remote})
            fs->directories << QStringLiteral("data") << QStringLiteral("models") << QStringLiteral("audio");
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
        addEverywhere(scanned, local, QStringLiteral("gone.txt"));

        SyncDiffHandler diff(m_game, &driver);
        diff.setModels(&scanned, &local, &remote);
        compare(diff, velora);
        diff.setScheduler(new FileDownloader(m_game, &driver, &diff, velora));
        diff.prepareDownloads();

        QCOMPARE(diff.downloader()->directories(), QStringList{QStringLiteral("newdir")});
        QStringList items;
        for (const auto &item : diff.downloader()->items()) {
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
        SyncThread &driver = owner(false);
        QVERIFY(DemoBuild::writeImgArchive(m_game + QStringLiteral("/models/gta3.img"),
                                           {{QStringLiteral("keep.dff"), "keep"}, {QStringLiteral("old.dff"), "old"}}));
        write(QStringLiteral("keep.txt"), "keep");
        write(QStringLiteral("stale.txt"), "stale");
        write(QStringLiteral("enbseries/enbseries.ini"), "enb");
        write(QStringLiteral("enbseries/shaders/x.fx"), "fx");
        write(QStringLiteral("data/compressed/c.dat"), "c");

        FileSystem scanned, local, remote;
        scanAsStateAndList(scanned, local, remote);
        remote.removeEntry(QStringLiteral("stale.txt"));
        remote.removeEntry(QStringLiteral("enbseries/enbseries.ini"));
        remote.removeEntry(QStringLiteral("enbseries/shaders/x.fx"));
        remote.removeEntry(QStringLiteral("data/compressed/c.dat"));
        remote.directories = QStringList{QStringLiteral("models"), QStringLiteral("data")};
        const FileEntry *remoteImg = remote.findEntry(QStringLiteral("models/gta3.img"));
        auto &members = remote.imgMembers[remoteImg->archiveId];
        members.erase(std::remove_if(members.begin(), members.end(),
                                     [](const auto &m) { return m->name == QLatin1String("old.dff"); }),
                      members.end());

        SyncDiffHandler diff(m_game, &driver);
        diff.setModels(&scanned, &local, &remote);
        diff.compareClassic(true);
        QCOMPARE(
            describe(diff),
            (QStringList{QStringLiteral("dir Extra data/compressed"), QStringLiteral("dir Extra enbseries/shaders"),
                         QStringLiteral("file Extra enbseries/enbseries.ini"),
                         QStringLiteral("file Extra enbseries/shaders/x.fx"), QStringLiteral("file Extra stale.txt"),
                         QStringLiteral("img Extra models/gta3.img:old.dff")}));
        diff.deleteExtraFiles();

        QVERIFY(QFileInfo::exists(m_game + QStringLiteral("/keep.txt")));
        QVERIFY(!QFileInfo::exists(m_game + QStringLiteral("/stale.txt")));
        QVERIFY(QFileInfo::exists(m_game + QStringLiteral("/enbseries")));
        QVERIFY(!QFileInfo::exists(m_game + QStringLiteral("/enbseries/shaders")));
        QVERIFY(!QFileInfo::exists(m_game + QStringLiteral("/data/compressed")));
        ImgArchive::ArchiveEditor editor(m_game + QStringLiteral("/models/gta3.img"));
        QVERIFY(editor.open());
        QVERIFY(editor.indexOf(QStringLiteral("keep.dff")) >= 0);
        QCOMPARE(editor.indexOf(QStringLiteral("old.dff")), -1);
        editor.close();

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
        SyncThread &driver = owner(true);
        QVERIFY(DemoBuild::writePackage(m_game + QStringLiteral("/data/p.rpak"),
                                        {{"/keep.lua", "keep"}, {"/old.lua", "old"}}));
        FileSystem scanned, local, remote;
        scanAsStateAndList(scanned, local, remote);
        const FileEntry *package = remote.findEntry(QStringLiteral("data/p.rpak"));
        QVERIFY(package);
        remote.removePackageMember(package->archiveId, QStringLiteral("/old.lua"));

        SyncDiffHandler diff(m_game, &driver);
        diff.setModels(&scanned, &local, &remote);
        diff.compareVelora(true);
        QCOMPARE(describe(diff), QStringList{QStringLiteral("rpak Extra data/p.rpak:/old.lua")});
        diff.deleteExtraFiles();

        auto archive = Package::Archive::open(m_game + QStringLiteral("/data/p.rpak"), false);
        QVERIFY(archive);
        QVERIFY(archive->findFile("/keep.lua"));
        QVERIFY(!archive->findFile("/old.lua"));
        const FileEntry *localPackage = local.findEntry(QStringLiteral("data/p.rpak"));
        QVERIFY(localPackage);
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
        SyncThread &driver = owner(velora);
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
        for (auto &member : members)
            member->md5 = fakeMd5('c'); // keep.* changed
        members.erase(std::remove_if(members.begin(), members.end(),
                                     [](const auto &m) { return m->name.contains(QLatin1String("old.")); }),
                      members.end());
        addEntry(remote, QStringLiteral("new.txt"), FileEntry::KindFile, fakeMd5('n'));
        const QByteArray before = readAll(full);

        SyncDiffHandler diff(m_game, &driver);
        diff.setModels(&scanned, &local, &remote);
        compare(diff, velora, true);
        QCOMPARE(describe(diff).size(), 3);
        ReadOnlyFile readOnly(full);
        if (!readOnly.active())
            QSKIP("this file system cannot make a file refuse writers");
        diff.deleteExtraFiles();
        readOnly.release();

        QCOMPARE(describe(diff), QStringList{QStringLiteral("file Missing new.txt")});
        QVERIFY(diff.imgMemberActions.isEmpty());
        QVERIFY(diff.packageMemberActions.isEmpty());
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
        SyncThread &driver = owner(velora);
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

        SyncDiffHandler diff(m_game, &driver);
        diff.setModels(&scanned, &local, &remote);
        compare(diff, velora, false);
        for (const QString &line : describe(diff))
            QVERIFY2(!line.contains(QLatin1String("..")) && !line.contains(QLatin1String("evil")) &&
                         !line.contains(QLatin1String("abs")) && !line.contains(QLatin1String("victim")),
                     qPrintable(line));
        diff.deleteExtraFiles();
        diff.setScheduler(new FileDownloader(m_game, &driver, &diff, velora));
        diff.prepareDownloads();
        QVERIFY(!diff.downloader()->items().empty());
        for (const auto &item : diff.downloader()->items())
            QVERIFY2(item->isSafe(), qPrintable(item->path));

        QVERIFY(QFileInfo::exists(victim));
        QVERIFY(QFileInfo::exists(victimDir + QStringLiteral("/inner.txt")));
        QVERIFY(QFileInfo::exists(m_game + QStringLiteral("/fine.txt")));
        QFile log(QStringLiteral("mainLog.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().contains("skipped unsafe entry in remote list: ../evil.txt"));
    }

    // Notices from the download tasks keep the local state in step with the
    // disk; new archives get ids of their own in the local state.
    void completionNotices()
    {
        SyncThread &driver = owner(false);
        FileSystem scanned, local, remote;
        const QByteArray content = "downloaded content";
        addEntry(remote, QStringLiteral("data/a.txt"), FileEntry::KindFile, md5Of(content), 0, quint32(content.size()));
        addArchive(remote, QStringLiteral("models/new.img"), FileEntry::KindImgArchive, 0, {{"m.dff", fakeMd5('m')}});
        addArchive(remote, QStringLiteral("data/new.rpak"), FileEntry::KindPackageArchive, 0,
                   {{"/n.lua", fakeMd5('n')}}, fakeMd5('p'));
        // The local state already numbers another package 0.
        addArchive(local, QStringLiteral("data/old.rpak"), FileEntry::KindPackageArchive, 0,
                   {{"/o.lua", fakeMd5('o')}});

        SyncDiffHandler diff(m_game, &driver);
        diff.setModels(&scanned, &local, &remote);
        QCOMPARE(diff.expectedMd5(QStringLiteral("data/a.txt")), md5Of(content));
        QCOMPARE(diff.expectedMd5(QStringLiteral("unknown")), QString());
        QCOMPARE(diff.expectedImgMemberMd5(QStringLiteral("models/new.img"), QStringLiteral("m.dff")), fakeMd5('m'));
        QCOMPARE(diff.expectedImgMemberMd5(QStringLiteral("models/new.img"), QStringLiteral("x.dff")), QString());

        // Without a hash from the sender the file is read back; with one, the
        // sender has just read it and the hash is taken as it is.
        write(QStringLiteral("data/a.txt"), content);
        diff.fileSaved(QStringLiteral("data/a.txt"), QString());
        const FileEntry *saved = local.findEntry(QStringLiteral("data/a.txt"));
        QVERIFY(saved);
        QCOMPARE(saved->md5, md5Of(content));
        QCOMPARE(qint64(saved->mtime),
                 QFileInfo(m_game + QStringLiteral("/data/a.txt")).lastModified().toSecsSinceEpoch());
        diff.fileSaved(QStringLiteral("data/a.txt"), fakeMd5('r'));
        QCOMPARE(local.findEntry(QStringLiteral("data/a.txt"))->md5, fakeMd5('r'));

        diff.packageArchiveSaved(QStringLiteral("data/new.rpak"));
        const FileEntry *oldPackage = local.findEntry(QStringLiteral("data/old.rpak"));
        const FileEntry *newPackage = local.findEntry(QStringLiteral("data/new.rpak"));
        QVERIFY(oldPackage && newPackage);
        QVERIFY(newPackage->archiveId != oldPackage->archiveId);
        QVERIFY(local.findPackageMember(*oldPackage, QStringLiteral("/o.lua")));
        QVERIFY(local.findPackageMember(*newPackage, QStringLiteral("/n.lua")));
        QVERIFY(!local.findPackageMember(*oldPackage, QStringLiteral("/n.lua")));

        QVERIFY(DemoBuild::writeImgArchive(m_game + QStringLiteral("/models/new.img"), {}));
        diff.fileSaved(QStringLiteral("models/new.img"), QString()); // opened for member downloads
        diff.imgMemberSaved(QStringLiteral("models/new.img"), QStringLiteral("m.dff"));
        const FileEntry *img = local.findEntry(QStringLiteral("models/new.img"));
        QVERIFY(img && img->kind == FileEntry::KindImgArchive && img->archiveId >= 0);
        QCOMPARE(int(local.imgMembers[img->archiveId].size()), 1);
        QCOMPARE(local.imgMembers[img->archiveId].front()->md5, fakeMd5('m'));
        QCOMPARE(driver.takeImgToRebuild(), QList<QByteArray>{"models/new.img"});

        for (const QString &dir :
             {QStringLiteral("b"), QStringLiteral("a/c"), QStringLiteral("a"), QStringLiteral("b")})
            diff.directoryCreated(dir);
        QCOMPARE(local.directories, (QStringList{QStringLiteral("a"), QStringLiteral("a/c"), QStringLiteral("b")}));
    }

    // Notices arrive from the pool thread while the driver saves the state;
    // none may be lost and nothing may be touched without the mutex.
    void noticesFromSeveralThreads()
    {
        SyncThread &driver = owner(true);
        FileSystem scanned, local, remote;
        constexpr int threads = 4;
        constexpr int perThread = 150;
        QList<QPair<QString, QString>> members;
        for (int i = 0; i < threads * perThread; ++i)
            members.append({QStringLiteral("/m%1").arg(i), fakeMd5('a')});
        addArchive(remote, QStringLiteral("data/p.rpak"), FileEntry::KindPackageArchive, 3, members);
        addArchive(local, QStringLiteral("data/p.rpak"), FileEntry::KindPackageArchive, 0, {});

        SyncDiffHandler diff(m_game, &driver);
        diff.setModels(&scanned, &local, &remote);
        std::atomic<int> running{threads};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i)
                    diff.packageMemberSaved(QStringLiteral("data/p.rpak"),
                                            QStringLiteral("/m%1").arg(t * perThread + i));
                --running;
            });
        }
        while (running.load() > 0) {
            // What the driver's state saving does.
            QMutexLocker lock(&diff.stateMutex());
            local.normalize();
            diff.localStateReordered();
            QByteArray text;
            local.serialize(text, true);
        }
        for (auto &worker : workers)
            worker.join();
        local.normalize();
        const FileEntry *package = local.findEntry(QStringLiteral("data/p.rpak"));
        QVERIFY(package);
        QCOMPARE(int(local.rpakMembers[package->archiveId].size()), threads * perThread);
    }
};

QTEST_GUILESS_MAIN(TestSyncDiffHandler)
#include "tst_syncdiffhandler.moc"
