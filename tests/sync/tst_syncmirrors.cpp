// One published tree on three hosts (two nginx instances and a devserver,
// whose faults play the host that goes wrong) and kestrin-sync given all
// three: whatever one host does, both editions end byte for byte the build.
// With every host down the run fails as it does with one; with one host the
// requests are what they were before mirrors existed, in the same order.

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "support/devserverprocess.h"
#include "support/fixtures.h"
#include "storage/imgarchive.h"
#include "support/nginxprocess.h"
#include "tools/sync/demobuild.h"

namespace {
using Run = ProcessResult;

struct HostFigures
{
    quint64 bytes = 0;
    int requests = 0;
    int failed = 0;
};

// The summary lines of kestrin-sync, by host URL.
QMap<QString, HostFigures> hostFigures(const QString &out)
{
    static const QRegularExpression line(
        QStringLiteral("^kestrin-sync: host (\\S+): (\\d+) bytes, (\\d+) requests, (\\d+) failed$"),
        QRegularExpression::MultilineOption);
    QMap<QString, HostFigures> figures;
    auto it = line.globalMatch(out);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        HostFigures &f = figures[m.captured(1)];
        f.bytes += m.captured(2).toULongLong();
        f.requests += m.captured(3).toInt();
        f.failed += m.captured(4).toInt();
    }
    return figures;
}

// A port on 127.0.0.1 nobody listens on.
// Requests for exactly this path: a prefix would also count the list's
// hash, which goes out together with the list.
int requestsFor(const DevServerProcess &server, const QString &path)
{
    int count = 0;
    for (const DevServerProcess::Request &request : server.requestLog(path))
        count += request.path == path ? 1 : 0;
    return count;
}

QString deadHost()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        return QString();
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1/").arg(port);
}
} // namespace

class TestSyncMirrors : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;
    QString m_build;
    QString m_content;
    std::unique_ptr<NginxProcess> m_nginxA;
    std::unique_ptr<NginxProcess> m_nginxB;
    int m_dirs = 0;

    QString freshLauncher()
    {
        const QString dir = m_root.filePath(QStringLiteral("launcher-%1").arg(++m_dirs));
        QDir().mkpath(dir);
        return dir;
    }

    std::unique_ptr<DevServerProcess> startDevserver()
    {
        auto server = std::make_unique<DevServerProcess>(DevServerProcess::Options{{}, {m_content}, false, {}});
        if (!server->start())
            return nullptr;
        return server;
    }

    static void startSync(QProcess &process, const QString &launcher, bool velora, const QStringList &cdns)
    {
        QStringList args{QStringLiteral("--edition"), velora ? QStringLiteral("velora") : QStringLiteral("classic"),
                         QStringLiteral("--dir"), launcher};
        for (const QString &cdn : cdns)
            args << QStringLiteral("--cdn") << cdn;
        process.setWorkingDirectory(launcher);
        process.start(binDir() + QStringLiteral("/kestrin-sync"), args);
    }

    static Run finish(QProcess &process) { return finishProcess(process, 180000); }

    Run sync(const QString &launcher, bool velora, const QStringList &cdns)
    {
        QProcess process;
        startSync(process, launcher, velora, cdns);
        return finish(process);
    }

    QStringList differences(const QString &launcher, bool velora) const
    {
        return missingOrDifferent(m_build, launcher + QLatin1Char('/') + gameDirName(velora));
    }

