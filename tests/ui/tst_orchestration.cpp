// The window from the end of loading to the game start, offscreen, against
// kestrin-devserver serving the published demo build: synchronisation runs,
// the edition offer, restarts, the settings page, the join and its refusals.
// The game is the stand-in of scripts/ started as the runner of Windows
// programs, so a join really starts a process.

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

#include "core/edition.h"
#include "core/endpoints.h"
#include "core/launcherdir.h"
#include "core/stopflag.h"
#include "platform/clientregistry.h"
#include "support/devserverprocess.h"
#include "support/fixtures.h"
#include "tools/sync/demobuild.h"
#include "sync/readonlyfile.h"
#include "ui/betadialog.h"
#include "ui/customlabel.h"
#include "ui/fonts.h"
#include "ui/mainwindow.h"
#include "ui/messagedialog.h"
#include "ui/resources.h"
#include "ui/serverlist.h"
#include "ui/settingspanel.h"

namespace {
const QString kStandIn = QStringLiteral(KESTRIN_SOURCE_DIR "/scripts/standin-game.sh");
const QString kUserFiles = QStringLiteral("/Documents/GTA San Andreas User Files");
constexpr int kSyncTimeoutMs = 60000;

// Answers every modal dialog as it opens and records what it showed:
// "offer" for the edition offer, the text of a message otherwise.
class DialogAnswerer final : public QObject
{
public:
    DialogAnswerer()
    {
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, [this] { answer(); });
        m_timer.start();
    }

    QStringList seen;
    // The answer to the edition offer; "Остаться на ZT-MP" unless changed.
    std::function<void(BetaDialog *)> offerAnswer = [](BetaDialog *dialog) { dialog->btnOld(); };
    // The answer to a question; "Нет" unless changed.
    std::function<void(MessageDialog *)> questionAnswer = [](MessageDialog *dialog) { dialog->btnNo(); };

private:
    void answer()
    {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!dialog || dialog->property("answered").toBool())
            return;
        dialog->setProperty("answered", true);
        if (auto *offer = qobject_cast<BetaDialog *>(dialog)) {
            seen << QStringLiteral("offer");
            offerAnswer(offer);
        } else if (auto *message = qobject_cast<MessageDialog *>(dialog)) {
            seen << message->messageText();
            if (message->findChild<QPushButton *>(QStringLiteral("btnOkTrigger"))->isHidden())
                questionAnswer(message);
            else
                message->btnOk();
        } else {
            seen << QStringLiteral("unknown dialog");
            dialog->reject();
        }
    }

    QTimer m_timer;
};

bool refusesNewFiles(const QString &folder)
{
    QFile probe(folder + QStringLiteral("/probe"));
    if (!probe.open(QIODevice::WriteOnly))
        return true;
    probe.remove();
    return false;
}

QString leftText(MainWindow &window)
{
    return window.findChild<CustomLabel *>(QStringLiteral("leftProgressText"))->labelText();
}

QPushButton *joinButton(MainWindow &window)
{
    return window.findChild<QPushButton *>(QStringLiteral("btnJoinGame"));
}

SettingsPanel *openSettings(MainWindow &window)
{
    window.btnSettingsClick();
    return window.findChild<SettingsPanel *>();
}

} // namespace

class OrchestrationTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;
    QString m_build;
    std::unique_ptr<DevServerProcess> m_server;
    QString m_launcher;
    int m_dirs = 0;

    QString userFile(const QString &name) const { return m_root.path() + kUserFiles + name; }

    void writeOptions(const QByteArray &text) { QVERIFY(DemoBuild::writeFile(userFile("/listva.cfg"), text)); }

    static bool waitForReady(MainWindow &window)
    {
        return QTest::qWaitFor([&window] { return window.isGameReady(); }, kSyncTimeoutMs);
    }

    static bool waitForDownloading(MainWindow &window)
    {
        return QTest::qWaitFor([&window] { return leftText(window).startsWith(QStringLiteral("Скачивание")); },
                               kSyncTimeoutMs);
    }

    // Requests below the given path prefix, in arrival order.
    QStringList requested(const QString &prefix) const
    {
        QStringList paths;
        for (const auto &request : m_server->requestLog(prefix))
            paths << request.path;
        return paths;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        qputenv("HOME", m_root.path().toLocal8Bit());
        qunsetenv("XDG_CONFIG_HOME");
        qputenv("KESTRIN_GAME_RUNNER", kStandIn.toLocal8Bit());
        initUiResources();
        registerApplicationFonts();

        m_build = m_root.filePath(QStringLiteral("build"));
        const QString content = m_root.filePath(QStringLiteral("content"));
        QVERIFY(DemoBuild::writeDemoBuild(m_build));
        for (bool velora : {false, true})
            QVERIFY(publishEdition(m_build, content, velora));
        DevServerProcess::Options options;
        options.contentDirs << content;
        m_server = std::make_unique<DevServerProcess>(options);
        QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
        setCdnBase(m_server->url(QStringLiteral("/")));
    }

    void init()
    {
        // Each test: a new launcher folder, no options, no faults, an empty log.
        m_launcher = m_root.filePath(QStringLiteral("launcher-%1").arg(++m_dirs));
        QVERIFY(QDir().mkpath(m_launcher));
        setLauncherDir(m_launcher);
        QDir(m_root.path() + kUserFiles).removeRecursively();
        QVERIFY(QDir().mkpath(m_root.path() + kUserFiles));
        QVERIFY(m_server->clearFaults());
        QVERIFY(m_server->clearLog());
        // An accepted join closes the launcher: it sets the stop flag and
        // quits the application, which makes every later event loop return
        // at once. The next test starts as a new process would.
        stopRequested = false;
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        QCoreApplication::exec();
    }

    void readyStateEnablesJoin_data()
    {
        QTest::addColumn<QByteArray>("options");
        QTest::addColumn<QString>("gameDir");
        QTest::newRow("velora by default") << QByteArray() << "velora";
        QTest::newRow("classic, offer postponed") << QByteArray("velora=0\nveloraTimeout=4000000000\n") << "rorov";
    }

    void readyStateEnablesJoin()
    {
        QFETCH(QByteArray, options);
        QFETCH(QString, gameDir);
        writeOptions(options);
        DialogAnswerer dialogs;
        MainWindow window;
        QVERIFY(!joinButton(window)->isEnabled());
        window.loadFinish();
        QVERIFY(waitForReady(window));
        QVERIFY(joinButton(window)->isEnabled());
        QCOMPARE(leftText(window), QStringLiteral("Готово к игре!"));
        QCOMPARE(missingOrDifferent(m_build, m_launcher + QLatin1Char('/') + gameDir), QStringList());
        QCOMPARE(dialogs.seen, QStringList());
    }

    void joinIsChecked_data()
    {
        QTest::addColumn<bool>("syncFirst");
        QTest::addColumn<QString>("nickname");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("not ready") << false << "Ivan_Petrov"
                                   << "Игра ещё не готова. Пожалуйста, подождите.";
        QTest::newRow("2 characters") << true << "Iv"
                                      << "Укажите никнейм от 3 до 20 символов";
        QTest::newRow("21 characters") << true << "Ivan_Petrov_Sidorovxx"
                                       << "Укажите никнейм от 3 до 20 символов";
        QTest::newRow("3 characters") << true << "Ivo" << QString();
        QTest::newRow("20 characters") << true << "Ivan_Petrov_Sidorovx" << QString();
    }

    // A refused join only tells why; an accepted one stores the nickname,
    // starts the game in its folder with its command line and closes the
    // launcher.
    void joinIsChecked()
    {
        QFETCH(bool, syncFirst);
        QFETCH(QString, nickname);
        QFETCH(QString, refusal);
        writeOptions("velora=0\nveloraTimeout=4000000000\n");
        const QString record = m_root.filePath(QStringLiteral("record-%1.txt").arg(m_dirs));
        qputenv("KESTRIN_STANDIN_RECORD", record.toLocal8Bit());
        QVERIFY(ClientRegistry::setValue(QStringLiteral("player_name"), QString()));
        DialogAnswerer dialogs;
        MainWindow window;
        window.show();
        window.serverList()->addElement(QStringLiteral("Kestrin 1"), QStringLiteral("10.20.30.40"), 7777);
        window.serverList()->addElement(QStringLiteral("Kestrin 2"), QStringLiteral("10.20.30.41"), 7788);
        window.serverList()->serverClicked(1);
        if (syncFirst) {
            window.loadFinish();
            QVERIFY(waitForReady(window));
        }
        // The field's validator and length limit already keep typing within
        // 20 characters; without them the window's own check is tested.
        auto *field = window.findChild<QLineEdit *>(QStringLiteral("nicknameField"));
        field->setValidator(nullptr);
        field->setMaxLength(32767);
        field->setText(nickname);
        window.btnJoinGameClick(false);

        if (!refusal.isEmpty()) {
            QCOMPARE(dialogs.seen, QStringList{refusal});
            QVERIFY(window.isVisible());
            QVERIFY(!stopRequested);
            QCOMPARE(ClientRegistry::value(QStringLiteral("player_name")), QString());
            return;
        }
        QCOMPARE(dialogs.seen, QStringList());
        QVERIFY(!window.isVisible());
        // The launcher closes itself once the game is started.
        QVERIFY(stopRequested);
        QCOMPARE(ClientRegistry::value(QStringLiteral("player_name")), nickname);
        QTRY_VERIFY(QFile::exists(record));
        const StandinRecord got = readRecord(record);
        QCOMPARE(got.cwd, m_launcher + QStringLiteral("/rorov"));
        QCOMPARE(got.args.value(0), m_launcher + QStringLiteral("/rorov/gta_sa.exe"));
        QCOMPARE(got.args.mid(1), (QStringList{"-kestrin", "-c", "-n", nickname, "-h", "10.20.30.41", "-p", "7788"}));
    }

    void rendererFileFollowsVulkan_data()
    {
        QTest::addColumn<bool>("vulkan");
        QTest::addColumn<bool>("dllBefore");
        QTest::addColumn<QByteArray>("dllAfter");
        QTest::addColumn<QByteArray>("disabledAfter");
        // The old parked copy gives way to the renderer in use.
        QTest::newRow("off, both present") << false << true << QByteArray() << QByteArray("current");
        QTest::newRow("on, only parked") << true << false << QByteArray("parked") << QByteArray();
        QTest::newRow("on, both present") << true << true << QByteArray("current") << QByteArray("parked");
    }

    void rendererFileFollowsVulkan()
    {
        QFETCH(bool, vulkan);
        QFETCH(bool, dllBefore);
        QFETCH(QByteArray, dllAfter);
        QFETCH(QByteArray, disabledAfter);
        writeOptions(QByteArray("velora=0\nveloraTimeout=4000000000\nvulkan=") + (vulkan ? "1" : "0") + "\n");
        qputenv("KESTRIN_STANDIN_RECORD", m_root.filePath(QStringLiteral("record-%1.txt").arg(m_dirs)).toLocal8Bit());
        DialogAnswerer dialogs;
        MainWindow window;
        window.loadFinish();
        QVERIFY(waitForReady(window));
        const QString dll = m_launcher + QStringLiteral("/rorov/d3d9.dll");
        const QString parked = m_launcher + QStringLiteral("/rorov/d3d9.disabled");
        if (dllBefore)
            QVERIFY(DemoBuild::writeFile(dll, "current"));
        QVERIFY(DemoBuild::writeFile(parked, "parked"));
        window.findChild<QLineEdit *>(QStringLiteral("nicknameField"))->setText(QStringLiteral("Ivan_Petrov"));
        window.btnJoinGameClick(false);
        QVERIFY(stopRequested);
        QCOMPARE(QFile::exists(dll), !dllAfter.isEmpty());
        QCOMPARE(readAll(dll), dllAfter);
        QCOMPARE(QFile::exists(parked), !disabledAfter.isEmpty());
        QCOMPARE(readAll(parked), disabledAfter);
    }

    // The offer comes before a run while it is due; "Остаться на ZT-MP"
    // synchronises the classic client and postpones the offer three days,
    // so the next run starts without it.
    void editionOfferWhenDue()
    {
        writeOptions("velora=0\nveloraTimeout=1000\n");
        DialogAnswerer dialogs;
        MainWindow window;
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        window.loadFinish();
        QCOMPARE(dialogs.seen, QStringList{"offer"});
        QVERIFY(waitForReady(window));
        QVERIFY(!window.options().getBool(QStringLiteral("velora"), true));
        const qint64 next = window.options().getUInt(QStringLiteral("veloraTimeout"), 0);
        QVERIFY(next >= before + 259200 && next <= QDateTime::currentSecsSinceEpoch() + 259200);
        QCOMPARE(m_server->requestCount(QStringLiteral("/velora/")), 0);

        QVERIFY(m_server->clearLog());
        window.loadFinish();
        QVERIFY(waitForReady(window));
        QCOMPARE(dialogs.seen, QStringList{"offer"});
        // The two lists go out together, in either order.
        QStringList lists = requested(QStringLiteral("/"));
        lists.sort();
        QCOMPARE(lists, (QStringList{"/launcher/sync.lst", "/launcher/sync.lst.hash"}));
    }

    // Choosing the classic client while the new engine downloads stops that
    // run and starts the classic one after its thread has ended; a second
    // choice on top of the pending restart adds no restart of its own.
    void editionSwitchRestartsOnce()
    {
        QVERIFY(m_server->setFault(QStringLiteral("/velora/filesystem/"), QStringLiteral("slow"),
                                   {{QStringLiteral("rate"), QStringLiteral("4000")}}));
        DialogAnswerer dialogs;
        MainWindow window;
        window.loadFinish();
        QVERIFY(waitForDownloading(window));

        SettingsPanel *panel = openSettings(window);
        QTest::mouseClick(panel->rowLabel(QStringLiteral("velora")), Qt::LeftButton);
        panel->save();
        window.setEdition(Edition::classic());
        QVERIFY(!window.isGameReady());
        QVERIFY(waitForReady(window));
        QVERIFY(joinButton(window)->isEnabled());

        // One classic run: a cycle that downloads and one that finds nothing
        // left, each fetching the list once.
        const QStringList all = requested(QStringLiteral("/"));
        QCOMPARE(all.count(QStringLiteral("/launcher/sync.lst")), 2);
        QVERIFY(all.lastIndexOf(QRegularExpression(QStringLiteral("^/velora/.*"))) <
                all.indexOf(QStringLiteral("/launcher/sync.lst")));
        QCOMPARE(missingOrDifferent(m_build, m_launcher + QStringLiteral("/rorov")), QStringList());
        QVERIFY(!window.options().getBool(QStringLiteral("velora"), true));
        QVERIFY(readAll(userFile("/listva.cfg")).contains("velora=0"));
        // The offer is postponed three days, like "Остаться на ZT-MP".
        const qint64 offerAfter = window.options().getUInt(QStringLiteral("veloraTimeout"), 0);
        QVERIFY(offerAfter > QDateTime::currentSecsSinceEpoch() + 259000);
        QCOMPARE(dialogs.seen, QStringList());
    }

    // A run started while the last one's thread is ending (a repair or an
    // edition choice right after the game got ready) is not ended by the
    // late notice of that thread's end.
    void newRunOutlivesTheLastRunsEnd()
    {
        DialogAnswerer dialogs;
        MainWindow window;
        window.loadFinish();
        window.loadFinish();
        QVERIFY(waitForReady(window));
        QVERIFY(joinButton(window)->isEnabled());
        // Ended early, the second run would report the game ready with the
        // folder still incomplete.
        QCOMPARE(dialogs.seen, QStringList());
        QCOMPARE(missingOrDifferent(m_build, m_launcher + QStringLiteral("/velora")), QStringList());
    }

    void settingsOpenShowsTheOptions_data()
    {
        QTest::addColumn<QByteArray>("options");
        QTest::addColumn<QStringList>("on");
        QTest::addColumn<int>("texture");
        QTest::newRow("empty file") << QByteArray() << QStringList{"list"} << 2;
        QTest::newRow("all switched") << QByteArray("list=1\ngrass=1\ngraphics=1\nlagReducer=1\nvulkan=1\nvelora=0\n")
                                      << QStringList{"grass", "graphics", "lagReducer", "vulkan", "velora"} << 2;
        QTest::newRow("low textures") << QByteArray("texCompressed=2\n") << QStringList{"list"} << 0;
        QTest::newRow("medium textures") << QByteArray("texCompressed=1\n") << QStringList{"list"} << 1;
        QTest::newRow("unknown level") << QByteArray("texCompressed=7\n") << QStringList{"list"} << 2;
    }

    void settingsOpenShowsTheOptions()
    {
        QFETCH(QByteArray, options);
        QFETCH(QStringList, on);
        QFETCH(int, texture);
        writeOptions(options);
        MainWindow window;
        SettingsPanel *panel = openSettings(window);
        QVERIFY(panel->isOpen() && !panel->isHidden());
        QVERIFY(window.findChild<QLineEdit *>(QStringLiteral("nicknameField"))->isHidden());
        for (const char *key : {"list", "grass", "graphics", "lagReducer", "vulkan", "velora"})
            QVERIFY2(panel->rowShownOn(QLatin1String(key)) == on.contains(QLatin1String(key)), key);
        QCOMPARE(panel->textureIndex(), texture);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(panel->textureButton(i)->styleSheet().contains(QLatin1String("#CF45FF")), i == texture);
    }

    // Changes stay on the page until save writes them; back leaves options
    // and file as they were, and the page opens again with the saved values.
    void settingsSaveAndBack()
    {
        writeOptions("texCompressed=7\nfoo=3\n");
        MainWindow window;
        SettingsPanel *panel = openSettings(window);
        QTest::mouseClick(panel->rowLabel(QStringLiteral("grass")), Qt::LeftButton);
        QTest::mouseClick(panel->rowLabel(QStringLiteral("list")), Qt::LeftButton);
        QTest::mouseClick(panel->textureButton(0), Qt::LeftButton);
        QVERIFY(panel->rowShownOn(QStringLiteral("grass")));
        QVERIFY(!window.options().getBool(QStringLiteral("grass"), false));
        QVERIFY(!window.options().getBool(QStringLiteral("list"), false));
        QCOMPARE(window.options().getUInt(QStringLiteral("texCompressed"), 0), 7u);
        panel->back();
        QVERIFY(panel->isHidden());
        QVERIFY(!window.findChild<QLineEdit *>(QStringLiteral("nicknameField"))->isHidden());
        QVERIFY(!window.options().getBool(QStringLiteral("grass"), false));
        QCOMPARE(window.options().getUInt(QStringLiteral("texCompressed"), 0), 7u);
        QCOMPARE(readAll(userFile("/listva.cfg")), QByteArray("texCompressed=7\nfoo=3\n"));

        panel = openSettings(window);
        QVERIFY(!panel->rowShownOn(QStringLiteral("grass")));
        QVERIFY(panel->rowShownOn(QStringLiteral("list")));
        QTest::mouseClick(panel->rowLabel(QStringLiteral("grass")), Qt::LeftButton);
        QTest::mouseClick(panel->textureButton(1), Qt::LeftButton);
        // Before any synchronisation the edition cannot change.
        QTest::mouseClick(panel->rowLabel(QStringLiteral("velora")), Qt::LeftButton);
        panel->save();
        QVERIFY(panel->isHidden());
        const QByteArray saved = readAll(userFile("/listva.cfg"));
        QVERIFY2(saved.contains("grass=1") && saved.contains("texCompressed=1") && saved.contains("foo=3"),
                 saved.constData());
        QVERIFY(window.options().getBool(QStringLiteral("velora"), true));
        QVERIFY(!saved.contains("velora=0"));
    }

    // ИГРАТЬ while the settings page is open: unsaved switches do not count,
    // so the game started is the edition synchronised, with the saved
    // renderer choice.
    void joinIgnoresUnsavedSwitches()
    {
        const QString record = m_root.filePath(QStringLiteral("record-%1.txt").arg(m_dirs));
        qputenv("KESTRIN_STANDIN_RECORD", record.toLocal8Bit());
        DialogAnswerer dialogs;
        MainWindow window;
        window.loadFinish();
        QVERIFY(waitForReady(window));
        SettingsPanel *panel = openSettings(window);
        QTest::mouseClick(panel->rowLabel(QStringLiteral("velora")), Qt::LeftButton);
        QTest::mouseClick(panel->rowLabel(QStringLiteral("vulkan")), Qt::LeftButton);
        window.findChild<QLineEdit *>(QStringLiteral("nicknameField"))->setText(QStringLiteral("Ivan_Petrov"));
        window.btnJoinGameClick(false);
        QCOMPARE(dialogs.seen, QStringList());
        QVERIFY(stopRequested);
        QTRY_VERIFY(QFile::exists(record));
        const StandinRecord got = readRecord(record);
        QCOMPARE(got.cwd, m_launcher + QStringLiteral("/velora"));
        QCOMPARE(got.args.value(0), m_launcher + QStringLiteral("/velora/velora.exe"));
        QVERIFY(window.options().getBool(QStringLiteral("velora"), true));
        QVERIFY(!window.options().getBool(QStringLiteral("vulkan"), false));
    }

    // An edition chosen in the offer that a repair brought up stays chosen
    // when the player then leaves the page with "Назад", and the join
    // starts it.
    void backAfterTheOfferKeepsItsChoice()
    {
        writeOptions("velora=0\nveloraTimeout=4000000000\n");
        const QString record = m_root.filePath(QStringLiteral("record-%1.txt").arg(m_dirs));
        qputenv("KESTRIN_STANDIN_RECORD", record.toLocal8Bit());
        DialogAnswerer dialogs;
        dialogs.offerAnswer = [](BetaDialog *dialog) { dialog->btnVelora(); };
        MainWindow window;
        window.loadFinish();
        QVERIFY(waitForReady(window));
        SettingsPanel *panel = openSettings(window);
        QVERIFY(panel->rowShownOn(QStringLiteral("velora")));
        // The postponement has run out while the page was open.
        window.options().setUInt(QStringLiteral("veloraTimeout"), 1000);
        panel->repair();
        QVERIFY(waitForReady(window));
        QCOMPARE(dialogs.seen, (QStringList{"Кэш-файлы и настройки успешно удалены!", "offer"}));
        panel->back();
        QVERIFY(window.options().getBool(QStringLiteral("velora"), false));
        QVERIFY(readAll(userFile("/listva.cfg")).contains("velora=1"));
        window.findChild<QLineEdit *>(QStringLiteral("nicknameField"))->setText(QStringLiteral("Ivan_Petrov"));
        window.btnJoinGameClick(false);
        QTRY_VERIFY(QFile::exists(record));
        QCOMPARE(readRecord(record).cwd, m_launcher + QStringLiteral("/velora"));
    }

    // Repair refuses while loading; once the game is ready it deletes the
    // game's settings and the launcher's caches and checks every file anew,
    // without downloading what is already there.
    void repair()
    {
        const QStringList files = {userFile("/gta_sa.set"), m_launcher + QStringLiteral("/zt_launcher.bin"),
                                   m_launcher + QStringLiteral("/compressed_cache.bin")};
        for (const QString &file : files)
            QVERIFY(DemoBuild::writeFile(file, "x"));
        DialogAnswerer dialogs;
        MainWindow window;
        SettingsPanel *panel = openSettings(window);
        panel->repair();
        QCOMPARE(dialogs.seen, QStringList{"Дождитесь окончания загрузки!"});
        for (const QString &file : files)
            QVERIFY(QFile::exists(file));

        window.loadFinish();
        QVERIFY(waitForReady(window));
        const QString state = m_launcher + QStringLiteral("/zt_launcher_velora.bin");
        QVERIFY(QFile::exists(state));
        QVERIFY(m_server->clearLog());
        dialogs.seen.clear();
        panel->repair();
        QCOMPARE(dialogs.seen, QStringList{"Кэш-файлы и настройки успешно удалены!"});
        for (const QString &file : files)
            QVERIFY2(!QFile::exists(file), qPrintable(file));
        QVERIFY(!window.isGameReady());
        QVERIFY(!panel->isHidden());
        QVERIFY(waitForReady(window));
        QVERIFY(QFile::exists(state));
        QStringList lists = requested(QStringLiteral("/"));
        lists.sort();
        QCOMPARE(lists, (QStringList{"/velora/sync.lst", "/velora/sync.lst.hash"}));
        QCOMPARE(missingOrDifferent(m_build, m_launcher + QStringLiteral("/velora")), QStringList());
    }

    // A list that cannot be fetched still lets the player start what is
    // there; the error is shown when the run is over, with the offer to try
    // again.
    void listFailureIsShownAndRetried()
    {
        QVERIFY(m_server->setFault(QStringLiteral("/velora/sync.lst"), QStringLiteral("status"),
                                   {{QStringLiteral("status"), QStringLiteral("500")}}));
        DialogAnswerer dialogs;
        MainWindow window;
        window.loadFinish();
        QVERIFY(waitForReady(window));
        QVERIFY(joinButton(window)->isEnabled());
        const QString question = QStringLiteral("Ошибка: не удалось получить список файлов\n\nПопробовать снова?");
        QTRY_COMPARE(dialogs.seen, QStringList{question});
        // "Нет": the copy on disk stays playable.
        QVERIFY(window.isGameReady());

        // The repair runs again and fails again; "Да", with the list back,
        // runs once more.
        dialogs.questionAnswer = [this](MessageDialog *dialog) {
            QVERIFY(m_server->clearFaults());
            dialog->btnYes();
        };
        openSettings(window)->repair();
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.seen.count(question), 2, kSyncTimeoutMs);
        QVERIFY(waitForReady(window));
        QCOMPARE(leftText(window), QStringLiteral("Готово к игре!"));
        QCOMPARE(missingOrDifferent(m_build, m_launcher + QStringLiteral("/velora")), QStringList());
    }

    // A download that fails for good ends the run without the game ready;
    // the player reads why and can try again, from the question or later
    // from the settings page, without restarting the launcher.
    void failedDownloadCanBeRetried()
    {
        // The folder the temporary file must go to refuses new files, as a
        // locked folder on a player's disk does; every write there fails.
        const QString blocked = m_launcher + QStringLiteral("/velora/data");
        QVERIFY(QDir().mkpath(blocked));
        ReadOnlyFile lock(blocked);
        if (!refusesNewFiles(blocked))
            QSKIP("this file system cannot make a folder refuse writers");
        DialogAnswerer dialogs;
        MainWindow window;
        window.loadFinish();
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.seen.size(), 1, kSyncTimeoutMs);
        QVERIFY2(dialogs.seen.first().startsWith(QStringLiteral("Ошибка записи: handling.cfg.tmp\n")),
                 qPrintable(dialogs.seen.first()));
        QVERIFY(dialogs.seen.first().endsWith(QStringLiteral("\n\nПопробовать снова?")));
        QVERIFY(!window.isGameReady());
        QVERIFY(!joinButton(window)->isEnabled());
        QVERIFY(window.canRepair());

        lock.release();
        dialogs.seen.clear();
        openSettings(window)->repair();
        QCOMPARE(dialogs.seen, QStringList{"Кэш-файлы и настройки успешно удалены!"});
        QVERIFY(waitForReady(window));
        QCOMPARE(missingOrDifferent(m_build, m_launcher + QStringLiteral("/velora")), QStringList());
    }

    // Choosing the other edition after a failed download starts its run at
    // once; nothing is left waiting for a thread that is gone.
    void failedDownloadThenEditionSwitch()
    {
        const QString blocked = m_launcher + QStringLiteral("/velora/data");
        QVERIFY(QDir().mkpath(blocked));
        ReadOnlyFile lock(blocked);
        if (!refusesNewFiles(blocked))
            QSKIP("this file system cannot make a folder refuse writers");
        DialogAnswerer dialogs;
        MainWindow window;
        window.loadFinish();
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.seen.size(), 1, kSyncTimeoutMs);
        window.setEdition(Edition::classic());
        QVERIFY(waitForReady(window));
        QCOMPARE(missingOrDifferent(m_build, m_launcher + QStringLiteral("/rorov")), QStringList());
    }

    // Closing the window mid-download stops the run at once (at this rate
    // the download alone would take minutes); the next launcher finishes it.
    void closingDuringSyncThenNextStartFinishes()
    {
        QVERIFY(m_server->setFault(QStringLiteral("/velora/filesystem/"), QStringLiteral("slow"),
                                   {{QStringLiteral("rate"), QStringLiteral("1000")}}));
        {
            auto window = std::make_unique<MainWindow>();
            window->loadFinish();
            QVERIFY(waitForDownloading(*window));
            window.reset();
        }
        QVERIFY(!missingOrDifferent(m_build, m_launcher + QStringLiteral("/velora")).isEmpty());

        // A new process starts with the flag clear; this one reuses itself.
        stopRequested = false;
        QVERIFY(m_server->clearFaults());
        MainWindow window;
        window.loadFinish();
        QVERIFY(waitForReady(window));
        QCOMPARE(missingOrDifferent(m_build, m_launcher + QStringLiteral("/velora")), QStringList());
    }
};

QTEST_MAIN(OrchestrationTest)
#include "tst_orchestration.moc"
