// kestrin-publish as the operator signs with it: a key from openssl genpkey,
// the public line launchers trust, statements that verify with it, serials
// that count up and never down, a re-sign that touches nothing but the
// statement, and a signed installer.

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "crypto/signedstatement.h"
#include "crypto/statementcheck.h"
#include "crypto/trustedkeys.h"
#include "support/fixtures.h"

namespace {

// Outcome of one kestrin-publish run. exitCode stays -1 after a timeout or a crash, so none of the
// expected codes 0, 1 or 2 can match by accident.
struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs kestrin-publish from binDir() and waits up to two minutes. Standard output and error are
// read separately after it ends, so tests can check the key line on out and refusals on err.
Run publish(const QStringList &args)
{
    QProcess process;
    process.start(binDir() + QStringLiteral("/kestrin-publish"), args);
    Run run;
    if (!process.waitForFinished(120000))
        return run;
    // A crash counts as -1 rather than as whatever exit code QProcess reports for it.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Runs openssl from PATH. True only when it ends normally with code 0 within 30 seconds.
bool openssl(const QStringList &args)
{
    QProcess process;
    process.start(QStringLiteral("openssl"), args);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Every file below root with its content's hash and modification time.
QStringList stamp(const QString &root)
{
    // Each line is "relative-path md5 mtime-ms". Comparing two sorted lists shows any file that
    // appeared, vanished, changed bytes or was rewritten with the same bytes.
    QStringList lines;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        lines << QStringLiteral("%1 %2 %3")
                     .arg(QDir(root).relativeFilePath(path), md5Hex(readAll(path)))
                     .arg(it.fileInfo().lastModified().toMSecsSinceEpoch());
    }
    // Sorted so the directory iteration order does not matter.
    lines.sort();
    return lines;
}

SignedStatement statementAt(const QString &path)
{
    // A missing or unparsable file gives a default statement, so a failed read shows up as a wrong
    // serial rather than as half-filled fields.
    SignedStatement s;
    if (!s.parse(readAll(path)))
        return SignedStatement();
    return s;
}

} // namespace

class TestPublishSign : public QObject
{
    Q_OBJECT

private:
    // One temporary tree serves the whole run, shared by the test functions in declaration order.
    // resign stamps the whole content folder, so it also covers the velora channel left by
    // signedPublish.
    QTemporaryDir m_root;
    QString m_src;
    QString m_key;
    QString m_otherKey;
    // Holds only the operator key from initTestCase, so statements signed with m_otherKey come
    // back UnknownKey.
    TrustedKeys m_trusted;

    QString path(const QString &name) const { return m_root.filePath(name); }

    // Hashes the file's current bytes with SHA-256 and verifies the statement against that hash,
    // the expected name and the trusted keys at time now. The default now is taken at each call;
    // resign passes a later one to test expiry.
    StatementCheck::Result check(const QString &file, const QString &name, const QString &statement,
                                 const QDateTime &now = QDateTime::currentDateTimeUtc()) const
    {
        const QByteArray sha = QCryptographicHash::hash(readAll(file), QCryptographicHash::Sha256);
        return StatementCheck::verify(readAll(statement), name, sha, m_trusted, now).result();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_src = path(QStringLiteral("src"));
        // Seeded random bytes keep the source identical on every run.
        QVERIFY(writeFile(m_src + QStringLiteral("/gta_sa.exe"), randomBytes(5000, 1)));
        QVERIFY(writeFile(m_src + QStringLiteral("/data/weapon.dat"), "weapons\n"));
        m_key = path(QStringLiteral("operator.pem"));
        m_otherKey = path(QStringLiteral("other.pem"));
        // Two independent Ed25519 keys: the operator's, which becomes trusted, and a second one
        // for a key change.
        for (const QString &key : {m_key, m_otherKey})
            QVERIFY(openssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("ed25519"),
                             QStringLiteral("-out"), key}));

