#include "launch/gamestarter.h"

#include <QDir>

#include "core/mainlog.h"
#include "platform/clientregistry.h"
#include "platform/process.h"
#include "platform/windowsprogram.h"

namespace {
// The first word of the new engine's command line is a fixed launch token the
// client checks before anything else.
constexpr char kVeloraToken[] = "-vlqK4819206";
constexpr char kClassicFirstSwitch[] = "-kestrin";
} // namespace

GameStarter::GameStarter(QObject *parent) : QObject(parent) {}

void GameStarter::setGameDir(const QString &value)
{
    gameDir = QDir::fromNativeSeparators(value);
    while (gameDir.size() > 1 && gameDir.endsWith(QLatin1Char('/')))
        gameDir.chop(1);
}

QString GameStarter::executablePath(bool velora) const
{
    return gameDir + (velora ? QStringLiteral("/velora.exe") : QStringLiteral("/gta_sa.exe"));
}

QStringList GameStarter::arguments(bool velora) const
{
    return {QLatin1String(velora ? kVeloraToken : kClassicFirstSwitch),
            QStringLiteral("-c"),
            QStringLiteral("-n"),
            nickname.simplified(),
            QStringLiteral("-h"),
            host,
            QStringLiteral("-p"),
            port};
}

QString GameStarter::commandLine(bool velora) const
{
    QString windowsPath = executablePath(velora);
    windowsPath.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return QLatin1Char('"') + windowsPath + QStringLiteral("\" ") + arguments(velora).join(QLatin1Char(' '));
}

void GameStarter::start(bool velora)
{
    // The nickname is kept even when the game then fails to start, so the
    // next launcher start shows it again.
    if (!ClientRegistry::setValue(QStringLiteral("player_name"), nickname))
        writeMainLog("[GameStarter] cannot store the nickname");

    // Windows receives one command line, in which the game client expects
    // its path quoted; each argument is quoted as needed on its own.
    const WindowsProgram game = WindowsProgram::command(executablePath(velora), arguments(velora));
    writeMainLog("[GameStarter] starting %s", commandLine(velora).toUtf8().constData());
    if (game.program.isEmpty())
        writeMainLog("[GameStarter] no runner for Windows programs (set KESTRIN_GAME_RUNNER or install wine)");
    else if (!startDetached(game.program, game.arguments, gameDir))
        writeMainLog("[GameStarter] the game could not be started");
    emit startFinished();
}
