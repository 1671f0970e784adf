// The download cost kestrin-publish announces, checked against what
// kestrin-sync really fetches from kestrin-devserver: a first publish with a
// new player, then an update (shown first by a dry run that leaves the
// channel untouched) with a player who was up to date.

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "crypto/ed25519key.h"
#include "crypto/trustedkeys.h"
#include "support/fixtures.h"
#include "support/devserverprocess.h"
#include "tools/sync/demobuild.h"

namespace {

// Download figures compared with QCOMPARE, both as announced by the publisher and as counted from
// the server log.
struct Cost
{
    quint64 bytes = 0;
    quint64 requests = 0;
    bool operator==(const Cost &other) const { return bytes == other.bytes && requests == other.requests; }
};

// QCOMPARE finds this overload for Cost and prints, for example, "120 bytes in 3 requests" on a
// mismatch; the returned string is freed by QtTest.
char *toString(const Cost &cost)
{
    return QTest::toString(QStringLiteral("%1 bytes in %2 requests").arg(cost.bytes).arg(cost.requests));
}

// The figures of one summary line ("first install" or "update from ...").
bool parseCost(const QString &output, const QString &label, Cost *cost)
{
    // The line must match exactly, for example "first install: 120 bytes (0.00 MiB) in 3 requests"
    // followed by a newline; the MiB figure is ignored and only the first match counts.
    const QRegularExpression line(QRegularExpression::escape(label) +
                                  QStringLiteral(": (\\d+) bytes \\([0-9.]+ MiB\\) in (\\d+) requests\\n"));
    const QRegularExpressionMatch match = line.match(output);
    if (!match.hasMatch())
        return false;
    // The \d+ capture guarantees digits; only a value too large for 64 bits would convert to 0.
    cost->bytes = match.captured(1).toULongLong();
    cost->requests = match.captured(2).toULongLong();
    return true;
}

} // namespace

