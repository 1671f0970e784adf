#include "download/unitsink.h"

#include "download/compressedbody.h"
#include "download/contentcheck.h"
#include "download/downloadsink.h"
#include "download/networkfile.h"
#include "platform/replacefile.h"
#include "storage/contentlayout.h"
#include "storage/filehash.h"
#include "storage/imgarchive.h"
#include "storage/packagearchive.h"

#include <QBuffer>
#include <QFile>
#include <QHash>
#include <QPair>
#include <QtEndian>

#include <functional>

namespace {

// What a member that could not be stored in its archive reports.
const QString kArchiveWriteError = QStringLiteral("ошибка записи в архив");

// The part-wise units share their length rule: every part is partSize long
// but the last, which holds the rest.
qint64 listedPartLength(const DownloadItem &item, int part)
{
    if (item.partSize == 0)
        return -1;
    const qint64 start = qint64(part) * qint64(item.partSize);
    return qBound<qint64>(0, qint64(item.size) - start, qint64(item.partSize));
}

// Raw parts of the list's block size.
qint64 rawPartLimit(const DownloadItem &item)
{
    return item.partSize > 0 ? qint64(item.partSize) : qint64(item.size);
}

// ---------------------------------------------------------------------------

class PlainFileSink final : public UnitSink
{
public:
    using UnitSink::UnitSink;

    QString remoteName(int) const override { return ContentLayout::compressedName(m_item.path); }
    Receiver receiver() const override { return Receiver::InflateToFile; }
    CompressedBody::Limits inflateLimits() const override { return {qint64(m_item.size), -1}; }
    qint64 bodyLimit() const override { return CompressedBody::maxBodySize(m_item.size); }

    UnitOutcome check(UnitBody &body) override
    {
        // Unpacked on arrival, on the scheduler's thread; hashed here, on the
        // pool, so the two halves of the work run side by side. The target is
        // replaced only after this check, so a good old file survives a bad
        // download.
        m_md5OnDisk.clear();
        ContentCheck content(m_item.size, expectedMd5());
        if (!body.inflated || !content.sizeMatches(body.inflatedBytes))
            return UnitOutcome::CheckFailed;
        QFile in(body.tempPath);
        if (body.tempPath.isEmpty() || !in.open(QIODevice::ReadOnly))
            return UnitOutcome::Retry;
        if (content.acceptsAnyContent())
            return UnitOutcome::Done;
        const FileHash::Result result = content.addFile(in);
        in.close();
        if (result == FileHash::Result::Stopped)
            return UnitOutcome::Stopped;
        if (result != FileHash::Result::Complete)
            return UnitOutcome::Retry;
        if (!content.accepts(body.inflatedBytes))
            return UnitOutcome::CheckFailed;
        // The bytes just hashed are the file as it lies on disk, and the
        // save only renames it: the comparison takes this hash instead of
        // reading every downloaded file a second time.
        m_md5OnDisk = content.hashHex();
        return UnitOutcome::Done;
    }

    UnitOutcome save(UnitBody &body) override
    {
        const UnitOutcome replaced = replaceTarget(body.tempPath);
        if (replaced.kind != UnitOutcome::Done)
            return replaced;
        if (m_completion)
            m_completion->fileSaved(m_item.path, m_md5OnDisk);
        return replaced;
    }

private:
    QString m_md5OnDisk;
};

// Members arrive in memory and go into an archive that is already open.
class MemberSink : public UnitSink
{
public:
    using UnitSink::UnitSink;

    Receiver receiver() const override { return Receiver::Memory; }
    QString bodyPath(int) const override { return QString(); }
};

class ImgMemberSink final : public MemberSink
{
public:
    using MemberSink::MemberSink;

    QString remoteName(int) const override { return ContentLayout::imgMemberName(m_item.path, member().name); }
    qint64 bodyLimit() const override { return CompressedBody::maxBodySize(member().size); }
    QString memberName() const override { return member().name; }

