#pragma once

#include <QByteArray>
#include <QHash>
#include <QIODevice>
#include <QMutex>
#include <QString>
#include <QVector>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

// The project's package archive (files with the suffix "rpak"): a directory
// tree, a table of member hashes and the members' zlib-compressed data in one
// file. All integers little-endian.
//
//   0            u32 N   records (root included)
//   4            u32 S   size of the names block
//   8            16 * N  record table
//   8 + 16N      S       names block (zero-terminated, shared names)
//   8 + 16N + S  32 * N  hash table (hash text, zero padded)
//   H = 8+48N+S          data blocks at the offsets their records name
namespace Package {

inline constexpr quint32 RecordSize = 16;
inline constexpr quint32 HashSlotSize = 32;
inline constexpr quint32 MaxRecords = 100000;
inline constexpr quint32 TypeTagMask = 0xF0000000u;
inline constexpr quint32 DirectoryTag = 0xF0000000u;
// Bits 28-31 of a file record's first word are the type tag.
inline constexpr quint32 MaxUncompressedSize = 0x0FFFFFFFu;
inline constexpr qint64 MoveChunkSize = 16384;

class DirectoryEntry;

// One member file. Records are plain data owned by their Archive.
class Entry
{
public:
    Entry() = default;
    virtual ~Entry() = default;
    Q_DISABLE_COPY_MOVE(Entry)

    // Reads / writes the 16-byte record at the device's position.
    [[nodiscard]] virtual bool read(QIODevice *device);
    [[nodiscard]] virtual bool write(QIODevice *device) const;

    quint32 uncompressedSize = 0; // tag bits cleared
    quint32 size = 0;             // length of the stored block
    quint32 offset = 0;           // absolute offset of the block in the file
    quint32 nameOffset = 0;
    QByteArray name;
    QByteArray hash; // at most 32 bytes are stored
    QByteArray path; // full path, always beginning with "/"
    bool isDirectory = false;
    DirectoryEntry *parent = nullptr; // not owned

private:
    friend class Archive;
    int m_indexInParent = -1;
    bool m_attached = false;
};

class DirectoryEntry final : public Entry
{
public:
    DirectoryEntry() { isDirectory = true; }

    [[nodiscard]] bool read(QIODevice *device) override;
    [[nodiscard]] bool write(QIODevice *device) const override;

    int directoryCount() const { return directories.size(); }
    int fileCount() const { return files.size(); }

    // Exact, case-sensitive name lookups among the direct children.
    DirectoryEntry *findSubdirectory(const QByteArray &childName) const;
    Entry *findFile(const QByteArray &childName) const;

    // Direct children in no particular order; the record table orders them.
    QVector<DirectoryEntry *> directories;
    QVector<Entry *> files;
    quint32 firstChild = 0;
    quint32 childCount = 0;

private:
    friend class Archive;
    QMultiHash<QByteArray, DirectoryEntry *> m_directoryByName;
    QMultiHash<QByteArray, Entry *> m_fileByName;
};

// An open package archive. The file itself is opened only for the duration
// of each operation. Every public operation takes the archive's lock, so
// download tasks on pool threads may add members while another thread reads;
// the *Locked helpers are what public operations share once they hold it.
// Walks of the records go through forEachEntry(), which holds the lock for
// the whole walk.
class Archive final
{
public:
    ~Archive();
    Q_DISABLE_COPY_MOVE(Archive)

    // create: truncate or create the file and write an empty archive (root
    // only). Otherwise load the file, which must open for reading and
    // writing. Null when the file cannot be opened or is not a sound archive
    // (which includes a member whose block does not lie between the index and
    // the end of the file); *error then says which, in words a player's
    // message can carry.
    [[nodiscard]] static std::unique_ptr<Archive> open(const QString &path, bool create, QString *error = nullptr);
    // Loads an existing file for listing and reading only: a package the
    // player cannot write (read-only, locked) is intact all the same and must
    // not pass for damaged. Adding and saving fail on it, as on any archive
    // whose file cannot be opened for writing.
    [[nodiscard]] static std::unique_ptr<Archive> openForReading(const QString &path, QString *error = nullptr);

    // Stores one member: data/size is the stored zlib stream (the 4-byte
    // length prefix of qCompress already removed), uncompressedSize that
    // prefix's value. path is "/"-separated; missing directories are made.
    // A member of the same name in that directory is replaced. The block is
    // written at once; the index only when writeIndexNow is set (otherwise
    // by save()). False when nothing was stored (file not writable, invalid
    // name, size beyond the format's limits, short write, index not written);
    // the tree is then as it was before the call.
    [[nodiscard]] bool addFile(const QByteArray &path, const char *data, quint32 size, quint32 uncompressedSize,
                               const QByteArray &hash, bool writeIndexNow);
    [[nodiscard]] bool addFile(const QByteArray &path, const QByteArray &data, quint32 uncompressedSize,
                               const QByteArray &hash, bool writeIndexNow);

