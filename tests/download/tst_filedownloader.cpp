#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <QtTest>

#include <atomic>

#include <functional>
#include <memory>

#include "core/edition.h"
#include "core/endpoints.h"
#include "core/stopflag.h"
#include "download/downloaddriver.h"
#include "download/downloadsink.h"
#include "download/filedownloader.h"
#include "storage/contentlayout.h"
#include "storage/filesystem.h"
#include "storage/imgarchive.h"
#include "storage/packagearchive.h"
#include "support/devserverprocess.h"
#include "support/fixtures.h"
#include "support/nginxprocess.h"

// The download engine against the real kestrin-devserver over loopback, with
// content trees made by the real kestrin-publish from a game directory built
// here, and with short timer intervals so that retries take milliseconds.
namespace {
constexpr qint64 kPlenty = qint64(1) << 40;

QStringList filesBelow(const QString &root, const QString &suffix)
{
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(suffix))
            found << QDir(root).relativeFilePath(path);
    }
    return found;
}

// The comparison's side as the download engine sees it: hashes from the
// remote list, notices recorded in order.
class TestSink final : public DownloadSink
{
public:
    void takeHashes(const FileSystem &remote)
    {
        QMutexLocker lock(&m_mutex);
        for (const auto &entry : remote.entries) {
            m_md5.insert(entry->path, entry->md5);
            if (entry->kind == FileEntry::KindImgArchive) {
                const auto members = remote.imgMembers.find(entry->archiveId);
                if (members == remote.imgMembers.end())
                    continue;
                for (const auto &member : members->second)
                    m_imgMd5.insert(entry->path + QLatin1Char(':') + member->name, member->md5);
            }
        }
    }
    void setImgMemberMd5(const QString &archivePath, const QString &memberName, const QString &md5)
    {
        QMutexLocker lock(&m_mutex);
        m_imgMd5.insert(archivePath + QLatin1Char(':') + memberName, md5);
    }
    void setMd5(const QString &path, const QString &md5)
    {
        QMutexLocker lock(&m_mutex);
        m_md5.insert(path, md5);
    }
    QStringList notices() const
    {
        QMutexLocker lock(&m_mutex);
        return m_notices;
    }
    int count(const QString &notice) const { return notices().count(notice); }

    // The first check of path gets a hash no content has.
    void failFirstCheck(const QString &path)
    {
        QMutexLocker lock(&m_mutex);
        m_failOnce.insert(path);
    }

    QString expectedMd5(const QString &path) override
    {
        QMutexLocker lock(&m_mutex);
        if (m_failOnce.remove(path))
            return QString(32, QLatin1Char('0'));
        return m_md5.value(path);
    }
    QString expectedImgMemberMd5(const QString &archivePath, const QString &memberName) override
    {
        // Asked by a member's check, on a check thread.
        const Overlap overlap(m_checking, m_mostChecking, m_holdMs);
        QMutexLocker lock(&m_mutex);
        return m_imgMd5.value(archivePath + QLatin1Char(':') + memberName);
    }
    // Checks and saves of IMG members take this long, so that overlapping
    // ones are seen; the most that overlapped.
    void holdMembers(int ms) { m_holdMs = ms; }
    int mostChecksAtOnce() const { return m_mostChecking; }
    int mostSavesAtOnce() const { return m_mostSaving; }
    void archiveOpened(const QString &path) override { note(QStringLiteral("opened ") + path); }
    void fileSaved(const QString &path, const QString &md5OnDisk) override
    {
        {
            QMutexLocker lock(&m_mutex);
            m_md5OnDisk.insert(path, md5OnDisk);
        }
        note(QStringLiteral("file ") + path);
    }
    // What the last "saved" notice of path said the file's MD5 on disk is.
    QString md5OnDisk(const QString &path) const
    {
        QMutexLocker lock(&m_mutex);
        return m_md5OnDisk.value(path);
    }
    void imgMemberSaved(const QString &archivePath, const QString &memberName) override
    {
        const Overlap overlap(m_saving, m_mostSaving, m_holdMs);
        note(QStringLiteral("img member ") + archivePath + QLatin1Char(':') + memberName);
    }
    void imgArchiveSaved(const QString &path) override { note(QStringLiteral("img ") + path); }
    void packageMemberSaved(const QString &archivePath, const QString &memberPath) override
    {
        note(QStringLiteral("package member ") + archivePath + QLatin1Char(':') + memberPath);
    }
    void packageArchiveSaved(const QString &path) override { note(QStringLiteral("package ") + path); }
    void directoryCreated(const QString &path) override { note(QStringLiteral("directory ") + path); }

private:
    void note(const QString &text)
    {
        QMutexLocker lock(&m_mutex);
        m_notices << text;
    }

    // Counts the callers inside a scope and keeps the highest count.
    class Overlap
    {
    public:
        Overlap(std::atomic<int> &inside, std::atomic<int> &most, int holdMs) : m_inside(inside)
        {
            const int now = ++m_inside;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            if (holdMs > 0)
                QThread::msleep(static_cast<unsigned long>(holdMs));
        }
        ~Overlap() { --m_inside; }
        Overlap(const Overlap &) = delete;
        Overlap &operator=(const Overlap &) = delete;

    private:
        std::atomic<int> &m_inside;
    };

    std::atomic<int> m_holdMs{0};
    std::atomic<int> m_checking{0};
    std::atomic<int> m_mostChecking{0};
    std::atomic<int> m_saving{0};
    std::atomic<int> m_mostSaving{0};

    mutable QMutex m_mutex;
    QHash<QString, QString> m_md5;
    QHash<QString, QString> m_imgMd5;
    QHash<QString, QString> m_md5OnDisk;
    QSet<QString> m_failOnce;
    QStringList m_notices;
};

class TestDriver final : public DownloadDriver
{
public:
    void updateProgressBar(quint64 maxValue, quint64 currentValue) override
    {
        lastMax = maxValue;
        lastCurrent = currentValue;
        if (currentValue > maxValue)
            progressOverMax = true;
    }
    void updateCurrentFile(const QString &currentFile, const QString &speed) override
    {
        sizeTexts << speed;
        if (!texts.isEmpty() && texts.last() == currentFile)
            return;
        texts << currentFile;
        if (onText)
            onText(currentFile);
    }
    void saveLocalState() override { ++stateSaves; }

    bool sawText(const QString &part) const
    {
        for (const QString &text : texts) {
            if (text.contains(part))
                return true;
        }
        return false;
    }

    quint64 lastMax = 0;
    quint64 lastCurrent = 0;
    bool progressOverMax = false;
    QStringList texts;
    QStringList sizeTexts;
    int stateSaves = 0;
    std::function<void(const QString &)> onText;
};

using Params = QMap<QString, QString>;

struct Run
{
    TestSink sink;
    TestDriver driver;
    std::unique_ptr<FileDownloader> downloader;

    Run(const QString &gameDir, bool velora, qint64 freeBytes = kPlenty)
    {
        downloader = std::make_unique<FileDownloader>(gameDir, &driver, &sink, Edition::fromVeloraOption(velora));
        downloader->setTiming({5, 40, 1500});
        downloader->setFreeSpaceQuery([freeBytes](const QString &) { return freeBytes; });
    }

    // Runs until the limit-th failed check is shown, then stops as closing
    // the launcher does; the stop flag is cleared before this returns, and
    // checkFailures holds the failed checks seen.
    bool downloadUntilCheckFailures(int limit)
    {
        checkFailures = 0;
        driver.onText = [this, limit](const QString &text) {
            if (text.contains(QStringLiteral("неверный md5-хэш")) && ++checkFailures == limit)
                stopRequested = true;
        };
        const bool result = downloader->downloadAll();
        stopRequested = false;
        return result;
    }

    int checkFailures = 0;
};
} // namespace

