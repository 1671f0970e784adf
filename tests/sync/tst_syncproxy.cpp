// kestrin-sync behind the system proxy (http_proxy / https_proxy): the
// content host is given by a name that resolves nowhere, so the run only
// works through the test proxy, and every request the dev server saw must
// have passed it. A proxy that refuses fails the run exactly as a failing
// server does.

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>

#include "support/fixtures.h"
#include "support/devserverprocess.h"
#include "support/testproxy.h"
#include "tools/sync/demobuild.h"

namespace {

// Reserved for tests; no resolver knows it.
const QString unresolvableHost = QStringLiteral("kestrin-cdn.test");

struct Run
{
    int exitCode = -1;
    QString err;
};

} // namespace

class TestSyncProxy : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;
    QString m_content;
    int m_dirs = 0;

    // The proxy lives on this thread, so the wait must keep its event loop
    // turning.
    Run runSync(const QString &cdn, const QString &proxy)
    {
        const QString launcher = m_root.filePath(QStringLiteral("launcher-%1").arg(++m_dirs));
        QDir().mkpath(launcher);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "no_proxy", "NO_PROXY"})
            env.remove(QString::fromLatin1(name));
        if (!proxy.isEmpty()) {
            env.insert(QStringLiteral("http_proxy"), proxy);
            env.insert(QStringLiteral("https_proxy"), proxy);
        }
        QProcess process;
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(launcher);
        QSignalSpy finished(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
        process.start(binDir() + QStringLiteral("/kestrin-sync"),
                      {QStringLiteral("--edition"), QStringLiteral("velora"), QStringLiteral("--dir"), launcher,
                       QStringLiteral("--cdn"), cdn});
        Run run;
        if (!finished.wait(90000)) {
            process.kill();
            process.waitForFinished();
            return run;
        }
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        const QString build = m_root.filePath(QStringLiteral("build"));
        m_content = m_root.filePath(QStringLiteral("content"));
        QVERIFY(DemoBuild::writeDemoBuild(build));
        QVERIFY(publishEdition(build, m_content, true));
    }

    void everyRequestPassesTheProxy_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("http, forwarded") << false;
        QTest::newRow("https, tunnelled") << true;
    }

    void everyRequestPassesTheProxy()
    {
        QFETCH(bool, tls);
        DevServerProcess::Options options;
        options.contentDirs << m_content;
        options.tls = tls;
        DevServerProcess server(options);
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        TestProxy proxy;
        QVERIFY(proxy.start());

        const QString cdn = QStringLiteral("%1://%2:%3/")
                                .arg(tls ? QStringLiteral("https") : QStringLiteral("http"), unresolvableHost)
                                .arg(server.port());
        const Run run = runSync(cdn, proxy.url());
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));

        const QList<DevServerProcess::Request> served = server.requestLog();
        QVERIFY(served.size() > 4);
        if (tls) {
            // A tunnel carries any number of requests; each one was opened
            // through the proxy for the content host.
            const QList<TestProxy::Request> tunnels = proxy.requests();
            QVERIFY(!tunnels.isEmpty());
            for (const TestProxy::Request &request : tunnels) {
                QCOMPARE(request.method, QStringLiteral("CONNECT"));
                QCOMPARE(request.target, QStringLiteral("%1:%2").arg(unresolvableHost).arg(server.port()));
            }
            return;
        }
        QStringList throughProxy;
        for (const TestProxy::Request &request : proxy.requests()) {
            const QUrl url(request.target);
            QCOMPARE(url.host(), unresolvableHost);
            throughProxy << url.path();
        }
        QStringList atServer;
        for (const DevServerProcess::Request &request : served)
            atServer << request.path;
        throughProxy.sort();
        atServer.sort();
        QCOMPARE(throughProxy, atServer);
    }

    // The same three attempts of the list and the same failure as with a
    // server that answers 502 itself.
    void refusingProxyFailsLikeAFailedServer()
    {
        DevServerProcess::Options options;
        options.contentDirs << m_content;
        DevServerProcess server(options);
        QVERIFY2(server.start(), qPrintable(server.errorString()));

        QVERIFY(server.setFault(QStringLiteral("/velora/"), QStringLiteral("status"),
                                {{QStringLiteral("status"), QStringLiteral("502")}}));
        const Run direct = runSync(server.url(QStringLiteral("/")), QString());
        QCOMPARE(direct.exitCode, 1);
        const int attempts = server.requestCount();
        QVERIFY(attempts > 0);

        TestProxy proxy;
        QVERIFY(proxy.start());
        proxy.setRefusing(true);
        const Run proxied =
            runSync(QStringLiteral("http://%1:%2/").arg(unresolvableHost).arg(server.port()), proxy.url());
        QCOMPARE(proxied.exitCode, direct.exitCode);
        QCOMPARE(proxied.err, direct.err);
        QCOMPARE(proxy.requests().size(), attempts);
        QCOMPARE(server.requestCount(), attempts);
    }
};

QTEST_GUILESS_MAIN(TestSyncProxy)
#include "tst_syncproxy.moc"
