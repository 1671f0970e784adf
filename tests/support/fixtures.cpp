/*
 * Shared helpers for the tests. They make seeded test data and hashes, run kestrin-publish from
 * the build folder, read, write and list files so trees can be compared, build VER2 image archives
 * and packages, and collect a finished QProcess's output. Most stand alone; publishEdition builds
 * on binDir() and channelOf(), classicImg on padded(), and missingOrDifferent and buildPackage on
 * readAll() and md5Hex().
 */
#include "support/fixtures.h"

#include <QCoreApplication>

#include "storage/packagearchive.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QtEndian>

QString md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

QByteArray randomBytes(int size, quint32 seed)
{
    // The same seed yields the same bytes on every run, so fixture files and their hashes repeat.
    // Each byte is drawn from 0 to 255.
    QRandomGenerator gen(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(gen.bounded(256));
    return bytes;
}

QString binDir()
{
    const QString dir = qEnvironmentVariable("KESTRIN_BIN_DIR");
    return dir.isEmpty() ? QCoreApplication::applicationDirPath() : dir;
}

QString channelOf(bool velora)
{
    // Edition velora publishes into the velora channel, and classic into launcher.
    return velora ? QStringLiteral("velora") : QStringLiteral("launcher");
}

QString gameDirName(bool velora)
{
    return velora ? QStringLiteral("velora") : QStringLiteral("rorov");
}

bool publishEdition(const QString &build, const QString &contentRoot, bool velora)
{
    QProcess publish;
    // Its output goes straight to the test's own output. Only a normal exit with code 0 within a
    // minute counts as success.
    publish.setProcessChannelMode(QProcess::ForwardedChannels);
    publish.start(binDir() + QStringLiteral("/kestrin-publish"),
                  {QStringLiteral("--edition"), velora ? QStringLiteral("velora") : QStringLiteral("classic"), build,
                   contentRoot + QLatin1Char('/') + channelOf(velora)});
    return publish.waitForFinished(60000) && publish.exitStatus() == QProcess::NormalExit && publish.exitCode() == 0;
}

QStringList filesBelow(const QString &root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(root).relativeFilePath(it.next());
    files.sort();
    return files;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // An unreadable file gives an empty array, the same as an empty file. contentOf below marks it
    // instead, so the two cases differ in comparisons.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

QStringList snapshot(const QString &root)
{
    QStringList lines;
    // Unlike filesBelow, this lists directories too, with size -1. Each line carries size and
    // modification time in milliseconds but no content hash.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        lines << QStringLiteral("%1 %2 %3")
                     .arg(QDir(root).relativeFilePath(info.filePath()))
                     .arg(info.isDir() ? -1 : info.size())
                     .arg(info.lastModified().toMSecsSinceEpoch());
    }
    lines.sort();
    return lines;
}

StandinRecord readRecord(const QString &path)
{
    StandinRecord record;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return record;
    // Only lines starting with "cwd " or "arg " count. A later cwd replaces an earlier one, and
    // arguments keep their order.
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QString text = QString::fromUtf8(line);
        if (text.startsWith(QLatin1String("cwd ")))
            record.cwd = text.mid(4);
        else if (text.startsWith(QLatin1String("arg ")))
            record.args << text.mid(4);
    }
    return record;
}

QStringList missingOrDifferent(const QString &build, const QString &root)
{
    QStringList out;
    // Only files under build are compared, byte for byte; extra files under root are not reported.
    QDirIterator it(build, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = QDir(build).relativeFilePath(it.next());
        if (readAll(build + QLatin1Char('/') + path) != readAll(root + QLatin1Char('/') + path))
            out << path;
    }
    out.sort();
    return out;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray padded(const QByteArray &bytes)
{
    QByteArray out = bytes;
    // Pads to the next multiple of 2048. For example, 5000 bytes get 1144 zeros to reach 6144,
    // while 0 or 2048 bytes stay unchanged.
    out.append(int((2048 - out.size() % 2048) % 2048), '\0');
    return out;
}

QByteArray classicImg(const QList<QPair<QByteArray, QByteArray>> &members)
{
    // The header is VER2 plus a little-endian member count. One 32-byte record per member follows,
    // holding its start sector, its length in sectors and its name from offset 8.
    QByteArray out("VER2");
    out.append(4, '\0');
    qToLittleEndian<quint32>(quint32(members.size()), out.data() + 4);
    // Sector 0 holds the header and records, padded to 2048 bytes, so data starts at sector 1.
    // With 8 header bytes and 32 per record, this fits up to 63 members. A 5000-byte member takes
    // 3 sectors, so the next one starts at sector 4.
    quint32 sector = 1;
    QByteArray data;
    for (const auto &m : members) {
        QByteArray record(32, '\0');
        const QByteArray content = padded(m.second);
        const quint32 sectors = quint32(content.size() / 2048);
        qToLittleEndian<quint32>(sector, record.data());
        qToLittleEndian<quint16>(quint16(sectors), record.data() + 4);
        record.replace(8, m.first.size(), m.first);
        out += record;
        sector += sectors;
        data += content;
    }
    out.append(int(2048 - out.size()), '\0');
    return out + data;
}

bool buildPackage(const QString &path, const QMap<QByteArray, QByteArray> &members)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    auto package = Package::Archive::open(path, true);
    if (!package)
        return false;
    for (auto it = members.cbegin(); it != members.cend(); ++it) {
        // qCompress output minus its 4-byte length prefix is the bare zlib stream. The
        // uncompressed size and its MD5 go alongside.
        if (!package->addFile(it.key(), qCompress(it.value()).mid(4), quint32(it.value().size()),
                              md5Hex(it.value()).toLatin1(), false))
            return false;
    }
    return package->save();
}

QList<const FileEntry *> membersOf(const FileSystem::MemberMap &map, qint32 id)
{
    QList<const FileEntry *> list;
    const auto it = map.find(id);
    if (it != map.end()) {
        // The pointers stay owned by the map and are valid only while it lives. An unknown id
        // gives an empty list.
        for (const auto &member : it->second)
            list << member.get();
    }
    return list;
}

ProcessResult finishProcess(QProcess &process, int timeoutMs)
{
    ProcessResult result;
    // On timeout the process is killed and a default result is returned; a crash yields exit code
    // -1.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}
