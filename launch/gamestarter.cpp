#include "launch/gamestarter.h"

#include <QDir>

#include "core/edition.h"
#include "core/mainlog.h"
#include "platform/clientregistry.h"
#include "platform/process.h"
#include "platform/windowsprogram.h"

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

void GameStarter::start(const Edition &edition)
{
    // The nickname is kept even when the game then fails to start, so the
    // next launcher start shows it again.
    if (!ClientRegistry::setValue(QStringLiteral("player_name"), nickname))
        writeMainLog("[GameStarter] cannot store the nickname");

    // Windows receives one command line, in which the game client expects
    // its path quoted; each argument is quoted as needed on its own.
    const WindowsProgram game = WindowsProgram::command(executablePath(edition), arguments(edition));
    writeMainLog("[GameStarter] starting %s", commandLine(edition).toUtf8().constData());
    if (game.program.isEmpty())
        writeMainLog("[GameStarter] no runner for Windows programs (set KESTRIN_GAME_RUNNER or install wine)");
    else if (!startDetached(game.program, game.arguments, gameDir))
        writeMainLog("[GameStarter] the game could not be started");
    emit startFinished();
}
