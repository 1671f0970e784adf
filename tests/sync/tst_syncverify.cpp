// kestrin-sync --verify against a published build served by kestrin-devserver:
// a synchronised folder verifies clean, an edited one lists exactly what
// differs, a half-copied one lists what is missing, and in every case the
// launcher directory is left exactly as it was.

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "support/fixtures.h"
#include "support/devserverprocess.h"
#include "tools/sync/demobuild.h"

namespace {

QString editionName(bool velora)
{
    return velora ? QStringLiteral("velora") : QStringLiteral("classic");
}

struct Run : ProcessResult
{
    // "kind path" of every difference line.
    QStringList differences() const
    {
        QStringList found;
        for (const QString &line : out.split(QLatin1Char('\n'))) {
            const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (words.size() >= 2 && (words[0] == QLatin1String("missing") || words[0] == QLatin1String("changed") ||
                                      words[0] == QLatin1String("extra")))
                found << words[0] + QLatin1Char(' ') + words[1];
        }
        found.sort();
        return found;
    }
};

Run runSync(bool velora, const QString &launcherDir, const QString &cdn, bool verify, const QStringList &extra = {})
{
    QStringList args{QStringLiteral("--edition"), editionName(velora),
                     QStringLiteral("--dir"),     launcherDir,
                     QStringLiteral("--cdn"),     cdn};
    if (verify)
        args << QStringLiteral("--verify");
    args << extra;
    QProcess process;
    process.setWorkingDirectory(launcherDir);
    process.start(binDir() + QStringLiteral("/kestrin-sync"), args);
    Run run;
    static_cast<ProcessResult &>(run) = finishProcess(process, 60000);
    return run;
}

bool copyTree(const QString &from, const QString &to)
{
    QDirIterator it(from, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(source);
        if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(source, target))
            return false;
    }
    return true;
}

} // namespace

