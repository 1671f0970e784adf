#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

struct Edition;

// Compares a game directory with a remote list by content alone: every file,
// IMG member and package member on disk is hashed, and no saved state is
// read. Nothing is renamed, converted, created or deleted, so an operator can
// check a machine without touching it.
//
// The comparison is planSync's, with the content check's rules: every
// archive by its members, every file by size and hash. Names the
// synchronisation never deletes (d3d9.dll / d3d9.disabled and "compressed/"
// paths in the classic edition, the "enbseries" and "compressed"
// directories) are not reported as extra, so a directory that a
// synchronisation has just finished always verifies clean.
class Verifier final
{
public:
    enum class Kind { Missing, Changed, Extra };

    struct Difference
    {
        Kind kind = Kind::Missing;
        // Relative path; an archive member is "archive path:member".
        QString path;
        // Bytes of the remote side (missing, changed) or of the disk (extra).
        quint64 size = 0;
        // Changed only: bytes on disk.
        quint64 sizeOnDisk = 0;
        bool directory = false;
    };

    Verifier(const QString &gameDirectory, const Edition &edition);

    // Scans and hashes the directory and compares it with `remoteList` (list
    // text without modification times). False when a stop was requested.
    [[nodiscard]] bool run(const QByteArray &remoteList);

    const QList<Difference> &differences() const { return m_differences; }

    static QString kindText(Kind kind);

private:
    const QString m_gameDirectory;
    const Edition &m_edition;
    QList<Difference> m_differences;
};
