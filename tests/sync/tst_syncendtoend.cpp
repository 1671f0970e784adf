// kestrin-publish -> kestrin-devserver -> kestrin-sync over real sockets, for
// both editions: a new player's empty folder, an update, the exceptions of
// each edition, NoSync, a running game, a bad list hash, a damaged package, a
// full disk and a hostile list.

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <memory>

#include "core/edition.h"
#include "core/endpoints.h"
#include "core/launcherdir.h"
#include "download/filedownloader.h"
#include "storage/binarylist.h"
#include "storage/imgarchive.h"
#include "storage/packagearchive.h"
#include "support/fixtures.h"
#include "support/devserverprocess.h"
#include "sync/syncthread.h"
#include "tests/sync/readonlyfile.h"
#include "tools/sync/demobuild.h"

namespace {

// Members of a package by path -> content.
QMap<QByteArray, QByteArray> packageMembers(const QString &path)
{
    QMap<QByteArray, QByteArray> members;
    auto package = Package::Archive::open(path, false);
    if (!package)
        return members;
    QList<QByteArray> paths;
    package->forEachEntry([&paths](const Package::Entry &entry) {
        if (!entry.isDirectory)
            paths << entry.path;
    });
    for (const QByteArray &member : qAsConst(paths))
        members.insert(member, package->readContent(package->findFile(member)));
    return members;
}

// Members of an IMG archive by name -> their sectors' bytes.
QMap<QString, QByteArray> imgMembers(const QString &path)
{
    QMap<QString, QByteArray> members;
    QFile file(path);
    ImgArchive::Directory directory;
    if (!file.open(QIODevice::ReadOnly) || !ImgArchive::readDirectory(file, directory))
        return members;
    for (const auto &record : qAsConst(directory.records)) {
        if (record.isPlaceholder() || !directory.holds(record) ||
            !file.seek(qint64(record.offset) * ImgArchive::SectorSize))
            continue;
        members.insert(QString::fromUtf8(record.name), file.read(qint64(record.sectors()) * ImgArchive::SectorSize));
    }
    return members;
}

// Differences between the published build and a synchronised game directory.
// Packages updated member by member are laid out differently on disk; with
// `packagesByMembers` they are compared by their members' contents.
QStringList differences(const QString &expected, const QString &actual, bool packagesByMembers,
                        const QStringList &ignore = {})
{
    QStringList out;
    QStringList want = filesBelow(expected);
    QStringList have = filesBelow(actual);
    for (const QString &path : ignore) {
        want.removeAll(path);
        have.removeAll(path);
    }
    for (const QString &path : qAsConst(want)) {
        if (!have.contains(path)) {
            out << QStringLiteral("missing ") + path;
            continue;
        }
        const QString a = expected + QLatin1Char('/') + path;
        const QString b = actual + QLatin1Char('/') + path;
        if (packagesByMembers && path.endsWith(QLatin1String(".rpak"))) {
            if (packageMembers(a) != packageMembers(b))
                out << QStringLiteral("package members differ ") + path;
        } else if (contentOf(a) != contentOf(b)) {
            out << QStringLiteral("differs ") + path;
        }
    }
    for (const QString &path : qAsConst(have)) {
        if (!want.contains(path))
            out << QStringLiteral("extra ") + path;
    }
    return out;
}

struct SyncRun
{
    int exitCode = -1;
    QString out;
    QString err;
    // What to show when a run fails: its error output and the end of its output.
    QString failure() const { return QStringLiteral("exit %1: %2 ... %3").arg(exitCode).arg(err, out.right(600)); }
};

// A plain file of a hand-written list.
struct HandFile
{
    QString path;
    QByteArray content;
    bool serve = true;
};

} // namespace

class TestSyncEndToEnd : public QObject
{
    Q_OBJECT

private:
    // A build published for both editions and served by its own server.
    struct Fixture
    {
        QString build;
        QString content;
        std::unique_ptr<DevServerProcess> server;
        QString cdn() const { return server->url(QStringLiteral("/")); }
    };

    QTemporaryDir m_root;
    Fixture m_main;
    Fixture m_exceptions;
    int m_dirs = 0;

    QString freshDir(const QString &name)
    {
        const QString dir = m_root.filePath(QStringLiteral("%1-%2").arg(name).arg(++m_dirs));
        QDir().mkpath(dir);
        return dir;
    }

