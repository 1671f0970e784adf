/*
 * Writes a small game build from code. pseudoRandomBytes gives fixed contents for a given seed.
 * writeFile, writeImgArchive and writePackage each write one kind of file and create the parent
 * directories. writeBuild lays out a fixed list of plain files, IMG members and package members,
 * and for the updated build it changes, adds and removes entries before it writes them. Both
 * public entry points go through writeBuild, so the two builds share every content that is not
 * changed.
 */
#include "tools/sync/demobuild.h"

#include <algorithm>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/edition.h"
#include "storage/imgarchive.h"
#include "storage/packagearchive.h"

namespace DemoBuild {

QByteArray pseudoRandomBytes(quint32 seed, int size)
{
    // xorshift32: fixed output for a seed on every platform.
    QByteArray bytes(size, Qt::Uninitialized);
    // xorshift never leaves a zero state, so a seed of 0 is replaced by a fixed non-zero value.
    quint32 state = seed ? seed : 0x9E3779B9u;
    for (int i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // One step of the generator per byte, and only its low 8 bits are kept.
        bytes[i] = char(state & 0xFF);
    }
    return bytes;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(content) == content.size() && file.flush();
}

bool writeImgArchive(const QString &path, ImgMembers members)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !ImgArchive::createEmpty(path))
        return false;
    // members is a copy, so sorting it by name leaves the caller's list as it was.
    std::sort(members.begin(), members.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    ImgArchive::ArchiveEditor editor(path);
    if (!editor.open())
        return false;
    for (const auto &member : qAsConst(members)) {
        QByteArray data = member.second;
        // Rounds up to whole sectors: 5000 bytes gives (5000 + 2047) / 2048 = 3 sectors, or 6144
        // bytes, so 1144 zero bytes are appended.
        const int padded =
            int((data.size() + ImgArchive::SectorSize - 1) / ImgArchive::SectorSize * ImgArchive::SectorSize);
        data.append(QByteArray(padded - data.size(), '\0'));
        if (!editor.append(member.first, data))
            return false;
    }
    return editor.close();
}

bool writePackage(const QString &path, const PackageMembers &members)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    std::unique_ptr<Package::Archive> package = Package::Archive::open(path, true);
    if (!package)
        return false;
    for (const auto &member : members) {
        // The stored block is the zlib stream without qCompress's length prefix.
        const QByteArray compressed = qCompress(member.second);
        // The MD5 is taken over the uncompressed content and stored as lower-case hex.
        const QByteArray md5 = QCryptographicHash::hash(member.second, QCryptographicHash::Md5).toHex();
        if (!package->addFile(member.first, compressed.mid(4), quint32(member.second.size()), md5, false))
            return false;
    }
    return package->save();
}

namespace {

QByteArray textLines(const QString &title, int lines)
{
    // With title "T" and lines = 2 this gives "T\nline 1 of the demo build\nline 2 of the demo
    // build\n".
    QByteArray text = title.toUtf8() + "\n";
    for (int i = 1; i <= lines; ++i)
        text += "line " + QByteArray::number(i) + " of the demo build\n";
    return text;
}

bool writeBuild(const QString &dir, bool updated, bool changeImgMember, bool changePackageMember, QString *error)
{
    auto fail = [error](const QString &what) {
        if (error)
            *error = what;
        return false;
    };
    if (!QDir().mkpath(dir))
        return fail(QStringLiteral("cannot create ") + dir);
    auto file = [&dir](const QString &relative) { return dir + QLatin1Char('/') + relative; };

    struct Plain
    {
        QString path;
        QByteArray content;
    };
    // The updated branch refers to entries by position, so index 3 must stay data/handling.cfg and
    // index 4 data/maps/country.ipl.
    QList<Plain> plain = {
        {Edition::classic().executable, "stand-in for the classic game executable\n"},
        {Edition::velora().executable, "stand-in for the new-engine game executable\n"},
        {QStringLiteral("data/readme.txt"), textLines(QStringLiteral("Kestrin demo build"), 40)},
        {QStringLiteral("data/handling.cfg"), pseudoRandomBytes(11, 20000)},
        {QStringLiteral("data/maps/country.ipl"), textLines(QStringLiteral("map placement"), 200)},
        {QStringLiteral("anim/cuts.img"), pseudoRandomBytes(12, 6144)},
        {QStringLiteral("audio/sfx/genrl"), pseudoRandomBytes(13, 300000)},
    };
    ImgMembers img = {
        {QStringLiteral("player.dff"), pseudoRandomBytes(21, 5000)},
        {QStringLiteral("player.txd"), pseudoRandomBytes(22, 12000)},
        {QStringLiteral("vehicle.col"), pseudoRandomBytes(23, 3000)},
    };
    PackageMembers package = {
        {"/scripts/main.lua", textLines(QStringLiteral("-- main script"), 120)},
        {"/scripts/util.lua", textLines(QStringLiteral("-- helpers"), 60)},
        {"/textures/logo.txt", pseudoRandomBytes(31, 9000)},
    };

    if (updated) {
        plain[3].content = pseudoRandomBytes(111, 21000); // data/handling.cfg changed
        // Removing index 4 before the append keeps index 3 pointing at handling.cfg.
        plain.removeAt(4);                                // data/maps/country.ipl removed
        plain.append({QStringLiteral("data/news.txt"), textLines(QStringLiteral("What is new"), 10)});
        if (changeImgMember)
            img[1].second = pseudoRandomBytes(122, 12000); // player.txd
        if (changePackageMember)
            package[1].second = textLines(QStringLiteral("-- helpers, second version"), 70);
        // writeBuild only writes files, so a file dropped from the list must be deleted from a
        // directory that already holds the older build; rmdir removes data/maps only if it is now
        // empty.
        const QString removed = file(QStringLiteral("data/maps/country.ipl"));
        QFile::remove(removed);
        QDir().rmdir(QFileInfo(removed).absolutePath());
    }

    for (const Plain &entry : qAsConst(plain)) {
        if (!writeFile(file(entry.path), entry.content))
            return fail(QStringLiteral("cannot write ") + entry.path);
    }
    if (!writeImgArchive(file(QStringLiteral("models/gta3.img")), img))
        return fail(QStringLiteral("cannot write models/gta3.img"));
    if (!writePackage(file(QStringLiteral("data/scripts.rpak")), package))
        return fail(QStringLiteral("cannot write data/scripts.rpak"));
    return true;
}

} // namespace

// Writes the base build, with no changes.
bool writeDemoBuild(const QString &dir, QString *error)
{
    return writeBuild(dir, false, false, false, error);
}

// Each change flag has effect only together with updated = true.
bool writeUpdatedDemoBuild(const QString &dir, bool changeImgMember, bool changePackageMember, QString *error)
{
    return writeBuild(dir, true, changeImgMember, changePackageMember, error);
}

} // namespace DemoBuild
