#pragma once

#include <QByteArray>
#include <QFile>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QVector>

#include <functional>

class QIODevice;

// GTA IMG archives, version 2: a directory of 32-byte records followed by
// member data in 2048-byte sectors. The launcher keeps the archives it
// synchronises in the static-header layout ("V2SH" magic, a placeholder record
// first, the directory area fixed at 200 sectors) so that members can be added
// or replaced in place without moving the others.
namespace ImgArchive {

inline constexpr qint64 SectorSize = 2048;
inline constexpr qint64 RecordSize = 32;
inline constexpr qint64 HeaderSize = 8;
inline constexpr quint32 DirectorySectors = 200;
inline constexpr qint64 DirectoryAreaSize = qint64(DirectorySectors) * SectorSize; // 409,600
// Records that fit into the directory area, the placeholder included.
inline constexpr int MaxRecords = int((DirectoryAreaSize - HeaderSize) / RecordSize); // 12,799
// Longest member name that survives being written (the 24-byte field keeps a zero).
inline constexpr int MaxNameBytes = 23;
inline constexpr char StaticMagic[] = "V2SH";
inline constexpr char PlaceholderName[] = "v2staticHeader.v2sh";

// One directory record as stored in the file. `name` holds the raw bytes of the
// 24-byte field up to its first zero byte, so callers decode as they need.
struct DirectoryRecord
{
    quint32 offset = 0;
    quint16 streamingSize = 0;
    quint16 sizeInArchive = 0;
    QByteArray name;

    [[nodiscard]] quint32 sectors() const { return sizeInArchive != 0 ? sizeInArchive : streamingSize; }
    // A record whose name begins with "v2staticHeader.v2sh" is never a member.
    [[nodiscard]] bool isPlaceholder() const;
};

// The header and every record of one archive, as read by readDirectory().
struct Directory
{
    QByteArray magic;                 // the first 4 bytes, not checked
    quint32 count = 0;                // records as stored, the placeholder included
    QVector<DirectoryRecord> records; // all stored records in directory order
    qint64 fileSize = 0;

    // "V2SH", a count of at least 1 and the placeholder as record 0.
    [[nodiscard]] bool isStaticHeader() const;
    // Bytes at the start of the file that belong to the directory: 409,600 in
    // the static-header layout, else the header and the stored records.
    [[nodiscard]] qint64 directoryEnd() const;
    // Whether the record's data lies inside the file and, if it has any
    // sectors, not inside the directory. Records that fail are damage: editing
    // or copying them would write over the directory or far past the file.
    [[nodiscard]] bool holds(const DirectoryRecord &record) const;
};

// Reads the header and the records of any IMG version 2 archive from the start
// of `device`. False when the count claims more records than the device holds
// (nothing is allocated or looped over beyond the device's size) or the
// records cannot be read. A count of 0, and a file too short to hold a count
// at all (an empty file, a creation cut off), give true with no records.
[[nodiscard]] bool readDirectory(QIODevice &device, Directory &directory);

// One record as the editor holds it; an empty `name` marks a removed member.
struct Record
{
    quint32 offset = 0;
    quint16 streamingSize = 0;
    quint16 sizeInArchive = 0;
    QString name;

    [[nodiscard]] quint32 sectors() const { return sizeInArchive != 0 ? sizeInArchive : streamingSize; }
};

// Edits one archive in place. Every operation holds the editor's mutex, so
// download tasks on the pool thread and the driver's thread can share it.
// Member operations do nothing (false, -1, empty bytes) while the archive is
// not open. Indexes are positions in the record list; writeDirectory() sorts
// that list, so look a member up again after writing the directory.
class ArchiveEditor final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ArchiveEditor)

