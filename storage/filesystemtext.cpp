// FileSystem's list text: the form of "sync.lst" and of the saved local state
// (which adds modification times), and the normal order both are kept in.

#include "storage/filesystem.h"

#include <algorithm>

#include <QSet>
#include <QVector>

namespace {
quint32 toU32(const QStringRef &field)
{
    bool ok = false;
    const uint value = field.toUInt(&ok);
    return ok ? value : 0;
}

qint32 toI32(const QStringRef &field)
{
    bool ok = false;
    const int value = field.toInt(&ok);
    return ok ? value : 0;
}

// The blank-separated fields of one line, empty ones included, without a
// vector per line: a list of tens of thousands of lines was mostly
// allocations. Fields past the eighth are counted, not kept; no line reads
// them.
class Fields final
{
public:
    explicit Fields(const QStringRef &line)
    {
        int start = 0;
        const int length = line.size();
        for (int i = 0; i <= length; ++i) {
            if (i < length && line.at(i) != QLatin1Char(' '))
                continue;
            if (m_count < Kept)
                m_fields[m_count] = line.mid(start, i - start);
            ++m_count;
            start = i + 1;
        }
    }
    [[nodiscard]] int size() const { return m_count; }
    [[nodiscard]] QStringRef at(int index) const
    {
        return index < qMin(m_count, Kept) ? m_fields[index] : QStringRef();
    }

private:
    static constexpr int Kept = 8;
    QStringRef m_fields[Kept];
    int m_count = 0;
};

QStringRef fieldAt(const Fields &fields, int index)
{
    return fields.at(index);
}

// A stable sort of what is already in order changes nothing, but still costs
// n log n comparisons of long paths; saved lists and the published list
// arrive in order, so one linear look usually settles it.
template <typename List, typename Less> void sortIfNeeded(List &list, Less less)
{
    if (!std::is_sorted(list.begin(), list.end(), less))
        std::stable_sort(list.begin(), list.end(), less);
}

// Stable sort by key, then drop unnamed items and every item whose key equals
// the previous kept one's, so the first of a run stays.
template <typename Key> void sortAndDeduplicate(FileSystem::EntryList &list, Key key)
{
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto &e) { return e->name.isEmpty(); }), list.end());
    sortIfNeeded(list, [&](const auto &a, const auto &b) { return key(*a) < key(*b); });
    list.erase(std::unique(list.begin(), list.end(), [&](const auto &a, const auto &b) { return key(*a) == key(*b); }),
               list.end());
}
} // namespace

void FileSystem::normalize()
{
    directories.removeAll(QString());
    sortIfNeeded(directories, std::less<QString>());
    directories.erase(std::unique(directories.begin(), directories.end()), directories.end());

    sortAndDeduplicate(entries, [](const FileEntry &e) -> const QString & { return e.path; });
    for (auto &[id, members] : imgMembers)
        sortAndDeduplicate(members, [](const FileEntry &e) -> const QString & { return e.name; });
    // Package members sort by name and deduplicate by path; both hold the full member path.
    for (auto &[id, members] : rpakMembers) {
        members.erase(std::remove_if(members.begin(), members.end(), [](const auto &e) { return e->name.isEmpty(); }),
                      members.end());
        sortIfNeeded(members, [](const auto &a, const auto &b) { return a->name < b->name; });
        members.erase(std::unique(members.begin(), members.end(),
                                  [](const auto &a, const auto &b) { return a->path == b->path; }),
                      members.end());
    }
}

void FileSystem::serialize(QByteArray &out, bool withModificationTimes) const
{
    out.clear();
    out.reserve(static_cast<int>(qMin<size_t>(directories.size() * 32 + entries.size() * 96, 256u << 20)));
    const char space = ' ';
    out.append("[directories]\n");
    for (const QString &directory : directories) {
        if (directory.isEmpty())
            continue;
        out.append(directory.toUtf8()).append('\n');
    }
    out.append("\n[entries]\n");
    for (const auto &e : entries) {
        if (e->name.isEmpty())
            continue;
        out.append(e->path.toUtf8()).append(space).append(e->name.toUtf8()).append(space);
        switch (e->kind) {
        case FileEntry::KindImgArchive:
            out.append("img_archive ").append(QByteArray::number(e->size)).append(space);
            out.append(QByteArray::number(e->archiveId)).append(space);
            out.append(QByteArray::number(e->blockCount)).append(space).append(QByteArray::number(e->extra));
            // Last, so that a state written by an older launcher (and an
            // older launcher reading this one) simply goes without it.
            if (withModificationTimes)
                out.append(space).append(QByteArray::number(e->mtime));
            break;
        case FileEntry::KindAudioFile:
            out.append("audio_file ").append(QByteArray::number(e->size)).append(space);
            out.append(e->md5.toUtf8()).append(space).append(QByteArray::number(e->blockCount)).append(space);
            out.append(QByteArray::number(e->blockSize));
            if (withModificationTimes)
                out.append(space).append(QByteArray::number(e->mtime));
            break;
        case FileEntry::KindPackageArchive:
            out.append("rpak_archive ").append(QByteArray::number(e->size)).append(space);
            out.append(QByteArray::number(e->archiveId)).append(space);
            out.append(QByteArray::number(e->blockCount)).append(space).append(QByteArray::number(e->blockSize));
            break;
        default:
            out.append("file ").append(QByteArray::number(e->size)).append(space).append(e->md5.toUtf8());
            if (withModificationTimes)
                out.append(space).append(QByteArray::number(e->mtime));
            break;
        }
        out.append('\n');
    }
    // Archives that share an id (only a damaged or hand-written list has them)
    // share one member list; it is written once, or reading the text back
    // would append it once per archive and the list would double with every
    // save and load.
    QSet<qint32> written;
    for (const auto &e : entries) {
        if (e->kind != FileEntry::KindImgArchive || e->name.isEmpty() || written.contains(e->archiveId))
            continue;
        written.insert(e->archiveId);
        out.append("\n[img] ").append(QByteArray::number(e->archiveId)).append('\n');
        const auto list = imgMembers.find(e->archiveId);
        if (list == imgMembers.end())
            continue;
        for (const auto &m : list->second) {
            if (m->name.isEmpty())
                continue;
            out.append(m->name.toUtf8()).append(space).append(QByteArray::number(m->size)).append(space);
            out.append(m->md5.toUtf8()).append('\n');
        }
    }
    // An unnamed (blanked) package entry is not listed above, so its section
    // would only come back as an orphan member list.
    written.clear();
    for (const auto &e : entries) {
        if (e->kind != FileEntry::KindPackageArchive || e->name.isEmpty() || written.contains(e->archiveId))
            continue;
        written.insert(e->archiveId);
        out.append("\n[rpak] ").append(QByteArray::number(e->archiveId)).append('\n');
        const auto list = rpakMembers.find(e->archiveId);
        if (list == rpakMembers.end())
            continue;
        for (const auto &m : list->second) {
            out.append(m->path.toUtf8()).append(space).append(m->name.toUtf8()).append(space);
            out.append(QByteArray::number(m->size)).append(space).append(QByteArray::number(m->extra)).append(space);
            out.append(m->md5.toUtf8()).append('\n');
        }
    }
}

