#include "storage/packagearchive.h"

#include "crypto/inflatebound.h"

#include <QBuffer>
#include <QFile>
#include <QMutexLocker>
#include <QtEndian>

#include <algorithm>

namespace Package {

namespace {

bool readU32(QIODevice *device, quint32 &value)
{
    uchar buffer[4];
    if (device->read(reinterpret_cast<char *>(buffer), 4) != 4)
        return false;
    value = qFromLittleEndian<quint32>(buffer);
    return true;
}

bool writeRecord(QIODevice *device, quint32 a, quint32 b, quint32 c, quint32 d)
{
    uchar buffer[RecordSize];
    qToLittleEndian<quint32>(a, buffer);
    qToLittleEndian<quint32>(b, buffer + 4);
    qToLittleEndian<quint32>(c, buffer + 8);
    qToLittleEndian<quint32>(d, buffer + 12);
    return device->write(reinterpret_cast<const char *>(buffer), RecordSize) == qint64(RecordSize);
}

quint64 indexEndFor(quint64 n, quint64 s)
{
    return 8 + 48 * n + s;
}

quint64 blockEnd(const Entry *entry)
{
    return quint64(entry->offset) + entry->size;
}

bool validName(const QByteArray &name)
{
    return !name.isEmpty() && !name.contains('\0') && !name.contains('/');
}

QByteArray lastComponent(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    return slash < 0 ? path : path.mid(slash + 1);
}

} // namespace

bool Entry::read(QIODevice *device)
{
    quint32 first = 0;
    if (!readU32(device, first) || !readU32(device, size) || !readU32(device, offset) || !readU32(device, nameOffset))
        return false;
    uncompressedSize = first & ~TypeTagMask;
    return true;
}

bool Entry::write(QIODevice *device) const
{
    return writeRecord(device, uncompressedSize & ~TypeTagMask, size, offset, nameOffset);
}

bool DirectoryEntry::read(QIODevice *device)
{
    quint32 tag = 0;
    return readU32(device, tag) && readU32(device, childCount) && readU32(device, firstChild) &&
           readU32(device, nameOffset);
}

bool DirectoryEntry::write(QIODevice *device) const
{
    return writeRecord(device, DirectoryTag, childCount, firstChild, nameOffset);
}

DirectoryEntry *DirectoryEntry::findSubdirectory(const QByteArray &childName) const
{
    return m_directoryByName.value(childName, nullptr);
}

Entry *DirectoryEntry::findFile(const QByteArray &childName) const
{
    return m_fileByName.value(childName, nullptr);
}

Archive::~Archive()
{
    clear();
}

template <typename T> T *Archive::adopt(std::unique_ptr<T> entry)
{
    T *raw = entry.get();
    m_owned.push_back(std::move(entry));
    m_entries.push_back(raw);
    return raw;
}

std::unique_ptr<Entry> Archive::release(Entry *entry)
{
    std::unique_ptr<Entry> taken;
    const auto owned = std::find_if(m_owned.begin(), m_owned.end(),
                                    [entry](const auto &candidate) { return candidate.get() == entry; });
    if (owned != m_owned.end()) {
        taken = std::move(*owned);
        m_owned.erase(owned);
    }
    const auto listed = std::find(m_entries.begin(), m_entries.end(), entry);
    if (listed != m_entries.end())
        m_entries.erase(listed);
    return taken;
}

void Archive::clear()
{
    m_entries.clear();
    m_owned.clear();
    m_root = nullptr;
    m_blocks.clear();
    m_gapsByStart.clear();
    m_gapsBySize.clear();
    m_blocksOverlap = false;
    m_overlapDataEnd = 0;
    m_tableDirty = false;
    m_recordCount = 0;
}

namespace {
std::nullptr_t failWith(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return nullptr;
}
} // namespace

std::unique_ptr<Archive> Archive::open(const QString &path, bool create, QString *error)
{
    if (!create)
        return openExisting(path, QIODevice::ReadWrite, error);
    std::unique_ptr<Archive> archive(new Archive);
    archive->m_path = path;
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate))
        return failWith(error, QStringLiteral("cannot create the file: %1").arg(file.errorString()));
    archive->m_root = archive->adopt(std::make_unique<DirectoryEntry>());
    archive->m_root->m_attached = true;
    archive->m_recordCount = 1;
    archive->m_tableDirty = true;
    if (!archive->writeIndex(&file) || !file.flush())
        return failWith(error, QStringLiteral("cannot write the empty index: %1").arg(file.errorString()));
    archive->m_fileSize = file.size();
    return archive;
}

