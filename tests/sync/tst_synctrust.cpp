// Signed lists through the real kestrin-sync against kestrin-devserver: every
// way of tampering with a signed channel is refused with exit code 6 and its
// reason, and leaves the launcher folder exactly as it was (listed before and
// after, to the modification time); a key rollover, a re-signed channel and a
// channel without keys on either side are accepted.
//
// The server serves an overlay folder in front of the operator's channel, so
// each case replaces only the files an attacker would.

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "crypto/ed25519key.h"
#include "crypto/signedstatement.h"
#include "crypto/trustedkeys.h"
#include "storage/acceptedserial.h"
#include "support/devserverprocess.h"
#include "support/fixtures.h"
#include "tools/sync/demobuild.h"

namespace {

constexpr int ExitRefused = 6;

// Every file and folder below root with its size and modification time, so
// that any write, touch, creation or deletion shows.
bool copyTree(const QString &from, const QString &to)
{
    QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(source);
        if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(source, target))
            return false;
        // The copy keeps the original's times, so a copied launcher folder
        // looks to the synchronisation like the one it was copied from.
        QFile copy(target);
        if (!copy.open(QIODevice::ReadWrite) ||
            !copy.setFileTime(QFileInfo(source).lastModified(), QFileDevice::FileModificationTime))
            return false;
    }
    return true;
}

using Run = ProcessResult;

bool writeKeyFile(const QString &path, const QList<const Ed25519Key *> &keys)
{
    QByteArray text = "# trusted by this test\n";
    for (const Ed25519Key *key : keys)
        text += TrustedKeys::encodeKey(key->publicKey()) + '\n';
    return writeFile(path, text);
}

} // namespace