public:
    explicit ArchiveEditor(const QString &path, QObject *parent = nullptr);
    // Closes the archive if it is still open (which writes the directory).
    ~ArchiveEditor() override;

    [[nodiscard]] QString path() const { return m_path; }
    [[nodiscard]] bool isOpen() const;

    // Opens an existing file for reading and writing and reads its directory;
    // if the archive was open already, its directory is written first. A file
    // too short for a count opens with no members. False when the file cannot
    // be opened or its count does not fit the file. Records pointing outside the file or into
    // the directory are dropped (and logged): they cannot be edited safely.
    [[nodiscard]] bool open();
    // Writes the directory, flushes and closes. False when the directory could
    // not be written (the archive is closed all the same).
    bool close();

    // First member whose name equals `name` ignoring case; -1 if none.
    [[nodiscard]] int indexOf(const QString &name) const;
    // Writes `data` behind the last member and adds its record. False (and
    // nothing added) when the name cannot be stored (empty, over 23 UTF-8
    // bytes, a zero byte or a space, the placeholder's name), when the record
    // would not fit into the directory area, when the member is larger than a
    // record can describe, or when the data could not be written.
    [[nodiscard]] bool append(const QString &name, const QByteArray &data);
    // Overwrites a member in place, or behind the last member when it grows
    // or shares sectors with another member (writing in place would change
    // that member too).
    // False when the index is not a member, the data is too large, or the
    // write failed; a member whose old data was already overwritten is then
    // removed so that it cannot be taken for intact.
    [[nodiscard]] bool replace(int index, const QByteArray &data);
    // Marks a member removed; its sectors stay until the next rebuild.
    void remove(int index);
    // The member's sectors (size in sectors × 2048 bytes); empty if not a member.
    [[nodiscard]] QByteArray read(int index);
    // First sector behind all members, never inside the directory area (200
    // when there are no members).
    [[nodiscard]] quint32 endSector() const;
    // Sorts the records by name, writes the header and the named records and
    // cuts the file behind the last member. False, with the file untouched,
    // when the records would not fit in front of the member data.
    [[nodiscard]] bool writeDirectory();

    // A copy of the current record list, removed members included.
    [[nodiscard]] QVector<Record> recordList() const;
    // Why the last failing operation failed; empty after a success.
    [[nodiscard]] QString errorString() const;

private:
    void closeLocked();
    [[nodiscard]] bool writeDirectoryLocked();
    [[nodiscard]] quint32 endSectorLocked() const;
    [[nodiscard]] int directoryCapacityLocked() const;
    // Whether another member's sectors overlap this member's.
    [[nodiscard]] bool sharesSectorsLocked(int index) const;
    [[nodiscard]] bool validIndexLocked(int index) const;
    [[nodiscard]] bool writeSectorsLocked(quint32 offset, const QByteArray &data);
    void fail(const QString &text);

    mutable QMutex m_mutex;
    QString m_path;
    QFile m_file;
    QVector<Record> records;
    // Records in the directory on disk, so a shorter rewrite can clear the rest.
    quint32 m_storedCount = 0;
    QString m_error;
};

// Creates (or truncates) `path` as an empty static-header archive of exactly
// 409,600 bytes. False when the file cannot be opened or written.
[[nodiscard]] bool createEmpty(const QString &path);

// True only for "V2SH", a count of at least 1 and the placeholder as record 0.
[[nodiscard]] bool isStaticHeader(const QString &path);

// Rewrites any IMG version 2 archive as a compact static-header archive through
// "<dir>/<base name>.img.tmp": placeholders, names with a space and damaged
// records are dropped, the rest is packed from sector 200 on in directory
// order. Records that share sectors keep sharing one copy of them, so the
// member data written never exceeds what the source holds. The source is
// replaced only when the new file is complete; on any
// failure (unreadable source, more records than the directory area holds, a
// read or write error, a stop request) the source is left untouched, the
// temporary file is removed and the result is false.
//
// Where a rebuild reports the archive's file name once, then (0, 0) and
// (members, copied) as members are copied. Either may be left empty.
struct RebuildProgress
{
    std::function<void(const QString &fileName)> currentFile;
    std::function<void(quint64 maxValue, quint64 currentValue)> progress;
};
[[nodiscard]] bool rebuild(const QString &path, const RebuildProgress &progress = {});

// What a rebuild would make of an archive: the size of the compact file and
// the records it would drop (names with a space, damaged records).
struct Usage
{
    qint64 fileBytes = 0;
    qint64 compactBytes = 0;
    int droppedRecords = 0;
    bool staticHeader = false;

    // Sectors no kept member uses: left by replaced, grown, shrunk and removed
    // members, and by the records a rebuild drops.
    [[nodiscard]] qint64 unusedBytes() const { return fileBytes > compactBytes ? fileBytes - compactBytes : 0; }
};
// False when the archive cannot be read or would not rebuild.
[[nodiscard]] bool measureUsage(const QString &path, Usage *usage);

// Rewriting a whole archive for a few changed members costs far more than the
// space it wins back, so updates leave the unused sectors in place until they
// pass a fifth of the file or this, whichever is smaller.
inline constexpr qint64 UnusedBytesLimit = 256 * 1024 * 1024;
// Whether a rebuild is due: always for an archive not in the static-header
// layout (its conversion) and for one that cannot be measured (the rebuild
// then says why); else when the unused bytes pass the bound above, or with
// `reclaimEverything` (a repair) when there is anything to reclaim or drop.
[[nodiscard]] bool rebuildDue(const QString &path, bool reclaimEverything = false);

} // namespace ImgArchive