std::unique_ptr<Archive> Archive::openForReading(const QString &path, QString *error)
{
    return openExisting(path, QIODevice::ReadOnly, error);
}

std::unique_ptr<Archive> Archive::openExisting(const QString &path, QIODevice::OpenMode mode, QString *error)
{
    std::unique_ptr<Archive> archive(new Archive);
    archive->m_path = path;
    QFile file(path);
    if (!file.open(mode | QIODevice::ExistingOnly))
        return failWith(error, QStringLiteral("cannot open the file: %1").arg(file.errorString()));
    if (!archive->load(&file))
        return failWith(error, QStringLiteral("damaged: its index does not fit the file"));
    archive->m_fileSize = file.size();
    return archive;
}

bool Archive::load(QIODevice *file)
{
    // Any failure below discards everything read so far.
    auto fail = [this] {
        clear();
        return false;
    };

    if (!file->seek(0))
        return false;
    const quint64 size = quint64(file->size());
    if (size < 8)
        return false;
    quint32 n = 0;
    quint32 s = 0;
    if (!readU32(file, n) || !readU32(file, s))
        return false;
    // Bounded by the file before anything is allocated for the records.
    if (n < 1 || n > MaxRecords || s > size || size < 8 + quint64(RecordSize) * n + s + quint64(HashSlotSize) * n)
        return false;

    const QByteArray records = file->read(qint64(RecordSize) * n);
    if (records.size() != qint64(RecordSize) * n)
        return false;
    const QByteArray names = file->read(s);
    if (names.size() != qint64(s))
        return false;
    const QByteArray hashes = file->read(qint64(HashSlotSize) * n);
    if (hashes.size() != qint64(HashSlotSize) * n)
        return false;

    QBuffer recordDevice;
    recordDevice.setData(records);
    recordDevice.open(QIODevice::ReadOnly);
    m_entries.reserve(n);
    for (quint32 i = 0; i < n; ++i) {
        const quint32 first = qFromLittleEndian<quint32>(records.constData() + qint64(i) * RecordSize);
        Entry *entry =
            (first & TypeTagMask) == 0 ? adopt(std::make_unique<Entry>()) : adopt(std::make_unique<DirectoryEntry>());
        if (!recordDevice.seek(qint64(i) * RecordSize) || !entry->read(&recordDevice))
            return fail();
        if (entry->nameOffset >= s)
            return fail();
        const char *nameStart = names.constData() + entry->nameOffset;
        entry->name = QByteArray(nameStart, int(qstrnlen(nameStart, s - entry->nameOffset)));
        const char *slot = hashes.constData() + qint64(i) * HashSlotSize;
        entry->hash = QByteArray(slot, int(qstrnlen(slot, HashSlotSize)));
    }

    if (m_entries.empty() || !m_entries[0]->isDirectory)
        return fail();
    m_root = static_cast<DirectoryEntry *>(m_entries[0]);
    m_root->path.clear();
    m_root->m_attached = true;
    m_recordCount = 1;

    // A damaged table may list a record in two child ranges or point back at
    // an ancestor; visiting each record at most once keeps the walk finite
    // and turns both into a clean failure.
    std::vector<bool> visited(n, false);
    visited[0] = true;
    std::vector<DirectoryEntry *> work{m_root};
    while (!work.empty()) {
        DirectoryEntry *dir = work.back();
        work.pop_back();
        const quint64 first = dir->firstChild;
        if (first > 0x7FFFFFFFu || first + dir->childCount > n)
            return fail();
        for (quint64 i = first; i < first + dir->childCount; ++i) {
            if (visited[i])
                return fail();
            visited[i] = true;
            ++m_recordCount;
            Entry *child = m_entries[i];
            child->parent = dir;
            child->path = dir->path + '/' + child->name;
            child->m_attached = true;
            if (child->isDirectory) {
                auto *childDir = static_cast<DirectoryEntry *>(child);
                childDir->m_indexInParent = dir->directories.size();
                dir->directories.append(childDir);
                dir->m_directoryByName.insert(child->name, childDir);
                work.push_back(childDir);
            } else {
                child->m_indexInParent = dir->files.size();
                dir->files.append(child);
                dir->m_fileByName.insert(child->name, child);
            }
        }
    }

    // Every member's block must lie between the index and the end of the
    // file. A package is damaged by exactly the crash or full disk the
    // launcher survives; a record that claims more than the file holds would
    // make the end of the data, and every block placed or moved behind it,
    // lie gigabytes out. Such a package is broken (and fetched again), never
    // a place to write.
    const quint64 indexEnd = indexEndFor(n, s);
    for (Entry *entry : m_entries) {
        if (entry->isDirectory || !entry->m_attached)
            continue;
        if (blockEnd(entry) > size || (entry->size > 0 && entry->offset < indexEnd))
            return fail();
    }

    // Records outside the tree belong to nothing: their blocks count as free
    // space and they drop out of the table at the next rebuild.
    for (Entry *entry : m_entries) {
        if (!entry->isDirectory && entry->m_attached && entry->offset > 0)
            m_blocks.emplace(entry->offset, entry);
        if (!entry->m_attached)
            m_tableDirty = true;
    }
    rebuildGaps();
    m_N = n;
    m_S = s;
    return true;
}