        const Run pub = publish({QStringLiteral("--public-key"), m_key});
        QCOMPARE(pub.exitCode, 0);
        // A trailing newline, with only one newline in all, means the key is printed as a single
        // line.
        QVERIFY(pub.out.endsWith(QLatin1Char('\n')));
        QCOMPARE(pub.out.count(QLatin1Char('\n')), 1);
        // The printed line is loaded into m_trusted under the label --public-key; it must yield
        // one key and no problems.
        m_trusted.addText(pub.out.toLatin1(), QStringLiteral("--public-key"));
        QVERIFY2(m_trusted.problems().isEmpty(), qPrintable(m_trusted.problems().join(QLatin1Char('\n'))));
        QCOMPARE(m_trusted.keys().size(), 1);
    }

    // A signed publish writes a statement for its channel that verifies with
    // the printed key; each publish counts the serial up, and --serial may
    // jump ahead but never back.
    void signedPublish()
    {
        const QString out = path(QStringLiteral("content/velora"));
        const QString list = out + QStringLiteral("/sync.lst");
        const QString sig = out + QStringLiteral("/sync.lst.sig");
        const QStringList args{
            QStringLiteral("--edition"), QStringLiteral("velora"), QStringLiteral("--sign-key"), m_key, m_src, out};
        Run run = publish(args);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        // The same statement checked under another name gives OtherName, because it binds the list
        // to the channel name, velora here.
        QCOMPARE(check(list, QStringLiteral("velora"), sig), StatementCheck::Result::Accepted);
        QCOMPARE(check(list, QStringLiteral("launcher"), sig), StatementCheck::Result::OtherName);
        SignedStatement s = statementAt(sig);
        // The first signed publish into an empty channel starts at serial 1.
        QCOMPARE(s.serial, quint64(1));
        // Without --valid-days, a statement lasts 30 days from signing.
        QCOMPARE(s.signedAt.daysTo(s.expiresAt), qint64(30));
        // signedAt must be the real signing time, within two minutes of now.
        QVERIFY(qAbs(s.signedAt.secsTo(QDateTime::currentDateTimeUtc())) < 120);

        // A new source file changes sync.lst, so the second statement must verify against the new
        // list.
        QVERIFY(writeFile(m_src + QStringLiteral("/data/new.dat"), "new\n"));
        run = publish(args);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(statementAt(sig).serial, quint64(2));
        QCOMPARE(check(list, QStringLiteral("velora"), sig), StatementCheck::Result::Accepted);

        // --serial jumps from 2 straight to 40.
        run = publish(QStringList(args) << QStringLiteral("--serial") << QStringLiteral("40"));
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(statementAt(sig).serial, quint64(40));
        // A serial that cannot be signed stops the publish before the list
        // changes, so list and statement still belong together.
        const QByteArray kept = readAll(sig);
        const QByteArray keptList = readAll(list);
        // refused.dat would change the list if the publish went ahead, which gives the
        // unchanged-list comparison its meaning.
        QVERIFY(writeFile(m_src + QStringLiteral("/data/refused.dat"), "refused\n"));
        run = publish(QStringList(args) << QStringLiteral("--serial") << QStringLiteral("39"));
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(QStringLiteral("lower than serial 40")), qPrintable(run.err));
        QCOMPARE(readAll(sig), kept);
        QCOMPARE(readAll(list), keptList);
        // Removed again, so the next publish sees only newer.dat as new.
        QVERIFY(QFile::remove(m_src + QStringLiteral("/data/refused.dat")));

        // A publish without the key leaves a statement that no longer fits,
        // and says so.
        QVERIFY(writeFile(m_src + QStringLiteral("/data/newer.dat"), "newer\n"));
        run = publish({QStringLiteral("--edition"), QStringLiteral("velora"), m_src, out});
        QCOMPARE(run.exitCode, 0);
        // The warning goes to standard error while the exit code stays 0; the check confirms the
        // hash mismatch.
        QVERIFY2(run.err.contains(QStringLiteral("does not match the new sync.lst")), qPrintable(run.err));
        QCOMPARE(check(list, QStringLiteral("velora"), sig), StatementCheck::Result::Mismatch);
    }

    // --resign renews the expiry under a new serial (or a new key) and leaves
    // every other file of the channel as it was, to the modification time.
    void resign()
    {
        // Edition classic publishes the channel named launcher, the name every check below uses.
        const QString out = path(QStringLiteral("content/launcher"));
        const QString sig = out + QStringLiteral("/sync.lst.sig");
        Run run = publish({QStringLiteral("--edition"), QStringLiteral("classic"), QStringLiteral("--sign-key"), m_key,
                           QStringLiteral("--valid-days"), QStringLiteral("2"), m_src, out});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        const SignedStatement first = statementAt(sig);
        // --valid-days 2 makes the first statement expire two days after signing, so the renewal
        // can be checked at a time past that.
        QCOMPARE(first.signedAt.daysTo(first.expiresAt), qint64(2));

        QStringList before = stamp(path(QStringLiteral("content")));
        // The signature line is dropped because re-signing must change it. Path plus trailing
        // space matches only that file; if it were absent, value(0) would yield an empty string
        // that removes nothing.
        before.removeAll(before.filter(QStringLiteral("launcher/sync.lst.sig ")).value(0));
        // --resign takes only the channel folder, with no source, and --expires gives an absolute
        // UTC end instead of a day count.
        run = publish({QStringLiteral("--edition"), QStringLiteral("classic"), QStringLiteral("--resign"),
                       QStringLiteral("--sign-key"), m_key, QStringLiteral("--expires"),
                       QStringLiteral("2099-01-31T00:00:00Z"), out});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QStringList after = stamp(path(QStringLiteral("content")));
        // Exactly one signature line must exist after re-signing before it is removed for the
        // comparison.
        QCOMPARE(after.filter(QStringLiteral("launcher/sync.lst.sig ")).size(), 1);
        after.removeAll(after.filter(QStringLiteral("launcher/sync.lst.sig ")).value(0));
        // Every other file under content, the velora channel included, keeps the same bytes and
        // modification time.
        QCOMPARE(after, before);

        const SignedStatement renewed = statementAt(sig);
        // The serial counts up by one while the list hash stays the same, since the list was not
        // rebuilt.
        QCOMPARE(renewed.serial, first.serial + 1);
        QCOMPARE(renewed.sha256, first.sha256);
        // The first statement expired two days after signing, so the check below, ten days past
        // that, still lands long before 2099-01-31.
        QCOMPARE(SignedStatement::timeText(renewed.expiresAt), QStringLiteral("2099-01-31T00:00:00Z"));
        // Long after the first statement expired the renewed one holds.
        QCOMPARE(check(out + QStringLiteral("/sync.lst"), QStringLiteral("launcher"), sig, first.expiresAt.addDays(10)),
                 StatementCheck::Result::Accepted);

        // A re-sign with the next key: launchers that trust only the old
        // one refuse it.
        run = publish({QStringLiteral("--edition"), QStringLiteral("classic"), QStringLiteral("--resign"),
                       QStringLiteral("--sign-key"), m_otherKey, out});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        // A key change still counts on from the statement it replaces: first + 2 after the
        // renewal's first + 1.
        QCOMPARE(statementAt(sig).serial, first.serial + 2);
        QCOMPARE(check(out + QStringLiteral("/sync.lst"), QStringLiteral("launcher"), sig),
                 StatementCheck::Result::UnknownKey);
    }

    // The installer's statement names its base name and its SHA-256.
    void signFile()
    {
        // The installer sits outside any channel folder, and its statement is written next to it
        // as update_installer.exe.sig.
        const QString installer = path(QStringLiteral("downloads/update_installer.exe"));
        QVERIFY(writeFile(installer, randomBytes(20000, 9)));
        Run run = publish({QStringLiteral("--sign-file"), installer, QStringLiteral("--sign-key"), m_key});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        const QString sig = installer + QStringLiteral(".sig");
        // The name checked is the base name alone, without the downloads folder.
        QCOMPARE(check(installer, QStringLiteral("update_installer.exe"), sig), StatementCheck::Result::Accepted);
        QCOMPARE(statementAt(sig).serial, quint64(1));

        // Seed 10 instead of 9 gives different bytes of the same size, so only the hash shows that
        // the old statement no longer fits.
        QVERIFY(writeFile(installer, randomBytes(20000, 10)));
        QCOMPARE(check(installer, QStringLiteral("update_installer.exe"), sig), StatementCheck::Result::Mismatch);
        run = publish({QStringLiteral("--sign-file"), installer, QStringLiteral("--sign-key"), m_key});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        // Signing again counts on from the existing .sig to 2.
        QCOMPARE(statementAt(sig).serial, quint64(2));
        QCOMPARE(check(installer, QStringLiteral("update_installer.exe"), sig), StatementCheck::Result::Accepted);
    }

    void refusesBadInput_data()
    {
        // The data function runs after initTestCase, so m_src and m_key are set. ec.pem and the
        // garbage files are only paths here; refusesBadInput creates them before each row.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("says");
        // refused is never published, which gives the resign row no list and lets refusesBadInput
        // check that no statement ever appears there.
        const QString out = path(QStringLiteral("refused"));
        const QString ec = path(QStringLiteral("ec.pem"));
        const QString garbage = path(QStringLiteral("garbage.sig"));
        QTest::newRow("an EC key") << QStringList{QStringLiteral("--public-key"), ec} << 1
                                   << QStringLiteral("not an Ed25519 key");
        QTest::newRow("no key file") << QStringList{QStringLiteral("--public-key"), path(QStringLiteral("none.pem"))}
                                     << 1 << QStringLiteral("cannot read the key");
        QTest::newRow("a serial without a key") << QStringList{QStringLiteral("--edition"),
                                                               QStringLiteral("velora"),
                                                               QStringLiteral("--serial"),
                                                               QStringLiteral("3"),
                                                               m_src,
                                                               out}
                                                << 2 << QStringLiteral("need --sign-key");
        // The expiry lacks the Z that the resign test's 2099-01-31T00:00:00Z carries, and is
        // refused with exit 2.
        QTest::newRow("a local expiry") << QStringList{QStringLiteral("--sign-file"),
                                                       garbage,
                                                       QStringLiteral("--sign-key"),
                                                       m_key,
                                                       QStringLiteral("--expires"),
                                                       QStringLiteral("2099-01-31T00:00:00")}
                                        << 2 << QStringLiteral("UTC time");
        // This expiry lies before the signing time and fails with exit 1.
        QTest::newRow("an expiry in the past")
            << QStringList{QStringLiteral("--sign-file"), garbage,
                           QStringLiteral("--sign-key"),  m_key,
                           QStringLiteral("--expires"),   QStringLiteral("2020-01-31T00:00:00Z")}
            << 1 << QStringLiteral("not after the signing time");
        QTest::newRow("zero days") << QStringList{QStringLiteral("--sign-file"),  garbage,
                                                  QStringLiteral("--sign-key"),   m_key,
                                                  QStringLiteral("--valid-days"), QStringLiteral("0")}
                                   << 2 << QStringLiteral("--valid-days");
        // --resign into the never-published refused folder has no list to re-sign.
        QTest::newRow("resign without a list") << QStringList{QStringLiteral("--edition"),
                                                              QStringLiteral("velora"),
                                                              QStringLiteral("--resign"),
                                                              QStringLiteral("--sign-key"),
                                                              m_key,
                                                              out}
                                               << 1 << QStringLiteral("publish the channel first");
        // The serial of an unreadable statement is unknown; guessing 1 would
        // make every launcher that saw it refuse the channel.
        QTest::newRow("an unreadable earlier statement")
            << QStringList{QStringLiteral("--sign-file"), path(QStringLiteral("garbage")), QStringLiteral("--sign-key"),
                           m_key}
            << 1 << QStringLiteral("give the next serial with --serial");
    }

    void refusesBadInput()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, says);
        // The EC key and garbage files are recreated before every row, so whatever one row's run
        // did to them cannot carry into the next.
        QVERIFY(openssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("EC"),
                         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-out"),
                         path(QStringLiteral("ec.pem"))}));
        // garbage is a plain file whose neighbouring garbage.sig does not parse, which is what the
        // unreadable-statement row signs.
        QVERIFY(writeFile(path(QStringLiteral("garbage")), "a file"));
        QVERIFY(writeFile(path(QStringLiteral("garbage.sig")), "not a statement"));
        const QByteArray statementBefore = readAll(path(QStringLiteral("garbage.sig")));
        const Run run = publish(args);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.err.contains(says), qPrintable(run.err));
        // No refusal may rewrite the garbage statement.
        QCOMPARE(readAll(path(QStringLiteral("garbage.sig"))), statementBefore);
        // No refusal may leave a statement in the refused channel, including the
        // serial-without-key row that targets it.
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("refused/sync.lst.sig"))));
    }
};

QTEST_GUILESS_MAIN(TestPublishSign)
#include "tst_publishsign.moc"