    // Detaches the member from the tree; written to disk by the next save().
    // Returns whether such a member existed.
    bool removeFile(const QByteArray &path);

    // Rebuilds the record table and writes the index, first moving data
    // blocks that the grown index would cover. False when the file cannot be
    // opened or a block cannot be moved or the index cannot be written; the
    // index on disk is then left as it was.
    [[nodiscard]] bool save();

    // Resolves the directory part of path (all but the last component).
    DirectoryEntry *findDirectory(const QByteArray &path, bool create);
    DirectoryEntry *createDirectory(DirectoryEntry *parent, const QByteArray &name);

    // The member file at path, or null.
    Entry *findFile(const QByteArray &path);

    // The stored (compressed) block of a member, read from the file; empty
    // when it cannot be read in full.
    [[nodiscard]] QByteArray readBlock(const Entry *file);
    // The member's content: the block uncompressed. Sets *ok; false, with
    // nothing allocated for it, when the record claims more than the block
    // can unpack to.
    [[nodiscard]] QByteArray readContent(const Entry *file, bool *ok = nullptr);

    // Calls visit with every record in table order (the table is rebuilt
    // first if the tree changed), under the lock for the whole walk, so a
    // member added meanwhile cannot change the table beneath it. visit must
    // not call back into the archive.
    void forEachEntry(const std::function<void(const Entry &)> &visit);
    // Records in the table, the root included.
    [[nodiscard]] size_t entryCount();
    DirectoryEntry *root() { return m_root; }
    QString path() const { return m_path; }
    qint64 fileSize() const { return m_fileSize; }
    quint32 N() const { return m_N; }
    quint32 S() const { return m_S; }

private:
    Archive() = default;

    [[nodiscard]] static std::unique_ptr<Archive> openExisting(const QString &path, QIODevice::OpenMode mode,
                                                               QString *error);
    bool load(QIODevice *file);
    void clear();
    // Takes ownership of a new record and appends it to the table.
    template <typename T> T *adopt(std::unique_ptr<T> entry);
    // Gives up ownership of a record and takes it out of the table.
    std::unique_ptr<Entry> release(Entry *entry);
    // The directory that holds path's last component. With create, missing
    // directories are made on the way and *firstCreated (when given) names
    // the topmost one made, so that a caller can take them back.
    DirectoryEntry *findDirectoryLocked(const QByteArray &path, bool create, DirectoryEntry **firstCreated = nullptr);
    DirectoryEntry *createDirectoryLocked(DirectoryEntry *parent, const QByteArray &name);
    Entry *findFileLocked(const QByteArray &path);
    [[nodiscard]] QByteArray readBlockLocked(const Entry *file);
    void rebuildTable();
    void ensureTable();
    [[nodiscard]] bool writeIndex(QIODevice *file);
    [[nodiscard]] bool makeRoom(QIODevice *file, quint64 indexEnd);
    [[nodiscard]] bool moveBlock(QIODevice *file, Entry *entry, quint64 newOffset);
    void attach(DirectoryEntry *dir, Entry *entry);
    void detach(Entry *entry);

    // Free space between data blocks, kept up to date as blocks come and go
    // so that placing a block does not sort every member again.
    void insertBlock(Entry *entry);
    void removeBlock(Entry *entry);
    void rebuildGaps();
    void addGap(quint64 start, quint64 end);
    void eraseGapAt(quint64 start);
    quint64 bestFit(quint64 length, quint64 avoidStart, quint64 avoidEnd) const;
    quint64 dataEnd() const;
    quint64 currentIndexEnd() const;

    QMutex m_mutex;
    quint32 m_N = 0;
    quint32 m_S = 0;
    QString m_path;
    qint64 m_fileSize = 0;
    std::vector<std::unique_ptr<Entry>> m_owned; // every record, detached ones until the next table rebuild
    std::vector<Entry *> m_entries;              // the record table; stale while m_tableDirty
    DirectoryEntry *m_root = nullptr;
    bool m_tableDirty = false;
    quint32 m_recordCount = 0; // records in the tree, root included

    std::multimap<quint64, Entry *> m_blocks;           // attached files with offset > 0
    std::map<quint64, quint64> m_gapsByStart;           // start -> length
    std::set<std::pair<quint64, quint64>> m_gapsBySize; // (length, start)
    bool m_blocksOverlap = false;                       // damaged file: gaps recomputed in full
    quint64 m_overlapDataEnd = 0;
};

} // namespace Package