void Archive::forEachEntry(const std::function<void(const Entry &)> &visit)
{
    QMutexLocker lock(&m_mutex);
    ensureTable();
    for (const Entry *entry : m_entries)
        visit(*entry);
}

size_t Archive::entryCount()
{
    QMutexLocker lock(&m_mutex);
    ensureTable();
    return m_entries.size();
}

void Archive::ensureTable()
{
    if (m_tableDirty)
        rebuildTable();
}

void Archive::rebuildTable()
{
    m_tableDirty = false;
    if (!m_root) {
        m_root = adopt(std::make_unique<DirectoryEntry>());
        m_root->m_attached = true;
        m_recordCount = 1;
    }

    std::vector<Entry *> table;
    table.reserve(m_entries.size());
    table.push_back(m_root);
    std::vector<DirectoryEntry *> stack{m_root};
    std::vector<Entry *> children;
    while (!stack.empty()) {
        DirectoryEntry *dir = stack.back();
        stack.pop_back();
        dir->childCount = quint32(dir->directories.size() + dir->files.size());
        dir->firstChild = quint32(table.size());

        children.clear();
        children.insert(children.end(), dir->directories.cbegin(), dir->directories.cend());
        children.insert(children.end(), dir->files.cbegin(), dir->files.cend());
        // Plain byte order: "B" before "a", "ab" before "abc".
        std::stable_sort(children.begin(), children.end(),
                         [](const Entry *a, const Entry *b) { return a->name < b->name; });
        for (Entry *child : children) {
            table.push_back(child);
            if (child->isDirectory)
                stack.push_back(static_cast<DirectoryEntry *>(child));
        }
    }

    m_entries.swap(table);
    m_owned.erase(std::remove_if(m_owned.begin(), m_owned.end(), [](const auto &entry) { return !entry->m_attached; }),
                  m_owned.end());
}

quint64 Archive::currentIndexEnd() const
{
    return indexEndFor(m_N, m_S);
}

