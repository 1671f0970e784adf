/*
 * Builds the names a published tree uses by appending fixed suffixes to a path: remote part and
 * member names, the launcher's temporary names, and the lower-case form names take on disk. It
 * also has a fast test for that form.
 */
#include "storage/contentlayout.h"

namespace ContentLayout {
namespace {
const QString kCompressed = QStringLiteral(".compressed");
const QString kTemporary = QStringLiteral(".tmp");
} // namespace

QString channelFile(const QString &channel, const char *name)
{
    return channel + QLatin1Char('/') + QLatin1String(name);
}

bool isPlainImgName(QStringView lowerName)
{
    // The comparison is exact, so the caller lower-cases the name first.
    static const char *const names[] = {"anim.img",   "cuts.img",     "carrec.img", "paths.img",
                                        "script.img", "cutscene.img", "mp_col.img", "custom.img"};
    for (const char *name : names) {
        if (lowerName == QLatin1String(name))
            return true;
    }
    return false;
}

QString normalName(const QString &name)
{
    // simplified() trims the name and collapses each run of whitespace to one blank, so " My
    // File.TXT " becomes "my_file.txt".
    QString normal = name.simplified();
    normal.replace(QLatin1Char(' '), QLatin1Char('_'));
    return normal.toLower();
}

bool isNormalName(const QString &name)
{
    // The test stops false at the first ASCII capital or whitespace. Only a name with a non-ASCII
    // character pays for building the normal name.
    for (const QChar c : name) {
        const ushort u = c.unicode();
        // Beyond ASCII lower case and blanks have too many forms to judge here.
        if (u >= 0x80)
            return normalName(name) == name;
        if ((u >= 'A' && u <= 'Z') || QChar::isSpace(u))
            return false;
    }
    return true;
}

bool isTemporaryName(const QString &name)
{
    return name.endsWith(kTemporary, Qt::CaseInsensitive) ||
           name.endsWith(QLatin1String(".lnk"), Qt::CaseInsensitive) ||
           name.endsWith(QLatin1String(".link"), Qt::CaseInsensitive);
}

QString temporaryPath(const QString &targetPath)
{
    return targetPath + kTemporary;
}

QString secondRequestBase(const QString &targetPath)
{
    // For example, "a.img" gives "a.img.tmp". Part names built from it, such as
    // "a.img.tmp_b1.tmp", still end in ".tmp" and so match isTemporaryName.
    return temporaryPath(targetPath);
}

QString partTemporaryPath(const QString &targetPath, int part)
{
    // Part 2 of "a.img" waits in "a.img_b2.tmp".
    return targetPath + QStringLiteral("_b") + QString::number(part) + kTemporary;
}

QString compressedName(const QString &path)
{
    return path + kCompressed;
}

QString partName(const QString &path, int part)
{
    return path + QStringLiteral(".b") + QString::number(part);
}

QString compressedPartName(const QString &path, int part)
{
    return partName(path, part) + kCompressed;
}

QString imgMemberName(const QString &archivePath, const QString &memberName)
{
    // For example, "x.img" with member "a.dff" gives "x.img_img/a.dff.compressed".
    return archivePath + QStringLiteral("_img/") + memberName + kCompressed;
}

QString packageMemberName(const QString &archivePath, const QString &memberPath)
{
    // Member paths start with their own "/".
    return archivePath + QStringLiteral("_rpak") + memberPath + kCompressed;
}

} // namespace ContentLayout
