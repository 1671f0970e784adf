#pragma once

#include <QMap>
#include <QString>

// The player's options, whole numbers by key, kept in "listva.cfg" in the
// game's per-user folder where the game client reads them too. Keys the
// launcher does not know are kept and written back unchanged.
class OptionsFile final
{
public:
    OptionsFile() = default;
    Q_DISABLE_COPY_MOVE(OptionsFile)

    // Reads the file below the user's documents folder.
    void load();
    // The same below another documents folder (tools and tests).
    void loadFrom(const QString &documentsDir);

    bool getBool(const QString &key, bool defaultValue) const;
    quint32 getUInt(const QString &key, quint32 defaultValue) const;
    void setBool(const QString &key, bool value);
    void setUInt(const QString &key, quint32 value);

    // Rewrites the whole file from the map. The file is replaced atomically,
    // so a crash while saving leaves the old options in place. The folder is
    // never created: without the game's user folder there is nothing to save.
    // False when nothing was written (callers may ignore it).
    bool save() const;

    QString gameSetFilePath() const { return gameSetPath; }
    QString optionsFilePath() const { return optionsPath; }
    const QMap<QString, quint32> &values() const { return m_values; }

private:
    QString userFilesDir;
    QString optionsPath;
    QString gameSetPath;
    QMap<QString, quint32> m_values;
};