class TestSyncVerify : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;
    QString m_build;
    std::unique_ptr<DevServerProcess> m_server;
    int m_dirs = 0;

    QString freshDir()
    {
        const QString dir = m_root.filePath(QStringLiteral("launcher-%1").arg(++m_dirs));
        QDir().mkpath(dir);
        return dir;
    }
    QString cdn() const { return m_server->url(QStringLiteral("/")); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_build = m_root.filePath(QStringLiteral("build"));
        const QString content = m_root.filePath(QStringLiteral("content"));
        QVERIFY(DemoBuild::writeDemoBuild(m_build));
        for (bool velora : {false, true})
            QVERIFY(publishEdition(m_build, content, velora));
        DevServerProcess::Options options;
        options.contentDirs << content;
        m_server = std::make_unique<DevServerProcess>(options);
        QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
    }

    void editions_data()
    {
        QTest::addColumn<bool>("velora");
        QTest::newRow("classic") << false;
        QTest::newRow("velora") << true;
    }

    // Right after a synchronisation the folder verifies clean; after an
    // update of its files every kind of difference is named, down to the
    // archive member, and the folder is still untouched.
    void editions()
    {
        QFETCH(bool, velora);
        const QString launcher = freshDir();
        const QString game = launcher + QLatin1Char('/') + gameDirName(velora);
        Run run = runSync(velora, launcher, cdn(), false);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));

        QStringList before = snapshot(launcher);
        run = runSync(velora, launcher, cdn(), true);
        QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
        QVERIFY(run.out.contains(QStringLiteral("the game directory matches the remote list")));
        QCOMPARE(snapshot(launcher), before);

        QVERIFY(DemoBuild::writeUpdatedDemoBuild(game, true, true));
        QVERIFY(DemoBuild::writeFile(game + QStringLiteral("/d3d9.dll"), "left alone by the classic edition"));
        before = snapshot(launcher);
        run = runSync(velora, launcher, cdn(), true);
        QCOMPARE(run.exitCode, 5);
        QStringList expected{
            QStringLiteral("changed data/handling.cfg"),
            QStringLiteral("changed data/scripts.rpak:/scripts/util.lua"),
            QStringLiteral("changed models/gta3.img:player.txd"),
            QStringLiteral("extra data/news.txt"),
            QStringLiteral("missing data/maps/"),
            QStringLiteral("missing data/maps/country.ipl"),
        };
        if (velora)
            expected << QStringLiteral("extra d3d9.dll");
        expected.sort();
        QCOMPARE(run.differences(), expected);
        QVERIFY(run.out.contains(QStringLiteral("changed  data/handling.cfg 20000 bytes (on disk 21000)")));
        QCOMPARE(snapshot(launcher), before);
    }

    // A copy of the game that was never synchronised and lost some files:
    // the verification hashes what is there, reads and writes no state file,
    // and a launcher directory without a game folder gets none.
    void partialFolder()
    {
        const QString launcher = freshDir();
        const QString game = launcher + QStringLiteral("/velora");
        QVERIFY(copyTree(m_build, game));
        QVERIFY(QFile::remove(game + QStringLiteral("/data/readme.txt")));
        QVERIFY(QDir(game + QStringLiteral("/audio")).removeRecursively());
        // An IMG member cut short: the archive's directory still lists it
        // whole, so the bytes that are there hash differently.
        QFile img(game + QStringLiteral("/models/gta3.img"));
        QVERIFY(img.open(QIODevice::ReadWrite));
        QVERIFY(img.resize(img.size() - 4096));
        img.close();

        const QStringList before = snapshot(launcher);
        Run run = runSync(true, launcher, cdn(), true);
        QCOMPARE(run.exitCode, 5);
        QCOMPARE(run.differences(), (QStringList{
                                        QStringLiteral("changed models/gta3.img:vehicle.col"),
                                        QStringLiteral("missing audio/"),
                                        QStringLiteral("missing audio/sfx/"),
                                        QStringLiteral("missing audio/sfx/genrl"),
                                        QStringLiteral("missing data/readme.txt"),
                                    }));
        QCOMPARE(snapshot(launcher), before);
        QVERIFY(!QFileInfo::exists(launcher + QStringLiteral("/zt_launcher_velora.bin")));

        const QString empty = freshDir();
        run = runSync(false, empty, cdn(), true);
        QCOMPARE(run.exitCode, 5);
        QVERIFY(run.differences().contains(QStringLiteral("missing models/gta3.img")));
        QCOMPARE(snapshot(empty), QStringList());
    }

    // Under a speed limit every body is read in slices and every reply's end
    // waits for its last slice; the folder must still come out whole. A limit
    // that is no number is refused before anything runs.
    void limitedRunIsComplete()
    {
        const QString launcher = freshDir();
        Run run = runSync(true, launcher, cdn(), false, {QStringLiteral("--limit-rate"), QStringLiteral("1024")});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        run = runSync(true, launcher, cdn(), true);
        QVERIFY2(run.exitCode == 0, qPrintable(run.out));

        const QString other = freshDir();
        run = runSync(true, other, cdn(), false, {QStringLiteral("--limit-rate"), QStringLiteral("-5")});
        QCOMPARE(run.exitCode, 2);
        QVERIFY(!QFileInfo::exists(other + QStringLiteral("/velora")));
    }

    // No list, no verdict: a folder is never called identical or different
    // against a list that could not be fetched or failed its hash.
    void listFailure()
    {
        const QString launcher = freshDir();
        QVERIFY(m_server->setFault(QStringLiteral("/velora/sync.lst.hash"), QStringLiteral("status"),
                                   {{QStringLiteral("status"), QStringLiteral("404")}}));
        QVERIFY(m_server->clearLog());
        const Run run = runSync(true, launcher, cdn(), true);
        QVERIFY(m_server->clearFaults());
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(QStringLiteral("kestrin-sync: cannot fetch the file list from ") + cdn() +
                                  QStringLiteral("velora")),
                 qPrintable(run.err));
        // The list and its hash go out together; the attempts that follow
        // ask only for what is still missing.
        QCOMPARE(m_server->requestLog(QStringLiteral("/velora/sync.lst.hash")).size(), 3);
        QCOMPARE(m_server->requestLog(QStringLiteral("/velora/sync.lst")).size(), 4);
        QCOMPARE(snapshot(launcher), QStringList());
    }

    // A primary whose list cannot be had or does not match its hash: the
    // verification takes the next host's list, as a synchronisation does,
    // and says what was wrong with the first.
    void listFromTheNextHost_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("says");
        QTest::newRow("hash missing") << QStringLiteral("status") << QStringLiteral("cannot fetch the file list from");
        QTest::newRow("hash does not match")
            << QStringLiteral("corrupt") << QStringLiteral("sync.lst does not match sync.lst.hash");
    }

    void listFromTheNextHost()
    {
        QFETCH(QString, fault);
        QFETCH(QString, says);
        const QString launcher = freshDir();
        Run run = runSync(true, launcher, cdn(), false);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));

        DevServerProcess primary(
            DevServerProcess::Options{{}, {m_root.filePath(QStringLiteral("content"))}, false, {}});
        QVERIFY2(primary.start(), qPrintable(primary.errorString()));
        QVERIFY(primary.setFault(QStringLiteral("/velora/sync.lst.hash"), fault,
                                 {{QStringLiteral("status"), QStringLiteral("404")}}));
        const QStringList before = snapshot(launcher);
        run = runSync(true, launcher, primary.url(QStringLiteral("/")), true, {QStringLiteral("--cdn"), cdn()});
        QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
        QVERIFY2(run.err.contains(says), qPrintable(run.err));
        QVERIFY(run.out.contains(QStringLiteral("the game directory matches the remote list")));
        QCOMPARE(snapshot(launcher), before);
    }
};

QTEST_GUILESS_MAIN(TestSyncVerify)
#include "tst_syncverify.moc"