bool Archive::writeIndex(QIODevice *file)
{
    ensureTable();

    QByteArray names;
    QHash<QByteArray, quint32> nameOffsets;
    nameOffsets.reserve(int(m_entries.size()));
    QByteArray hashes(int(m_entries.size() * HashSlotSize), '\0');
    for (size_t i = 0; i < m_entries.size(); ++i) {
        Entry *entry = m_entries[i];
        auto known = nameOffsets.constFind(entry->name);
        if (known != nameOffsets.cend()) {
            entry->nameOffset = known.value();
        } else {
            entry->nameOffset = quint32(names.size());
            nameOffsets.insert(entry->name, entry->nameOffset);
            names.append(entry->name);
            names.append('\0');
        }
        if (!entry->isDirectory) {
            const QByteArray hash = entry->hash.left(int(HashSlotSize));
            memcpy(hashes.data() + i * HashSlotSize, hash.constData(), size_t(hash.size()));
        }
    }

    const quint64 n = m_entries.size();
    const quint64 s = quint64(names.size());
    const quint64 indexEnd = indexEndFor(n, s);
    if (n > MaxRecords || indexEnd > 0xFFFFFFFFu)
        return false;
    if (!makeRoom(file, indexEnd))
        return false;

    QBuffer records;
    records.open(QIODevice::WriteOnly);
    uchar header[8];
    qToLittleEndian<quint32>(quint32(n), header);
    qToLittleEndian<quint32>(quint32(s), header + 4);
    records.write(reinterpret_cast<const char *>(header), 8);
    for (const Entry *entry : m_entries) {
        if (!entry->write(&records))
            return false;
    }
    QByteArray index = records.data();
    index.append(names);
    index.append(hashes);

    if (!file->seek(0) || file->write(index) != index.size())
        return false;
    if (auto *qfile = qobject_cast<QFile *>(file); qfile && !qfile->flush())
        return false;
    m_N = quint32(n);
    m_S = quint32(s);
    return true;
}

bool Archive::makeRoom(QIODevice *file, quint64 indexEnd)
{
    // Every pass moves the lowest block below the index end to an offset at
    // or above it, where no later pass looks again; so there are at most as
    // many passes as blocks.
    const size_t maxPasses = m_blocks.size();
    for (size_t pass = 0;; ++pass) {
        if (m_blocks.empty())
            return true;
        Entry *lowest = m_blocks.begin()->second;
        if (lowest->offset >= indexEnd)
            return true;
        if (pass >= maxPasses)
            return false;
        quint64 target = bestFit(lowest->size, 0, indexEnd);
        // The end of the data may itself lie inside the index when every
        // block is small; the block must still land outside it.
        if (target == 0)
            target = std::max(dataEnd(), indexEnd);
        if (!moveBlock(file, lowest, target))
            return false;
    }
}

bool Archive::moveBlock(QIODevice *file, Entry *entry, quint64 newOffset)
{
    const quint64 oldOffset = entry->offset;
    const quint64 length = entry->size;
    if (newOffset + length > 0xFFFFFFFFu)
        return false;
    // Overlapping ranges cannot be copied front to back; the caller treats a
    // block that did not move as a failure.
    if (newOffset < oldOffset + length && oldOffset < newOffset + length)
        return false;

    const qint64 position = file->pos();
    QByteArray chunk;
    quint64 copied = 0;
    while (copied < length) {
        const qint64 want = qint64(std::min<quint64>(length - copied, MoveChunkSize));
        if (!file->seek(qint64(oldOffset + copied)))
            return false;
        chunk = file->read(want);
        // The record promises more than the file holds: give up rather than
        // spin on a read that will never complete.
        if (chunk.size() != want)
            return false;
        if (!file->seek(qint64(newOffset + copied)) || file->write(chunk) != want)
            return false;
        copied += quint64(want);
    }
    // A buffered write the disk refuses shows only here; the record must not
    // point at the new place unless the block is really there.
    if (auto *qfile = qobject_cast<QFile *>(file); qfile && !qfile->flush())
        return false;
    file->seek(position);

    removeBlock(entry);
    entry->offset = quint32(newOffset);
    insertBlock(entry);
    return true;
}

void Archive::attach(DirectoryEntry *dir, Entry *entry)
{
    entry->parent = dir;
    entry->m_attached = true;
    ++m_recordCount;
    if (entry->isDirectory) {
        auto *child = static_cast<DirectoryEntry *>(entry);
        child->m_indexInParent = dir->directories.size();
        dir->directories.append(child);
        dir->m_directoryByName.insert(entry->name, child);
    } else {
        entry->m_indexInParent = dir->files.size();
        dir->files.append(entry);
        dir->m_fileByName.insert(entry->name, entry);
        if (entry->offset > 0)
            insertBlock(entry);
    }
    m_tableDirty = true;
}

