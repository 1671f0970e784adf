#include "launch/gamestarter.h"

#include <QDir>
#include <QStandardPaths>

#include "core/edition.h"
#include "core/mainlog.h"
#include "platform/clientregistry.h"
#include "platform/process.h"

GameStarter::GameStarter(QObject *parent) : QObject(parent) {}

void GameStarter::setGameDir(const QString &value)
{
    gameDir = QDir::fromNativeSeparators(value);
    while (gameDir.size() > 1 && gameDir.endsWith(QLatin1Char('/')))
        gameDir.chop(1);
}

QString GameStarter::executablePath(const Edition &edition) const
{
    return gameDir + QLatin1Char('/') + edition.executable;
}

QStringList GameStarter::arguments(const Edition &edition) const
{
    return {edition.firstArgument, QStringLiteral("-c"),
            QStringLiteral("-n"),  nickname.simplified(),
            QStringLiteral("-h"),  host,
            QStringLiteral("-p"),  port};
}

QString GameStarter::commandLine(const Edition &edition) const
{
    QString windowsPath = executablePath(edition);
    windowsPath.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return QLatin1Char('"') + windowsPath + QStringLiteral("\" ") + arguments(edition).join(QLatin1Char(' '));
}

QString GameStarter::runner()
{
    const QString configured = qEnvironmentVariable("KESTRIN_GAME_RUNNER");
    if (!configured.isEmpty())
        return configured;
    return QStandardPaths::findExecutable(QStringLiteral("wine"));
}

void GameStarter::start(const Edition &edition)
{
    // The nickname is kept even when the game then fails to start, so the
    // next launcher start shows it again.
    if (!ClientRegistry::setValue(QStringLiteral("player_name"), nickname))
        writeMainLog("[GameStarter] cannot store the nickname");

    const QString executable = executablePath(edition);
    QStringList args = arguments(edition);
#ifdef Q_OS_WIN
    // Windows receives one command line; the quoted path keeps it the one the
    // game client expects even where the path has no blank (the framework
    // only quotes a program that has one). Each argument is quoted as needed
    // on its own, so a value never becomes a switch.
    const QString program = QLatin1Char('"') + QDir::toNativeSeparators(executable) + QLatin1Char('"');
#else
    const QString program = runner();
    args.prepend(QDir::toNativeSeparators(executable));
#endif
    writeMainLog("[GameStarter] starting %s", commandLine(edition).toUtf8().constData());
    if (program.isEmpty())
        writeMainLog("[GameStarter] no runner for Windows programs (set KESTRIN_GAME_RUNNER or install wine)");
    else if (!startDetached(program, args, gameDir))
        writeMainLog("[GameStarter] the game could not be started");
    emit startFinished();
}
