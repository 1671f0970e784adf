#pragma once

#include <QString>
#include <QStringList>

class FileSystem;

// The steps that prepare the game directory before it is scanned: removing
// temporary files, bringing names into normal form and finding the IMG
// archives to convert. One walk of the tree serves all three.
class GamePreparation final
{
public:
    // What one walk of the game directory found (absolute paths; symbolic
    // links are never followed nor listed).
    struct Walk
    {
        QStringList temporary;   // files with the suffix tmp, lnk or link
        QStringList directories; // folders whose names are not in normal form
        QStringList files;       // other files whose names are not in normal form
        QStringList images;      // other files with the suffix img
    };

    // `remoteList` (may be null) tells which parts are worth continuing.
    GamePreparation(const QString &gameDirectory, const FileSystem *remoteList);

    [[nodiscard]] Walk walk(bool files, bool directories) const;
    // `keepParts`: spares what a broken-off or killed download of a part
    // left, while the remote list still wants that file, so it is continued.
    void removeTemporaryFiles(const Walk &walk, bool keepParts = false) const;
    [[nodiscard]] bool isResumablePart(const QString &path) const;
    void normaliseNames(Walk &walk) const;
    // Relative paths of the archives not yet in the static-header layout
    // that the conversion step rebuilds.
    [[nodiscard]] QStringList imgArchivesToConvert(const Walk &walk) const;

private:
    const QString m_gameDirectory;
    const FileSystem *const m_remoteList;
};