void Archive::detach(Entry *entry)
{
    if (!entry->m_attached || entry == m_root)
        return;
    DirectoryEntry *dir = entry->parent;
    if (entry->isDirectory) {
        auto *self = static_cast<DirectoryEntry *>(entry);
        while (!self->files.isEmpty())
            detach(self->files.constLast());
        while (!self->directories.isEmpty())
            detach(self->directories.constLast());
        // Order among siblings does not matter (the table sorts them), so
        // the last sibling fills the hole in constant time.
        const int index = self->m_indexInParent;
        DirectoryEntry *moved = dir->directories.constLast();
        dir->directories[index] = moved;
        moved->m_indexInParent = index;
        dir->directories.removeLast();
        dir->m_directoryByName.remove(entry->name, self);
    } else {
        removeBlock(entry);
        const int index = entry->m_indexInParent;
        Entry *moved = dir->files.constLast();
        dir->files[index] = moved;
        moved->m_indexInParent = index;
        dir->files.removeLast();
        dir->m_fileByName.remove(entry->name, entry);
    }
    entry->m_attached = false;
    entry->m_indexInParent = -1;
    --m_recordCount;
    m_tableDirty = true;
}

DirectoryEntry *Archive::createDirectory(DirectoryEntry *parent, const QByteArray &name)
{
    QMutexLocker lock(&m_mutex);
    return createDirectoryLocked(parent, name);
}

DirectoryEntry *Archive::createDirectoryLocked(DirectoryEntry *parent, const QByteArray &name)
{
    if (!parent || !validName(name))
        return nullptr;
    if (DirectoryEntry *existing = parent->findSubdirectory(name))
        return existing;
    if (m_recordCount >= MaxRecords)
        return nullptr;
    DirectoryEntry *dir = adopt(std::make_unique<DirectoryEntry>());
    dir->name = name;
    dir->path = parent->path + '/' + name;
    attach(parent, dir);
    return dir;
}

DirectoryEntry *Archive::findDirectory(const QByteArray &path, bool create)
{
    QMutexLocker lock(&m_mutex);
    return findDirectoryLocked(path, create);
}

DirectoryEntry *Archive::findDirectoryLocked(const QByteArray &path, bool create, DirectoryEntry **firstCreated)
{
    if (!m_root)
        return nullptr;
    QList<QByteArray> parts = path.split('/');
    parts.removeAll(QByteArray());
    if (!parts.isEmpty())
        parts.removeLast();
    DirectoryEntry *dir = m_root;
    for (const QByteArray &part : qAsConst(parts)) {
        DirectoryEntry *next = dir->findSubdirectory(part);
        if (!next && create) {
            next = createDirectoryLocked(dir, part);
            if (next && firstCreated && !*firstCreated)
                *firstCreated = next;
        }
        if (!next)
            return nullptr;
        dir = next;
    }
    return dir;
}

Entry *Archive::findFile(const QByteArray &path)
{
    QMutexLocker lock(&m_mutex);
    return findFileLocked(path);
}

Entry *Archive::findFileLocked(const QByteArray &path)
{
    DirectoryEntry *dir = findDirectoryLocked(path, false);
    return dir ? dir->findFile(lastComponent(path)) : nullptr;
}

bool Archive::removeFile(const QByteArray &path)
{
    QMutexLocker lock(&m_mutex);
    Entry *file = findFileLocked(path);
    if (!file)
        return false;
    detach(file);
    return true;
}

bool Archive::addFile(const QByteArray &path, const QByteArray &data, quint32 uncompressedSize, const QByteArray &hash,
                      bool writeIndexNow)
{
    return addFile(path, data.constData(), quint32(data.size()), uncompressedSize, hash, writeIndexNow);
}

