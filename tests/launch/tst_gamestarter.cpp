// The game start through the stand-in game: what it records is what a game
// would see, so these tests check the real detached start, its working
// directory and its command line.

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "support/fixtures.h"
#include "core/edition.h"
#include "launch/gamestarter.h"
#include "platform/clientregistry.h"
#include "platform/windowsprogram.h"

namespace {
const QString kStandIn = QStringLiteral(KESTRIN_SOURCE_DIR "/scripts/standin-game.sh");

// The command line a Windows game would get, rebuilt from what the stand-in
// received: the quoted executable path with backslashes, then the arguments.
QString windowsCommandLine(const StandinRecord &record)
{
    if (record.args.isEmpty())
        return QString();
    QString path = record.args.first();
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return QLatin1Char('"') + path + QStringLiteral("\" ") + record.args.mid(1).join(QLatin1Char(' '));
}
} // namespace

class GameStarterTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    int m_runs = 0;

    // Starts the game and returns the record path it will be written to.
    QString startGame(GameStarter &starter, bool velora)
    {
        const QString record = m_home.filePath(QStringLiteral("record-%1.txt").arg(++m_runs));
        qputenv("KESTRIN_STANDIN_RECORD", record.toLocal8Bit());
        starter.start(Edition::fromVeloraOption(velora));
        return record;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        qputenv("HOME", m_home.path().toLocal8Bit());
        qunsetenv("XDG_CONFIG_HOME");
        QVERIFY(QFileInfo(kStandIn).isExecutable());
    }

    void init() { qputenv("KESTRIN_GAME_RUNNER", kStandIn.toLocal8Bit()); }

    void gameGetsItsCommandLine_data()
    {
        QTest::addColumn<bool>("velora");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("arguments");
        QTest::newRow("classic") << false << "Launcher/rorov"
                                 << "-kestrin -c -n Ivan_Petrov -h play.example.net -p 7777";
        QTest::newRow("velora") << true << "Launcher/velora"
                                << "-vlqK4819206 -c -n Ivan_Petrov -h play.example.net -p 7777";
        QTest::newRow("classic, blanks in the path") << false << "My Games/Kestrin Launcher/rorov"
                                                     << "-kestrin -c -n Ivan_Petrov -h play.example.net -p 7777";
        QTest::newRow("velora, blanks in the path") << true << "My Games/Kestrin Launcher/velora"
                                                    << "-vlqK4819206 -c -n Ivan_Petrov -h play.example.net -p 7777";
    }

    void gameGetsItsCommandLine()
    {
        QFETCH(bool, velora);
        QFETCH(QString, folder);
        QFETCH(QString, arguments);
        const QString gameDir = m_home.filePath(folder);
        QVERIFY(QDir().mkpath(gameDir));
        GameStarter starter;
        QSignalSpy finished(&starter, &GameStarter::startFinished);
        starter.setGameDir(gameDir + QLatin1Char('/'));
        starter.setNickname(QStringLiteral("Ivan_Petrov"));
        starter.setHost(QStringLiteral("play.example.net"));
        starter.setPort(QStringLiteral("7777"));
        const QString recordPath = startGame(starter, velora);
        // Reported at once, before the game has even had a chance to run.
        QCOMPARE(finished.count(), 1);

        QTRY_VERIFY(QFile::exists(recordPath));
        const StandinRecord record = readRecord(recordPath);
        QCOMPARE(record.cwd, gameDir);
        QString windowsDir = gameDir;
        windowsDir.replace(QLatin1Char('/'), QLatin1Char('\\'));
        const QString expected = QLatin1Char('"') + windowsDir +
                                 (velora ? QStringLiteral("\\velora.exe\" ") : QStringLiteral("\\gta_sa.exe\" ")) +
                                 arguments;
        QCOMPARE(windowsCommandLine(record), expected);
        QCOMPARE(starter.commandLine(Edition::fromVeloraOption(velora)), expected);
        QCOMPARE(ClientRegistry::value(QStringLiteral("player_name")), QStringLiteral("Ivan_Petrov"));
    }

    // Values from the backend and the player are data, never switches: a host
    // made to smuggle in a switch arrives as one argument, and a nickname's
    // inner blanks are simplified without splitting it.
    void valuesStayOneArgument()
    {
        const QString gameDir = m_home.filePath(QStringLiteral("hostile/rorov"));
        QVERIFY(QDir().mkpath(gameDir));
        GameStarter starter;
        QSignalSpy finished(&starter, &GameStarter::startFinished);
        starter.setGameDir(gameDir);
        starter.setNickname(QStringLiteral("  Ivan   Petrov "));
        starter.setHost(QStringLiteral("\" -x \""));
        starter.setPort(QStringLiteral("7777 -z"));
        const QString recordPath = startGame(starter, false);
        QCOMPARE(finished.count(), 1);

        QTRY_VERIFY(QFile::exists(recordPath));
        const StandinRecord record = readRecord(recordPath);
        QCOMPARE(record.args.mid(1),
                 (QStringList{"-kestrin", "-c", "-n", "Ivan Petrov", "-h", "\" -x \"", "-p", "7777 -z"}));
        // The stored name is the one typed, not the simplified one.
        QCOMPARE(ClientRegistry::value(QStringLiteral("player_name")), QStringLiteral("  Ivan   Petrov "));
    }

    void nicknameStoredWhenTheStartFails_data()
    {
        QTest::addColumn<QString>("runner");
        QTest::addColumn<QString>("path");
        QTest::newRow("runner missing") << "/nonexistent/kestrin-runner" << QString();
        // Neither a runner nor wine: nothing can start a Windows program.
        QTest::newRow("no runner, no wine") << QString() << "empty-bin";
    }

    void nicknameStoredWhenTheStartFails()
    {
        QFETCH(QString, runner);
        QFETCH(QString, path);
        const QByteArray oldPath = qgetenv("PATH");
        if (!path.isEmpty()) {
            QVERIFY(QDir().mkpath(m_home.filePath(path)));
            qputenv("PATH", m_home.filePath(path).toLocal8Bit());
        }
        qputenv("KESTRIN_GAME_RUNNER", runner.toLocal8Bit());
        QCOMPARE(WindowsProgram::runner(), runner);

        QVERIFY(ClientRegistry::setValue(QStringLiteral("player_name"), QStringLiteral("Someone_Else")));
        GameStarter starter;
        QSignalSpy finished(&starter, &GameStarter::startFinished);
        starter.setGameDir(m_home.filePath(QStringLiteral("missing/rorov")));
        starter.setNickname(QStringLiteral("John_Smith"));
        starter.setHost(QStringLiteral("127.0.0.1"));
        starter.setPort(QStringLiteral("7777"));
        const QString recordPath = startGame(starter, false);
        QCOMPARE(finished.count(), 1);
        qputenv("PATH", oldPath);

        QCOMPARE(ClientRegistry::value(QStringLiteral("player_name")), QStringLiteral("John_Smith"));
        QVERIFY(!QFile::exists(recordPath));
    }
};

QTEST_GUILESS_MAIN(GameStarterTest)
#include "tst_gamestarter.moc"