private slots:
    void initTestCase()
    {
        if (NginxProcess::program().isEmpty())
            QSKIP("nginx is not installed");
        QVERIFY(m_root.isValid());
        m_build = m_root.filePath(QStringLiteral("build"));
        m_content = m_root.filePath(QStringLiteral("content"));
        QString error;
        QVERIFY2(DemoBuild::writeDemoBuild(m_build, &error), qPrintable(error));
        for (bool velora : {false, true})
            QVERIFY(publishEdition(m_build, m_content, velora));
        m_nginxA = std::make_unique<NginxProcess>(m_content);
        m_nginxB = std::make_unique<NginxProcess>(m_content);
        QVERIFY2(m_nginxA->start(), qPrintable(m_nginxA->errorString()));
        QVERIFY2(m_nginxB->start(), qPrintable(m_nginxB->errorString()));
    }

    // The devserver is the host that goes wrong; where it is the primary the
    // lists come from the next host as well.
    void oneHostGoesWrong_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("primary");
        QTest::addColumn<bool>("velora");
        for (bool velora : {false, true}) {
            const char *edition = velora ? "velora" : "classic";
            QTest::addRow("killed mid-run, %s", edition) << "killed" << true << velora;
            QTest::addRow("corrupt bodies, %s", edition) << "corrupt" << false << velora;
            QTest::addRow("10x slower, %s", edition) << "slow" << false << velora;
            QTest::addRow("503 for everything, %s", edition) << "503" << true << velora;
        }
    }

    void oneHostGoesWrong()
    {
        QFETCH(QString, fault);
        QFETCH(bool, primary);
        QFETCH(bool, velora);
        std::unique_ptr<DevServerProcess> server = startDevserver();
        QVERIFY(server);
        const QString channel = QLatin1Char('/') + channelOf(velora) + QLatin1Char('/');
        const QString bodies = channel + QStringLiteral("filesystem/");
        if (fault == QLatin1String("killed"))
            QVERIFY(server->setFault(bodies, QStringLiteral("stall"), {{"seconds", "60"}}));
        else if (fault == QLatin1String("corrupt"))
            QVERIFY(server->setFault(bodies, QStringLiteral("corrupt")));
        else if (fault == QLatin1String("slow"))
            QVERIFY(server->setFault(bodies, QStringLiteral("slow"), {{"rate", "500"}}));
        else
            QVERIFY(server->setFault(QStringLiteral("/"), QStringLiteral("status"), {{"status", "503"}}));

        QStringList cdns{m_nginxA->httpUrl(QStringLiteral("/")), m_nginxB->httpUrl(QStringLiteral("/"))};
        if (primary)
            cdns.prepend(server->url(QStringLiteral("/")));
        else
            cdns.append(server->url(QStringLiteral("/")));

        m_nginxA->clearRequests();
        const QString launcher = freshLauncher();
        QProcess process;
        startSync(process, launcher, velora, cdns);
        if (fault == QLatin1String("killed")) {
            // Dies once the lists came from it and a body is on its way.
            QTRY_VERIFY_WITH_TIMEOUT(server->requestCount(bodies) > 0, 60000);
            server->kill();
        }
        const Run run = finish(process);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err + run.out.right(2000)));
        QCOMPARE(differences(launcher, velora), QStringList());

        const QMap<QString, HostFigures> figures = hostFigures(run.out);
        QCOMPARE(figures.size(), 3);
        quint64 total = 0;
        for (const HostFigures &f : figures)
            total += f.bytes;
        const HostFigures wrong = figures.value(server->url(channel) + QStringLiteral("filesystem"));
        if (fault == QLatin1String("slow")) {
            // Its first units (dealt out before any rate is known) are taken
            // over by the fast hosts: it carries under 2 % of the bytes, where
            // finishing them itself would be over 8 % and take a minute.
            QVERIFY2(wrong.bytes * 50 < total, qPrintable(run.out.right(600)));
        }
        if (fault == QLatin1String("503")) {
            // The lists of every cycle: the primary's three attempts, then
            // the next host's.
            int cycles = 0;
            for (const NginxProcess::Request &request : m_nginxA->requests())
                cycles += request.path == channel + QStringLiteral("sync.lst") ? 1 : 0;
            QVERIFY(cycles > 0);
            QCOMPARE(requestsFor(*server, channel + QStringLiteral("sync.lst")), 3 * cycles);
            // Its lines count those list requests, every one failed.
            QVERIFY2(wrong.requests >= 6 * cycles && wrong.failed == wrong.requests, qPrintable(run.out.right(600)));
        }
        if (fault == QLatin1String("corrupt") || fault == QLatin1String("503"))
            QVERIFY2(wrong.failed > 0 || wrong.requests == 0, qPrintable(run.out.right(600)));
    }

    // A part that broke off on one host is continued on another with a
    // Range request for the rest: every host serves the same bytes.
    void partContinuesOnAnotherHost()
    {
        std::unique_ptr<DevServerProcess> first = startDevserver();
        std::unique_ptr<DevServerProcess> second = startDevserver();
        QVERIFY(first && second);
        const QString part = QStringLiteral("/velora/filesystem/audio/sfx/genrl.b0");
        for (DevServerProcess *server : {first.get(), second.get()})
            QVERIFY(server->setFault(part, QStringLiteral("truncate"), {{"percent", "50"}, {"times", "1"}}));

        const QString launcher = freshLauncher();
        const Run run = sync(launcher, true, {first->url(QStringLiteral("/")), second->url(QStringLiteral("/"))});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(differences(launcher, true), QStringList());

        // Whichever host was asked first cut the body short; the other was
        // asked for the rest.
        const QList<DevServerProcess::Request> a = first->requestLog(part);
        const QList<DevServerProcess::Request> b = second->requestLog(part);
        QVERIFY(!a.isEmpty() && !b.isEmpty());
        const QList<DevServerProcess::Request> &cut = a.first().range.isEmpty() ? a : b;
        const QList<DevServerProcess::Request> &rest = a.first().range.isEmpty() ? b : a;
        QVERIFY(cut.first().range.isEmpty());
        QVERIFY2(rest.first().range.startsWith(QLatin1String("bytes=")) &&
                     !rest.first().range.startsWith(QLatin1String("bytes=0-")),
                 qPrintable(rest.first().range));
    }

    // Every host down: the same text, exit code and attempts per host as one
    // host down.
    void allHostsDown()
    {
        std::unique_ptr<DevServerProcess> server = startDevserver();
        QVERIFY(server);
        QVERIFY(server->setFault(QStringLiteral("/"), QStringLiteral("status"), {{"status", "503"}}));
        const QString list = QStringLiteral("/velora/sync.lst");

        const Run alone = sync(freshLauncher(), true, {server->url(QStringLiteral("/"))});
        QCOMPARE(alone.exitCode, 1);
        QCOMPARE(requestsFor(*server, list), 3);

        QVERIFY(server->clearLog());
        const QString deadA = deadHost();
        const QString deadB = deadHost();
        QVERIFY(!deadA.isEmpty() && !deadB.isEmpty());
        const Run all = sync(freshLauncher(), true, {deadA, server->url(QStringLiteral("/")), deadB});
        QCOMPARE(all.exitCode, alone.exitCode);
        QCOMPARE(all.err, alone.err);
        QCOMPARE(requestsFor(*server, list), 3);
        QVERIFY(all.err.contains(QStringLiteral("не удалось получить список файлов")));

        // Each host is in the summary with its list requests (the list and
        // its hash, three attempts), all failed, though none served a game
        // file.
        const QMap<QString, HostFigures> figures = hostFigures(all.out);
        QCOMPARE(figures.size(), 3);
        for (const HostFigures &host : figures) {
            QCOMPARE(host.requests, 6);
            QCOMPARE(host.failed, 6);
        }
    }

    // A host that sends a list without end, or announces one far larger
    // than any real list: the launcher stops reading at its bound and the
    // host has failed the list as one that did not answer, three attempts;
    // a mirror's list is then taken.
    void oversizedList_data()
    {
        QTest::addColumn<QString>("length");
        QTest::newRow("announced 80 MiB") << QStringLiteral("83886080");
        QTest::newRow("chunked, no end") << QString();
    }

    void oversizedList()
    {
        QFETCH(QString, length);
        std::unique_ptr<DevServerProcess> server = startDevserver();
        QVERIFY(server);
        QMap<QString, QString> args;
        if (!length.isEmpty())
            args.insert(QStringLiteral("length"), length);
        const QString list = QStringLiteral("/velora/sync.lst");
        QVERIFY(server->setFault(list, QStringLiteral("endless"), args));

        const QString alone = freshLauncher();
        const Run failed = sync(alone, true, {server->url(QStringLiteral("/"))});
        QCOMPARE(failed.exitCode, 1);
        QVERIFY2(failed.err.contains(QStringLiteral("не удалось получить список файлов")), qPrintable(failed.err));
        QCOMPARE(requestsFor(*server, list), 3);
        QCOMPARE(server->requestCount(QStringLiteral("/velora/filesystem/")), 0);

        const QString launcher = freshLauncher();
        const Run run =
            sync(launcher, true, {server->url(QStringLiteral("/")), m_nginxA->httpUrl(QStringLiteral("/"))});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(differences(launcher, true), QStringList());
    }

    // A host that serves a whole IMG archive damaged inside one member, its
    // compressed parts sound and its size right: alone it never replaces the
    // player's archive; beside a good host it is blamed and the archive
    // comes from the other.
    void damagedWholeArchive()
    {
        const QString updated = m_root.filePath(QStringLiteral("damaged-updated"));
        const QString damaged = m_root.filePath(QStringLiteral("damaged-build"));
        QString error;
        QVERIFY2(DemoBuild::writeUpdatedDemoBuild(updated, true, false, &error), qPrintable(error));
        QVERIFY2(DemoBuild::writeUpdatedDemoBuild(damaged, true, false, &error), qPrintable(error));
        // One byte of the second member's data changes; every size stays.
        const QString archivePath = QStringLiteral("models/gta3.img");
        {
            QFile img(damaged + QLatin1Char('/') + archivePath);
            QVERIFY(img.open(QIODevice::ReadWrite));
            ImgArchive::Directory directory;
            QVERIFY(ImgArchive::readDirectory(img, directory));
            QVERIFY(directory.records.size() > 2);
            QVERIFY(img.seek(qint64(directory.records.at(2).offset) * ImgArchive::SectorSize + 100));
            char byte = 0;
            QVERIFY(img.getChar(&byte));
            QVERIFY(img.seek(img.pos() - 1));
            QVERIFY(img.putChar(char(byte ^ 0x5a)));
        }
        const QString goodContent = m_root.filePath(QStringLiteral("damaged-good"));
        const QString badContent = m_root.filePath(QStringLiteral("damaged-bad"));
        QVERIFY(publishEdition(updated, goodContent, true));
        QVERIFY(publishEdition(damaged, badContent, true));
        // The bad host serves the good tree and its list, all but the
        // archive's parts, which come from the damaged build.
        const QString overlay = m_root.filePath(QStringLiteral("damaged-overlay"));
        const QString tree = QStringLiteral("/velora/filesystem/");
        QDir parts(badContent + tree + QStringLiteral("models"));
        const QStringList archiveParts = parts.entryList({QStringLiteral("gta3.img.*")}, QDir::Files);
        QVERIFY(!archiveParts.isEmpty());
        QVERIFY(QDir().mkpath(overlay + tree + QStringLiteral("models")));
        for (const QString &name : archiveParts) {
            const QString relative = tree + QStringLiteral("models/") + name;
            QVERIFY(QFile::exists(goodContent + relative));
            QVERIFY(QFile::copy(badContent + relative, overlay + relative));
        }
        auto bad = std::make_unique<DevServerProcess>(DevServerProcess::Options{{}, {overlay, goodContent}, false, {}});
        auto good = std::make_unique<DevServerProcess>(DevServerProcess::Options{{}, {goodContent}, false, {}});
        QVERIFY(bad->start() && good->start());

        // One host: the archive of the older build stays as it was, and a new
        // one is not made. The unit waits for its retry on the only host
        // there is, so the run ends only when it is stopped: once the
        // archive was asked for again, its first body has failed its check.
        const QString part = tree + QStringLiteral("models/") + archiveParts.first();
        const QString launcher = freshLauncher();
        const QString game = launcher + QLatin1Char('/') + gameDirName(true);
        const QString target = game + QLatin1Char('/') + archivePath;
        QVERIFY(sync(launcher, true, {m_nginxA->httpUrl(QStringLiteral("/"))}).exitCode == 0);
        const QByteArray before = readAll(target);
        QVERIFY(!before.isEmpty());
        const QString newLauncher = freshLauncher();
        for (const QString &dir : {launcher, newLauncher}) {
            const int asked = requestsFor(*bad, part);
            QProcess process;
            startSync(process, dir, true, {bad->url(QStringLiteral("/"))});
            QTRY_VERIFY_WITH_TIMEOUT(requestsFor(*bad, part) >= asked + 2 || process.state() == QProcess::NotRunning,
                                     60000);
            if (process.state() != QProcess::NotRunning)
                process.kill();
            const Run alone = finish(process);
            QVERIFY2(alone.exitCode != 0, qPrintable(alone.out.right(2000)));
            QVERIFY(!alone.out.contains(QStringLiteral("up to date")));
        }
        QCOMPARE(readAll(target), before);
        QVERIFY(!QFile::exists(newLauncher + QLatin1Char('/') + gameDirName(true) + QLatin1Char('/') + archivePath));

        // With a good mirror: the good host refuses the archive once, so the
        // bad host is asked for it whichever host the run deals it to first.
        QVERIFY(good->setFault(tree + archivePath, QStringLiteral("status"), {{"status", "503"}, {"times", "1"}}));
        const Run mirrored = sync(launcher, true, {bad->url(QStringLiteral("/")), good->url(QStringLiteral("/"))});
        QVERIFY2(mirrored.exitCode == 0, qPrintable(mirrored.err + mirrored.out.right(2000)));
        QCOMPARE(missingOrDifferent(updated, game), QStringList());
        const HostFigures blamed = hostFigures(mirrored.out).value(bad->url(QStringLiteral("/velora/filesystem")));
        QVERIFY2(blamed.failed > 0, qPrintable(mirrored.out.right(1000)));
    }

    // One host: the lists, then every remote name of the list once, in the
    // order a run without mirrors starts them, never a Range, no other
    // path. Over HTTP/1.1 the framework spreads the requests over up to six
    // connections, so the order shows per connection (the server logs each
    // request's peer port): each connection takes the next unit when it is
    // free, so its requests follow the start order. A first sync starts the
    // units in the order of the list's entries (a new package comes whole,
    // as one file). Over HTTP/2 the scheduler sorts by size once it sees the
    // protocol and nginx logs requests as they complete, so that order is
    // not checked there.
    void oneHostAsBefore()
    {
        const QString build = m_root.filePath(QStringLiteral("one-host-build"));
        const QString content = m_root.filePath(QStringLiteral("one-host-content"));
        QVERIFY(DemoBuild::writeDemoBuild(build));
        // Enough units that every connection carries several.
        for (int i = 0; i < 48; ++i)
            QVERIFY(DemoBuild::writeFile(build + QStringLiteral("/data/more/f%1.bin").arg(i, 2, 10, QLatin1Char('0')),
                                         DemoBuild::pseudoRandomBytes(quint32(500 + i), 3000 + 97 * i)));
        QVERIFY(publishEdition(build, content, true));
        DevServerProcess server(DevServerProcess::Options{{}, {content}, false, {}});
        QVERIFY2(server.start(), qPrintable(server.errorString()));

        const QString launcher = freshLauncher();
        const Run run = sync(launcher, true, {server.url(QStringLiteral("/"))});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(missingOrDifferent(build, launcher + QStringLiteral("/velora")), QStringList());

        // The list's entries in order; a remote name is its entry's path or
        // that path with a suffix (".compressed", ".b0", ...).
        QStringList entries;
        bool inEntries = false;
        for (const QByteArray &line : readAll(content + QStringLiteral("/velora/sync.lst")).split('\n')) {
            if (line.startsWith('['))
                inEntries = line.trimmed() == "[entries]";
            else if (inEntries && !line.trimmed().isEmpty())
                entries << QString::fromUtf8(line.left(line.indexOf(' ')));
        }
        QVERIFY(entries.size() > 48);
        const auto entryOf = [&entries](const QString &name) {
            int found = -1;
            for (int i = 0; i < entries.size(); ++i) {
                const QString &path = entries.at(i);
                if ((name == path || name.startsWith(path + QLatin1Char('.'))) &&
                    (found < 0 || path.size() > entries.at(found).size()))
                    found = i;
            }
            return found;
        };
        QStringList remoteNames;
        for (const QString &file : filesBelow(content + QStringLiteral("/velora/filesystem"))) {
            if (entryOf(file) >= 0)
                remoteNames << file;
        }

        const QList<DevServerProcess::Request> log = server.requestLog();
        QStringList paths;
        for (int i = 0; i < log.size(); ++i) {
            const DevServerProcess::Request &request = log.at(i);
            // The confirming cycle asks for the lists conditionally and is
            // told they did not change.
            const bool confirming = i >= log.size() - 2;
            QVERIFY2(request.status == 200 || (confirming && request.status == 304),
                     qPrintable(request.path + QLatin1Char(' ') + QString::number(request.status)));
            QVERIFY2(request.range.isEmpty(), qPrintable(request.path));
            paths.append(request.path);
        }
        // A first cycle (lists, bodies) and the cycle that finds nothing left;
        // a cycle's two lists go out together, in either order.
        QVERIFY(paths.size() > 4);
        const QStringList lists{"/velora/sync.lst", "/velora/sync.lst.hash"};
        QStringList first = paths.mid(0, 2);
        QStringList last = paths.mid(paths.size() - 2);
        first.sort();
        last.sort();
        QCOMPARE(first, lists);
        QCOMPARE(last, lists);

        const QString tree = QStringLiteral("/velora/filesystem/");
        QStringList bodies;
        QMap<int, int> lastEntryOnConnection;
        for (int i = 2; i < log.size() - 2; ++i) {
            const QString &path = log.at(i).path;
            QVERIFY2(path.startsWith(tree), qPrintable(path));
            const QString name = path.mid(tree.size());
            const int entry = entryOf(name);
            QVERIFY2(entry >= 0, qPrintable(name));
            const int port = log.at(i).remotePort;
            QVERIFY2(entry >= lastEntryOnConnection.value(port, -1),
                     qPrintable(QStringLiteral("%1 after %2 on port %3")
                                    .arg(name, entries.at(lastEntryOnConnection.value(port)))
                                    .arg(port)));
            lastEntryOnConnection[port] = entry;
            bodies << name;
        }
        // Several connections, each with several requests: the order was
        // really checked.
        QVERIFY2(lastEntryOnConnection.size() > 1 && bodies.size() > 2 * lastEntryOnConnection.size(),
                 qPrintable(QString::number(lastEntryOnConnection.size())));
        bodies.sort();
        QCOMPARE(bodies, remoteNames);

        // The summary counts every request the host answered, list files
        // included, and the bytes of every body it sent (the confirming
        // cycle's lists came as 304, without one).
        quint64 served = 0;
        for (const QString &name : qAsConst(bodies))
            served += quint64(QFileInfo(content + QStringLiteral("/velora/filesystem/") + name).size());
        for (const QString &list : lists)
            served += quint64(QFileInfo(content + list).size());
        const QMap<QString, HostFigures> figures = hostFigures(run.out);
        QCOMPARE(figures.size(), 1);
        QCOMPARE(figures.first().requests, log.size());
        QCOMPARE(figures.first().bytes, served);
        QCOMPARE(figures.first().failed, 0);
    }
};

QTEST_GUILESS_MAIN(TestSyncMirrors)
#include "tst_syncmirrors.moc"