bool Archive::addFile(const QByteArray &path, const char *data, quint32 size, quint32 uncompressedSize,
                      const QByteArray &hash, bool writeIndexNow)
{
    QMutexLocker lock(&m_mutex);
    const QByteArray name = lastComponent(path);
    // A larger size would spill into the type tag and turn the record into
    // a directory on the next load.
    if (!validName(name) || uncompressedSize > MaxUncompressedSize || !m_root)
        return false;

    // Never recreate a vanished archive: a new file would hold this block
    // but none of the members the tree still lists.
    QFile file(m_path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::ExistingOnly))
        return false;

    // Directories made for this member go again if it cannot be stored, so
    // that a failure leaves the tree as it was.
    DirectoryEntry *firstCreated = nullptr;
    auto undoDirectories = [&] {
        if (firstCreated)
            detach(firstCreated);
        return false;
    };
    DirectoryEntry *dir = findDirectoryLocked(path, true, &firstCreated);
    if (!dir)
        return undoDirectories();

    Entry *previous = dir->findFile(name);
    // More records than a reader accepts would make the saved archive
    // unloadable, losing every member.
    if (!previous && m_recordCount >= MaxRecords)
        return undoDirectories();
    // The block of a member being replaced is free space for the new one,
    // unless the index is written now: then the old block must outlive a
    // failed index write, which puts the old record back.
    const bool reusePrevious = previous && !writeIndexNow;
    if (reusePrevious)
        removeBlock(previous);
    auto restorePrevious = [&] {
        if (reusePrevious && previous->offset > 0)
            insertBlock(previous);
        return undoDirectories();
    };

    quint64 offset = bestFit(size, 0, 0);
    if (offset == 0)
        offset = dataEnd();
    if (offset == 0)
        offset = currentIndexEnd();
    if (offset + size > 0xFFFFFFFFu)
        return restorePrevious();
    if (!file.seek(qint64(offset)) || file.write(data, size) != qint64(size) || !file.flush())
        return restorePrevious();

    // Writing the index rebuilds the table, which deletes detached records;
    // the one being replaced is kept aside until the index is on disk, and a
    // stand-in holds its block meanwhile (moved along if the index grows
    // over it), so a failed write can put both back.
    std::unique_ptr<Entry> keptPrevious;
    Entry standIn;
    bool standInPlaced = false;
    if (previous) {
        if (!reusePrevious) {
            standIn.offset = previous->offset;
            standIn.size = previous->size;
            removeBlock(previous);
            if (standIn.offset > 0) {
                insertBlock(&standIn);
                standInPlaced = true;
            }
            keptPrevious = release(previous);
        }
        previous->offset = 0; // its block is already out of the index
        detach(previous);
    }
    Entry *entry = adopt(std::make_unique<Entry>());
    entry->size = size;
    entry->uncompressedSize = uncompressedSize;
    entry->hash = hash.left(int(HashSlotSize));
    entry->name = name;
    entry->path = dir->path + '/' + name;
    entry->offset = quint32(offset);
    attach(dir, entry);

    if (!writeIndexNow)
        return true;
    const bool written = writeIndex(&file);
    if (standInPlaced)
        removeBlock(&standIn);
    if (written)
        return true;
    // The new block stays in the file as free space.
    detach(entry);
    if (keptPrevious) {
        Entry *restored = adopt(std::move(keptPrevious));
        restored->offset = standIn.offset;
        attach(dir, restored);
    }
    return undoDirectories();
}

bool Archive::save()
{
    QMutexLocker lock(&m_mutex);
    QFile file(m_path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::ExistingOnly))
        return false;
    return writeIndex(&file);
}

QByteArray Archive::readBlock(const Entry *entry)
{
    QMutexLocker lock(&m_mutex);
    return readBlockLocked(entry);
}

QByteArray Archive::readBlockLocked(const Entry *entry)
{
    if (!entry || entry->isDirectory)
        return {};
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Bounded by the file before allocating: a damaged record may claim more.
    if (blockEnd(entry) > quint64(file.size()) || !file.seek(entry->offset))
        return {};
    QByteArray block = file.read(entry->size);
    if (block.size() != qint64(entry->size))
        return {};
    return block;
}

