#include "storage/imgarchive.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <QFileInfo>
#include <QIODevice>
#include <QMutexLocker>
#include <QtEndian>

#include "core/mainlog.h"
#include "core/stopflag.h"
#include "platform/replacefile.h"
#include "storage/contentlayout.h"

namespace ImgArchive {

namespace {

constexpr int NameFieldSize = 24;
constexpr int PlaceholderLength = int(sizeof(PlaceholderName)) - 1;
constexpr qint64 CopyChunk = 1024 * 1024;

quint64 sectorsOfFile(qint64 fileSize)
{
    return quint64(fileSize + SectorSize - 1) / quint64(SectorSize);
}

// UTF-8 cut to 23 bytes at a character boundary, so a cut name stays valid text.
QByteArray storedName(const QString &name)
{
    QByteArray bytes = name.toUtf8();
    if (bytes.size() > MaxNameBytes) {
        int cut = MaxNameBytes;
        while (cut > 0 && (quint8(bytes.at(cut)) & 0xC0) == 0x80)
            --cut;
        bytes.truncate(cut);
    }
    return bytes;
}

void putRecord(char *out, quint32 offset, quint16 streamingSize, quint16 sizeInArchive, const QByteArray &name)
{
    qToLittleEndian<quint32>(offset, out);
    qToLittleEndian<quint16>(streamingSize, out + 4);
    qToLittleEndian<quint16>(sizeInArchive, out + 6);
    std::memset(out + 8, 0, NameFieldSize);
    std::memcpy(out + 8, name.constData(), size_t(std::min<int>(name.size(), MaxNameBytes)));
}

void putHeader(char *out, quint32 count)
{
    std::memcpy(out, StaticMagic, 4);
    qToLittleEndian<quint32>(count, out + 4);
    putRecord(out + HeaderSize, 0, 0, 0, QByteArray(PlaceholderName));
}

// Why readDirectory() refused a file, for the log.
QString directoryFault(const Directory &directory)
{
    if (quint64(directory.count) * quint64(RecordSize) > quint64(directory.fileSize - HeaderSize))
        return QStringLiteral("record count %1 does not fit a file of %2 bytes")
            .arg(directory.count)
            .arg(directory.fileSize);
    return QStringLiteral("directory of %1 records cannot be read").arg(directory.count);
}

void logLine(const QString &path, const QString &text)
{
    writeMainLog("[ArchiveEditor] %s: %s", qUtf8Printable(path), qUtf8Printable(text));
}

} // namespace

bool DirectoryRecord::isPlaceholder() const
{
    return name.startsWith(QByteArray::fromRawData(PlaceholderName, PlaceholderLength));
}

bool Directory::isStaticHeader() const
{
    return magic == QByteArray(StaticMagic) && count >= 1 && !records.isEmpty() && records.first().isPlaceholder();
}

qint64 Directory::directoryEnd() const
{
    if (isStaticHeader())
        return DirectoryAreaSize;
    return HeaderSize + qint64(count) * RecordSize;
}

bool Directory::holds(const DirectoryRecord &record) const
{
    const quint64 sectors = record.sectors();
    if (quint64(record.offset) + sectors > sectorsOfFile(fileSize))
        return false;
    return sectors == 0 || qint64(record.offset) * SectorSize >= directoryEnd();
}

bool readDirectory(QIODevice &device, Directory &directory)
{
    directory = Directory();
    directory.fileSize = device.size();
    if (!device.seek(0))
        return false;
    // Too short to hold a count (an empty file, a creation cut off): an archive
    // without records, which the editor turns into a sound one on close.
    if (directory.fileSize < HeaderSize)
        return true;
    const QByteArray header = device.read(HeaderSize);
    if (header.size() != HeaderSize)
        return false;
    directory.magic = header.left(4);
    directory.count = qFromLittleEndian<quint32>(header.constData() + 4);
    // The count is untrusted: bound it by what the file can hold before
    // allocating anything for it.
    if (quint64(directory.count) > quint64(directory.fileSize - HeaderSize) / quint64(RecordSize))
        return false;
    if (directory.count == 0)
        return true;
    const qint64 bytes = qint64(directory.count) * RecordSize;
    const QByteArray table = device.read(bytes);
    if (table.size() != bytes)
        return false;
    directory.records.reserve(int(directory.count));
    for (quint32 i = 0; i < directory.count; ++i) {
        const char *raw = table.constData() + qint64(i) * RecordSize;
        DirectoryRecord record;
        record.offset = qFromLittleEndian<quint32>(raw);
        record.streamingSize = qFromLittleEndian<quint16>(raw + 4);
        record.sizeInArchive = qFromLittleEndian<quint16>(raw + 6);
        const char *name = raw + 8;
        const void *zero = std::memchr(name, 0, NameFieldSize);
        const int length = zero ? int(static_cast<const char *>(zero) - name) : NameFieldSize;
        record.name = QByteArray(name, length);
        directory.records.append(record);
    }
    return true;
}

// ---------------------------------------------------------------------------

ArchiveEditor::ArchiveEditor(const QString &path, QObject *parent) : QObject(parent), m_path(path) {}

ArchiveEditor::~ArchiveEditor()
{
    close();
}

bool ArchiveEditor::isOpen() const
{
    QMutexLocker locker(&m_mutex);
    return m_file.isOpen();
}

bool ArchiveEditor::open()
{
    QMutexLocker locker(&m_mutex);
    // Reopening must not lose what was added since the directory was last
    // written: the records are read again from the file below.
    if (m_file.isOpen()) {
        (void)writeDirectoryLocked();
        closeLocked();
    }
    m_error.clear();
    records.clear();
    m_storedCount = 0;

    m_file.setFileName(m_path);
    // ExistingOnly: a missing archive is an error, not a new empty file.
    if (!m_file.open(QIODevice::ReadWrite | QIODevice::ExistingOnly)) {
        fail(QStringLiteral("cannot open: %1").arg(m_file.errorString()));
        return false;
    }
    Directory directory;
    if (!readDirectory(m_file, directory)) {
        m_file.close();
        fail(directoryFault(directory));
        return false;
    }
    m_storedCount = directory.count;
    records.reserve(directory.records.size());
    for (const DirectoryRecord &stored : qAsConst(directory.records)) {
        if (stored.isPlaceholder())
            continue;
        if (!directory.holds(stored)) {
            logLine(m_path, QStringLiteral("dropped damaged record \"%1\" (offset %2, %3 sectors)")
                                .arg(QString::fromUtf8(stored.name))
                                .arg(stored.offset)
                                .arg(stored.sectors()));
            continue;
        }
        Record record;
        record.offset = stored.offset;
        record.streamingSize = stored.streamingSize;
        record.sizeInArchive = stored.sizeInArchive;
        record.name = QString::fromUtf8(stored.name);
        records.append(record);
    }
    return true;
}

bool ArchiveEditor::close()
{
    QMutexLocker locker(&m_mutex);
    if (!m_file.isOpen())
        return true;
    const bool written = writeDirectoryLocked();
    closeLocked();
    return written;
}

void ArchiveEditor::closeLocked()
{
    m_file.flush();
    m_file.close();
}

int ArchiveEditor::indexOf(const QString &name) const
{
    QMutexLocker locker(&m_mutex);
    if (!m_file.isOpen() || name.isEmpty())
        return -1;
    for (int i = 0; i < records.size(); ++i) {
        const QString &candidate = records.at(i).name;
        if (!candidate.isEmpty() && candidate.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

bool ArchiveEditor::append(const QString &name, const QByteArray &data)
{
    QMutexLocker locker(&m_mutex);
    if (!m_file.isOpen())
        return false;
    m_error.clear();

    // A name that would be cut, hidden as the placeholder or dropped by the
    // next rebuild would not be found again, and the member would be fetched
    // and appended anew on every run.
    const QByteArray encoded = name.toUtf8();
    if (encoded.isEmpty() || encoded.size() > MaxNameBytes || encoded.contains('\0') || encoded.contains(' ') ||
        encoded.startsWith(PlaceholderName)) {
        fail(QStringLiteral("refused member name \"%1\"").arg(name));
        return false;
    }
    const qint64 sectors = (qint64(data.size()) + SectorSize - 1) / SectorSize;
    if (sectors > 0xFFFF) {
        fail(QStringLiteral("member \"%1\" is too large for a record (%2 sectors)").arg(name).arg(sectors));
        return false;
    }
    int named = 0;
    for (const Record &record : qAsConst(records))
        named += record.name.isEmpty() ? 0 : 1;
    // The placeholder and the new record must both still fit.
    if (named + 2 > directoryCapacityLocked()) {
        fail(QStringLiteral("directory full, member \"%1\" not added (%2 members)").arg(name).arg(named));
        return false;
    }
    const quint32 start = endSectorLocked();
    if (quint64(start) + quint64(sectors) > 0xFFFFFFFFull) {
        fail(QStringLiteral("member \"%1\" would lie beyond the last addressable sector").arg(name));
        return false;
    }
    if (!writeSectorsLocked(start, data))
        return false;
    Record record;
    record.offset = start;
    record.streamingSize = quint16(sectors);
    record.sizeInArchive = 0;
    record.name = name;
    records.append(record);
    return true;
}

bool ArchiveEditor::replace(int index, const QByteArray &data)
{
    QMutexLocker locker(&m_mutex);
    if (!m_file.isOpen() || !validIndexLocked(index))
        return false;
    m_error.clear();
    const qint64 sectors = (qint64(data.size()) + SectorSize - 1) / SectorSize;
    if (sectors > 0xFFFF) {
        fail(QStringLiteral("member \"%1\" is too large for a record (%2 sectors)")
                 .arg(records.at(index).name)
                 .arg(sectors));
        return false;
    }
    Record &record = records[index];
    const bool moves = qint64(record.sectors()) < sectors || sharesSectorsLocked(index);
    // Computed with the record still in the list, as it may be the last one.
    const quint32 target = moves ? endSectorLocked() : record.offset;
    if (quint64(target) + quint64(sectors) > 0xFFFFFFFFull) {
        fail(QStringLiteral("member \"%1\" would lie beyond the last addressable sector").arg(record.name));
        return false;
    }
    if (!writeSectorsLocked(target, data)) {
        // Written in place, the old content is gone; a moved member still has
        // its old sectors intact and keeps its old record.
        if (!moves)
            record.name.clear();
        return false;
    }
    record.offset = target;
    record.streamingSize = quint16(sectors);
    record.sizeInArchive = 0;
    return true;
}

void ArchiveEditor::remove(int index)
{
    QMutexLocker locker(&m_mutex);
    if (!m_file.isOpen() || !validIndexLocked(index))
        return;
    records[index].name.clear();
}

QByteArray ArchiveEditor::read(int index)
{
    QMutexLocker locker(&m_mutex);
    if (!m_file.isOpen() || !validIndexLocked(index))
        return QByteArray();
    const Record &record = records.at(index);
    if (!m_file.seek(qint64(record.offset) * SectorSize))
        return QByteArray();
    return m_file.read(qint64(record.sectors()) * SectorSize);
}

quint32 ArchiveEditor::endSector() const
{
    QMutexLocker locker(&m_mutex);
    if (!m_file.isOpen())
        return DirectorySectors;
    return endSectorLocked();
}

quint32 ArchiveEditor::endSectorLocked() const
{
    // The end of the member that ends last, not merely of the one with the
    // greatest offset, and never inside the directory area: a damaged or
    // foreign directory must not make an append overwrite a member or the
    // directory itself.
    quint64 end = DirectorySectors;
    for (const Record &record : records) {
        if (!record.name.isEmpty())
            end = std::max<quint64>(end, quint64(record.offset) + record.sectors());
    }
    return quint32(std::min<quint64>(end, 0xFFFFFFFFull));
}

bool ArchiveEditor::sharesSectorsLocked(int index) const
{
    const Record &own = records.at(index);
    const quint64 start = own.offset;
    const quint64 end = start + own.sectors();
    for (int i = 0; i < records.size(); ++i) {
        const Record &other = records.at(i);
        if (i == index || other.name.isEmpty() || other.sectors() == 0)
            continue;
        if (other.offset < end && start < quint64(other.offset) + other.sectors())
            return true;
    }
    return false;
}

int ArchiveEditor::directoryCapacityLocked() const
{
    // The directory may grow up to the static area, or up to the first member
    // of an archive in some other layout, whichever comes first.
    qint64 limit = DirectoryAreaSize;
    for (const Record &record : records) {
        if (!record.name.isEmpty() && record.sectors() > 0)
            limit = std::min(limit, qint64(record.offset) * SectorSize);
    }
    if (limit < HeaderSize)
        return 0;
    return int((limit - HeaderSize) / RecordSize);
}

bool ArchiveEditor::writeDirectory()
{
    QMutexLocker locker(&m_mutex);
    if (!m_file.isOpen())
        return false;
    m_error.clear();
    return writeDirectoryLocked();
}

bool ArchiveEditor::writeDirectoryLocked()
{
    std::stable_sort(records.begin(), records.end(), [](const Record &a, const Record &b) { return a.name < b.name; });
    int named = 0;
    for (const Record &record : qAsConst(records))
        named += record.name.isEmpty() ? 0 : 1;
    const int capacity = directoryCapacityLocked();
    if (named + 1 > capacity) {
        fail(QStringLiteral("directory not written: %1 records do not fit into room for %2")
                 .arg(named + 1)
                 .arg(capacity));
        return false;
    }
    const qint64 newBytes = HeaderSize + qint64(named + 1) * RecordSize;
    // Clear what is left of a longer previous directory, but never past the
    // room the directory may use.
    const qint64 roomBytes = HeaderSize + qint64(capacity) * RecordSize;
    const qint64 oldBytes = std::min(HeaderSize + qint64(m_storedCount) * RecordSize, roomBytes);
    QByteArray buffer(int(std::max(newBytes, oldBytes)), '\0');
    char *out = buffer.data();
    putHeader(out, quint32(named + 1));
    out += HeaderSize + RecordSize;
    for (const Record &record : qAsConst(records)) {
        if (record.name.isEmpty())
            continue;
        putRecord(out, record.offset, record.streamingSize, record.sizeInArchive, storedName(record.name));
        out += RecordSize;
    }
    if (!m_file.seek(0) || m_file.write(buffer) != buffer.size()) {
        fail(QStringLiteral("directory write failed: %1").arg(m_file.errorString()));
        return false;
    }
    m_storedCount = quint32(named + 1);
    if (!m_file.resize(qint64(endSectorLocked()) * SectorSize) || !m_file.flush()) {
        fail(QStringLiteral("cannot finish the archive: %1").arg(m_file.errorString()));
        return false;
    }
    return true;
}

bool ArchiveEditor::validIndexLocked(int index) const
{
    return index >= 0 && index < records.size() && !records.at(index).name.isEmpty();
}

bool ArchiveEditor::writeSectorsLocked(quint32 offset, const QByteArray &data)
{
    QByteArray padded = data;
    const qint64 sectors = (qint64(data.size()) + SectorSize - 1) / SectorSize;
    padded.append(QByteArray(int(sectors * SectorSize - data.size()), '\0'));
    if (!m_file.seek(qint64(offset) * SectorSize) || m_file.write(padded) != padded.size() || !m_file.flush()) {
        fail(QStringLiteral("member write at sector %1 failed: %2").arg(offset).arg(m_file.errorString()));
        return false;
    }
    return true;
}

QVector<Record> ArchiveEditor::recordList() const
{
    QMutexLocker locker(&m_mutex);
    return records;
}

QString ArchiveEditor::errorString() const
{
    QMutexLocker locker(&m_mutex);
    return m_error;
}

void ArchiveEditor::fail(const QString &text)
{
    m_error = text;
    logLine(m_path, text);
}

// ---------------------------------------------------------------------------

bool createEmpty(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        logLine(path, QStringLiteral("cannot create: %1").arg(file.errorString()));
        return false;
    }
    QByteArray header(int(HeaderSize + RecordSize), '\0');
    putHeader(header.data(), 1);
    const bool ok = file.write(header) == header.size() && file.resize(DirectoryAreaSize) && file.flush();
    file.close();
    if (!ok || file.error() != QFileDevice::NoError) {
        logLine(path, QStringLiteral("cannot write an empty archive: %1").arg(file.errorString()));
        return false;
    }
    return true;
}

bool isStaticHeader(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(HeaderSize + RecordSize);
    if (head.size() < HeaderSize + 8 + PlaceholderLength)
        return false;
    return head.startsWith(StaticMagic) && qFromLittleEndian<quint32>(head.constData() + 4) >= 1 &&
           std::memcmp(head.constData() + 16, PlaceholderName, PlaceholderLength) == 0;
}

namespace {

// Records may share sectors: a game archive edited by other tools can point
// several names at one copy of the data on purpose. Dropping them would lose
// members nothing fetches again, and copying each record separately would
// write the shared data once per name (63 records on one sector rebuild to
// half a megabyte; at the format's limits, terabytes). So overlapping records
// are merged into regions of the source, each region is copied once, and
// every record keeps pointing into its copy: the new archive never holds more
// member data than the source did.
struct Region
{
    quint64 start = 0; // sectors of the source
    quint64 end = 0;
    quint64 newStart = 0;
    bool placed = false;
    bool copied = false;
};

// What a rebuild writes: the records it keeps, the regions their data lies
// in, and the new directory area.
struct RebuildPlan
{
    QVector<DirectoryRecord> kept;
    std::vector<Region> regions;
    std::vector<int> regionOf; // by kept index; -1 for a record without data
    QByteArray area;
};

// Chooses the records to keep and where their data goes. False with *why
// (dropped records are logged when `log` is set) when the archive cannot be
// rebuilt. *dropped counts the records left out, the placeholder aside.
bool planRebuild(const QString &path, const Directory &directory, RebuildPlan &plan, QString *why, bool log = true,
                 int *dropped = nullptr)
{
    QVector<DirectoryRecord> &kept = plan.kept;
    kept.reserve(directory.records.size());
    int droppedRecords = 0;
    for (const DirectoryRecord &record : qAsConst(directory.records)) {
        if (record.isPlaceholder())
            continue;
        if (QString::fromLocal8Bit(record.name).contains(QLatin1Char(' '))) {
            ++droppedRecords;
            continue;
        }
        if (!directory.holds(record)) {
            ++droppedRecords;
            if (log)
                logLine(path, QStringLiteral("rebuild: dropped damaged record \"%1\" (offset %2, %3 sectors)")
                                  .arg(QString::fromLocal8Bit(record.name))
                                  .arg(record.offset)
                                  .arg(record.sectors()));
            continue;
        }
        kept.append(record);
    }
    if (dropped)
        *dropped = droppedRecords;
    // A directory written past sector 200 would overwrite the first members.
    if (kept.size() + 1 > MaxRecords) {
        *why = QStringLiteral("%1 members do not fit the directory area (at most %2)")
                   .arg(kept.size())
                   .arg(MaxRecords - 1);
        return false;
    }

    std::vector<Region> &regions = plan.regions;
    plan.regionOf.assign(size_t(kept.size()), -1);
    QVector<int> bySector;
    for (int i = 0; i < kept.size(); ++i) {
        if (kept.at(i).sectors() > 0)
            bySector.append(i);
    }
    std::sort(bySector.begin(), bySector.end(),
              [&kept](int a, int b) { return kept.at(a).offset < kept.at(b).offset; });
    for (int i : qAsConst(bySector)) {
        const quint64 start = kept.at(i).offset;
        const quint64 end = start + kept.at(i).sectors();
        if (regions.empty() || start >= regions.back().end)
            regions.push_back({start, end});
        else
            regions.back().end = std::max(regions.back().end, end);
        plan.regionOf[size_t(i)] = int(regions.size()) - 1;
    }

    // New offsets: packed from sector 200 on, each region where the first of
    // its records comes in directory order; without shared sectors that is
    // every member in directory order.
    plan.area = QByteArray(int(DirectoryAreaSize), '\0');
    putHeader(plan.area.data(), quint32(kept.size() + 1));
    quint64 next = DirectorySectors;
    for (int i = 0; i < kept.size(); ++i) {
        const DirectoryRecord &record = kept.at(i);
        quint64 offset = next;
        if (plan.regionOf[size_t(i)] >= 0) {
            Region &region = regions[size_t(plan.regionOf[size_t(i)])];
            if (!region.placed) {
                region.newStart = next;
                region.placed = true;
                next += region.end - region.start;
            }
            offset = region.newStart + (record.offset - region.start);
        }
        // Only reachable from a source of several terabytes.
        if (offset + record.sectors() > 0xFFFFFFFFull) {
            *why = QStringLiteral("member \"%1\" would lie beyond the last addressable sector")
                       .arg(QString::fromLocal8Bit(record.name));
            return false;
        }
        putRecord(plan.area.data() + HeaderSize + RecordSize * (i + 1), quint32(offset), record.streamingSize,
                  record.sizeInArchive, storedName(QString::fromLocal8Bit(record.name)));
    }
    return true;
}

// Writes the planned directory and copies each region once, in the order of
// its first record. An empty result means everything is in tmp.
QString copyPlanned(QFile &source, QFile &tmp, const Directory &directory, RebuildPlan &plan,
                    const std::function<void(quint64, quint64)> &reportProgress)
{
    if (tmp.write(plan.area) != plan.area.size())
        return QStringLiteral("directory write failed: %1").arg(tmp.errorString());
    const QVector<DirectoryRecord> &kept = plan.kept;
    QByteArray chunk;
    for (int i = 0; i < kept.size(); ++i) {
        const DirectoryRecord &record = kept.at(i);
        if (plan.regionOf[size_t(i)] >= 0 && !plan.regions[size_t(plan.regionOf[size_t(i)])].copied) {
            Region &region = plan.regions[size_t(plan.regionOf[size_t(i)])];
            region.copied = true;
            const qint64 from = qint64(region.start) * SectorSize;
            const qint64 length = qint64(region.end - region.start) * SectorSize;
            // The last member may end inside the file's final, partial sector;
            // the rest of its last sector is written as zeros.
            const qint64 available = std::min(length, directory.fileSize - from);
            if (!source.seek(from) || !tmp.seek(qint64(region.newStart) * SectorSize))
                return QStringLiteral("seek failed at member \"%1\"").arg(QString::fromLocal8Bit(record.name));
            qint64 copied = 0;
            while (copied < length) {
                if (isStopRequested())
                    return QStringLiteral("stopped");
                const qint64 want = std::min(CopyChunk, length - copied);
                const qint64 fromSource = std::max<qint64>(0, std::min(want, available - copied));
                chunk = fromSource > 0 ? source.read(fromSource) : QByteArray();
                if (chunk.size() != fromSource)
                    return QStringLiteral("read failed at member \"%1\": %2")
                        .arg(QString::fromLocal8Bit(record.name), source.errorString());
                chunk.append(QByteArray(int(want - fromSource), '\0'));
                if (tmp.write(chunk) != chunk.size())
                    return QStringLiteral("write failed: %1").arg(tmp.errorString());
                copied += want;
            }
        }
        reportProgress(quint64(kept.size()), quint64(i + 1));
    }
    if (!tmp.flush())
        return QStringLiteral("flush failed: %1").arg(tmp.errorString());
    tmp.close();
    if (tmp.error() != QFileDevice::NoError)
        return QStringLiteral("close failed: %1").arg(tmp.errorString());
    return QString();
}

} // namespace

bool rebuild(const QString &path, const RebuildProgress &progress)
{
    const QFileInfo info(path);
    const std::function<void(quint64, quint64)> reportProgress = [&](quint64 maxValue, quint64 currentValue) {
        if (progress.progress)
            progress.progress(maxValue, currentValue);
    };
    if (progress.currentFile)
        progress.currentFile(info.fileName());
    reportProgress(0, 0);

    QFile source(path);
    if (!source.open(QIODevice::ReadOnly)) {
        logLine(path, QStringLiteral("rebuild: cannot open: %1").arg(source.errorString()));
        return false;
    }
    Directory directory;
    if (!readDirectory(source, directory)) {
        logLine(path, QStringLiteral("rebuild: ") + directoryFault(directory));
        return false;
    }

    // Plan: which records stay and where their data goes.
    RebuildPlan plan;
    QString why;
    if (!planRebuild(path, directory, plan, &why)) {
        logLine(path, QStringLiteral("rebuild: %1; left as it is").arg(why));
        return false;
    }

    // Copy: the new archive beside the old one.
    const QString tmpPath =
        ContentLayout::temporaryPath(info.absolutePath() + QLatin1Char('/') + info.baseName() + QStringLiteral(".img"));
    if (QFileInfo(tmpPath).absoluteFilePath() == info.absoluteFilePath()) {
        logLine(path, QStringLiteral("rebuild: the archive's own name is its temporary name; left as it is"));
        return false;
    }
    QFile tmp(tmpPath);
    if (!tmp.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        logLine(path, QStringLiteral("rebuild: cannot create %1: %2").arg(tmpPath, tmp.errorString()));
        return false;
    }
    why = copyPlanned(source, tmp, directory, plan, reportProgress);
    if (!why.isEmpty()) {
        logLine(path, QStringLiteral("rebuild: %1; left as it is").arg(why));
        tmp.close();
        tmp.remove();
        return false;
    }
    source.close();

    // Commit: replace in one step, so that a crash leaves either the old or
    // the new archive under the name, never neither.
    QString error;
    if (!replaceFile(tmpPath, path, &error)) {
        QFile::remove(tmpPath);
        logLine(path, QStringLiteral("rebuild: cannot replace the archive: %1; left as it is").arg(error));
        return false;
    }
    return true;
}

bool measureUsage(const QString &path, Usage *usage)
{
    QFile source(path);
    if (!source.open(QIODevice::ReadOnly))
        return false;
    Directory directory;
    if (!readDirectory(source, directory))
        return false;
    RebuildPlan plan;
    QString why;
    int dropped = 0;
    if (!planRebuild(path, directory, plan, &why, false, &dropped))
        return false;
    quint64 memberSectors = 0;
    for (const Region &region : plan.regions)
        memberSectors += region.end - region.start;
    usage->fileBytes = directory.fileSize;
    usage->compactBytes = DirectoryAreaSize + qint64(memberSectors) * SectorSize;
    usage->droppedRecords = dropped;
    usage->staticHeader = directory.isStaticHeader();
    return true;
}

bool rebuildDue(const QString &path, bool reclaimEverything)
{
    Usage usage;
    if (!measureUsage(path, &usage) || !usage.staticHeader)
        return true;
    if (reclaimEverything)
        return usage.unusedBytes() > 0 || usage.droppedRecords > 0;
    return usage.unusedBytes() > std::min(usage.fileBytes / 5, UnusedBytesLimit);
}

} // namespace ImgArchive