    UnitOutcome check(UnitBody &body) override
    {
        const DownloadItem::ImgMember member = this->member();
        if (!body.memberBuffer || member.size < 0)
            return UnitOutcome::CheckFailed;
        ContentCheck content(member.size,
                             m_completion ? m_completion->expectedImgMemberMd5(m_item.path, member.name) : QString());
        // The announced length must be the member's before room is made for it.
        const QByteArray &compressed = body.memberBuffer->buffer();
        if (compressed.size() < 4 || !content.sizeMatches(qFromBigEndian<quint32>(compressed.constData())))
            return UnitOutcome::CheckFailed;
        body.data.reserve(member.size);
        QBuffer in;
        in.setData(compressed);
        in.open(QIODevice::ReadOnly);
        QBuffer out(&body.data);
        out.open(QIODevice::WriteOnly);
        qint64 produced = 0;
        const CompressedBody::Result result =
            CompressedBody::unpack(in, &out, {qint64(member.size), -1}, &content.hash(), nullptr, &produced);
        out.close();
        body.memberBuffer.reset();
        if (result == CompressedBody::Result::Stopped)
            return UnitOutcome::Stopped;
        if (result != CompressedBody::Result::Ok || !content.accepts(produced))
            return UnitOutcome::CheckFailed;
        return UnitOutcome::Done;
    }

    UnitOutcome save(UnitBody &body) override
    {
        ImgArchive::ArchiveEditor *editor = m_item.archiveEditor;
        // Without an open archive nothing can be stored; never report it saved.
        if (!editor)
            return UnitOutcome::fileError(targetPath(), kArchiveWriteError);
        const DownloadItem::ImgMember member = this->member();
        const int index = editor->indexOf(member.name);
        const bool written = index < 0 ? editor->append(member.name, body.data) : editor->replace(index, body.data);
        if (!written)
            return UnitOutcome::fileError(targetPath(), editor->errorString());
        if (m_completion)
            m_completion->imgMemberSaved(m_item.path, member.name);
        // The directory is written after every member so the archive is
        // consistent whenever the launcher stops.
        if (!editor->writeDirectory())
            return UnitOutcome::fileError(targetPath(), editor->errorString());
        return UnitOutcome::Done;
    }

private:
    [[nodiscard]] DownloadItem::ImgMember member() const { return m_item.imgMembers.value(m_memberIndex); }
};

class PackageMemberSink final : public MemberSink
{
public:
    using MemberSink::MemberSink;

    QString remoteName(int) const override { return ContentLayout::packageMemberName(m_item.path, member().path); }
    qint64 bodyLimit() const override
    {
        if (member().storedSize != 0)
            return qint64(member().storedSize) + 4;
        return CompressedBody::maxBodySize(member().uncompressedSize);
    }
    QString memberName() const override { return member().path; }

    UnitOutcome check(UnitBody &body) override
    {
        if (!body.memberBuffer || body.memberBuffer->size() <= 3)
            return UnitOutcome::CheckFailed;
        const DownloadItem::PackageMember member = this->member();
        const QByteArray &compressed = body.memberBuffer->buffer();
        // A stored size of 0 leaves the block's length open.
        const ContentCheck unpacked(member.uncompressedSize);
        const ContentCheck stored(member.storedSize != 0 ? qint64(member.storedSize) : ContentCheck::AnySize);
        if (!unpacked.sizeMatches(qFromBigEndian<quint32>(compressed.constData())) ||
            !stored.sizeMatches(compressed.size() - 4))
            return UnitOutcome::CheckFailed;
        // The block is stored as received, but a damaged one must not enter the
        // package as if it were intact: the stream has to unpack, to the length
        // announced, with its checksum right.
        QBuffer in;
        in.setData(compressed);
        in.open(QIODevice::ReadOnly);
        const CompressedBody::Result result =
            CompressedBody::unpack(in, nullptr, {qint64(member.uncompressedSize), -1}, nullptr, nullptr);
        if (result == CompressedBody::Result::Stopped)
            return UnitOutcome::Stopped;
        return result == CompressedBody::Result::Ok ? UnitOutcome::Done : UnitOutcome::CheckFailed;
    }

    UnitOutcome save(UnitBody &body) override
    {
        Package::Archive *package = m_item.package;
        if (!package)
            return UnitOutcome::fileError(targetPath(), kArchiveWriteError);
        if (!body.memberBuffer || body.memberBuffer->size() < 4)
            return UnitOutcome::Retry;
        const DownloadItem::PackageMember member = this->member();
        const QByteArray &compressed = body.memberBuffer->buffer();
        const quint32 uncompressedSize = qFromBigEndian<quint32>(compressed.constData());
        if (!package->addFile(member.path.toUtf8(), compressed.constData() + 4,
                              static_cast<quint32>(compressed.size() - 4), uncompressedSize, member.md5.toUtf8(),
                              false))
            return UnitOutcome::fileError(targetPath(), kArchiveWriteError);
        if (m_completion)
            m_completion->packageMemberSaved(m_item.path, member.path);
        return UnitOutcome::Done;
    }

private:
    [[nodiscard]] DownloadItem::PackageMember member() const { return m_item.packageMembers.value(m_memberIndex); }
};

// Units the server keeps in numbered parts, each waiting in a file of its own
// until the pool puts them together.
class PartFilesSink : public UnitSink
{
public:
    using UnitSink::UnitSink;