    static bool publish(const QString &source, const QString &content)
    {
        for (bool velora : {false, true}) {
            QProcess process;
            process.setProcessChannelMode(QProcess::ForwardedChannels);
            process.start(binDir() + QStringLiteral("/kestrin-publish"),
                          {QStringLiteral("--edition"), velora ? QStringLiteral("velora") : QStringLiteral("classic"),
                           source, content + QLatin1Char('/') + channelOf(velora)});
            if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
                process.exitCode() != 0)
                return false;
        }
        return true;
    }

    bool makeFixture(Fixture &fixture, const QString &name, const std::function<bool(const QString &)> &writeBuild)
    {
        fixture.build = m_root.filePath(name + QStringLiteral("/build"));
        fixture.content = m_root.filePath(name + QStringLiteral("/content"));
        if (!writeBuild(fixture.build) || !publish(fixture.build, fixture.content))
            return false;
        DevServerProcess::Options options;
        options.contentDirs << fixture.content;
        fixture.server = std::make_unique<DevServerProcess>(options);
        return fixture.server->start();
    }

    static SyncRun runSync(bool velora, const QString &launcherDir, const QString &cdn, int timeoutMs = 45000)
    {
        QProcess process;
        process.setWorkingDirectory(launcherDir);
        process.start(binDir() + QStringLiteral("/kestrin-sync"),
                      {QStringLiteral("--edition"), velora ? QStringLiteral("velora") : QStringLiteral("classic"),
                       QStringLiteral("--dir"), launcherDir, QStringLiteral("--cdn"), cdn});
        SyncRun run;
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished();
            run.err = QStringLiteral("timed out");
            return run;
        }
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    // Remote names fetched below a channel's "filesystem/", in request order.
    static QStringList fetched(const DevServerProcess &server, bool velora)
    {
        const QString prefix = QLatin1Char('/') + channelOf(velora) + QStringLiteral("/filesystem/");
        QStringList names;
        for (const auto &request : server.requestLog(prefix))
            names << request.path.mid(prefix.size());
        names.sort();
        return names;
    }

    // A channel written by hand: list lines for plain files, their
    // ".compressed" bodies, and the hash (optionally with a line feed).
    static bool writeHandChannel(const QString &channel, const QStringList &directories, const QList<HandFile> &files,
                                 bool hashWithLineFeed = false)
    {
        QByteArray list = "[directories]\n";
        for (const QString &dir : directories)
            list += dir.toUtf8() + '\n';
        list += "\n[entries]\n";
        for (const HandFile &file : files) {
            const QString name = file.path.section(QLatin1Char('/'), -1);
            list += file.path.toUtf8() + ' ' + name.toUtf8() + " file " + QByteArray::number(file.content.size()) +
                    ' ' + md5Hex(file.content).toLatin1() + '\n';
            if (file.serve && !DemoBuild::writeFile(channel + QStringLiteral("/filesystem/") + file.path +
                                                        QStringLiteral(".compressed"),
                                                    qCompress(file.content)))
                return false;
        }
        QByteArray hash = md5Hex(list).toLatin1();
        if (hashWithLineFeed)
            hash += '\n';
        return DemoBuild::writeFile(channel + QStringLiteral("/sync.lst"), list) &&
               DemoBuild::writeFile(channel + QStringLiteral("/sync.lst.hash"), hash);
    }

    // The demo build with one plain file, one new file and one archive member
    // changed, published again; the server's log is cleared.
    static void publishUpdate(Fixture &fixture, bool velora)
    {
        QVERIFY(DemoBuild::writeUpdatedDemoBuild(fixture.build, !velora, velora));
        // The publisher recognises unchanged files by size and modification
        // time in seconds; an edit within the second of the first publish
        // would pass for unchanged.
        for (const QString &path : filesBelow(fixture.build)) {
            QFile file(fixture.build + QLatin1Char('/') + path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime));
        }
        QVERIFY(publish(fixture.build, fixture.content));
        QVERIFY(fixture.server->clearLog());
    }

    void initialSync(bool velora, const QString &launcher, const Fixture &fixture)
    {
        const SyncRun run = runSync(velora, launcher, fixture.cdn());
        QVERIFY2(run.exitCode == 0, qPrintable(run.failure()));
        QCOMPARE(differences(fixture.build, launcher + QLatin1Char('/') + gameDirName(velora), false), QStringList());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(makeFixture(m_main, QStringLiteral("main"),
                            [](const QString &dir) { return DemoBuild::writeDemoBuild(dir); }));
    }

    void emptyFolderBecomesTheBuild_data()
    {
        QTest::addColumn<bool>("velora");
        QTest::newRow("classic") << false;
        QTest::newRow("velora") << true;
    }

    // A new player: no game directory, no state. Everything arrives intact,
    // and the state file is written.
    void emptyFolderBecomesTheBuild()
    {
        QFETCH(bool, velora);
        const QString launcher = freshDir(QStringLiteral("fresh"));
        const SyncRun run = runSync(velora, launcher, m_main.cdn());
        QVERIFY2(run.exitCode == 0, qPrintable(run.failure()));
        QVERIFY(run.out.contains(QStringLiteral("Проверка целостности старой копии игры...")));
        QVERIFY(run.out.contains(QStringLiteral("Скачивание ")));
        QCOMPARE(differences(m_main.build, launcher + QLatin1Char('/') + gameDirName(velora), false), QStringList());
        QVERIFY(QFileInfo::exists(
            launcher + (velora ? QStringLiteral("/zt_launcher_velora.bin") : QStringLiteral("/zt_launcher.bin"))));
    }

    void updateFetchesOnlyWhatChanged_data()
    {
        QTest::addColumn<bool>("velora");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("classic") << false
                                 << QStringList{QStringLiteral("data/handling.cfg.compressed"),
                                                QStringLiteral("data/news.txt.compressed"),
                                                QStringLiteral("models/gta3.img_img/player.txd.compressed")};
        QTest::newRow("velora") << true
                                << QStringList{QStringLiteral("data/handling.cfg.compressed"),
                                               QStringLiteral("data/news.txt.compressed"),
                                               QStringLiteral("data/scripts.rpak_rpak/scripts/util.lua.compressed")};
    }

    // After a republish only the changed units travel, archive members one by
    // one; the run after that fetches the lists only and reads no file.
    void updateFetchesOnlyWhatChanged()
    {
        QFETCH(bool, velora);
        QFETCH(QStringList, expected);
        Fixture fixture;
        QVERIFY(makeFixture(fixture, QStringLiteral("update-") + channelOf(velora),
                            [](const QString &dir) { return DemoBuild::writeDemoBuild(dir); }));
        const QString launcher = freshDir(QStringLiteral("update"));
        const QString game = launcher + QLatin1Char('/') + gameDirName(velora);
        initialSync(velora, launcher, fixture);

        publishUpdate(fixture, velora);
        if (QTest::currentTestFailed())
            return;
        SyncRun run = runSync(velora, launcher, fixture.cdn());
        QVERIFY2(run.exitCode == 0, qPrintable(run.failure()));
        QCOMPARE(fetched(*fixture.server, velora), expected);
        QCOMPARE(differences(fixture.build, game, velora), QStringList());
        // One member written in place leaves too little to reclaim for a
        // rewrite of the whole archive.
        QVERIFY(!run.out.contains(QStringLiteral("Пересборка")));
        // The cycle that confirms nothing is left asks for the lists over the
        // first cycle's connection, and the server answers 304.
        QList<DevServerProcess::Request> lists;
        QSet<int> listPorts;
        for (const auto &request : fixture.server->requestLog(QLatin1Char('/') + channelOf(velora) + "/sync.lst")) {
            if (request.path.endsWith(QLatin1String("/sync.lst")))
                lists << request;
        }
        QCOMPARE(lists.size(), 2);
        QCOMPARE(lists.at(0).status, 200);
        QCOMPARE(lists.at(1).status, 304);
        QVERIFY(!lists.at(1).headers.value(QStringLiteral("if-none-match")).isEmpty());
        for (const auto &request : fixture.server->requestLog(QLatin1Char('/') + channelOf(velora) + "/sync.lst"))
            listPorts.insert(request.remotePort);
        QVERIFY2(listPorts.size() <= 2, "the confirming cycle opened connections of its own");

        // Same size, same modification time, other content: only reading the
        // file could notice, and an unchanged directory is never read.
        const QString readme = game + QStringLiteral("/data/readme.txt");
        const QDateTime mtime = QFileInfo(readme).lastModified();
        QByteArray content = contentOf(readme);
        content[0] = content[0] == 'X' ? 'Y' : 'X';
        QVERIFY(DemoBuild::writeFile(readme, content));
        {
            QFile file(readme);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(mtime, QFileDevice::FileModificationTime));
        }
        QVERIFY(fixture.server->clearLog());
        run = runSync(velora, launcher, fixture.cdn());
        QVERIFY2(run.exitCode == 0, qPrintable(run.failure()));
        QCOMPARE(fetched(*fixture.server, velora), QStringList());
        QCOMPARE(fixture.server->requestCount(), 2); // sync.lst and sync.lst.hash
        QCOMPARE(contentOf(readme), content);
        QVERIFY(!run.out.contains(QStringLiteral("Проверка целостности ") + QStringLiteral("data/")));
        QVERIFY(!run.out.contains(QStringLiteral("старой копии")));
    }

    void veloraImgMemberChanged_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("same size") << 12000;
        QTest::newRow("larger") << 30000;
        QTest::newRow("smaller") << 3000;
    }

    // The new engine fetches IMG archives whole, and the list names only
    // their members' hashes: one member changed, in place or in size, must
    // fetch the archive again, and the run after that fetches nothing.
    void veloraImgMemberChanged()
    {
        QFETCH(int, size);
        Fixture fixture;
        QVERIFY(makeFixture(fixture, QStringLiteral("velora-img-%1").arg(size),
                            [](const QString &dir) { return DemoBuild::writeDemoBuild(dir); }));
        const QString launcher = freshDir(QStringLiteral("velora-img"));
        const QString game = launcher + QStringLiteral("/velora");
        initialSync(true, launcher, fixture);

        const QString source = fixture.build + QStringLiteral("/models/gta3.img");
        DemoBuild::ImgMembers members;
        const QMap<QString, QByteArray> before = imgMembers(source);
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            members.append({it.key(), it.value()});
        QCOMPARE(members.size(), 3);
        members[1].second = DemoBuild::pseudoRandomBytes(99, size); // player.txd
        QVERIFY(QFile::remove(source));
        QVERIFY(DemoBuild::writeImgArchive(source, members));
        {
            // Recognised as changed by the publisher whatever the second.
            QFile file(source);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime));
        }
        QVERIFY(publish(fixture.build, fixture.content));
        QVERIFY(fixture.server->clearLog());

        SyncRun run = runSync(true, launcher, fixture.cdn());
        QVERIFY2(run.exitCode == 0, qPrintable(run.failure()));
        QCOMPARE(fetched(*fixture.server, true), QStringList{QStringLiteral("models/gta3.img.b0.compressed")});
        const QMap<QString, QByteArray> synced = imgMembers(game + QStringLiteral("/models/gta3.img"));
        QCOMPARE(synced.keys(), imgMembers(source).keys());
        QVERIFY(synced == imgMembers(source));
        QVERIFY(synced.value(QStringLiteral("player.txd")).startsWith(members[1].second));
        QVERIFY(synced != before);

        QVERIFY(fixture.server->clearLog());
        run = runSync(true, launcher, fixture.cdn());
        QVERIFY2(run.exitCode == 0, qPrintable(run.failure()));
        QCOMPARE(fixture.server->requestCount(), 2); // sync.lst and sync.lst.hash
    }

    void readOnlyArchiveLetsThePlayerPlay_data()
    {
        QTest::addColumn<bool>("velora");
        QTest::addColumn<QString>("archive");
        QTest::newRow("classic") << false << QStringLiteral("models/gta3.img");
        QTest::newRow("velora") << true << QStringLiteral("data/scripts.rpak");
    }

    // An update whose archive member cannot be written (the archive is
    // read-only or locked): everything else arrives, the archive is left as it
    // is, no write error is shown, and the run ends with finish(true) once the
    // same work keeps coming back, so the player can still play.
    void readOnlyArchiveLetsThePlayerPlay()
    {
        QFETCH(bool, velora);
        QFETCH(QString, archive);
        Fixture fixture;
        QVERIFY(makeFixture(fixture, QStringLiteral("readonly-") + channelOf(velora),
                            [](const QString &dir) { return DemoBuild::writeDemoBuild(dir); }));
        const QString launcher = freshDir(QStringLiteral("readonly"));
        const QString game = launcher + QLatin1Char('/') + gameDirName(velora);
        initialSync(velora, launcher, fixture);
        publishUpdate(fixture, velora);
        if (QTest::currentTestFailed())
            return;

        const QString archiveFile = game + QLatin1Char('/') + archive;
        const QByteArray before = contentOf(archiveFile);
        ReadOnlyFile readOnly(archiveFile);
        if (!readOnly.active())
            QSKIP("this file system cannot make a file refuse writers");
        const SyncRun run = runSync(velora, launcher, fixture.cdn());
        readOnly.release();

        QVERIFY2(run.exitCode == 4, qPrintable(run.failure())); // finish(true) after the same work came back
        QVERIFY2(!run.out.contains(QStringLiteral("Ошибка записи")), qPrintable(run.out.right(600)));
        QCOMPARE(fetched(*fixture.server, velora), (QStringList{QStringLiteral("data/handling.cfg.compressed"),
                                                                QStringLiteral("data/news.txt.compressed")}));
        QCOMPARE(contentOf(archiveFile), before);
        QCOMPARE(differences(fixture.build, game, false, {archive}), QStringList());
    }

    void editionExceptions_data()
    {
        QTest::addColumn<bool>("velora");
        QTest::newRow("classic") << false;
        QTest::newRow("velora") << true;
    }

    // The classic edition keeps the renderer switch (d3d9.dll renamed to
    // d3d9.disabled) and anything under "compressed/"; both keep the folders
    // "enbseries" and "compressed" but not what lies below enbseries.
    void editionExceptions()
    {
        QFETCH(bool, velora);
        Fixture &fixture = m_exceptions;
        if (!fixture.server) {
            QVERIFY(makeFixture(fixture, QStringLiteral("exceptions"), [](const QString &dir) {
                return DemoBuild::writeDemoBuild(dir) &&
                       DemoBuild::writeFile(dir + QStringLiteral("/d3d9.dll"), "renderer");
            }));
        }
        const QString launcher = freshDir(QStringLiteral("exceptions"));
        const QString game = launcher + QLatin1Char('/') + gameDirName(velora);
        initialSync(velora, launcher, fixture);

        QVERIFY(QDir(game).rename(QStringLiteral("d3d9.dll"), QStringLiteral("d3d9.disabled")));
        QVERIFY(DemoBuild::writeFile(game + QStringLiteral("/enbseries/shaders/a.fx"), "shader"));
        QVERIFY(DemoBuild::writeFile(game + QStringLiteral("/compressed/x.dat"), "x"));
        const SyncRun run = runSync(velora, launcher, fixture.cdn());
        QVERIFY2(run.exitCode == 0, qPrintable(run.failure()));

        QVERIFY(QFileInfo(game + QStringLiteral("/enbseries")).isDir());
        QVERIFY(!QFileInfo::exists(game + QStringLiteral("/enbseries/shaders")));
        QVERIFY(QFileInfo(game + QStringLiteral("/compressed")).isDir());
        QCOMPARE(QFileInfo::exists(game + QStringLiteral("/compressed/x.dat")), !velora);
        QCOMPARE(QFileInfo::exists(game + QStringLiteral("/d3d9.disabled")), !velora);
        QCOMPARE(QFileInfo::exists(game + QStringLiteral("/d3d9.dll")), velora);
    }

    // NoSync = 1: lists fetched, archives converted, nothing downloaded or
    // deleted. The conversion leaves alone what the game reads as it is.
    void noSync()
    {
        const QString launcher = freshDir(QStringLiteral("nosync"));
        const QString game = launcher + QStringLiteral("/rorov");
        {
            QSettings ini(launcher + QStringLiteral("/user.ini"), QSettings::IniFormat);
            ini.setValue(QStringLiteral("SERVERS/NoSync"), 1);
        }
        QVERIFY(DemoBuild::writeFile(game + QStringLiteral("/extra.txt"), "mine"));
        // Old-layout archives: one to convert, two the game reads as they are.
        const QByteArray ver2 = version2Archive({{"a.dff", QByteArray(3000, 'a')}, {"b.dff", QByteArray(100, 'b')}});
        for (const QString &path : {QStringLiteral("models/other.img"), QStringLiteral("anim/cuts.img"),
                                    QStringLiteral("multiplayer_c/models/mp.img")})
            QVERIFY(DemoBuild::writeFile(game + QLatin1Char('/') + path, ver2));
        QVERIFY(m_main.server->clearLog());

        const SyncRun run = runSync(false, launcher, m_main.cdn());
        QVERIFY2(run.exitCode == 0, qPrintable(run.failure()));
        QCOMPARE(m_main.server->requestCount(), 2);
        QCOMPARE(contentOf(game + QStringLiteral("/extra.txt")), QByteArray("mine"));
        QVERIFY(ImgArchive::isStaticHeader(game + QStringLiteral("/models/other.img")));
        QCOMPARE(contentOf(game + QStringLiteral("/anim/cuts.img")), ver2);
        QCOMPARE(contentOf(game + QStringLiteral("/multiplayer_c/models/mp.img")), ver2);
        QCOMPARE(filesBelow(game).size(), 4);
    }

    // An IMG version 2 archive in the game's own layout (no static header).
    static QByteArray version2Archive(const QList<QPair<QByteArray, QByteArray>> &members)
    {
        QByteArray out(2048, '\0');
        out.replace(0, 4, "VER2");
        qToLittleEndian<quint32>(quint32(members.size()), out.data() + 4);
        quint32 sector = 1;
        for (int i = 0; i < members.size(); ++i) {
            const quint32 sectors = quint32((members[i].second.size() + 2047) / 2048);
            char *record = out.data() + 8 + 32 * i;
            qToLittleEndian<quint32>(sector, record);
            qToLittleEndian<quint16>(quint16(sectors), record + 4);
            memcpy(record + 8, members[i].first.constData(), size_t(members[i].first.size()));
            QByteArray data = members[i].second;
            data.append(QByteArray(int(sectors * 2048) - data.size(), '\0'));
            out.append(data);
            sector += sectors;
        }
        return out;
    }

    // An existing copy under other names and in the old IMG layout is
    // renamed and converted, then found equal: nothing is downloaded for it.
    void oldCopyIsRenamedAndConverted()
    {
        const QString launcher = freshDir(QStringLiteral("oldcopy"));
        const QString game = launcher + QStringLiteral("/rorov");
        QVERIFY(DemoBuild::writeFile(game + QStringLiteral("/Data/ReadMe.TXT"),
                                     contentOf(m_main.build + QStringLiteral("/data/readme.txt"))));

        // gta3.img with the published members, in the game's layout.
        QFile source(m_main.build + QStringLiteral("/models/gta3.img"));
        QVERIFY(source.open(QIODevice::ReadOnly));
        ImgArchive::Directory directory;
        QVERIFY(ImgArchive::readDirectory(source, directory));
        QList<QPair<QByteArray, QByteArray>> members;
        for (const auto &record : directory.records) {
            if (record.isPlaceholder())
                continue;
            source.seek(qint64(record.offset) * 2048);
            members.append({record.name, source.read(qint64(record.sectors()) * 2048)});
        }
        QVERIFY(DemoBuild::writeFile(game + QStringLiteral("/Models/GTA3.IMG"), version2Archive(members)));
        QVERIFY(m_main.server->clearLog());

        const SyncRun run = runSync(false, launcher, m_main.cdn());
        QVERIFY2(run.exitCode == 0, qPrintable(run.failure()));
        QVERIFY(run.out.contains(QStringLiteral("Конвертация IMG архивов в формат v2staticHeader (gta3.img)...")));
        const QStringList names = fetched(*m_main.server, false);
        QVERIFY2(!names.join(QLatin1Char(' ')).contains(QLatin1String("gta3.img")), qPrintable(names.join(' ')));
        QVERIFY(!names.contains(QStringLiteral("data/readme.txt.compressed")));
        QVERIFY(names.contains(QStringLiteral("data/handling.cfg.compressed")));
        QCOMPARE(differences(m_main.build, game, false), QStringList());
    }

    void killedRunResumes_data()
    {
        QTest::addColumn<bool>("velora");
        QTest::newRow("classic") << false;
        QTest::newRow("velora") << true;
    }

    // A run killed in the middle of its downloads (task manager, power cut)
    // leaves half-written temporary files and partly updated archives behind;
    // the next run finishes the job and the folder ends up as the build.
    void killedRunResumes()
    {
        QFETCH(bool, velora);
        const QString launcher = freshDir(QStringLiteral("killed"));
        const QString prefix = QLatin1Char('/') + channelOf(velora) + QStringLiteral("/filesystem/");
        // Slow enough that the audio file is still arriving when the run dies.
        QVERIFY(m_main.server->setFault(prefix, QStringLiteral("slow"),
                                        {{QStringLiteral("rate"), QStringLiteral("50000")}}));
        auto clearFaults = qScopeGuard([this] { (void)m_main.server->clearFaults(); });
        QVERIFY(m_main.server->clearLog());

        QProcess process;
        process.setWorkingDirectory(launcher);
        process.start(binDir() + QStringLiteral("/kestrin-sync"),
                      {QStringLiteral("--edition"), velora ? QStringLiteral("velora") : QStringLiteral("classic"),
                       QStringLiteral("--dir"), launcher, QStringLiteral("--cdn"), m_main.cdn()});
        QVERIFY(process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(m_main.server->requestCount(prefix + QStringLiteral("audio/")) > 0, 20000);
        QTest::qWait(1000);
        QCOMPARE(process.state(), QProcess::Running);
        process.kill();
        QVERIFY(process.waitForFinished(10000));

        QVERIFY(m_main.server->clearFaults());
        const SyncRun run = runSync(velora, launcher, m_main.cdn());
        QVERIFY2(run.exitCode == 0, qPrintable(run.failure()));
        QCOMPARE(differences(m_main.build, launcher + QLatin1Char('/') + gameDirName(velora), false), QStringList());
    }

    // Stopping a run while it downloads (as closing a console does) ends the
    // process at once, and the scheduler the stopped run still holds is torn
    // down on its own thread: no timer or network object is left to a thread
    // that is gone.
    void interruptedRunEndsCleanly()
    {
        const QString launcher = freshDir(QStringLiteral("interrupted"));
        const QString prefix = QStringLiteral("/launcher/filesystem/");
        QVERIFY(m_main.server->setFault(prefix, QStringLiteral("slow"),
                                        {{QStringLiteral("rate"), QStringLiteral("2000")}}));
        auto clearFaults = qScopeGuard([this] { (void)m_main.server->clearFaults(); });
        QVERIFY(m_main.server->clearLog());

        QProcess process;
        process.setWorkingDirectory(launcher);
        process.start(binDir() + QStringLiteral("/kestrin-sync"),
                      {QStringLiteral("--edition"), QStringLiteral("classic"), QStringLiteral("--dir"), launcher,
                       QStringLiteral("--cdn"), m_main.cdn()});
        QVERIFY(process.waitForStarted());
        // The run's own word that it is downloading: the server's log may
        // still hear from a run an earlier test ended.
        QByteArray output;
        QTRY_VERIFY_WITH_TIMEOUT((output += process.readAllStandardOutput()).contains("Скачивание "), 20000);
        QCOMPARE(process.state(), QProcess::Running);
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
        const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QVERIFY2(process.exitCode() == 130, qPrintable(errors));
        QVERIFY2(!errors.contains(QStringLiteral("QObject")) && !errors.contains(QStringLiteral("QThread")),
                 qPrintable(errors));
    }

    void runningGame_data()
    {
        QTest::addColumn<bool>("velora");
        QTest::newRow("classic") << false;
        QTest::newRow("velora") << true;
    }

    // The executable held by a running process cannot be opened for writing:
    // the run ends at once and touches nothing.
    void runningGame()
    {
        QFETCH(bool, velora);
        const QString launcher = freshDir(QStringLiteral("running"));
        const QString game = launcher + QLatin1Char('/') + gameDirName(velora);
        QDir().mkpath(game);
        const QString executable = game + (velora ? QStringLiteral("/velora.exe") : QStringLiteral("/gta_sa.exe"));
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), executable));
        QVERIFY(QFile::setPermissions(executable, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(DemoBuild::writeFile(game + QStringLiteral("/extra.txt"), "mine"));
        QProcess gameProcess;
        gameProcess.start(executable, {QStringLiteral("60")});
        QVERIFY(gameProcess.waitForStarted());

        // A content host of its own: a request a run interrupted by an earlier
        // test sent may reach the server's log only now, under load.
        const QString cdn = m_main.server->url(QStringLiteral("/running-game/"));
        const SyncRun run = runSync(velora, launcher, cdn);
        gameProcess.kill();
        gameProcess.waitForFinished();
        QCOMPARE(run.exitCode, 3);
        QCOMPARE(m_main.server->requestCount(QStringLiteral("/running-game/")), 0);
        QCOMPARE(filesBelow(game), (QStringList{QStringLiteral("extra.txt"), QFileInfo(executable).fileName()}));
        QVERIFY(!QFileInfo::exists(launcher + QStringLiteral("/zt_launcher.bin")));
    }

    // Hand-written lists: the probe must not create a missing executable, a
    // hash with a line feed is a mismatch, an ".img" listed as a plain file is
    // not converted, and hostile paths change nothing outside the game folder.
    void handWrittenLists()
    {
        const QString hand = m_root.filePath(QStringLiteral("hand"));
        const QByteArray blank = version2Archive({}); // no member the scan keeps
        const QList<HandFile> good = {{QStringLiteral("data/a.txt"), "plain file"},
                                      {QStringLiteral("models/blank.img"), blank}};
        for (bool velora : {false, true}) {
            QVERIFY(writeHandChannel(hand + QStringLiteral("/good/") + channelOf(velora),
                                     {QStringLiteral("data"), QStringLiteral("models")}, good));
            QVERIFY(writeHandChannel(hand + QStringLiteral("/lf/") + channelOf(velora), {QStringLiteral("data")},
                                     good.mid(0, 1), true));
            QVERIFY(writeHandChannel(hand + QStringLiteral("/hostile/") + channelOf(velora),
                                     {QStringLiteral("data"), QStringLiteral("../evildir"), QStringLiteral("/abs"),
                                      QStringLiteral("sub\\..\\..\\evildir2")},
                                     {{QStringLiteral("data/a.txt"), "plain file"},
                                      {QStringLiteral("../evil.txt"), "evil", false},
                                      {QStringLiteral("data/../../evil2.txt"), "evil", false},
                                      {m_root.filePath(QStringLiteral("evil3.txt")), "evil", false},
                                      {QStringLiteral("data\\..\\..\\evil4.txt"), "evil", false}}));
        }
        DevServerProcess::Options options;
        options.contentDirs << hand;
        DevServerProcess server(options);
        QVERIFY2(server.start(), qPrintable(server.errorString()));

        for (bool velora : {false, true}) {
            const QString launcher = freshDir(QStringLiteral("hand"));
            const QString game = launcher + QLatin1Char('/') + gameDirName(velora);

            SyncRun run = runSync(velora, launcher, server.url(QStringLiteral("/lf/")));
            QCOMPARE(run.exitCode, 1);
            QVERIFY2(run.err.contains(QStringLiteral("Ошибка: не удалось получить список файлов")),
                     qPrintable(run.err));
            QCOMPARE(filesBelow(game), QStringList());

            QVERIFY(server.clearLog());
            run = runSync(velora, launcher, server.url(QStringLiteral("/good/")));
            QVERIFY2(run.exitCode == 0, qPrintable(run.failure()));
            QCOMPARE(filesBelow(game), (QStringList{QStringLiteral("data/a.txt"), QStringLiteral("models/blank.img")}));
            QCOMPARE(contentOf(game + QStringLiteral("/models/blank.img")), blank);
            QCOMPARE(server.requestCount(QStringLiteral("/good/") + channelOf(velora) +
                                         QStringLiteral("/filesystem/models/blank.img")),
                     1);

            // A tampered state file names a file beside the game directory.
            const QString victim = launcher + QStringLiteral("/victim.txt");
            QVERIFY(DemoBuild::writeFile(victim, "keep"));
            setLauncherDir(launcher);
            QVERIFY(
                writeBinaryList(velora ? QStringLiteral("/zt_launcher_velora.bin") : QStringLiteral("/zt_launcher.bin"),
                                "[directories]\ndata\n..\n../victimdir\n\n[entries]\n"
                                "../victim.txt victim.txt file 4 00000000000000000000000000000000 1\n"
                                "data/a.txt a.txt file 10 00000000000000000000000000000000 1\n"));
            QDir().mkpath(launcher + QStringLiteral("/victimdir"));
            run = runSync(velora, launcher, server.url(QStringLiteral("/hostile/")));
            QVERIFY2(run.exitCode == 0, qPrintable(run.failure()));
            QCOMPARE(contentOf(victim), QByteArray("keep"));
            QVERIFY(QFileInfo(launcher + QStringLiteral("/victimdir")).isDir());
            QCOMPARE(filesBelow(game), QStringList{QStringLiteral("data/a.txt")});
            const QStringList everything = filesBelow(m_root.path());
            QVERIFY2(!everything.join(QLatin1Char(' ')).contains(QLatin1String("evil")),
                     qPrintable(everything.join(QLatin1Char(' '))));
            QVERIFY(
                contentOf(launcher + QStringLiteral("/mainLog.log")).contains("skipped unsafe entry in remote list"));

            // The remaining executables are missing: the probe creates none.
            QVERIFY(!QFileInfo::exists(game + QStringLiteral("/gta_sa.exe")));
            QVERIFY(!QFileInfo::exists(game + QStringLiteral("/velora.exe")));
        }
    }

    void damagedPackage_data()
    {
        QTest::addColumn<bool>("velora");
        QTest::newRow("classic") << false;
        QTest::newRow("velora") << true;
    }

    // A package that cannot be opened is reported by name and fetched again.
    void damagedPackage()
    {
        QFETCH(bool, velora);
        const QString launcher = freshDir(QStringLiteral("damaged"));
        const QString game = launcher + QLatin1Char('/') + gameDirName(velora);
        initialSync(velora, launcher, m_main);
        QFile package(game + QStringLiteral("/data/scripts.rpak"));
        QVERIFY(package.open(QIODevice::ReadWrite));
        QVERIFY(package.resize(5));
        package.close();
        QVERIFY(m_main.server->clearLog());

        const SyncRun run = runSync(velora, launcher, m_main.cdn());
        QVERIFY2(run.exitCode == 0, qPrintable(run.failure()));
        QVERIFY(run.out.contains(QStringLiteral("Обнаружен повреждённый архив, будет перекачан: scripts.rpak")));
        QCOMPARE(fetched(*m_main.server, velora), QStringList{QStringLiteral("data/scripts.rpak.b0")});
        QCOMPARE(differences(m_main.build, game, false), QStringList());
    }

    // Not enough disk space: the player is asked to free it, and the run goes
    // on by itself once the space is there.
    void waitsForFreeSpace()
    {
        const QString launcher = freshDir(QStringLiteral("space"));
        setLauncherDir(launcher);
        setCdnBase(m_main.cdn());
        std::atomic<bool> spaceBack{false};
        auto *sync = new SyncThread;
        sync->setEdition(Edition::velora());
        sync->setStartDelay(0);
        sync->setSchedulerHook([&spaceBack](FileDownloader *scheduler) {
            scheduler->setFreeSpaceQuery(
                [&spaceBack](const QString &) -> qint64 { return spaceBack ? (qint64(100) << 30) : 0; });
        });
        QThread thread;
        sync->moveToThread(&thread);
        // Collected on this thread through queued connections.
        QList<QPair<QString, QString>> texts;
        int finished = 0;
        QList<SyncThread::Outcome> endings;
        connect(sync, &SyncThread::setProgressText, this, [&texts](const QString &left, const QString &right) {
            texts.append({left, right});
        });
        connect(sync, &SyncThread::finish, this, [&finished](bool) { ++finished; });
        connect(sync, &SyncThread::ended, this, [&endings](SyncThread::Outcome outcome) { endings.append(outcome); });
        connect(&thread, &QThread::started, sync, &SyncThread::start);
        thread.start();

        auto askedForSpace = [&texts]() {
            for (const auto &text : qAsConst(texts)) {
                if (text.second == QStringLiteral("Загрузка продолжится сама"))
                    return text.first;
            }
            return QString();
        };
        QTRY_VERIFY_WITH_TIMEOUT(!askedForSpace().isEmpty(), 20000);
        const QRegularExpression form(QStringLiteral("^Освободите на диске (\\d+) МБ$"));
        const QRegularExpressionMatch match = form.match(askedForSpace());
        QVERIFY2(match.hasMatch(), qPrintable(askedForSpace()));
        QVERIFY(match.captured(1).toInt() >= 500);
        QCOMPARE(finished, 0);
        QVERIFY(endings.isEmpty());

        spaceBack = true;
        QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 20000);
        QVERIFY(thread.wait(10000));
        QCoreApplication::processEvents();
        QCOMPARE(endings, QList<SyncThread::Outcome>{SyncThread::Outcome::UpToDate});
        delete sync;
        QCOMPARE(differences(m_main.build, launcher + QStringLiteral("/velora"), false), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestSyncEndToEnd)
#include "tst_syncendtoend.moc"