class TestFileDownloader : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_tmp;
    QString m_src;
    QString m_content;
    std::unique_ptr<DevServerProcess> m_server;
    FileSystem m_classic;
    FileSystem m_velora;
    QList<QPair<QByteArray, QByteArray>> m_imgMembers;
    QMap<QByteArray, QByteArray> m_packageMembers;
    int m_gameDirs = 0;

    QString publish(const QString &edition, const QString &out)
    {
        QProcess proc;
        proc.start(qEnvironmentVariable("KESTRIN_BIN_DIR") + QStringLiteral("/kestrin-publish"),
                   {QStringLiteral("--edition"), edition, m_src, out});
        if (!proc.waitForFinished(120000))
            return QStringLiteral("timeout");
        if (proc.exitCode() != 0)
            return QString::fromUtf8(proc.readAllStandardOutput() + proc.readAllStandardError());
        return QString();
    }

    QString newGameDir()
    {
        const QString dir = m_tmp.filePath(QStringLiteral("game%1").arg(++m_gameDirs));
        QDir().mkpath(dir);
        return dir;
    }

    QString remoteFile(const QString &channel, const QString &name) const
    {
        return m_content + QLatin1Char('/') + channel + QStringLiteral("/filesystem/") + name;
    }

    static QString remotePath(const QString &channel, const QString &name)
    {
        return QLatin1Char('/') + channel + QStringLiteral("/filesystem/") + name;
    }

    // A plain file's body on the classic channel: as the server's path, and
    // as the file the server reads.
    static QString classicBody(const QString &path)
    {
        return remotePath(QStringLiteral("launcher"), path + QStringLiteral(".compressed"));
    }
    QString classicBodyFile(const QString &path) const
    {
        return remoteFile(QStringLiteral("launcher"), path + QStringLiteral(".compressed"));
    }

    static QByteArray gameFile(const QString &game, const QString &path)
    {
        return readAll(game + QLatin1Char('/') + path);
    }
    QByteArray sourceFile(const QString &path) const { return readAll(m_src + QLatin1Char('/') + path); }

    const FileEntry &classicEntry(const QString &path) const
    {
        const FileEntry *entry = m_classic.findEntry(path);
        Q_ASSERT(entry);
        return *entry;
    }

    // A plain file only this test serves: its body on the classic channel,
    // its hash with the sink, its item with the scheduler.
    bool addServedFile(Run &run, const QString &path, const QByteArray &content)
    {
        if (!writeFile(classicBodyFile(path), qCompress(content)))
            return false;
        DownloadItem item;
        item.path = path;
        item.size = quint32(content.size());
        run.sink.setMd5(path, md5Hex(content));
        return run.downloader->addItem(item);
    }

    // A new IMG archive of `count` members only this test serves, each
    // body on the classic channel and its hash with the sink; the members'
    // contents go to *contents, in order.
    bool addServedImgArchive(Run &run, const QString &path, const QString &prefix, int count, int baseSize,
                             quint32 seed, QList<QByteArray> *contents)
    {
        DownloadItem item;
        item.kind = DownloadItem::ImgArchiveFile;
        item.path = path;
        item.create = true;
        for (int i = 0; i < count; ++i) {
            const QString name = prefix + QString::number(i) + QStringLiteral(".dff");
            const QByteArray content = padded(randomBytes(baseSize + 100 * i, seed + quint32(i)));
            contents->append(content);
            if (!writeFile(remoteFile(QStringLiteral("launcher"),
                                      path + QStringLiteral("_img/") + name + QStringLiteral(".compressed")),
                           qCompress(content)))
                return false;
            item.imgMembers.append({name, qint32(content.size()), md5Hex(content)});
            run.sink.setImgMemberMd5(path, name, md5Hex(content));
        }
        return run.downloader->addItem(item);
    }

    // Every member of such an archive reads back as it was served.
    static bool archiveHolds(const QString &archive, const QString &prefix, const QList<QByteArray> &contents)
    {
        ImgArchive::ArchiveEditor editor(archive);
        if (!editor.open())
            return false;
        for (int i = 0; i < contents.size(); ++i) {
            const int index = editor.indexOf(prefix + QString::number(i) + QStringLiteral(".dff"));
            if (index < 0 || editor.read(index) != contents.at(i))
                return false;
        }
        return true;
    }

    // One plain file of the classic list in a fresh game directory.
    QString plainRun(Run &run, const QString &path)
    {
        run.sink.takeHashes(m_classic);
        if (!run.downloader->addFile(classicEntry(path)))
            return QString();
        return path;
    }

    // Hand-made parts on the server: audio files and package archives with
    // small parts, so part failures can be shown without 40 MiB parts.
    DownloadItem partsItem(DownloadItem::Kind kind, const QString &path, const QByteArray &content, int partSize,
                           const QString &channel)
    {
        DownloadItem item;
        item.kind = kind;
        item.path = path;
        item.size = quint32(content.size());
        item.partSize = quint32(partSize);
        item.partCount = quint32((content.size() + partSize - 1) / partSize);
        item.whole = kind == DownloadItem::PackageArchiveFile;
        item.md5 = md5Hex(content);
        for (int i = 0; i < int(item.partCount); ++i) {
            const QString part = remoteFile(channel, path + QStringLiteral(".b") + QString::number(i));
            QTest::qVerify(writeFile(part, content.mid(i * partSize, partSize)), "writeFile(part)", "", __FILE__,
                           __LINE__);
        }
        return item;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        m_src = m_tmp.filePath(QStringLiteral("src"));
        m_content = m_tmp.filePath(QStringLiteral("content"));
        QVERIFY(writeFile(m_src + QStringLiteral("/gta_sa.exe"), randomBytes(700000, 1)));
        QVERIFY(writeFile(m_src + QStringLiteral("/data/handling.cfg"), QByteArray("; handling\n").repeated(3000)));
        QVERIFY(writeFile(m_src + QStringLiteral("/data/empty.dat"), QByteArray()));
        QVERIFY(writeFile(m_src + QStringLiteral("/audio/sfx/genrl"), randomBytes(300000, 2)));
        m_imgMembers = {{"player.dff", randomBytes(5000, 3)},
                        {"car.txd", randomBytes(2048, 4)},
                        {"zebra.col", randomBytes(100, 5)}};
        QVERIFY(writeFile(m_src + QStringLiteral("/models/gta3.img"), classicImg(m_imgMembers)));
        QVERIFY(writeFile(m_src + QStringLiteral("/models/gta_int.img"),
                          classicImg({{"int.dff", randomBytes(9000, 6)}, {"int.txd", randomBytes(3000, 7)}})));
        m_packageMembers = {{"/scripts/main.lua", QByteArray("print('hello')\n").repeated(50)},
                            {"/textures/sky.png", randomBytes(20000, 8)}};
        QVERIFY(buildPackage(m_src + QStringLiteral("/data/game.rpak"), m_packageMembers));

        const QString classic = publish(QStringLiteral("classic"), m_content + QStringLiteral("/launcher"));
        QVERIFY2(classic.isEmpty(), qPrintable(classic));
        const QString velora = publish(QStringLiteral("velora"), m_content + QStringLiteral("/velora"));
        QVERIFY2(velora.isEmpty(), qPrintable(velora));
        m_classic.parse(readAll(m_content + QStringLiteral("/launcher/sync.lst")), false);
        m_velora.parse(readAll(m_content + QStringLiteral("/velora/sync.lst")), false);
        QVERIFY(m_classic.findEntry(QStringLiteral("models/gta3.img")));
        QVERIFY(m_velora.findEntry(QStringLiteral("data/game.rpak")));

        // A copy of a body under another name, as a redirect target.
        QVERIFY(
            writeFile(m_content + QStringLiteral("/elsewhere/handling.cfg.compressed"),
                      readAll(remoteFile(QStringLiteral("launcher"), QStringLiteral("data/handling.cfg.compressed")))));

        DevServerProcess::Options options;
        options.contentDirs << m_content;
        m_server = std::make_unique<DevServerProcess>(options);
        QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
        setCdnBase(m_server->baseUrl() + QLatin1Char('/'));
    }

    void init()
    {
        QVERIFY(m_server->clearFaults());
        QVERIFY(m_server->clearLog());
    }

    void cleanupTestCase() { m_server.reset(); }

    // Every unit kind of the classic edition, as the comparison hands them
    // over from the published list, arrives byte for byte.
    void classicUnitsArriveIntact()
    {
        const QString game = newGameDir();
        // The archive updated member by member exists, with an old copy of
        // one member that must be replaced.
        const QString img = game + QStringLiteral("/models/gta3.img");
        QDir().mkpath(game + QStringLiteral("/models"));
        QVERIFY(ImgArchive::createEmpty(img));
        {
            ImgArchive::ArchiveEditor editor(img);
            QVERIFY(editor.open());
            QVERIFY(editor.append(QStringLiteral("car.txd"), randomBytes(4096, 99)));
            QVERIFY(editor.close());
        }

        Run run(game, false);
        run.sink.takeHashes(m_classic);
        FileDownloader &d = *run.downloader;
        for (const QString &dir : qAsConst(m_classic.directories))
            d.addDirectory(dir);
        for (const auto &entry : m_classic.entries) {
            switch (entry->kind) {
            case FileEntry::KindFile:
                QVERIFY(d.addFile(*entry));
                break;
            case FileEntry::KindAudioFile:
                QVERIFY(d.addAudioFile(*entry));
                break;
            case FileEntry::KindImgArchive: {
                const bool whole = entry->path == QLatin1String("models/gta_int.img");
                QVERIFY(d.addImgArchive(*entry, membersOf(m_classic.imgMembers, entry->archiveId), whole, whole));
                break;
            }
            case FileEntry::KindPackageArchive:
                QVERIFY(d.addPackage(*entry, membersOf(m_classic.rpakMembers, entry->archiveId), true, true));
                break;
            }
        }
        d.createDirectories();
        QCOMPARE(run.driver.stateSaves, 1);
        QVERIFY(d.downloadAll());
        QVERIFY(d.errorTitle().isEmpty());
        QCOMPARE(run.driver.lastCurrent, run.driver.lastMax);
        QCOMPARE(run.driver.lastMax, d.sizes().totalBytes);
        QVERIFY(!run.driver.progressOverMax);
        // Every size text carries the speed; the run starts with it unknown
        // or at 0 and the texts show units, never raw numbers alone.
        QVERIFY(!run.driver.sizeTexts.isEmpty());
        for (const QString &text : qAsConst(run.driver.sizeTexts)) {
            if (text.isEmpty())
                continue; // nothing to show between two units
            QVERIFY2(text.endsWith(QStringLiteral("/с)")), qPrintable(text));
            QVERIFY2(text.contains(QStringLiteral(" Байт")) || text.contains(QStringLiteral(" КБ")) ||
                         text.contains(QStringLiteral(" МБ")),
                     qPrintable(text));
        }
        run.downloader.reset();

        for (const QString &path :
             {QStringLiteral("gta_sa.exe"), QStringLiteral("data/handling.cfg"), QStringLiteral("data/empty.dat"),
              QStringLiteral("audio/sfx/genrl"), QStringLiteral("data/game.rpak")}) {
            QVERIFY2(gameFile(game, path) == sourceFile(path), qPrintable(path));
            QVERIFY(QFileInfo(game + QLatin1Char('/') + path).isFile());
        }
        // Both archives hold the source's members; the one downloaded whole
        // is the published static-header archive.
        QVERIFY(ImgArchive::isStaticHeader(game + QStringLiteral("/models/gta_int.img")));
        QCOMPARE(QFileInfo(game + QStringLiteral("/models/gta_int.img")).size(),
                 qint64(classicEntry(QStringLiteral("models/gta_int.img")).size));
        {
            ImgArchive::ArchiveEditor editor(img);
            QVERIFY(editor.open());
            for (const auto &member : qAsConst(m_imgMembers)) {
                const int index = editor.indexOf(QString::fromLatin1(member.first));
                QVERIFY2(index >= 0, member.first.constData());
                QCOMPARE(editor.read(index), padded(member.second));
            }
            editor.close();
        }

        const QStringList notices = run.sink.notices();
        for (const QString &expected :
             {QStringLiteral("file gta_sa.exe"), QStringLiteral("file data/handling.cfg"),
              QStringLiteral("file data/empty.dat"), QStringLiteral("file audio/sfx/genrl"),
              QStringLiteral("opened models/gta3.img"), QStringLiteral("img models/gta_int.img"),
              QStringLiteral("img member models/gta3.img:player.dff"),
              QStringLiteral("img member models/gta3.img:car.txd"),
              QStringLiteral("img member models/gta3.img:zebra.col"), QStringLiteral("package data/game.rpak"),
              QStringLiteral("directory models"), QStringLiteral("directory audio/sfx")})
            QVERIFY2(notices.count(expected) == 1, qPrintable(expected + QStringLiteral(" in ") + notices.join(", ")));
        // A plain file's check read the file that became the target, so its
        // hash travels with the notice; the comparison need not read it again.
        // Joined audio leaves that to the receiver.
        for (const QString &path :
             {QStringLiteral("gta_sa.exe"), QStringLiteral("data/handling.cfg"), QStringLiteral("data/empty.dat")})
            QCOMPARE(run.sink.md5OnDisk(path), md5Hex(gameFile(game, path)));
        QCOMPARE(run.sink.md5OnDisk(QStringLiteral("audio/sfx/genrl")), QString());
        // The archive's presence is announced before any member lands in it.
        QVERIFY(notices.indexOf(QStringLiteral("opened models/gta3.img")) <
                notices.indexOf(QStringLiteral("img member models/gta3.img:car.txd")));

        // One request per remote name, each sent with the launcher's agent.
        const QList<DevServerProcess::Request> log = m_server->requestLog(QStringLiteral("/launcher/filesystem/"));
        QSet<QString> paths;
        for (const auto &request : log) {
            QCOMPARE(request.userAgent, QStringLiteral("KestrinRP/3.2.2.3"));
            QCOMPARE(request.status, 200);
            paths.insert(request.path);
        }
        QCOMPARE(paths.size(), log.size());
        QVERIFY(paths.contains(
            remotePath(QStringLiteral("launcher"), QStringLiteral("models/gta3.img_img/car.txd.compressed"))));
        QVERIFY(
            paths.contains(remotePath(QStringLiteral("launcher"), QStringLiteral("models/gta_int.img.b0.compressed"))));
        QVERIFY(paths.contains(remotePath(QStringLiteral("launcher"), QStringLiteral("audio/sfx/genrl.b0"))));
        QVERIFY(paths.contains(remotePath(QStringLiteral("launcher"), QStringLiteral("data/game.rpak.b0"))));
        QCOMPARE(filesBelow(game, QStringLiteral(".tmp")), QStringList());
    }

    void packageMembersArriveIntact_data()
    {
        QTest::addColumn<bool>("corrupt");
        QTest::newRow("as served") << false;
        QTest::newRow("one member damaged twice in transit") << true;
    }

    // The new engine's package members go into the existing package as the
    // server stores them; a damaged member body is refused and fetched again,
    // never stored.
    void packageMembersArriveIntact()
    {
        QFETCH(bool, corrupt);
        const QString damaged =
            remotePath(QStringLiteral("velora"), QStringLiteral("data/game.rpak_rpak/textures/sky.png.compressed"));
        if (corrupt)
            QVERIFY(m_server->setFault(damaged, QStringLiteral("corrupt"), {{"count", "16"}, {"times", "2"}}));
        QVERIFY(m_server->clearLog());
        const QString game = newGameDir();
        const QString packagePath = game + QStringLiteral("/data/game.rpak");
        QVERIFY(buildPackage(packagePath, {{"/scripts/main.lua", "old"}, {"/keep/me.txt", "kept"}}));
        const FileEntry *archive = m_velora.findEntry(QStringLiteral("data/game.rpak"));
        QVERIFY(archive);

        Run run(game, true);
        QVERIFY(
            run.downloader->addPackage(*archive, membersOf(m_velora.rpakMembers, archive->archiveId), false, false));
        QVERIFY(run.downloader->downloadAll());
        run.downloader.reset(); // saves the package's index

        auto package = Package::Archive::open(packagePath, false);
        QVERIFY(package);
        for (auto it = m_packageMembers.cbegin(); it != m_packageMembers.cend(); ++it) {
            const Package::Entry *file = package->findFile(it.key());
            QVERIFY2(file, it.key().constData());
            bool ok = false;
            QCOMPARE(package->readContent(file, &ok), it.value());
            QVERIFY(ok);
            QCOMPARE(file->hash, md5Hex(it.value()).toLatin1());
        }
        QVERIFY(package->findFile("/keep/me.txt"));
        QCOMPARE(run.sink.count(QStringLiteral("opened data/game.rpak")), 1);
        QCOMPARE(run.sink.count(QStringLiteral("package member data/game.rpak:/scripts/main.lua")), 1);
        QCOMPARE(run.sink.count(QStringLiteral("package member data/game.rpak:/textures/sky.png")), 1);
        QCOMPARE(m_server->requestCount(damaged), corrupt ? 3 : 1);
        QVERIFY(m_server->clearFaults());
    }

    // A 404 leaves no temporary file, shows network error 203 and is retried.
    void notFoundIsRetried()
    {
        const QString game = newGameDir();
        Run run(game, false);
        const QString path = plainRun(run, QStringLiteral("data/handling.cfg"));
        const QString remote = classicBody(path);
        QVERIFY(m_server->setFault(remote, QStringLiteral("status"), {{"status", "404"}, {"times", "1"}}));
        bool tempSeen = false;
        run.driver.onText = [&](const QString &text) {
            if (text.contains(QStringLiteral("ошибка сети")))
                tempSeen = tempSeen || QFile::exists(game + QLatin1Char('/') + path + QStringLiteral(".tmp"));
        };
        QVERIFY(run.downloader->downloadAll());
        QVERIFY2(run.driver.sawText(path + QStringLiteral(": ошибка сети (#203), повтор через 3...")),
                 qPrintable(run.driver.texts.join('\n')));
        QVERIFY(!tempSeen);
        QCOMPARE(m_server->requestCount(remote), 2);
        QCOMPARE(gameFile(game, path), sourceFile(path));
    }

    // A failed unit waits three speed ticks: the ticks are driven by hand
    // here (the timer's own interval is out of reach), and the request starts
    // again at the third one after the error, not sooner.
    void retryStartsAtTheThirdTick()
    {
        const QString game = newGameDir();
        Run run(game, false);
        run.downloader->setTiming({600000, 600000, 600000});
        const QString path = plainRun(run, QStringLiteral("data/handling.cfg"));
        const QString remote = classicBody(path);
        QVERIFY(m_server->setFault(remote, QStringLiteral("status"), {{"status", "404"}, {"times", "1"}}));
        bool failed = false;
        run.driver.onText = [&](const QString &text) {
            if (text.contains(QStringLiteral("ошибка сети")))
                failed = true;
        };
        int ticks = 0;
        int restartedAt = 0;
        QTimer ticker;
        ticker.setInterval(5);
        connect(&ticker, &QTimer::timeout, this, [&] {
            if (!failed)
                return;
            // Ticks go on after the restart so that a wrong countdown still
            // ends the run and fails the comparison below.
            if (restartedAt == 0)
                ++ticks;
            run.downloader->speedCalc();
            if (restartedAt == 0 && run.downloader->activeCount() > 0)
                restartedAt = ticks;
        });
        ticker.start();
        QVERIFY(run.downloader->downloadAll());
        QCOMPARE(restartedAt, 3);
        QCOMPARE(m_server->requestCount(remote), 2);
        QCOMPARE(gameFile(game, path), sourceFile(path));
    }

    // A redirect is followed to the URL the server names, without a retry.
    void redirectIsFollowed()
    {
        const QString game = newGameDir();
        Run run(game, false);
        const QString path = plainRun(run, QStringLiteral("data/handling.cfg"));
        const QString remote = classicBody(path);
        QVERIFY(m_server->setFault(
            remote, QStringLiteral("redirect"),
            {{"to", m_server->url(QStringLiteral("/elsewhere/handling.cfg.compressed"))}, {"times", "1"}}));
        QVERIFY(run.downloader->downloadAll());
        QVERIFY(!run.driver.sawText(QStringLiteral("ошибка сети")));
        QCOMPARE(m_server->requestCount(remote), 1);
        QCOMPARE(m_server->requestCount(QStringLiteral("/elsewhere/handling.cfg.compressed")), 1);
        QCOMPARE(gameFile(game, path), sourceFile(path));
    }

    // A redirect loop is a network error after ten hops, and retried.
    void redirectLoopIsBounded()
    {
        const QString game = newGameDir();
        Run run(game, false);
        const QString path = plainRun(run, QStringLiteral("data/handling.cfg"));
        const QString remote = classicBody(path);
        QVERIFY(m_server->setFault(remote, QStringLiteral("redirectloop"), {{"times", "11"}}));
        QVERIFY(run.downloader->downloadAll());
        QVERIFY2(run.driver.sawText(QStringLiteral("ошибка сети (#%1)").arg(int(QNetworkReply::TooManyRedirectsError))),
                 qPrintable(run.driver.texts.join('\n')));
        QCOMPARE(m_server->requestCount(remote), 12);
        QCOMPARE(gameFile(game, path), sourceFile(path));
    }

    // Corrupted bodies fail the check and are fetched again; the old file
    // stays as it was until a good body replaces it.
    void corruptedBodyIsRetried()
    {
        const QString game = newGameDir();
        Run run(game, false);
        const QString path = plainRun(run, QStringLiteral("gta_sa.exe"));
        const QString target = game + QLatin1Char('/') + path;
        QVERIFY(writeFile(target, "old good file"));
        const QString remote = classicBody(path);
        QVERIFY(m_server->setFault(remote, QStringLiteral("corrupt"), {{"count", "16"}, {"times", "2"}}));
        bool oldKept = true;
        run.driver.onText = [&](const QString &text) {
            if (text.contains(QStringLiteral("неверный md5-хэш")))
                oldKept = oldKept && readAll(target) == "old good file";
        };
        QVERIFY(run.downloader->downloadAll());
        QVERIFY2(run.driver.sawText(path + QStringLiteral(": неверный md5-хэш, повтор через 3...")),
                 qPrintable(run.driver.texts.join('\n')));
        QVERIFY(oldKept);
        QCOMPARE(m_server->requestCount(remote), 3);
        QCOMPARE(run.sink.count(QStringLiteral("file ") + path), 1);
        QCOMPARE(readAll(target), sourceFile(path));
    }

    // A body that unpacks fine but has the wrong MD5 is never saved.
    void md5MismatchIsNeverSaved()
    {
        const QString game = newGameDir();
        Run run(game, false);
        const QString path = plainRun(run, QStringLiteral("data/handling.cfg"));
        const QString target = game + QLatin1Char('/') + path;
        QVERIFY(writeFile(target, "old good file"));
        run.sink.setMd5(path, QString(32, QLatin1Char('0')));
        QVERIFY(run.downloadUntilCheckFailures(3)); // a stop is not a failure of the run
        QCOMPARE(run.checkFailures, 3);
        QCOMPARE(readAll(target), QByteArray("old good file"));
        QCOMPARE(run.sink.count(QStringLiteral("file ") + path), 0);
        QVERIFY(m_server->requestCount(classicBody(path)) >= 3);
        run.downloader.reset();
        QCOMPARE(filesBelow(game, QStringLiteral(".tmp")), QStringList());
    }

    // Bodies that cannot be the file the list describes fail the check; a
    // wrong announced length is refused before anything is unpacked.
    void damagedBodiesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("body");
        const QByteArray content = randomBytes(50000, 21);
        QByteArray huge = qCompress(content);
        qToBigEndian<quint32>(0xFFFFFFF0u, huge.data());
        QTest::newRow("announced length far too large") << huge;
        QByteArray shorter = qCompress(content);
        qToBigEndian<quint32>(quint32(content.size() - 1), shorter.data());
        QTest::newRow("announced length one short") << shorter;
        QTest::newRow("stream cut short") << qCompress(content).left(20000);
        QByteArray text(4, '\0');
        qToBigEndian<quint32>(50000u, text.data());
        QTest::newRow("not a stream") << text + QByteArray("plain text, not zlib").repeated(100);
        QTest::newRow("empty body") << QByteArray();
        QTest::newRow("different content of the same length") << qCompress(randomBytes(50000, 22));
    }
    void damagedBodiesAreRefused()
    {
        QFETCH(QByteArray, body);
        const QString game = newGameDir();
        const QString path = QStringLiteral("damaged/%1.bin").arg(m_gameDirs);
        QVERIFY(writeFile(classicBodyFile(path), body));
        QVERIFY(writeFile(game + QLatin1Char('/') + path, "old good file"));
        Run run(game, false);
        run.sink.setMd5(path, md5Hex(randomBytes(50000, 21)));
        DownloadItem item;
        item.path = path;
        item.size = 50000;
        QVERIFY(run.downloader->addItem(item));
        QVERIFY(run.downloadUntilCheckFailures(2));
        QCOMPARE(run.checkFailures, 2);
        QCOMPARE(gameFile(game, path), QByteArray("old good file"));
        QCOMPARE(run.sink.count(QStringLiteral("file ") + path), 0);
        run.downloader.reset();
        QCOMPARE(filesBelow(game, QStringLiteral(".tmp")), QStringList());
    }

    // A request that sends nothing is cancelled after the stall interval and
    // started again.
    void stallIsCancelledAndRetried()
    {
        const QString game = newGameDir();
        Run run(game, false);
        const QString path = plainRun(run, QStringLiteral("gta_sa.exe"));
        const QString remote = classicBody(path);
        QVERIFY(
            m_server->setFault(remote, QStringLiteral("stall"), {{"seconds", "5"}, {"after", "1000"}, {"times", "1"}}));
        QVERIFY(run.downloader->downloadAll());
        QCOMPARE(m_server->requestCount(remote), 2);
        QCOMPARE(gameFile(game, path), sourceFile(path));
    }

    // A hostile server: the real body followed by filler that never ends, or
    // a Content-Length of terabytes. Bytes keep coming, so no stall is seen;
    // the body is given up once it passes what its unit can hold, and the
    // next request fetches it intact. A watchdog stops a run that would
    // otherwise go on for good (a plain body ignored what followed its end,
    // a raw part wrote filler to disk until the disk was full).
    void endlessBodiesAreRefused_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<Params>("fault");
        const Params endless{{"rate", "4000000"}, {"times", "1"}};
        const Params terabytes{{"length", "5000000000000"}, {"rate", "4000000"}, {"times", "1"}};
        QTest::newRow("plain file, body without end") << int(DownloadItem::PlainFile) << endless;
        QTest::newRow("plain file, terabyte length") << int(DownloadItem::PlainFile) << terabytes;
        QTest::newRow("audio part, body without end") << int(DownloadItem::AudioFile) << endless;
        QTest::newRow("package part, terabyte length") << int(DownloadItem::PackageArchiveFile) << terabytes;
    }
    void endlessBodiesAreRefused()
    {
        QFETCH(int, kind);
        QFETCH(Params, fault);
        const QString game = newGameDir();
        const bool velora = kind != DownloadItem::PlainFile;
        Run run(game, velora);
        QString path;
        QString remote;
        QByteArray expected;
        if (kind == DownloadItem::PlainFile) {
            path = plainRun(run, QStringLiteral("gta_sa.exe"));
            remote = classicBody(path);
            expected = sourceFile(path);
        } else {
            path = kind == DownloadItem::AudioFile ? QStringLiteral("audio/endless/track%1").arg(m_gameDirs)
                                                   : QStringLiteral("data/endless%1.rpak").arg(m_gameDirs);
            expected = randomBytes(2 * 65536 + 500, quint32(m_gameDirs));
            const DownloadItem item =
                partsItem(DownloadItem::Kind(kind), path, expected, 65536, QStringLiteral("velora"));
            run.sink.setMd5(path, kind == DownloadItem::AudioFile ? md5Hex(expected) : QString());
            QVERIFY(run.downloader->addItem(item));
            remote = remotePath(QStringLiteral("velora"), path + QStringLiteral(".b1"));
        }
        QVERIFY(m_server->setFault(remote, QStringLiteral("endless"), fault));

        QTimer watchdog;
        watchdog.setSingleShot(true);
        connect(&watchdog, &QTimer::timeout, [] { stopRequested = true; });
        watchdog.start(30000);
        const bool ok = run.downloader->downloadAll();
        const bool stopped = stopRequested;
        stopRequested = false;
        QVERIFY(!stopped);
        QVERIFY(ok);
        QCOMPARE(m_server->requestCount(remote), 2);
        QVERIFY(gameFile(game, path) == expected);
        QCOMPARE(filesBelow(game, QStringLiteral(".tmp")), QStringList());
    }

    void failFirstRequestsEndsInSuccess()
    {
        const QString game = newGameDir();
        Run run(game, false);
        const QString path = plainRun(run, QStringLiteral("gta_sa.exe"));
        const QString remote = classicBody(path);
        QVERIFY(m_server->setFault(remote, QStringLiteral("failfirst"), {{"count", "4"}}));
        QVERIFY(run.downloader->downloadAll());
        QVERIFY(run.driver.sawText(
            path +
            QStringLiteral(": ошибка сети (#%1), повтор через 3...").arg(int(QNetworkReply::ServiceUnavailableError))));
        QCOMPARE(m_server->requestCount(remote), 5);
        QCOMPARE(gameFile(game, path), sourceFile(path));
    }

    // A failed part of a package archive is fetched again into its own place;
    // one of an audio file is fetched again alone. Either way each other part
    // is asked once and the result is the source.
    void failedPartResumes_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("emptyMd5");
        QTest::addColumn<bool>("oldTarget");
        QTest::newRow("package archive") << int(DownloadItem::PackageArchiveFile) << false << false;
        // An empty expected MD5 accepts any content, as it does everywhere else.
        QTest::newRow("package archive, no MD5 in the list") << int(DownloadItem::PackageArchiveFile) << true << false;
        QTest::newRow("package archive replacing an old one") << int(DownloadItem::PackageArchiveFile) << false << true;
        QTest::newRow("audio file") << int(DownloadItem::AudioFile) << false << false;
    }
    void failedPartResumes()
    {
        QFETCH(int, kind);
        QFETCH(bool, emptyMd5);
        QFETCH(bool, oldTarget);
        const QString game = newGameDir();
        const QString channel = QStringLiteral("velora");
        const QString path = kind == DownloadItem::AudioFile ? QStringLiteral("audio/parts/track%1").arg(m_gameDirs)
                                                             : QStringLiteral("data/parts%1.rpak").arg(m_gameDirs);
        const QByteArray content = randomBytes(4 * 65536 + 1000, quint32(m_gameDirs));
        DownloadItem item = partsItem(DownloadItem::Kind(kind), path, content, 65536, channel);
        QCOMPARE(item.partCount, 5u);
        if (emptyMd5)
            item.md5.clear();
        if (oldTarget)
            QVERIFY(writeFile(game + QLatin1Char('/') + path, "an older archive"));

        Run run(game, true);
        run.sink.setMd5(path, kind == DownloadItem::AudioFile ? md5Hex(content) : QString());
        QVERIFY(run.downloader->addItem(item));
        const QString failing = remotePath(channel, path + QStringLiteral(".b2"));
        QVERIFY(m_server->setFault(failing, QStringLiteral("truncate"), {{"bytes", "30000"}, {"times", "1"}}));
        QVERIFY(run.downloader->downloadAll());
        for (int i = 0; i < 5; ++i)
            QCOMPARE(m_server->requestCount(remotePath(channel, path + QStringLiteral(".b") + QString::number(i))),
                     i == 2 ? 2 : 1);
        QVERIFY(gameFile(game, path) == content);
        QCOMPARE(run.sink.count(
                     (kind == DownloadItem::AudioFile ? QStringLiteral("file ") : QStringLiteral("package ")) + path),
                 1);
        QCOMPARE(filesBelow(game, QStringLiteral(".tmp")), QStringList());
    }

    // At the end of a run a unit crawling on a slow host is asked of an idle
    // faster one too, while the slow request goes on. The faster body is
    // saved once and the slow request cancelled; a faster body that fails
    // its check is dropped and the slow request, never restarted, ends the
    // unit. Either way the file is the source and nothing else is left.
    void slowUnitIsRacedOnAFasterHost_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("fastBodyCorrupt");
        QTest::newRow("plain file") << int(DownloadItem::PlainFile) << false;
        QTest::newRow("plain file, faster body corrupt") << int(DownloadItem::PlainFile) << true;
        QTest::newRow("audio file in parts") << int(DownloadItem::AudioFile) << false;
        QTest::newRow("audio file, faster body corrupt") << int(DownloadItem::AudioFile) << true;
        QTest::newRow("package archive in one file") << int(DownloadItem::PackageArchiveFile) << false;
    }
    void slowUnitIsRacedOnAFasterHost()
    {
        QFETCH(int, kind);
        QFETCH(bool, fastBodyCorrupt);
        DevServerProcess mirror(DevServerProcess::Options{{}, {m_content}, false, {}});
        QVERIFY2(mirror.start(), qPrintable(mirror.errorString()));
        QCOMPARE(setCdnMirrors({mirror.baseUrl() + QLatin1Char('/')}).size(), 1);
        const auto noMirrors = qScopeGuard([] { setCdnMirrors({}); });

        const QString game = newGameDir();
        const QString channel = QStringLiteral("launcher");
        const QString dir = QStringLiteral("race%1/").arg(m_gameDirs);
        const QString slowPath = dir + QStringLiteral("slow");
        const QString quickPath = dir + QStringLiteral("quick");
        // Slow enough that the whole body from the slow host would take
        // seconds: 10 s, or 2 s when it must end the unit.
        const QByteArray content = randomBytes(fastBodyCorrupt ? 40000 : 200000, quint32(m_gameDirs));
        const int parts = kind == DownloadItem::PlainFile ? 1 : 3;
        Run run(game, false);
        if (kind == DownloadItem::PlainFile) {
            QVERIFY(addServedFile(run, slowPath, content));
        } else {
            const DownloadItem item =
                partsItem(DownloadItem::Kind(kind), slowPath, content, (content.size() + parts - 1) / parts, channel);
            QCOMPARE(int(item.partCount), parts);
            run.sink.setMd5(slowPath, item.md5);
            QVERIFY(run.downloader->addItem(item));
        }
        // Started second, the quick unit goes to the mirror, which measures
        // it fast while the primary crawls.
        QVERIFY(addServedFile(run, quickPath, randomBytes(200000, quint32(m_gameDirs) + 1)));
        const QString slowRemote = remotePath(channel, slowPath);
        QVERIFY(m_server->setFault(slowRemote, QStringLiteral("slow"), {{"rate", "20000"}}));
        if (fastBodyCorrupt)
            QVERIFY(mirror.setFault(slowRemote, QStringLiteral("corrupt"), {{"offset", "1000"}}));

        QVERIFY(run.downloader->downloadAll());
        QVERIFY(gameFile(game, slowPath) == content);
        QCOMPARE(filesBelow(game), QStringList({quickPath, slowPath}));
        const QString saved =
            (kind == DownloadItem::PackageArchiveFile ? QStringLiteral("package ") : QStringLiteral("file ")) +
            slowPath;
        QCOMPARE(run.sink.count(saved), 1);
        QVERIFY(m_server->requestCount(slowRemote) >= 1);
        QVERIFY(mirror.requestCount(slowRemote) >= 1);
        QVERIFY(!run.driver.progressOverMax);
        QCOMPARE(run.driver.lastCurrent, run.driver.lastMax);
        const QList<HostPool::Usage> usage = run.downloader->hosts().usage();
        QCOMPARE(usage.size(), 2);
        if (fastBodyCorrupt) {
            QCOMPARE(usage.at(1).failures, 1);
            QCOMPARE(usage.at(0).failures, 0);
            // The slow request went on to the end: each part asked once.
            QCOMPARE(m_server->requestCount(slowRemote), parts);
        } else {
            // Cancelled long before the slow host could have sent the body.
            QVERIFY2(usage.at(0).bytes < quint64(content.size()) / 2, qPrintable(QString::number(usage.at(0).bytes)));
            QVERIFY(usage.at(1).bytes >= quint64(content.size()) + 200000);
        }
    }

    // Both bodies of a raced archive member arrive, the slow one while the
    // faster one is still being checked: the member goes into its archive
    // once, and the other body is dropped.
    void racedMemberIsSavedOnce()
    {
        DevServerProcess mirror(DevServerProcess::Options{{}, {m_content}, false, {}});
        QVERIFY2(mirror.start(), qPrintable(mirror.errorString()));
        QCOMPARE(setCdnMirrors({mirror.baseUrl() + QLatin1Char('/')}).size(), 1);
        const auto noMirrors = qScopeGuard([] { setCdnMirrors({}); });

        const QString game = newGameDir();
        Run run(game, false);
        run.sink.takeHashes(m_classic);
        // Long enough that the slow body (about 1.5 s) ends while the faster
        // one is still held in its check.
        run.sink.holdMembers(3000);
        const FileEntry &img = classicEntry(QStringLiteral("models/gta3.img"));
        QList<const FileEntry *> members;
        for (const FileEntry *member : membersOf(m_classic.imgMembers, img.archiveId)) {
            if (member->name == QLatin1String("player.dff"))
                members << member;
        }
        QCOMPARE(members.size(), 1);
        QVERIFY(run.downloader->addImgArchive(img, members, true, false));
        const QString quickPath = QStringLiteral("race%1/quick").arg(m_gameDirs);
        QVERIFY(addServedFile(run, quickPath, randomBytes(200000, quint32(m_gameDirs))));
        const QString memberName = ContentLayout::imgMemberName(img.path, QStringLiteral("player.dff"));
        const QString slowRemote = remotePath(QStringLiteral("launcher"), memberName);
        const qint64 bodySize = QFileInfo(remoteFile(QStringLiteral("launcher"), memberName)).size();
        QVERIFY(bodySize > 4000);
        QVERIFY(m_server->setFault(slowRemote, QStringLiteral("slow"), {{"rate", QString::number(bodySize * 2 / 3)}}));

        QVERIFY(run.downloader->downloadAll());
        QCOMPARE(run.sink.count(QStringLiteral("img member models/gta3.img:player.dff")), 1);
        QCOMPARE(run.sink.mostSavesAtOnce(), 1);
        // Each host sent the whole body once.
        QCOMPARE(m_server->requestCount(slowRemote), 1);
        QCOMPARE(mirror.requestCount(slowRemote), 1);
        QCOMPARE(run.downloader->hosts().usage().at(0).bytes, quint64(bodySize));
        ImgArchive::ArchiveEditor editor(game + QStringLiteral("/models/gta3.img"));
        QVERIFY(editor.open());
        QCOMPARE(editor.recordList().size(), 1);
        QCOMPARE(editor.read(editor.indexOf(QStringLiteral("player.dff"))).left(m_imgMembers.at(0).second.size()),
                 m_imgMembers.at(0).second);
        QCOMPARE(filesBelow(game), QStringList({QStringLiteral("models/gta3.img"), quickPath}));
        QVERIFY(!run.driver.progressOverMax);
        QCOMPARE(run.driver.lastCurrent, run.driver.lastMax);
    }

    // A package archive whose content does not match the list's MD5 is never
    // put in place.
    void packageArchiveWithWrongMd5IsNotSaved()
    {
        const QString game = newGameDir();
        const QString path = QStringLiteral("data/wrong.rpak");
        DownloadItem item =
            partsItem(DownloadItem::PackageArchiveFile, path, randomBytes(70000, 77), 65536, QStringLiteral("velora"));
        item.md5 = QString(32, QLatin1Char('f'));
        Run run(game, true);
        QVERIFY(run.downloader->addItem(item));
        QVERIFY(run.downloadUntilCheckFailures(2));
        QCOMPARE(run.checkFailures, 2);
        QVERIFY(!QFile::exists(game + QLatin1Char('/') + path));
        QCOMPARE(run.sink.count(QStringLiteral("package ") + path), 0);
        // A failed check starts the unit again from its first part.
        QVERIFY(m_server->requestCount(remotePath(QStringLiteral("velora"), path + QStringLiteral(".b0"))) >= 2);
    }

    // A whole IMG archive replaces the one on disk only when every listed
    // member is in it at its listed size with its listed MD5; a member
    // listed without an MD5 is held to its size alone.
    void wholeImgArchiveChecksItsMembers_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("saved");
        QTest::newRow("as published") << QString() << true;
        QTest::newRow("no md5 listed") << QStringLiteral("no md5") << true;
        QTest::newRow("another md5") << QStringLiteral("md5") << false;
        QTest::newRow("another size") << QStringLiteral("size") << false;
        QTest::newRow("not in the archive") << QStringLiteral("missing") << false;
        QTest::newRow("listed twice") << QStringLiteral("twice") << false;
    }
    void wholeImgArchiveChecksItsMembers()
    {
        QFETCH(QString, change);
        QFETCH(bool, saved);
        const QString game = newGameDir();
        const QString path = QStringLiteral("models/gta_int.img");
        const QString target = game + QLatin1Char('/') + path;
        QVERIFY(writeFile(target, "old good archive"));
        const FileEntry &archive = classicEntry(path);
        std::vector<FileEntry> members;
        for (const FileEntry *member : membersOf(m_classic.imgMembers, archive.archiveId))
            members.push_back(*member);
        QCOMPARE(members.size(), size_t(2));
        FileEntry &last = members.back();
        if (change == QLatin1String("no md5"))
            last.md5.clear();
        else if (change == QLatin1String("md5"))
            last.md5 = QString(32, QLatin1Char('0'));
        else if (change == QLatin1String("size"))
            last.size += quint32(ImgArchive::SectorSize);
        else if (change == QLatin1String("missing"))
            last.name = QStringLiteral("absent.dff");
        else if (change == QLatin1String("twice"))
            members.push_back(last);
        QList<const FileEntry *> listed;
        for (const FileEntry &member : members)
            listed << &member;

        Run run(game, false);
        QVERIFY(run.downloader->addImgArchive(archive, listed, false, true));
        if (saved) {
            QVERIFY(run.downloader->downloadAll());
            // The published archive, in the static-header layout.
            QVERIFY(ImgArchive::isStaticHeader(target));
            QCOMPARE(QFileInfo(target).size(), qint64(archive.size));
            QCOMPARE(run.sink.count(QStringLiteral("img ") + path), 1);
        } else {
            QVERIFY(run.downloadUntilCheckFailures(2));
            QCOMPARE(readAll(target), QByteArray("old good archive"));
            QCOMPARE(run.sink.count(QStringLiteral("img ") + path), 0);
            QVERIFY(m_server->requestCount(
                        remotePath(QStringLiteral("launcher"), path + QStringLiteral(".b0.compressed"))) >= 2);
        }
        run.downloader.reset();
        QCOMPARE(filesBelow(game, QStringLiteral(".tmp")), QStringList());
    }

    // The third write error on a unit aborts the run with the file's name.
    void thirdWriteErrorAborts_data()
    {
        QTest::addColumn<QString>("blocked");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("requests");
        // The temporary file cannot be created: no request is sent.
        QTest::newRow("temporary file") << QStringLiteral("gta_sa.exe.tmp")
                                        << QStringLiteral("Ошибка записи: gta_sa.exe.tmp") << 0;
        // The finished file cannot be put in place: fetched three times.
        QTest::newRow("target") << QStringLiteral("gta_sa.exe") << QStringLiteral("Ошибка записи: gta_sa.exe") << 3;
    }
    void thirdWriteErrorAborts()
    {
        QFETCH(QString, blocked);
        QFETCH(QString, title);
        QFETCH(int, requests);
        const QString game = newGameDir();
        // A directory where the file should go refuses every write.
        QVERIFY(QDir().mkpath(game + QLatin1Char('/') + blocked + QStringLiteral("/inside")));
        Run run(game, false);
        const QString path = plainRun(run, QStringLiteral("gta_sa.exe"));
        QVERIFY(!run.downloader->downloadAll());
        QVERIFY(!run.downloader->outOfSpace());
        QCOMPARE(run.downloader->errorTitle(), title);
        QVERIFY(!run.downloader->errorText().isEmpty());
        QVERIFY(!run.downloader->errorText().endsWith(QLatin1Char('.')));
        QCOMPARE(m_server->requestCount(classicBody(path)), requests);
        QVERIFY(QFileInfo(game + QLatin1Char('/') + blocked).isDir());
        const QByteArray log = readAll(QStringLiteral("mainLog.log"));
        QVERIFY(log.contains(("[FileDownloader] abort: " + title).toUtf8()));
    }

    // A write that fails on a nearly full disk aborts at once and asks the
    // player to free the missing megabytes.
    void fullDiskAborts()
    {
        if (!QFileInfo::exists(QStringLiteral("/dev/full")))
            QSKIP("no /dev/full here");
        const QString game = newGameDir();
        // Less free space than the unit plus 16 MiB: the disk is nearly full.
        Run run(game, false, qint64(10) << 20);
        const QString path = plainRun(run, QStringLiteral("gta_sa.exe"));
        // Every write to the temporary file fails with "no space left".
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), game + QLatin1Char('/') + path + QStringLiteral(".tmp")));
        QVERIFY(!run.downloader->downloadAll());
        QVERIFY(run.downloader->outOfSpace());
        // 0 MB left to write + 500 MB reserve - 10 MB free.
        QCOMPARE(run.downloader->errorTitle(), QStringLiteral("Освободите на диске 490 МБ"));
        QVERIFY(run.downloader->errorText().isEmpty());
        const QByteArray log = readAll(QStringLiteral("mainLog.log"));
        QVERIFY(log.contains("[FileDownloader] write error "));
        QVERIFY(log.contains("[FileDownloader] space: disk 0 MB, left 0 MB, img blocks left 0 MB, max img 0 MB, "
                             "rpak 0 MB (compressed 0 MB), free 10 MB, need 500 MB"));
        QCOMPARE(run.sink.count(QStringLiteral("file ") + path), 0);
    }

    // At most ten requests start at once; each finished download starts the
    // next waiting one.
    void startsAtMostTenRequests_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("highest");
        QTest::newRow("3 items") << 3 << 3;
        QTest::newRow("25 items") << 25 << 10;
    }
    void startsAtMostTenRequests()
    {
        QFETCH(int, count);
        QFETCH(int, highest);
        const QString game = newGameDir();
        Run run(game, false);
        for (int i = 0; i < count; ++i) {
            const QString path = QStringLiteral("many%1/f%2.txt").arg(m_gameDirs).arg(i);
            const QByteArray content = QByteArray::number(i).repeated(100 + i);
            QVERIFY(addServedFile(run, path, content));
        }
        QVERIFY(run.downloader->downloadAll());
        QCOMPARE(run.downloader->highestActiveCount(), highest);
        for (int i = 0; i < count; ++i)
            QCOMPARE(readAll(game + QStringLiteral("/many%1/f%2.txt").arg(m_gameDirs).arg(i)),
                     QByteArray::number(i).repeated(100 + i));
    }

    // A stall is seen while fifteen units wait for their turn: the stalled
    // one is restarted, the waiting ones are never taken for stalled.
    void stallSeenWhileOthersWait()
    {
        const QString game = newGameDir();
        Run run(game, false);
        const QString dir = QStringLiteral("waiting%1").arg(m_gameDirs);
        for (int i = 0; i < 25; ++i)
            QVERIFY(addServedFile(run, dir + QStringLiteral("/f%1").arg(i), randomBytes(2000, quint32(50 + i))));
        const QString stalled = remotePath(QStringLiteral("launcher"), dir + QStringLiteral("/f0.compressed"));
        QVERIFY(
            m_server->setFault(stalled, QStringLiteral("stall"), {{"seconds", "5"}, {"after", "100"}, {"times", "1"}}));
        QVERIFY(run.downloader->downloadAll());
        QCOMPARE(run.downloader->highestActiveCount(), 10);
        QCOMPARE(m_server->requestCount(stalled), 2);
        for (int i = 1; i < 25; ++i)
            QCOMPARE(m_server->requestCount(
                         remotePath(QStringLiteral("launcher"), dir + QStringLiteral("/f%1.compressed").arg(i))),
                     1);
        QCOMPARE(filesBelow(game + QLatin1Char('/') + dir, QString()).size(), 25);
    }

    // Over HTTP/2 (nginx behind a 40 ms link) the window opens past
    // HTTP/1.1's ten as the line is measured, within its 64 streams; the same
    // units over plain HTTP/1.1 keep to ten. Everything arrives either way.
    void http2WindowOpensPastTen()
    {
        if (NginxProcess::program().isEmpty())
            QSKIP("nginx is not installed");
        NginxProcess nginx(m_content);
        QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
        const auto restore = qScopeGuard([this] { setCdnBase(m_server->baseUrl() + QLatin1Char('/')); });
        for (bool https : {true, false}) {
            QProcess link;
            link.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            link.start(qEnvironmentVariable("KESTRIN_BIN_DIR") + QStringLiteral("/kestrin-linksim"),
                       {QString::number(https ? nginx.httpsPort() : nginx.httpPort()), QStringLiteral("--rtt-ms"),
                        QStringLiteral("40"), QStringLiteral("--mbit"), QStringLiteral("100")});
            QVERIFY(link.waitForStarted() && link.waitForReadyRead(10000));
            const auto stopLink = qScopeGuard([&link] {
                link.terminate();
                link.waitForFinished(5000);
            });
            const QString port = QString::fromLatin1(link.readLine().trimmed());
            setCdnBase((https ? QStringLiteral("https") : QStringLiteral("http")) + QStringLiteral("://127.0.0.1:") +
                       port + QLatin1Char('/'));
            const QString game = newGameDir();
            Run run(game, false);
            const QString dir = QStringLiteral("window%1").arg(m_gameDirs);
            QList<QByteArray> contents;
            for (int i = 0; i < 150; ++i) {
                contents << randomBytes(40000 + 1000 * (i % 7), quint32(300 + i));
                QVERIFY(addServedFile(run, dir + QStringLiteral("/f%1").arg(i), contents.last()));
            }
            QVERIFY(run.downloader->downloadAll());
            QCOMPARE(run.downloader->window().isMultiplexed(), https);
            if (https) {
                QVERIFY2(run.downloader->highestActiveCount() > 10,
                         qPrintable(QString::number(run.downloader->highestActiveCount())));
                QVERIFY(run.downloader->highestActiveCount() <= InFlightWindow::MaxStreams);
            } else {
                QCOMPARE(run.downloader->highestActiveCount(), 10);
            }
            for (int i = 0; i < contents.size(); ++i)
                QCOMPARE(readAll(game + QLatin1Char('/') + dir + QStringLiteral("/f%1").arg(i)), contents.at(i));
        }
    }

    // Each host is a connection of its own: a primary over HTTP/2 and a
    // mirror over HTTP/1.1 keep a window each, and both carry units.
    void eachHostKeepsItsOwnWindow()
    {
        if (NginxProcess::program().isEmpty())
            QSKIP("nginx is not installed");
        NginxProcess nginx(m_content);
        QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
        setCdnBase(nginx.httpsUrl(QStringLiteral("/")));
        QCOMPARE(setCdnMirrors({m_server->baseUrl() + QLatin1Char('/')}).size(), 1);
        const auto restore = qScopeGuard([this] {
            setCdnBase(m_server->baseUrl() + QLatin1Char('/'));
            setCdnMirrors({});
        });
        const QString game = newGameDir();
        Run run(game, false);
        const QString dir = QStringLiteral("windows%1").arg(m_gameDirs);
        QList<QByteArray> contents;
        for (int i = 0; i < 120; ++i) {
            contents << randomBytes(30000 + 1000 * (i % 5), quint32(500 + i));
            QVERIFY(addServedFile(run, dir + QStringLiteral("/f%1").arg(i), contents.last()));
        }
        QVERIFY(run.downloader->downloadAll());
        QVERIFY(run.downloader->window(0).isMultiplexed());
        QVERIFY(!run.downloader->window(1).isMultiplexed());
        const QList<HostPool::Usage> usage = run.downloader->hosts().usage();
        QVERIFY(usage.at(0).requests > 0);
        QVERIFY(usage.at(1).requests > 0);
        for (int i = 0; i < contents.size(); ++i)
            QCOMPARE(gameFile(game, dir + QStringLiteral("/f%1").arg(i)), contents.at(i));
    }

    // Restarts after a countdown may raise the requests in flight to 20, no
    // further: eleven units fail their first check while ten slow downloads
    // hold their places, so one restart has to wait in the queue.
    void restartsRaiseTheLimitToTwenty()
    {
        const QString game = newGameDir();
        Run run(game, false);
        run.downloader->setTiming({5, 40, 10000});
        const QString dir = QStringLiteral("restarts%1").arg(m_gameDirs);
        for (int i = 0; i < 31; ++i) {
            const bool slow = i >= 11;
            const QString path = dir + (slow ? QStringLiteral("/slow/f%1") : QStringLiteral("/fast/f%1")).arg(i);
            const QByteArray content = randomBytes(slow ? 10000 : 100, quint32(i));
            if (!slow)
                run.sink.failFirstCheck(path);
            QVERIFY(addServedFile(run, path, content));
        }
        QVERIFY(m_server->setFault(remotePath(QStringLiteral("launcher"), dir + QStringLiteral("/slow/")),
                                   QStringLiteral("slow"), {{"rate", "10000"}}));
        QVERIFY(run.downloader->downloadAll());
        QCOMPARE(run.downloader->highestActiveCount(), 20);
        for (int i = 0; i < 11; ++i)
            QCOMPARE(m_server->requestCount(
                         remotePath(QStringLiteral("launcher"), dir + QStringLiteral("/fast/f%1.compressed").arg(i))),
                     2);
        QCOMPARE(filesBelow(game + QLatin1Char('/') + dir, QString()).size(), 31);
    }

    // Bodies are checked side by side on every core; members go into their
    // archive one at a time, and every one arrives intact.
    void checksRunSideBySideSavesOneAtATime()
    {
        if (QThread::idealThreadCount() < 2)
            QSKIP("one core: checks cannot run side by side");
        const QString game = newGameDir();
        Run run(game, false);
        run.sink.holdMembers(150);
        const QString path = QStringLiteral("models/cores%1.img").arg(m_gameDirs);
        QList<QByteArray> contents;
        QVERIFY(addServedImgArchive(run, path, QStringLiteral("c"), 12, 4000, 2000, &contents));
        QVERIFY(run.downloader->downloadAll());
        QVERIFY2(run.sink.mostChecksAtOnce() >= 2, qPrintable(QString::number(run.sink.mostChecksAtOnce())));
        QCOMPARE(run.sink.mostSavesAtOnce(), 1);
        run.downloader.reset();
        QVERIFY(archiveHolds(game + QLatin1Char('/') + path, QStringLiteral("c"), contents));
    }

    // Members wait in memory for the pool; over the budget, finished
    // downloads stop starting new ones until the pool has caught up, and the
    // run still ends with every member in place.
    void heldMemberBodiesAreBounded()
    {
        const QString game = newGameDir();
        Run run(game, false);
        run.downloader->setHeldBytesBudget(1);
        const QString path = QStringLiteral("models/held%1.img").arg(m_gameDirs);
        QList<QByteArray> contents;
        QVERIFY(addServedImgArchive(run, path, QStringLiteral("m"), 25, 3000, 1000, &contents));
        QVERIFY(run.downloader->downloadAll());
        run.downloader.reset();
        QVERIFY(archiveHolds(game + QLatin1Char('/') + path, QStringLiteral("m"), contents));
        QCOMPARE(m_server->requestCount(remotePath(QStringLiteral("launcher"), path + QStringLiteral("_img/"))), 25);
    }

    // The accounting feeds the progress bar and the free-space check.
    void accountingAndShortfall()
    {
        const QString game = newGameDir();
        // An IMG archive updated member by member counts with its current size.
        QVERIFY(writeFile(game + QStringLiteral("/models/gta3.img"), QByteArray(3 << 20, '\0')));
        Run run(game, false, qint64(1000) << 20);
        FileDownloader &d = *run.downloader;
        DownloadItem plain;
        plain.path = QStringLiteral("a.bin");
        plain.size = 10u << 20;
        QVERIFY(d.addItem(plain));
        DownloadItem whole;
        whole.kind = DownloadItem::ImgArchiveFile;
        whole.whole = true;
        whole.path = QStringLiteral("models/big.img");
        whole.size = 7u << 20;
        whole.imgMembers = {{QStringLiteral("a"), 1, {}}, {QStringLiteral("b"), (5 << 20) + 100, {}}};
        QVERIFY(d.addItem(whole));
        DownloadItem members;
        members.kind = DownloadItem::ImgArchiveFile;
        members.path = QStringLiteral("models/gta3.img");
        members.size = 123456789;
        members.imgMembers = {{QStringLiteral("x"), 4096, {}}, {QStringLiteral("y"), 2048, {}}};
        QVERIFY(d.addItem(members));
        DownloadItem package;
        package.kind = DownloadItem::PackageArchiveFile;
        package.path = QStringLiteral("data/x.rpak");
        package.packageMembers = {{QStringLiteral("/a"), 3u << 20, 1u << 20, QString()},
                                  {QStringLiteral("/b"), 2u << 20, 0, QString()}};
        QVERIFY(d.addItem(package));
        d.accountSizes();

        const quint64 wholeDisk = 409600 + 2048 + ((5 << 20) + 2048);
        QCOMPARE(d.sizes().totalBytes, quint64((10u << 20) + (7u << 20) + 4096 + 2048 + (3u << 20) + (2u << 20)));
        QCOMPARE(d.sizes().diskBytes, quint64(10u << 20) + wholeDisk + 6144 + (1u << 20) + (2u << 20));
        QCOMPARE(d.sizes().imgWholeBytes, quint64(7u << 20));
        QCOMPARE(d.sizes().maxImgBytes, wholeDisk);
        QCOMPARE(d.sizes().packageBytes, quint64(5u << 20));
        QCOMPARE(d.sizes().packageCompressedBytes, quint64(1u << 20));
        QCOMPARE(run.driver.lastMax, d.sizes().totalBytes);
        QCOMPARE(run.driver.lastCurrent, quint64(0));

        // need = 18 (disk) + 7 (img blocks) + 5 (max img) + 500 MiB; free 1000 MiB.
        QCOMPARE(d.shortfallMB(true), 18 + 7 + 5 + 500 - 1000);
        QVERIFY(readAll(QStringLiteral("mainLog.log"))
                    .contains("[FileDownloader] space: disk 18 MB, left 18 MB, img blocks left 7 MB, max img 5 MB, "
                              "rpak 5 MB (compressed 1 MB), free 1000 MB, need 530 MB"));
        d.setFreeSpaceQuery([](const QString &) { return qint64(100) << 20; });
        QCOMPARE(d.shortfallMB(false), 430);
        // An unknown free space counts as one missing megabyte.
        d.setFreeSpaceQuery([](const QString &) { return qint64(-1); });
        QCOMPARE(d.shortfallMB(false), 1);
    }

    // Nothing from the list may name a file outside the game directory.
    void unsafeItemsAreRefused()
    {
        const QString game = newGameDir();
        Run run(game, false);
        FileDownloader &d = *run.downloader;
        FileEntry entry;
        entry.path = QStringLiteral("../escaped.txt");
        entry.size = 1;
        QVERIFY(!d.addFile(entry));
        entry.path = QStringLiteral("models/gta3.img");
        FileEntry member;
        member.name = QStringLiteral("../../x.dff");
        QVERIFY(!d.addImgArchive(entry, {&member}, false, false));
        entry.path = QStringLiteral("data/x.rpak");
        member.path = QStringLiteral("/../../../x.txt");
        QVERIFY(!d.addPackage(entry, {&member}, false, false));
        d.addDirectory(QStringLiteral("../outside"));
        QVERIFY(d.items().empty());
        QVERIFY(d.directories().isEmpty());
        d.createDirectories();
        QVERIFY(d.downloadAll());
        QVERIFY(!QFileInfo::exists(m_tmp.filePath(QStringLiteral("outside"))));
        QVERIFY(!QFileInfo::exists(m_tmp.filePath(QStringLiteral("escaped.txt"))));
        const QByteArray log = readAll(QStringLiteral("mainLog.log"));
        QVERIFY(log.contains("[FileDownloader] refused path \"../escaped.txt\""));
        QVERIFY(log.contains("[FileDownloader] refused member name \"../../x.dff\" of models/gta3.img"));
        QVERIFY(log.contains("[FileDownloader] refused member path \"/../../../x.txt\" of data/x.rpak"));
        QVERIFY(log.contains("[FileDownloader] refused directory \"../outside\""));
    }

    // A finished body leaves the queue of downloads in flight before the
    // texts are refreshed: with nothing else in flight the line goes blank
    // until the check on the pool announces itself, instead of naming a stage
    // the task has not reached.
    void statusRefreshedBeforeTheTaskMoves()
    {
        const QString game = newGameDir();
        Run run(game, false);
        const QString path = plainRun(run, QStringLiteral("data/handling.cfg"));
        QVERIFY(!path.isEmpty());
        QVERIFY(run.downloader->downloadAll());
        // The pool may be past the check by the time its notice is shown, so
        // the first stage text is unpacking or saving.
        const QStringList &texts = run.driver.texts;
        int stage = 0;
        while (stage < texts.size() && !texts.at(stage).startsWith(path + QStringLiteral(": ")))
            ++stage;
        QVERIFY2(stage > 1 && stage < texts.size(), qPrintable(texts.join('|')));
        QCOMPARE(texts.at(stage - 1), QString());
        QCOMPARE(texts.at(stage - 2), path + QStringLiteral("..."));
    }

    // An archive that cannot be opened ends the run before any request, but
    // is no abort: no error texts, and the driver goes on to its next cycle,
    // whose deletion step drops the archive's members.
    void unopenableArchiveEndsTheRun()
    {
        const QString game = newGameDir();
        Run run(game, false);
        const QString plain = plainRun(run, QStringLiteral("data/handling.cfg"));
        QVERIFY(!plain.isEmpty());
        const FileEntry &img = classicEntry(QStringLiteral("models/gta3.img"));
        QVERIFY(run.downloader->addImgArchive(img, membersOf(m_classic.imgMembers, img.archiveId), false, false));
        QVERIFY(run.downloader->downloadAll());
        QVERIFY(run.downloader->errorTitle().isEmpty());
        QVERIFY(run.downloader->errorText().isEmpty());
        QVERIFY(!run.downloader->outOfSpace());
        QCOMPARE(m_server->requestCount(QStringLiteral("/launcher/")), 0);
        QVERIFY(!QFile::exists(game + QStringLiteral("/models/gta3.img")));
    }
};

QTEST_GUILESS_MAIN(TestFileDownloader)
#include "tst_filedownloader.moc"
