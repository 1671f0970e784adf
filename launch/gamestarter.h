#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

struct Edition;

// Hands the player over to the game: stores the nickname where the
// multiplayer client reads it and starts the edition's executable detached,
// with nickname, host and port on its command line. The launcher never waits
// for the game and never watches it.
class GameStarter final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GameStarter)

public:
    explicit GameStarter(QObject *parent = nullptr);

    void setHost(const QString &value) { host = value; }
    void setPort(const QString &value) { port = value; }
    void setNickname(const QString &value) { nickname = value; }
    // Absolute, with forward slashes; a trailing slash is dropped.
    void setGameDir(const QString &value);

    // The executable of the edition inside the game directory.
    [[nodiscard]] QString executablePath(const Edition &edition) const;
    // The game's arguments, each one item: a value holding blanks or quotes
    // stays one argument and can never add switches of its own.
    [[nodiscard]] QStringList arguments(const Edition &edition) const;
    // The whole command line as the game sees it on Windows: the quoted
    // executable path with backslashes, a blank, the arguments.
    [[nodiscard]] QString commandLine(const Edition &edition) const;

public slots:
    // Stores the nickname, starts the game and reports startFinished() at
    // once, whether or not the game could be started.
    void start(const Edition &edition);

signals:
    void startFinished();

private:
    QString host;
    QString port;
    QString nickname;
    QString gameDir;
};
