/*
 * Reads the player's options file into a sorted map of whole numbers by key, answers typed reads
 * and writes from that map, and writes the whole map back. loadFrom() first clears every path and
 * value, so a load that fails or is refused leaves an empty map and no paths, and save() then
 * returns false. The paths are fixed only when a load runs, so load() or loadFrom() must come
 * before save() can write anything.
 */
#include "launch/optionsfile.h"

#include <QFile>
#include <QSaveFile>

#include "platform/documents.h"

namespace {
// The game client keeps these paths in fixed 512-byte buffers.
constexpr int kMaxPathBytes = 511;
// The game client reads the file in pieces of this many bytes.
constexpr qint64 kPieceBytes = 31;

// Counts bytes in the local 8-bit encoding, not characters: a path of 300 characters that take two
// bytes each is 600 bytes and fails, although it is short in characters.
bool fitsPathBuffer(const QString &path)
{
    return path.toLocal8Bit().size() <= kMaxPathBytes;
}
} // namespace

void OptionsFile::load()
{
    loadFrom(documentsFolder());
}

void OptionsFile::loadFrom(const QString &documentsDir)
{
    m_values.clear();
    userFilesDir.clear();
    optionsPath.clear();
    gameSetPath.clear();
    if (documentsDir.isEmpty())
        return;

    const QString dir = documentsDir + QStringLiteral("/GTA San Andreas User Files");
    const QString options = dir + QStringLiteral("/listva.cfg");
    const QString gameSet = dir + QStringLiteral("/gta_sa.set");
    // A path cut to fit would name another file; such a folder is treated as
    // unavailable instead.
    if (!fitsPathBuffer(dir) || !fitsPathBuffer(options) || !fitsPathBuffer(gameSet))
        return;
    userFilesDir = dir;
    optionsPath = options;
    gameSetPath = gameSet;

    QFile file(optionsPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    // readLine stores at most sizeof piece - 1 = 31 bytes plus a terminating zero, so a 40-byte
    // line arrives as a 31-byte piece and then a 9-byte piece, and each piece is parsed as a line
    // of its own.
    char piece[kPieceBytes + 1];
    for (;;) {
        const qint64 length = file.readLine(piece, sizeof piece);
        if (length <= 0)
            break;
        const QString line = QString::fromLocal8Bit(piece, static_cast<int>(length));
        if (line.trimmed().isEmpty())
            continue;
        // A piece with no '=' or with two or more is skipped. The key is not trimmed, so " fov=70"
        // and "fov=70" give two different keys.
        const QStringList parts = line.split(QLatin1Char('='), Qt::KeepEmptyParts);
        if (parts.size() != 2)
            continue;
        bool ok = false;
        // A value that is not a decimal number, such as "abc", "-1" or anything above 4294967295,
        // is kept as 0 rather than dropped.
        quint32 value = parts.at(1).trimmed().toUInt(&ok, 10);
        if (!ok)
            value = 0;
        // A later line with the same key replaces the earlier value.
        m_values.insert(parts.at(0), value);
    }
}

bool OptionsFile::getBool(const QString &key, bool defaultValue) const
{
    const auto it = m_values.constFind(key);
    // Any stored value other than 0 reads as true.
    return it == m_values.cend() ? defaultValue : it.value() != 0;
}

quint32 OptionsFile::getUInt(const QString &key, quint32 defaultValue) const
{
    return m_values.value(key, defaultValue);
}

void OptionsFile::setBool(const QString &key, bool value)
{
    m_values.insert(key, value ? 1u : 0u);
}

void OptionsFile::setUInt(const QString &key, quint32 value)
{
    m_values.insert(key, value);
}

bool OptionsFile::save() const
{
    if (optionsPath.isEmpty())
        return false;
    QSaveFile file(optionsPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    QByteArray text;
    // QMap walks its keys in ascending order, so the file is written with its keys sorted, not in
    // the order they were read.
    for (auto it = m_values.cbegin(); it != m_values.cend(); ++it) {
        text += it.key().toLocal8Bit();
        text += '=';
        text += QByteArray::number(it.value());
        text += '\n';
    }
    // After a short write the save file is cancelled, so its temporary copy is discarded and the
    // existing options file stays as it was.
    if (file.write(text) != text.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}