class TestPublishCost : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;
    // An empty path means publish without signing.
    QString m_signKey;
    // An empty path means sync without trusted keys.
    QString m_trustedKeys;

    // With a signing key when m_signKey is set.
    QString publish(const QString &edition, const QString &source, const QString &channel, bool dryRun) const
    {
        QStringList args{QStringLiteral("--edition"), edition, source, channel};
        if (!m_signKey.isEmpty())
            args << QStringLiteral("--sign-key") << m_signKey;
        if (dryRun)
            args << QStringLiteral("--dry-run");
        QProcess process;
        process.start(binDir() + QStringLiteral("/kestrin-publish"), args);
        // On timeout or a non-zero exit it returns "failed: " plus stderr, which makes the
        // callers' contains and parse checks fail and print it.
        if (!process.waitForFinished(60000) || process.exitCode() != 0)
            return QStringLiteral("failed: ") + QString::fromUtf8(process.readAllStandardError());
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    // Trusting the signing key when m_trustedKeys is set.
    bool sync(const QString &edition, const QString &launcher, const QString &cdn) const
    {
        QProcess process;
        // The launcher directory is both the working directory and the --dir target.
        process.setWorkingDirectory(launcher);
        QStringList args{QStringLiteral("--edition"), edition, QStringLiteral("--dir"), launcher,
                         QStringLiteral("--cdn"),     cdn};
        if (!m_trustedKeys.isEmpty())
            args << QStringLiteral("--trusted-keys") << m_trustedKeys;
        process.start(binDir() + QStringLiteral("/kestrin-sync"), args);
        return process.waitForFinished(60000) && process.exitCode() == 0;
    }

    // Requests the server saw and the bodies they were answered with.
    static Cost fetched(const DevServerProcess &server, const QString &content)
    {
        Cost cost;
        for (const auto &request : server.requestLog()) {
            ++cost.requests;
            cost.bytes += quint64(QFileInfo(content + request.path).size());
        }
        return cost;
    }

private slots:
    void initTestCase() { QVERIFY(m_root.isValid()); }

    void firstPublishAndUpdate_data()
    {
        QTest::addColumn<QString>("edition");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<bool>("signedChannel");
        // The classic edition publishes into a channel named "launcher", velora into "velora"; the
        // channel is a subdirectory of content.
        QTest::newRow("classic") << QStringLiteral("classic") << QStringLiteral("launcher") << false;
        QTest::newRow("velora") << QStringLiteral("velora") << QStringLiteral("velora") << false;
        // Signed, for launchers that fetch the statement with every list.
        QTest::newRow("velora signed") << QStringLiteral("velora") << QStringLiteral("velora") << true;
    }

    void firstPublishAndUpdate()
    {
        QFETCH(QString, edition);
        QFETCH(QString, channel);
        QFETCH(bool, signedChannel);
        // Each data row gets its own directory, so builds, channels and launchers are not shared
        // between rows.
        const QString base = m_root.filePath(QTest::currentDataTag());
        // Cleared on every row because these members persist between rows.
        m_signKey.clear();
        m_trustedKeys.clear();
        if (signedChannel) {
            const Ed25519Key key = Ed25519Key::generate();
            m_signKey = base + QStringLiteral("/operator.pem");
            m_trustedKeys = base + QStringLiteral("/trusted-keys.txt");
            QVERIFY(writeFile(m_signKey, key.privatePem()));
            // The trusted-keys file holds one encoded public key per line.
            QVERIFY(writeFile(m_trustedKeys, TrustedKeys::encodeKey(key.publicKey()) + '\n'));
        }
        const QString build = base + QStringLiteral("/build");
        const QString content = base + QStringLiteral("/content");
        const QString out = content + QLatin1Char('/') + channel;
        const QString launcher = base + QStringLiteral("/launcher");
        QVERIFY(DemoBuild::writeDemoBuild(build));
        QVERIFY(QDir().mkpath(launcher));

        QString output = publish(edition, build, out, false);
        // The first publish has no earlier list to measure an update against.
        QVERIFY2(output.contains(QStringLiteral("update from the previous publish: none")), qPrintable(output));
        Cost announced;
        QVERIFY2(parseCost(output, QStringLiteral("first install"), &announced), qPrintable(output));

        DevServerProcess::Options options;
        options.contentDirs << content;
        DevServerProcess server(options);
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(sync(edition, launcher, server.url(QStringLiteral("/"))));
        // A fresh launcher must fetch exactly the bytes and requests the first-install line
        // announced.
        QCOMPARE(fetched(server, content), announced);
        // The signature is requested only when the channel is signed.
        QCOMPARE(server.requestCount(QStringLiteral("/%1/sync.lst.sig").arg(channel)) > 0, signedChannel);

        QVERIFY(DemoBuild::writeUpdatedDemoBuild(build, true, true));
        // Unchanged files are told apart by size and modification time.
        QDirIterator it(build, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            QVERIFY(file.open(QIODevice::ReadWrite));
            // Every file gets a modification time five seconds ahead, so a size-and-time check
            // sees each one as touched; opening for ReadWrite is needed to set the time.
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime));
        }

        // The channel and the publisher's work files beside it.
        const QStringList before = snapshot(content);
        const QString dryRun = publish(edition, build, out, true);
        QCOMPARE(snapshot(content), before);
        QVERIFY2(dryRun.contains(QStringLiteral("nothing written")), qPrintable(dryRun));

        output = publish(edition, build, out, false);
        Cost update;
        QVERIFY2(parseCost(output, QStringLiteral("update from the previous publish"), &update), qPrintable(output));
        Cost dryUpdate;
        QVERIFY2(parseCost(dryRun, QStringLiteral("update from the previous publish"), &dryUpdate), qPrintable(dryRun));
        // The dry run must announce the same update cost as the real publish that follows.
        QCOMPARE(dryUpdate, update);
        Cost first;
        QVERIFY(parseCost(output, QStringLiteral("first install"), &first));
        Cost dryFirst;
        QVERIFY(parseCost(dryRun, QStringLiteral("first install"), &dryFirst));
        QCOMPARE(dryFirst, first);

        // Clearing the log leaves only the update's requests to count.
        QVERIFY(server.clearLog());
        QVERIFY(sync(edition, launcher, server.url(QStringLiteral("/"))));
        // The up-to-date launcher must fetch exactly the announced update.
        QCOMPARE(fetched(server, content), update);
        // The update is member-wise and small; the figure must not be the
        // whole build again.
        QVERIFY(update.requests < first.requests);
    }
};

// Runs the tests without a GUI application; the moc include supplies the Q_OBJECT code for this
// file.
QTEST_GUILESS_MAIN(TestPublishCost)
#include "tst_publishcost.moc"