QByteArray Archive::readContent(const Entry *entry, bool *ok)
{
    QMutexLocker lock(&m_mutex);
    if (ok)
        *ok = false;
    if (!entry || entry->isDirectory)
        return {};
    const QByteArray block = readBlockLocked(entry);
    if (block.isEmpty() && entry->size > 0)
        return {};
    if (entry->uncompressedSize == 0) {
        if (ok)
            *ok = true;
        return {};
    }
    // qUncompress reserves the whole claim up front; a damaged record may
    // claim 256 MiB over a block of a few bytes.
    if (qint64(entry->uncompressedSize) > Inflate::maxUnpackedSize(block.size()))
        return {};
    QByteArray framed(4, '\0');
    qToBigEndian<quint32>(entry->uncompressedSize, framed.data());
    framed.append(block);
    QByteArray content = qUncompress(framed);
    if (quint32(content.size()) != entry->uncompressedSize)
        return {};
    if (ok)
        *ok = true;
    return content;
}

// --- free space between blocks ---------------------------------------------

void Archive::addGap(quint64 start, quint64 end)
{
    if (end <= start)
        return;
    m_gapsByStart.emplace(start, end - start);
    m_gapsBySize.emplace(end - start, start);
}

void Archive::eraseGapAt(quint64 start)
{
    auto it = m_gapsByStart.find(start);
    if (it == m_gapsByStart.end())
        return;
    m_gapsBySize.erase({it->second, it->first});
    m_gapsByStart.erase(it);
}

void Archive::rebuildGaps()
{
    // The gap before a block runs from the furthest end of all blocks before
    // it, so even overlapping records of a damaged file never offer space that
    // some block still uses.
    m_gapsByStart.clear();
    m_gapsBySize.clear();
    m_blocksOverlap = false;
    m_overlapDataEnd = 0;
    bool first = true;
    quint64 reach = 0;
    for (const auto &[offset, entry] : m_blocks) {
        if (!first) {
            if (offset < reach)
                m_blocksOverlap = true;
            else
                addGap(reach, offset);
        }
        reach = first ? blockEnd(entry) : std::max(reach, blockEnd(entry));
        first = false;
    }
    m_overlapDataEnd = reach;
}

void Archive::insertBlock(Entry *entry)
{
    auto it = m_blocks.emplace(quint64(entry->offset), entry);
    if (m_blocksOverlap) {
        rebuildGaps();
        return;
    }
    Entry *before = it == m_blocks.begin() ? nullptr : std::prev(it)->second;
    auto nextIt = std::next(it);
    Entry *after = nextIt == m_blocks.end() ? nullptr : nextIt->second;
    if ((before && blockEnd(before) > entry->offset) || (after && blockEnd(entry) > after->offset)) {
        rebuildGaps();
        return;
    }
    if (before && after)
        eraseGapAt(blockEnd(before));
    if (before)
        addGap(blockEnd(before), entry->offset);
    if (after)
        addGap(blockEnd(entry), after->offset);
}

void Archive::removeBlock(Entry *entry)
{
    if (entry->offset == 0)
        return;
    auto range = m_blocks.equal_range(entry->offset);
    auto it = std::find_if(range.first, range.second, [entry](const auto &item) { return item.second == entry; });
    if (it == range.second)
        return;
    if (m_blocksOverlap) {
        m_blocks.erase(it);
        rebuildGaps();
        return;
    }
    Entry *before = it == m_blocks.begin() ? nullptr : std::prev(it)->second;
    auto nextIt = std::next(it);
    Entry *after = nextIt == m_blocks.end() ? nullptr : nextIt->second;
    if (before)
        eraseGapAt(blockEnd(before));
    if (after)
        eraseGapAt(blockEnd(entry));
    m_blocks.erase(it);
    if (before && after)
        addGap(blockEnd(before), after->offset);
}

quint64 Archive::bestFit(quint64 length, quint64 avoidStart, quint64 avoidEnd) const
{
    // Ordered by (length, start): the first adequate gap is the smallest, and
    // among equal lengths the lowest in the file.
    for (auto it = m_gapsBySize.lower_bound({length, 0}); it != m_gapsBySize.end(); ++it) {
        const quint64 start = it->second;
        const quint64 end = start + it->first;
        if (end > avoidStart && start < avoidEnd)
            continue;
        return start;
    }
    return 0;
}

quint64 Archive::dataEnd() const
{
    if (m_blocks.empty())
        return 0;
    if (m_blocksOverlap)
        return m_overlapDataEnd;
    return blockEnd(std::prev(m_blocks.end())->second);
}

} // namespace Package
