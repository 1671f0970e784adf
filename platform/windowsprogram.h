#pragma once

#include <QString>
#include <QStringList>

// How a Windows program of ours (the game client, the launcher's installer)
// is started: on Windows itself, elsewhere through a runner.
struct WindowsProgram
{
    // Empty when nothing here can start a Windows program.
    QString program;
    QStringList arguments;

    // The program that starts a Windows executable on other systems:
    // $KESTRIN_GAME_RUNNER when set, else "wine" when it is on the PATH,
    // else empty.
    [[nodiscard]] static QString runner();

    // The command for `executable` with `arguments`. On Windows the
    // executable's quoted native path: the framework quotes only a program
    // that holds a blank, and some programs expect their path quoted all the
    // same. Elsewhere the runner, with the executable's path as its first
    // argument. Each argument stays one item, so a value holding blanks or
    // quotes can never add switches of its own.
    [[nodiscard]] static WindowsProgram command(const QString &executable, const QStringList &arguments);
};