    Receiver receiver() const override { return Receiver::PartFiles; }
    QString bodyPath(int part) const override { return partPath(part); }
    QStringList temporaryFiles() const override
    {
        QStringList files;
        const int parts = partCount(m_item);
        for (int i = 0; i < parts; ++i)
            files.append(partPath(i));
        files.append(temporaryPath());
        return files;
    }
    // Audio files and archives downloaded whole are checked while they are
    // put together.
    UnitOutcome check(UnitBody &) override { return UnitOutcome::Done; }

protected:
    // Moves one part's bytes from part to out; Ok when the part is in.
    // WriteError leaves out's error text in *error.
    using PartStep = std::function<CompressedBody::Result(QFile &part, QFile &out, QString *error)>;

    // Puts the numbered parts together in outputPath through step, removing
    // each part once it is in.
    [[nodiscard]] UnitOutcome joinParts(const QString &outputPath, const PartStep &step) const
    {
        QFile out(outputPath);
        if (!out.open(TemporaryMode))
            return UnitOutcome::fileError(outputPath, out.errorString());
        const int parts = partCount(m_item);
        for (int i = 0; i < parts; ++i) {
            QFile part(partPath(i));
            if (!part.open(QIODevice::ReadOnly))
                return UnitOutcome::Retry;
            QString error;
            const CompressedBody::Result result = step(part, out, &error);
            part.close();
            switch (result) {
            case CompressedBody::Result::Ok:
                // Each part goes as soon as it is in, so the unit never needs
                // twice its size on disk.
                QFile::remove(partPath(i));
                continue;
            case CompressedBody::Result::WriteError:
                return UnitOutcome::fileError(outputPath, error);
            case CompressedBody::Result::ReadError:
                return UnitOutcome::Retry;
            case CompressedBody::Result::Stopped:
                return UnitOutcome::Stopped;
            case CompressedBody::Result::BadData:
                break;
            }
            return UnitOutcome::CheckFailed;
        }
        out.close();
        return UnitOutcome::Done;
    }
};

// Reads the members the list names out of an assembled IMG archive and
// checks each against its listed size and MD5, as the scan and the publisher
// see members: a record with sectors, its size sectors × 2048, its bytes
// those of the file from its offset for that size. A name listed twice
// matches the archive's records of that name in directory order. The file is
// read member by member, never held whole. On success *onDisk maps each
// lower-case name to the size and MD5 of its first record.
UnitOutcome checkImgMembers(const QString &path, const QVector<DownloadItem::ImgMember> &listed,
                            QHash<QString, QPair<quint32, QString>> *onDisk)
{
    QFile img(path);
    if (!img.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return UnitOutcome::Retry;
    ImgArchive::Directory directory;
    // A directory that cannot be read is damage like any other.
    if (!ImgArchive::readDirectory(img, directory))
        return UnitOutcome::CheckFailed;
    QHash<QString, QVector<const ImgArchive::DirectoryRecord *>> records;
    for (const ImgArchive::DirectoryRecord &record : qAsConst(directory.records)) {
        const QString name = QString::fromLocal8Bit(record.name);
        if (record.sectors() != 0 && !name.contains(QLatin1Char(' ')))
            records[name.toLower()].append(&record);
    }
    QHash<QString, int> taken;
    QByteArray buffer;
    onDisk->clear();
    for (const DownloadItem::ImgMember &member : listed) {
        const QString key = member.name.toLower();
        int &next = taken[key];
        const QVector<const ImgArchive::DirectoryRecord *> candidates = records.value(key);
        if (next >= candidates.size())
            return UnitOutcome::CheckFailed;
        const ImgArchive::DirectoryRecord &record = *candidates.at(next++);
        const qint64 size = qint64(record.sectors()) * ImgArchive::SectorSize;
        ContentCheck content(member.size, member.md5);
        if (member.size < 0 || !content.sizeMatches(size))
            return UnitOutcome::CheckFailed;
        // What lies beyond the end of the file is not hashed, exactly as
        // the publisher hashed it.
        const qint64 start = qint64(record.offset) * ImgArchive::SectorSize;
        const qint64 present = qBound<qint64>(0, directory.fileSize - start, size);
        if (present > 0) {
            if (!img.seek(start))
                return UnitOutcome::Retry;
            qint64 read = 0;
            const FileHash::Result result = FileHash::feed(img, content.hash(), buffer, &read, nullptr, present);
            if (result == FileHash::Result::Stopped)
                return UnitOutcome::Stopped;
            if (result != FileHash::Result::Complete || read != present)
                return UnitOutcome::Retry;
        }
        // The size was matched above; only the hash is left to judge.
        const QString md5 = content.hashHex();
        if (!content.accepts(size, md5))
            return UnitOutcome::CheckFailed;
        if (!onDisk->contains(key))
            onDisk->insert(key, {quint32(size), md5});
    }
    return UnitOutcome::Done;
}

class ImgWholeSink final : public PartFilesSink
{
public:
    using PartFilesSink::PartFilesSink;

    QString remoteName(int part) const override { return ContentLayout::compressedPartName(m_item.path, part); }
    // Whole archives come in compressed parts of at most one IMG part each.
    qint64 bodyLimit() const override { return CompressedBody::maxBodySize(ContentLayout::ImgPartSize); }
    SaveState saveState() const override { return SaveState::Unpacking; }

    // Put together and checked here, on the check pool, so that reading a
    // large archive neither holds up the saves of other units nor the
    // scheduler; the save only renames. The target is replaced only once
    // every listed member is in the archive with its listed size and MD5:
    // a host serving a damaged archive of the right size never replaces a
    // good one.
    UnitOutcome check(UnitBody &) override
    {
        m_membersOnDisk.clear();
        const QString outputPath = temporaryPath();
        qint64 total = 0;
        const UnitOutcome joined = joinParts(outputPath, [&total](QFile &part, QFile &out, QString *error) {
            qint64 produced = 0;
            const CompressedBody::Result result =
                CompressedBody::unpack(part, &out, {-1, ContentLayout::ImgPartSize}, nullptr, error, &produced);
            total += produced;
            return result;
        });
        if (joined.kind != UnitOutcome::Done)
            return joined;
        // The parts must add up to the archive the list describes; a short one
        // would leave members pointing past the end of the file. Lists that
        // give no size leave it open.
        if (!ContentCheck(m_item.size != 0 ? qint64(m_item.size) : ContentCheck::AnySize).sizeMatches(total))
            return UnitOutcome::CheckFailed;
        return checkImgMembers(outputPath, m_item.imgMembers, &m_membersOnDisk);
    }

    UnitOutcome save(UnitBody &) override
    {
        const UnitOutcome replaced = replaceTarget(temporaryPath());
        if (replaced.kind == UnitOutcome::Done && m_completion)
            m_completion->checkedImgArchiveSaved(m_item.path, m_membersOnDisk);
        return replaced;
    }

private:
    QHash<QString, QPair<quint32, QString>> m_membersOnDisk;
};

class AudioFileSink final : public PartFilesSink
{
public:
    using PartFilesSink::PartFilesSink;

    QString remoteName(int part) const override { return ContentLayout::partName(m_item.path, part); }
    qint64 bodyLimit() const override { return rawPartLimit(m_item); }
    qint64 expectedPartLength(int part) const override { return listedPartLength(m_item, part); }

    UnitOutcome save(UnitBody &) override
    {
        const QString outputPath = temporaryPath();
        ContentCheck content(m_item.size, expectedMd5());
        QByteArray buffer;
        qint64 total = 0;
        const UnitOutcome joined = joinParts(outputPath, [&](QFile &part, QFile &out, QString *error) {
            qint64 copied = 0;
            const FileHash::Result result = FileHash::feed(part, content.hash(), buffer, &copied, &out);
            total += copied;
            switch (result) {
            case FileHash::Result::Complete:
                return CompressedBody::Result::Ok;
            case FileHash::Result::Stopped:
                return CompressedBody::Result::Stopped;
            case FileHash::Result::ReadError:
                return CompressedBody::Result::ReadError;
            case FileHash::Result::WriteError:
                break;
            }
            *error = out.errorString();
            return CompressedBody::Result::WriteError;
        });
        if (joined.kind != UnitOutcome::Done)
            return joined;
        // Checked before the old file is replaced, so a bad download keeps it.
        if (!content.accepts(total))
            return UnitOutcome::CheckFailed;
        const UnitOutcome replaced = replaceTarget(outputPath);
        if (replaced.kind == UnitOutcome::Done && m_completion)
            m_completion->fileSaved(m_item.path, QString());
        return replaced;
    }
};

// A package published whole: its raw parts are written one after the other
// into a single file, which becomes the archive as it is.
class PackageWholeSink final : public UnitSink
{
public:
    using UnitSink::UnitSink;

    QString remoteName(int part) const override { return ContentLayout::partName(m_item.path, part); }
    Receiver receiver() const override { return Receiver::OneFile; }
    qint64 partOffset(int part) const override { return qint64(part) * qint64(m_item.partSize); }
    qint64 bodyLimit() const override { return rawPartLimit(m_item); }
    qint64 expectedPartLength(int part) const override { return listedPartLength(m_item, part); }
    QStringList temporaryFiles() const override { return {temporaryPath()}; }
    SaveState saveState() const override { return SaveState::Unpacking; }

    UnitOutcome check(UnitBody &) override { return UnitOutcome::Done; }

    UnitOutcome save(UnitBody &body) override
    {
        if (!body.tempFile)
            return UnitOutcome::Retry;
        const QString outputPath = body.tempFile->fileName();
        body.tempFile->close();
        body.tempFile.reset();

        QFile in(outputPath);
        if (!in.open(QIODevice::ReadOnly))
            return UnitOutcome::Retry;
        // An empty expected MD5 accepts any content, as everywhere else; the
        // size from the list must still match.
        ContentCheck content(m_item.size, m_item.md5);
        const FileHash::Result hashed = content.addFile(in);
        const qint64 size = in.size();
        in.close();
        if (hashed == FileHash::Result::Stopped)
            return UnitOutcome::Stopped;
        if (hashed != FileHash::Result::Complete)
            return UnitOutcome::Retry;
        if (!content.accepts(size))
            return UnitOutcome::CheckFailed;
        // Replaces an older archive at the target.
        const UnitOutcome replaced = replaceTarget(outputPath);
        if (replaced.kind == UnitOutcome::Done && m_completion)
            m_completion->packageArchiveSaved(m_item.path);
        return replaced;
    }
};

} // namespace

// ---------------------------------------------------------------------------

UnitSink::UnitSink(const DownloadItem &item, int memberIndex, const QString &gameDirectory, DownloadSink *completion)
    : m_item(item), m_memberIndex(memberIndex), m_completion(completion),
      m_targetPath(gameDirectory + QLatin1Char('/') + item.path), m_temporaryBase(m_targetPath)
{
}

void UnitSink::useSecondTemporaryNames()
{
    m_temporaryBase = ContentLayout::secondRequestBase(m_targetPath);
}

QString UnitSink::temporaryPath() const
{
    return ContentLayout::temporaryPath(m_temporaryBase);
}

std::unique_ptr<UnitSink> UnitSink::forItem(const DownloadItem &item, int memberIndex, const QString &gameDirectory,
                                            DownloadSink *completion)
{
    switch (item.kind) {
    case DownloadItem::ImgArchiveFile:
        if (item.whole)
            return std::make_unique<ImgWholeSink>(item, memberIndex, gameDirectory, completion);
        return std::make_unique<ImgMemberSink>(item, memberIndex, gameDirectory, completion);
    case DownloadItem::AudioFile:
        return std::make_unique<AudioFileSink>(item, memberIndex, gameDirectory, completion);
    case DownloadItem::PackageArchiveFile:
        if (item.whole)
            return std::make_unique<PackageWholeSink>(item, memberIndex, gameDirectory, completion);
        return std::make_unique<PackageMemberSink>(item, memberIndex, gameDirectory, completion);
    case DownloadItem::PlainFile:
        break;
    }
    return std::make_unique<PlainFileSink>(item, memberIndex, gameDirectory, completion);
}

int UnitSink::partCount(const DownloadItem &item)
{
    if (!item.isMultiPart())
        return 1;
    return static_cast<int>(qBound<quint32>(1, item.partCount, 1u << 20));
}

QString UnitSink::bodyPath(int) const
{
    return temporaryPath();
}

qint64 UnitSink::partOffset(int) const
{
    return 0;
}

qint64 UnitSink::expectedPartLength(int) const
{
    return -1;
}

QString UnitSink::partPath(int part) const
{
    return ContentLayout::partTemporaryPath(m_temporaryBase, part);
}

QString UnitSink::expectedMd5() const
{
    return m_completion ? m_completion->expectedMd5(m_item.path) : QString();
}

UnitOutcome UnitSink::replaceTarget(const QString &temporary) const
{
    // One rename: whoever looks sees the old file or the new one, and a
    // failed rename is a write error, never reported as saved.
    QString error;
    if (!replaceFile(temporary, targetPath(), &error))
        return UnitOutcome::fileError(targetPath(), error);
    return UnitOutcome::Done;
}
