/*
 * Builds the command that starts a Windows executable. On Windows the program is the quoted native
 * path; elsewhere the executable runs through a runner taken from the environment or the PATH.
 */
#include "platform/windowsprogram.h"

#include <QDir>
#include <QStandardPaths>

QString WindowsProgram::runner()
{
    // A set variable is used as it is, with no check that it names a program.
    const QString configured = qEnvironmentVariable("KESTRIN_GAME_RUNNER");
    if (!configured.isEmpty())
        return configured;
    return QStandardPaths::findExecutable(QStringLiteral("wine"));
}

WindowsProgram WindowsProgram::command(const QString &executable, const QStringList &arguments)
{
#ifdef Q_OS_WIN
    return {QLatin1Char('"') + QDir::toNativeSeparators(executable) + QLatin1Char('"'), arguments};
#else
    QStringList args = arguments;
    args.prepend(QDir::toNativeSeparators(executable));
    return {runner(), args};
#endif
}
