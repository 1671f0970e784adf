#pragma once

#include <QString>
#include <QStringView>

#include <array>

// The two editions of the game: the classic client and the new engine. Each
// lives in its own folder beside the launcher, has its own saved state and its
// own tree on the content host, and is compared by slightly different rules.
// Everything that tells them apart is a field here, so code asks the value
// instead of carrying a flag, and a further edition is one more value.
struct Edition final
{
    enum class Id { Classic, Velora };
    // The archives whose members are synchronised one by one.
    enum class MemberArchives { Img, Package };

    Id id;
    QLatin1String name;       // on command lines and in logs
    QLatin1String channel;    // the edition's tree under the content host's base
    QLatin1String gameFolder; // the game's folder inside the launcher folder
    QLatin1String stateFile;  // the saved state beside the launcher, with its leading "/"
    QLatin1String executable; // the client inside the game folder
    MemberArchives memberArchives;
    // The classic client's renderer switch (d3d9.dll, renamed d3d9.disabled
    // by the settings page) and its "compressed/" cache belong to the player
    // and are never deleted as extra.
    bool keepsPlayerRendererFiles;
    // The first word of the game's command line; the new engine checks a
    // fixed launch token before anything else.
    QLatin1String firstArgument;

    [[nodiscard]] bool isVelora() const { return id == Id::Velora; }
    [[nodiscard]] QString gameDirectory(const QString &launcherDirectory) const
    {
        return launcherDirectory + QLatin1Char('/') + gameFolder;
    }
    [[nodiscard]] QString statePath(const QString &launcherDirectory) const { return launcherDirectory + stateFile; }

    static const Edition &classic();
    static const Edition &velora();
    // Every edition, the classic client first.
    static const std::array<const Edition *, 2> &all();
    // The edition the options file's "velora" switch selects.
    static const Edition &fromVeloraOption(bool velora) { return velora ? Edition::velora() : classic(); }
    // "classic" or "velora"; nullptr for anything else.
    static const Edition *fromName(QStringView name);

    bool operator==(const Edition &other) const { return id == other.id; }
    bool operator!=(const Edition &other) const { return id != other.id; }
};