void FileSystem::parse(const QByteArray &bytes, bool withModificationTimes)
{
    enum class Section { None, Directories, Entries, Img, Rpak };
    const QString text =
        QString::fromUtf8(bytes.constData(), static_cast<int>(qstrnlen(bytes.constData(), bytes.size())));
    Section section = Section::None;
    const QVector<QStringRef> lines = text.splitRef(QLatin1Char('\n'), Qt::KeepEmptyParts);
    for (const QStringRef &line : lines) {
        if (line.isEmpty())
            continue;
        if (line == QLatin1String("[directories]")) {
            section = Section::Directories;
            continue;
        }
        if (line == QLatin1String("[entries]")) {
            section = Section::Entries;
            continue;
        }
        if (line.startsWith(QLatin1String("[img]"))) {
            section = Section::Img;
            currentImgId = toI32(line.mid(6));
            imgMembers[currentImgId];
            continue;
        }
        if (line.startsWith(QLatin1String("[rpak]"))) {
            section = Section::Rpak;
            currentRpakId = toI32(line.mid(7));
            rpakMembers[currentRpakId];
            continue;
        }
        switch (section) {
        case Section::None:
            break;
        case Section::Directories:
            directories.append(line.toString());
            break;
        case Section::Entries: {
            const Fields f(line);
            if (f.size() < 4)
                break;
            auto e = std::make_unique<FileEntry>();
            e->path = f.at(0).toString();
            e->name = f.at(1).toString();
            const QStringRef word = f.at(2);
            e->size = toU32(f.at(3));
            if (word == QLatin1String("img_archive")) {
                e->kind = FileEntry::KindImgArchive;
                e->archiveId = toI32(fieldAt(f, 4));
                e->blockCount = toU32(fieldAt(f, 5));
                e->extra = toU32(fieldAt(f, 6));
                if (withModificationTimes)
                    e->mtime = toU32(fieldAt(f, 7));
            } else if (word == QLatin1String("audio_file")) {
                e->kind = FileEntry::KindAudioFile;
                e->md5 = fieldAt(f, 4).toString();
                e->blockCount = toU32(fieldAt(f, 5));
                e->blockSize = toU32(fieldAt(f, 6));
                if (withModificationTimes)
                    e->mtime = toU32(fieldAt(f, 7));
            } else if (word == QLatin1String("rpak_archive")) {
                e->kind = FileEntry::KindPackageArchive;
                e->archiveId = toI32(fieldAt(f, 4));
                e->blockCount = toU32(fieldAt(f, 5));
                e->blockSize = toU32(fieldAt(f, 6));
                e->md5 = fieldAt(f, 7).toString();
            } else {
                e->md5 = fieldAt(f, 4).toString();
                if (withModificationTimes)
                    e->mtime = toU32(fieldAt(f, 5));
            }
            entries.push_back(std::move(e));
            break;
        }
        case Section::Img: {
            const Fields f(line);
            if (f.size() != 3)
                break;
            auto m = std::make_unique<FileEntry>();
            m->name = f.at(0).toString();
            m->size = toU32(f.at(1));
            m->md5 = f.at(2).toString();
            imgMembers[currentImgId].push_back(std::move(m));
            break;
        }
        case Section::Rpak: {
            const Fields f(line);
            if (f.size() != 5)
                break;
            auto m = std::make_unique<FileEntry>();
            m->path = f.at(0).toString();
            m->name = f.at(1).toString();
            m->size = toU32(f.at(2));
            m->extra = toU32(f.at(3));
            m->md5 = f.at(4).toString();
            rpakMembers[currentRpakId].push_back(std::move(m));
            break;
        }
        }
    }
}
