// The window with a trusted key in "trusted-keys.txt" beside the program, as a
// player's launcher has it: a signed channel synchronises as before; a
// changed list is refused with the reason in the error message, and the game
// on disk stays as it was and playable.
//
// This test is built into a folder of its own, because it writes the key file
// beside itself.

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

#include "core/endpoints.h"
#include "core/launcherdir.h"
#include "core/stopflag.h"
#include "crypto/ed25519key.h"
#include "crypto/trustedkeys.h"
#include "support/devserverprocess.h"
#include "support/fixtures.h"
#include "tools/sync/demobuild.h"
#include "ui/customlabel.h"
#include "ui/fonts.h"
#include "ui/mainwindow.h"
#include "ui/messagedialog.h"
#include "ui/resources.h"

namespace {
constexpr int kSyncTimeoutMs = 60000;

// Records each message as it opens and answers "Нет".
class MessageRecorder final : public QObject
{
public:
    MessageRecorder()
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            auto *message = qobject_cast<MessageDialog *>(QApplication::activeModalWidget());
            if (!message || message->property("answered").toBool())
                return;
            message->setProperty("answered", true);
            seen << message->messageText();
            message->btnNo();
        });
        m_timer.start(10);
    }

    QStringList seen;

private:
    QTimer m_timer;
};

bool publish(const QStringList &args)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(binDir() + QStringLiteral("/kestrin-publish"), args);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}
} // namespace

class WindowTrustTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;
    QString m_keyFile;
    std::unique_ptr<DevServerProcess> m_server;

    QString path(const QString &name) const { return m_root.filePath(name); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        qputenv("HOME", m_root.path().toLocal8Bit());
        qunsetenv("XDG_CONFIG_HOME");
        initUiResources();
        registerApplicationFonts();

        m_keyFile = TrustedKeys::besideProgram();
        const Ed25519Key key = Ed25519Key::generate();
        QVERIFY(writeFile(path(QStringLiteral("operator.pem")), key.privatePem()));
        QVERIFY(writeFile(m_keyFile, "# the operator\n" + TrustedKeys::encodeKey(key.publicKey()) + "\n"));

        // The operator's signed channel, and in front of it (served only when
        // asked for) the same channel with a changed build and the MD5s in
        // sync.lst and sync.lst.hash recomputed, its statement left as it was.
        const QString build = path(QStringLiteral("build"));
        const QString changed = path(QStringLiteral("build-changed"));
        QVERIFY(DemoBuild::writeDemoBuild(build));
        QVERIFY(DemoBuild::writeDemoBuild(changed));
        QVERIFY(writeFile(changed + QStringLiteral("/velora.exe"), randomBytes(5000, 1)));
        QVERIFY(publish({QStringLiteral("--edition"), QStringLiteral("velora"), QStringLiteral("--sign-key"),
                         path(QStringLiteral("operator.pem")), build, path(QStringLiteral("good/velora"))}));
        QVERIFY(publish(
            {QStringLiteral("--edition"), QStringLiteral("velora"), changed, path(QStringLiteral("changed/velora"))}));

        DevServerProcess::Options options;
        options.contentDirs << path(QStringLiteral("overlay")) << path(QStringLiteral("good"));
        m_server = std::make_unique<DevServerProcess>(options);
        QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
        setCdnBase(m_server->url(QStringLiteral("/")));
        setLauncherDir(path(QStringLiteral("launcher")));
        QVERIFY(QDir().mkpath(launcherDir()));
    }

    void cleanupTestCase() { QFile::remove(m_keyFile); }

    void signedChannelThenChangedList()
    {
        const QString game = launcherDir() + QStringLiteral("/velora");
        {
            MessageRecorder messages;
            MainWindow window;
            window.loadFinish();
            QVERIFY(QTest::qWaitFor([&window] { return window.isGameReady(); }, kSyncTimeoutMs));
            QCOMPARE(missingOrDifferent(path(QStringLiteral("build")), game), QStringList());
            QCOMPARE(readAll(launcherDir() + QStringLiteral("/zt_launcher_velora.serial")), QByteArray("1\n"));
            QCOMPARE(m_server->requestCount(QStringLiteral("/velora/sync.lst.sig")), 2);
            QTest::qWait(200);
            QCOMPARE(messages.seen, QStringList());
        }

        // The changed list is served; the statement beside it is the
        // operator's for the genuine list.
        QDir overlay(path(QStringLiteral("overlay/velora")));
        QVERIFY(overlay.mkpath(QStringLiteral(".")));
        for (const char *name : {"sync.lst", "sync.lst.hash"})
            QVERIFY(QFile::copy(path(QStringLiteral("changed/velora/")) + QLatin1String(name),
                                overlay.filePath(QLatin1String(name))));
        const QStringList before = snapshot(launcherDir());
        QVERIFY(m_server->clearLog());
        // Closing the first window asked everything to stop, as closing the
        // launcher does; the second starts as a new launcher would.
        stopRequested = false;

        MessageRecorder messages;
        MainWindow window;
        window.loadFinish();
        QVERIFY(QTest::qWaitFor([&window] { return window.isGameReady(); }, kSyncTimeoutMs));
        QTRY_COMPARE_WITH_TIMEOUT(
            messages.seen,
            QStringList{QStringLiteral("Ошибка: список файлов не совпадает с подписью\n\nПопробовать снова?")},
            kSyncTimeoutMs);
        // "Нет": the copy on disk stays playable and untouched.
        QVERIFY(window.isGameReady());
        QVERIFY(window.findChild<QWidget *>(QStringLiteral("btnJoinGame"))->isEnabled());
        QCOMPARE(window.findChild<CustomLabel *>(QStringLiteral("leftProgressText"))->labelText(),
                 QStringLiteral("Готово к игре!"));
        QCOMPARE(snapshot(launcherDir()), before);
        QCOMPARE(m_server->requestCount(QStringLiteral("/velora/filesystem/")), 0);
    }
};

QTEST_MAIN(WindowTrustTest)
#include "tst_windowtrust.moc"