class TestSyncTrust : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;
    Ed25519Key m_keyA = Ed25519Key::generate();
    Ed25519Key m_keyB = Ed25519Key::generate();
    Ed25519Key m_stranger = Ed25519Key::generate();
    std::unique_ptr<DevServerProcess> m_server;
    int m_dirs = 0;

    QString path(const QString &name) const { return m_root.filePath(name); }
    QString overlay() const { return path(QStringLiteral("overlay/velora")); }
    QString cdn() const { return m_server->url(QStringLiteral("/")); }

    // kestrin-sync from a folder of its own, so its log stays out of the
    // launcher folder the cases list.
    // `hosts`: the --cdn values, primary first (default: the server alone).
    Run sync(const QString &launcher, const QStringList &extra, const QString &edition = QStringLiteral("velora"),
             const QStringList &hosts = {})
    {
        QStringList args{QStringLiteral("--edition"), edition, QStringLiteral("--dir"), launcher};
        for (const QString &host : hosts.isEmpty() ? QStringList{cdn()} : hosts)
            args << QStringLiteral("--cdn") << host;
        QProcess process;
        process.setWorkingDirectory(path(QStringLiteral("logs")));
        process.start(binDir() + QStringLiteral("/kestrin-sync"), args << extra);
        return finishProcess(process, 120000);
    }

    static bool publish(const QStringList &args)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(binDir() + QStringLiteral("/kestrin-publish"), args);
        return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

    QStringList trusting(const QString &keyFile) const { return {QStringLiteral("--trusted-keys"), path(keyFile)}; }

    // A copy of the launcher folder that accepted serial 2 of the operator's
    // channel with key A and is up to date with it.
    QString launcherCopy()
    {
        const QString dir = path(QStringLiteral("launcher-%1").arg(++m_dirs));
        if (!copyTree(path(QStringLiteral("template")), dir))
            return QString();
        return dir;
    }

    QByteArray statement(const QString &list, const QString &name, quint64 serial, const QDateTime &signedAt,
                         const QDateTime &expiresAt, const Ed25519Key &key) const
    {
        SignedStatement s;
        s.name = name;
        s.serial = serial;
        s.signedAt = QDateTime::fromSecsSinceEpoch(signedAt.toSecsSinceEpoch(), Qt::UTC);
        s.expiresAt = QDateTime::fromSecsSinceEpoch(expiresAt.toSecsSinceEpoch(), Qt::UTC);
        s.sha256 = QCryptographicHash::hash(readAll(list), QCryptographicHash::Sha256);
        return s.addSignature(key) ? s.serialize() : QByteArray();
    }

    void clearOverlay()
    {
        QVERIFY(QDir(path(QStringLiteral("overlay"))).removeRecursively());
        QVERIFY(QDir().mkpath(path(QStringLiteral("overlay"))));
        QVERIFY(m_server->clearFaults());
        QVERIFY(m_server->clearLog());
    }

    int requests(const QString &prefix) const { return m_server->requestCount(prefix); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(m_keyA.isPrivate() && m_keyB.isPrivate() && m_stranger.isPrivate());
        QVERIFY(QDir().mkpath(path(QStringLiteral("logs"))));
        QVERIFY(writeFile(path(QStringLiteral("a.pem")), m_keyA.privatePem()));
        QVERIFY(writeFile(path(QStringLiteral("b.pem")), m_keyB.privatePem()));
        QVERIFY(writeKeyFile(path(QStringLiteral("trust-a.txt")), {&m_keyA}));
        QVERIFY(writeKeyFile(path(QStringLiteral("trust-ab.txt")), {&m_keyA, &m_keyB}));

        // The operator's channels: a first publish (serial 1, kept as the
        // old channel), then an update (serial 2), both signed with key A.
        const QString good = path(QStringLiteral("good"));
        const QString build1 = path(QStringLiteral("build1"));
        const QString build2 = path(QStringLiteral("build2"));
        QVERIFY(DemoBuild::writeDemoBuild(build1));
        QVERIFY(DemoBuild::writeDemoBuild(build2));
        QVERIFY(DemoBuild::writeUpdatedDemoBuild(build2, false, true));
        for (const QString &build : {build1, build2}) {
            for (const QString &edition : {QStringLiteral("velora"), QStringLiteral("classic")})
                QVERIFY(publish({QStringLiteral("--edition"), edition, QStringLiteral("--sign-key"),
                                 path(QStringLiteral("a.pem")), build,
                                 good + (edition == QLatin1String("velora") ? "/velora" : "/launcher")}));
            if (build == build1)
                QVERIFY(copyTree(good + QStringLiteral("/velora"), path(QStringLiteral("old/velora"))));
        }

        // What an attacker wants players to run: the update with both
        // executables replaced, published (sizes and MD5s in sync.lst and
        // sync.lst.hash all consistent) but not signed.
        const QString build3 = path(QStringLiteral("build3"));
        QVERIFY(copyTree(build2, build3));
        QVERIFY(writeFile(build3 + QStringLiteral("/velora.exe"), randomBytes(70000, 3)));
        QVERIFY(writeFile(build3 + QStringLiteral("/gta_sa.exe"), randomBytes(70000, 4)));
        QVERIFY(publish(
            {QStringLiteral("--edition"), QStringLiteral("velora"), build3, path(QStringLiteral("evil/velora"))}));

        QVERIFY(QDir().mkpath(path(QStringLiteral("overlay"))));
        DevServerProcess::Options options;
        options.contentDirs << path(QStringLiteral("overlay")) << good;
        m_server = std::make_unique<DevServerProcess>(options);
        QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));

        // A player up to date with serial 2, both editions.
        const QString launcher = path(QStringLiteral("template"));
        for (const QString &edition : {QStringLiteral("velora"), QStringLiteral("classic")}) {
            const Run run = sync(launcher, trusting(QStringLiteral("trust-a.txt")), edition);
            QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
        }
        QCOMPARE(missingOrDifferent(build2, launcher + QStringLiteral("/velora")), QStringList());
        QCOMPARE(missingOrDifferent(build2, launcher + QStringLiteral("/rorov")), QStringList());
        QCOMPARE(readAll(launcher + QStringLiteral("/zt_launcher_velora.serial")), QByteArray("2\n"));
        QCOMPARE(readAll(launcher + QStringLiteral("/zt_launcher.serial")), QByteArray("2\n"));
    }

    void init() { clearOverlay(); }

    void refused_data()
    {
        QTest::addColumn<QString>("listFrom"); // the channel served as velora's
        QTest::addColumn<QByteArray>("sig");   // served in front of it; empty: the channel's own
        QTest::addColumn<bool>("missing");     // the statement answers 404
        QTest::addColumn<QString>("says");

        const QString evilList = path(QStringLiteral("evil/velora/sync.lst"));
        const QString oldList = path(QStringLiteral("old/velora/sync.lst"));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QByteArray evilSigned = statement(evilList, QStringLiteral("velora"), 3, now, now.addDays(30), m_keyA);
        QVERIFY(!evilSigned.isEmpty());
        // The operator's own statement with the attacker's digest put in.
        QByteArray altered = readAll(path(QStringLiteral("good/velora/sync.lst.sig")));
        const QByteArray genuineDigest =
            QCryptographicHash::hash(readAll(path(QStringLiteral("good/velora/sync.lst"))), QCryptographicHash::Sha256)
                .toHex();
        QVERIFY(altered.contains(genuineDigest));
        altered.replace(genuineDigest, QCryptographicHash::hash(readAll(evilList), QCryptographicHash::Sha256).toHex());
        QByteArray garbage(700, '\0');
        QRandomGenerator noise(7);
        for (char &c : garbage)
            c = char(noise.generate());

        QTest::newRow("changed body, MD5s recomputed")
            << "evil" << QByteArray() << false << "Ошибка: список файлов не совпадает с подписью";
        QTest::newRow("signed by an untrusted key")
            << "evil" << statement(evilList, QStringLiteral("velora"), 3, now, now.addDays(30), m_stranger) << false
            << "Ошибка: список файлов подписан неизвестным ключом";
        QTest::newRow("the trusted key's signature, digest replaced")
            << "evil" << altered << false << "Ошибка: подпись списка файлов недействительна";
        QTest::newRow("the other channel's list and statement")
            << "good/launcher" << QByteArray() << false << "Ошибка: список файлов для другой версии игры";
        QTest::newRow("rollback to serial 1 after serial 2")
            << "old" << QByteArray() << false << "Ошибка: список файлов старее уже установленного";
        QTest::newRow("expired") << "old"
                                 << statement(oldList, QStringLiteral("velora"), 9, now.addDays(-40), now.addDays(-10),
                                              m_keyA)
                                 << false << "Ошибка: срок действия списка файлов истёк";
        QTest::newRow("no statement") << "evil" << QByteArray() << true << "Ошибка: список файлов не подписан";
        QTest::newRow("truncated statement")
            << "evil" << evilSigned.left(evilSigned.size() / 2) << false << "Ошибка: подпись списка файлов повреждена";
        QTest::newRow("garbage statement") << "evil" << garbage << false << "Ошибка: подпись списка файлов повреждена";
        QTest::newRow("10 MB statement") << "evil" << evilSigned + QByteArray(10 * 1024 * 1024, '#') << false
                                         << "Ошибка: подпись списка файлов повреждена";
    }

    // Each refusal ends the run with exit code 6 and its reason, fetches no
    // game file, and leaves the launcher folder (game, state, accepted
    // serial) as it was; --verify refuses the same way.
    void refused()
    {
        QFETCH(QString, listFrom);
        QFETCH(QByteArray, sig);
        QFETCH(bool, missing);
        QFETCH(QString, says);
        const QString launcher = launcherCopy();
        QVERIFY(!launcher.isEmpty());
        const QString channel = listFrom.contains(QLatin1Char('/')) ? path(listFrom) : path(listFrom + "/velora");
        QVERIFY(QDir().mkpath(overlay()));
        for (const char *name : {"sync.lst", "sync.lst.hash", "sync.lst.sig"}) {
            const QString from = channel + QLatin1Char('/') + QLatin1String(name);
            if (QFileInfo::exists(from))
                QVERIFY(QFile::copy(from, overlay() + QLatin1Char('/') + QLatin1String(name)));
        }
        QVERIFY(copyTree(channel + QStringLiteral("/filesystem"), overlay() + QStringLiteral("/filesystem")));
        if (!sig.isEmpty()) {
            QFile::remove(overlay() + QStringLiteral("/sync.lst.sig"));
            QVERIFY(writeFile(overlay() + QStringLiteral("/sync.lst.sig"), sig));
        }
        if (missing)
            QVERIFY(m_server->setFault(QStringLiteral("/velora/sync.lst.sig"), QStringLiteral("status"),
                                       {{QStringLiteral("status"), QStringLiteral("404")}}));

        const QStringList before = snapshot(launcher);
        for (bool verify : {false, true}) {
            QStringList args = trusting(QStringLiteral("trust-a.txt"));
            if (verify)
                args << QStringLiteral("--verify");
            const Run run = sync(launcher, args);
            QVERIFY2(run.exitCode == ExitRefused, qPrintable(QString::number(run.exitCode) + run.out + run.err));
            QVERIFY2(run.err.contains(says), qPrintable(run.err));
            QCOMPARE(snapshot(launcher), before);
        }
        QCOMPARE(requests(QStringLiteral("/velora/filesystem/")), 0);
        QCOMPARE(AcceptedSerial(launcher + QStringLiteral("/zt_launcher_velora.serial")).load(), quint64(2));
    }

    // The operator moves to key B: launchers that trust both take the update
    // signed with B; one that trusts only A refuses it. Every cycle fetched
    // the statement with the lists.
    void keyRollover()
    {
        QVERIFY(copyTree(path(QStringLiteral("good/velora")), overlay()));
        QVERIFY(publish({QStringLiteral("--edition"), QStringLiteral("velora"), QStringLiteral("--sign-key"),
                         path(QStringLiteral("b.pem")), path(QStringLiteral("build3")), overlay()}));
        const QString launcher = launcherCopy();
        const QStringList before = snapshot(launcher);
        Run run = sync(launcher, trusting(QStringLiteral("trust-a.txt")));
        QCOMPARE(run.exitCode, ExitRefused);
        QVERIFY2(run.err.contains(QStringLiteral("подписан неизвестным ключом")), qPrintable(run.err));
        QCOMPARE(snapshot(launcher), before);

        QVERIFY(m_server->clearLog());
        run = sync(launcher, trusting(QStringLiteral("trust-ab.txt")));
        QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
        QCOMPARE(missingOrDifferent(path(QStringLiteral("build3")), launcher + QStringLiteral("/velora")),
                 QStringList());
        QCOMPARE(readAll(launcher + QStringLiteral("/zt_launcher_velora.serial")), QByteArray("3\n"));
        QVERIFY(requests(QStringLiteral("/velora/filesystem/")) > 0);
        QCOMPARE(requests(QStringLiteral("/velora/sync.lst.sig")), 2);
        QCOMPARE(requests(QStringLiteral("/velora/sync.lst.hash")), 2);
    }

    // A re-signed channel (new serial, new expiry, the same list) is taken
    // without fetching a game file or touching the game.
    void resignedChannelDownloadsNothing()
    {
        QVERIFY(copyTree(path(QStringLiteral("good/velora")), overlay()));
        QVERIFY(publish({QStringLiteral("--edition"), QStringLiteral("velora"), QStringLiteral("--resign"),
                         QStringLiteral("--sign-key"), path(QStringLiteral("a.pem")), overlay()}));
        const QString launcher = launcherCopy();
        const QStringList before = snapshot(launcher + QStringLiteral("/velora"));
        const Run run = sync(launcher, trusting(QStringLiteral("trust-a.txt")));
        QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
        QCOMPARE(snapshot(launcher + QStringLiteral("/velora")), before);
        QCOMPARE(requests(QStringLiteral("/velora/filesystem/")), 0);
        QCOMPARE(readAll(launcher + QStringLiteral("/zt_launcher_velora.serial")), QByteArray("3\n"));
    }

    // The primary is down: the lists come from the mirror, and are held to
    // the same statement as the primary's would be.
    void mirrorListIsCheckedAlike_data()
    {
        QTest::addColumn<QString>("served");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("the operator's signed list") << "good/velora" << 0;
        QTest::newRow("the attacker's list") << "evil/velora" << ExitRefused;
    }

    void mirrorListIsCheckedAlike()
    {
        QFETCH(QString, served);
        QFETCH(int, exitCode);
        QVERIFY(copyTree(path(served), overlay()));
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const QString deadPrimary = QStringLiteral("http://127.0.0.1:%1/").arg(probe.serverPort());
        probe.close();

        const QString launcher = launcherCopy();
        const QStringList before = snapshot(launcher);
        const Run run =
            sync(launcher, trusting(QStringLiteral("trust-a.txt")), QStringLiteral("velora"), {deadPrimary, cdn()});
        QVERIFY2(run.exitCode == exitCode, qPrintable(QString::number(run.exitCode) + run.out + run.err));
        QCOMPARE(requests(QStringLiteral("/velora/sync.lst.sig")), 1);
        if (exitCode == ExitRefused)
            QVERIFY2(run.err.contains(QStringLiteral("Ошибка: список файлов не совпадает с подписью")),
                     qPrintable(run.err));
        // Up to date with the signed list already; refused, untouched.
        QCOMPARE(snapshot(launcher), before);
        QCOMPARE(requests(QStringLiteral("/velora/filesystem/")), 0);
    }

    // Without keys in the launcher nothing is checked and no statement is
    // asked for, signed channel or not: today's behaviour.
    void noKeys()
    {
        // An unsigned publish of the attacker's build is just an update here.
        QVERIFY(copyTree(path(QStringLiteral("evil/velora")), overlay()));
        QVERIFY(!QFileInfo::exists(overlay() + QStringLiteral("/sync.lst.sig")));
        QVERIFY(m_server->setFault(QStringLiteral("/velora/sync.lst.sig"), QStringLiteral("status"),
                                   {{QStringLiteral("status"), QStringLiteral("404")}}));
        const QString launcher = launcherCopy();
        Run run = sync(launcher, {});
        QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
        QCOMPARE(missingOrDifferent(path(QStringLiteral("build3")), launcher + QStringLiteral("/velora")),
                 QStringList());

        clearOverlay();
        const QString fresh = path(QStringLiteral("fresh-%1").arg(++m_dirs));
        run = sync(fresh, {});
        QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
        QCOMPARE(missingOrDifferent(path(QStringLiteral("build2")), fresh + QStringLiteral("/velora")), QStringList());
        QCOMPARE(requests(QStringLiteral("/velora/sync.lst.sig")), 0);
        QVERIFY(!QFileInfo::exists(fresh + QStringLiteral("/zt_launcher_velora.serial")));
    }

    // A key file given on the command line must be read whole: a missing
    // file or a line that is no key is a usage error, never "no keys".
    void badKeyFile_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("missing") << QByteArray();
        QTest::newRow("a typo") << TrustedKeys::encodeKey(m_keyA.publicKey()).left(40) + "\n";
    }

    void badKeyFile()
    {
        QFETCH(QByteArray, text);
        const QString file = path(QStringLiteral("bad-keys.txt"));
        QFile::remove(file);
        if (!text.isEmpty())
            QVERIFY(writeFile(file, text));
        const QString launcher = launcherCopy();
        const QStringList before = snapshot(launcher);
        const Run run = sync(launcher, {QStringLiteral("--trusted-keys"), file});
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(file), qPrintable(run.err));
        QCOMPARE(snapshot(launcher), before);
    }

    // The stored serial only grows, survives a damaged file as "none" and is
    // replaced in one step.
    void acceptedSerialFile()
    {
        const AcceptedSerial serial(path(QStringLiteral("serial/zt_launcher_velora.serial")));
        QVERIFY(QDir().mkpath(path(QStringLiteral("serial"))));
        QCOMPARE(serial.load(), quint64(0));
        QVERIFY(serial.raiseTo(5));
        QVERIFY(serial.raiseTo(3));
        QCOMPARE(serial.load(), quint64(5));
        QVERIFY(serial.raiseTo(18446744073709551615ull));
        QCOMPARE(serial.load(), quint64(18446744073709551615ull));
        QCOMPARE(QDir(path(QStringLiteral("serial"))).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"zt_launcher_velora.serial"});
        for (const QByteArray &damaged :
             {QByteArray("x\n"), QByteArray("18446744073709551616\n"), QByteArray(""), QByteArray(100, '7')}) {
            QVERIFY(writeFile(serial.path(), damaged));
            QCOMPARE(serial.load(), quint64(0));
        }
        QString error;
        const AcceptedSerial nowhere(path(QStringLiteral("no/such/folder/x.serial")));
        QVERIFY(!nowhere.raiseTo(1, &error));
        QVERIFY(!error.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSyncTrust)
#include "tst_synctrust.moc"
