// Parts continued with a Range request, end to end: kestrin-publish ->
// kestrin-devserver (which cuts, stalls or answers ranges wrongly) ->
// kestrin-sync. Each case ends with a folder that `kestrin-sync --verify`
// finds identical to the list, and the server's log shows the requests.

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "support/fixtures.h"
#include "support/devserverprocess.h"
#include "tools/sync/demobuild.h"

namespace {

const QString filesystem = QStringLiteral("/velora/filesystem/");

} // namespace

class TestSyncResume : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;
    QString m_build;
    QString m_content;
    std::unique_ptr<DevServerProcess> m_server;
    int m_dirs = 0;

    QString freshLauncher()
    {
        const QString dir = m_root.filePath(QStringLiteral("launcher-%1").arg(++m_dirs));
        QDir().mkpath(dir);
        return dir;
    }

    QStringList syncArguments(const QString &launcher) const
    {
        return {QStringLiteral("--edition"), QStringLiteral("velora"),          QStringLiteral("--dir"), launcher,
                QStringLiteral("--cdn"),     m_server->url(QStringLiteral("/"))};
    }

    int run(const QString &launcher, const QStringList &extra = {}, QString *err = nullptr)
    {
        QProcess process;
        process.setWorkingDirectory(launcher);
        process.start(binDir() + QStringLiteral("/kestrin-sync"), syncArguments(launcher) + extra);
        if (!process.waitForFinished(90000)) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        if (err)
            *err = QString::fromUtf8(process.readAllStandardError()).right(3000) + QStringLiteral("\n---\n") +
                   QString::fromUtf8(process.readAllStandardOutput()).right(3000);
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    qint64 servedSize(const QString &remote) const { return QFileInfo(m_content + filesystem + remote).size(); }

    // "range status" of every request for one remote name, in order.
    QStringList requestsFor(const QString &remote) const
    {
        QStringList seen;
        for (const auto &request : m_server->requestLog(filesystem + remote)) {
            if (request.path == filesystem + remote)
                seen << (request.range.isEmpty() ? QStringLiteral("-") : request.range) + QLatin1Char(' ') +
                            QString::number(request.status);
        }
        return seen;
    }

    // The requests from the first one with a Range on: what the continuation
    // did. Before it comes the request that broke off (the framework may
    // repeat that one on its own when the connection closes early).
    QStringList fromFirstRange(const QString &remote) const
    {
        const QStringList seen = requestsFor(remote);
        for (int i = 0; i < seen.size(); ++i) {
            if (!seen[i].startsWith(QLatin1String("- ")))
                return i == 0 ? QStringList{QStringLiteral("no request before the range")} + seen : seen.mid(i);
        }
        return seen;
    }

    void verifyIdentical(const QString &launcher)
    {
        QString out;
        QCOMPARE(run(launcher, {QStringLiteral("--verify")}, &out), 0);
        const QString game = launcher + QStringLiteral("/velora/");
        QFile audio(game + QStringLiteral("audio/sfx/ambience"));
        QVERIFY(audio.open(QIODevice::ReadOnly));
        QFile original(m_build + QStringLiteral("/audio/sfx/ambience"));
        QVERIFY(original.open(QIODevice::ReadOnly));
        QVERIFY(audio.readAll() == original.readAll());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_build = m_root.filePath(QStringLiteral("build"));
        m_content = m_root.filePath(QStringLiteral("content"));
        QVERIFY(DemoBuild::writeDemoBuild(m_build));
        // Large enough that a cut lands well inside the body.
        QVERIFY(DemoBuild::writeFile(m_build + QStringLiteral("/audio/sfx/ambience"),
                                     DemoBuild::pseudoRandomBytes(77, 3 * 1024 * 1024 + 123)));
        QVERIFY(publishEdition(m_build, m_content, true));
        DevServerProcess::Options options;
        options.contentDirs << m_content;
        m_server = std::make_unique<DevServerProcess>(options);
        QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
    }

    void init()
    {
        QVERIFY(m_server->clearFaults());
        QVERIFY(m_server->clearLog());
    }

    void cutPartIsContinued_data()
    {
        QTest::addColumn<QString>("remote");
        QTest::newRow("audio part") << QStringLiteral("audio/sfx/ambience.b0");
        QTest::newRow("whole IMG archive") << QStringLiteral("models/gta3.img.b0.compressed");
        QTest::newRow("whole package") << QStringLiteral("data/scripts.rpak.b0");
    }

    // The body breaks off at 70 %: one more request, for the rest only.
    void cutPartIsContinued()
    {
        QFETCH(QString, remote);
        const qint64 size = servedSize(remote);
        QVERIFY(size > 1000);
        QVERIFY(m_server->setFault(
            filesystem + remote, QStringLiteral("truncate"),
            {{QStringLiteral("percent"), QStringLiteral("70")}, {QStringLiteral("times"), QStringLiteral("1")}}));
        const QString launcher = freshLauncher();
        QString out;
        QVERIFY2(run(launcher, {}, &out) == 0, qPrintable(out));
        const qint64 cut = size * 70 / 100;
        QCOMPARE(fromFirstRange(remote), QStringList{QStringLiteral("bytes=%1- 206").arg(cut)});
        verifyIdentical(launcher);
    }

    void unusableRangeAnswerStartsOver_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("expected");
        // A server that ignores ranges sends the whole part again: taken from
        // its first byte, nothing of the cut body kept.
        QTest::newRow("200 to a range") << QStringLiteral("ignorerange")
                                        << QStringList{QStringLiteral("bytes=%1- 200")};
        // A range that does not start where asked is never glued on: a fresh
        // request without a range follows.
        QTest::newRow("206 from elsewhere")
            << QStringLiteral("wrongrange") << QStringList{QStringLiteral("bytes=%1- 206"), QStringLiteral("- 200")};
    }

    void unusableRangeAnswerStartsOver()
    {
        QFETCH(QString, answer);
        QFETCH(QStringList, expected);
        const QString remote = QStringLiteral("audio/sfx/ambience.b0");
        const qint64 cut = servedSize(remote) * 70 / 100;
        QVERIFY(m_server->setFault(
            filesystem + remote, QStringLiteral("truncate"),
            {{QStringLiteral("percent"), QStringLiteral("70")}, {QStringLiteral("times"), QStringLiteral("1")}}));
        // A shorter prefix: it takes over once the cut has been used up.
        QVERIFY(m_server->setFault(filesystem + QStringLiteral("audio/"), answer));
        const QString launcher = freshLauncher();
        QString out;
        QVERIFY2(run(launcher, {}, &out) == 0, qPrintable(out));
        for (QString &line : expected) {
            if (line.contains(QLatin1String("%1")))
                line = line.arg(cut);
        }
        const QString seen = fromFirstRange(remote).join(QLatin1String(", "));
        QVERIFY2(seen == expected.join(QLatin1String(", ")), qPrintable(seen + QLatin1Char('\n') + out));
        QVERIFY(m_server->clearFaults());
        verifyIdentical(launcher);
    }

    // The process dies in the middle of a part; the next run continues the
    // part's temporary file instead of starting it again.
    void killedRunIsContinued()
    {
        const QString remote = QStringLiteral("audio/sfx/ambience.b0");
        const qint64 cut = servedSize(remote) * 70 / 100;
        QVERIFY(m_server->setFault(
            filesystem + remote, QStringLiteral("stall"),
            {{QStringLiteral("seconds"), QStringLiteral("60")}, {QStringLiteral("after"), QString::number(cut)}}));
        const QString launcher = freshLauncher();
        const QString part = launcher + QStringLiteral("/velora/audio/sfx/ambience_b0.tmp");
        {
            QProcess process;
            process.setWorkingDirectory(launcher);
            process.start(binDir() + QStringLiteral("/kestrin-sync"), syncArguments(launcher));
            QVERIFY(process.waitForStarted());
            // What the file buffer still held dies with the process; the
            // next run continues from what reached the disk.
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(part).size() >= cut / 2, 30000);
            process.kill();
            QVERIFY(process.waitForFinished());
        }
        const qint64 onDisk = QFileInfo(part).size();
        QVERIFY(onDisk >= cut / 2 && onDisk <= cut);
        QVERIFY(m_server->clearFaults());
        QVERIFY(m_server->clearLog());
        QString out;
        QVERIFY2(run(launcher, {}, &out) == 0, qPrintable(out));
        QCOMPARE(requestsFor(remote), QStringList{QStringLiteral("bytes=%1- 206").arg(onDisk)});
        QVERIFY(!QFileInfo::exists(part));
        verifyIdentical(launcher);
    }
};

QTEST_GUILESS_MAIN(TestSyncResume)
#include "tst_syncresume.moc"
