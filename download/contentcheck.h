#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include "storage/filehash.h"

class QFileDevice;

// Whether content is what the remote list describes: its length, unless the
// list leaves it open, and its MD5, unless the list names none. Content gets
// in either through hash() (fed by whoever unpacks or copies it) or through
// addFile(); a hash someone else finished can be judged as well.
class ContentCheck final
{
public:
    static constexpr qint64 AnySize = -1;

    explicit ContentCheck(qint64 expectedSize, const QString &expectedMd5 = QString());

    [[nodiscard]] bool sizeMatches(qint64 size) const { return m_size == AnySize || size == m_size; }
    // Nothing to hash for: any content of the right length passes.
    [[nodiscard]] bool acceptsAnyContent() const { return m_md5.isEmpty(); }

    // The running hash, for readers that hash while they copy or unpack.
    [[nodiscard]] QCryptographicHash &hash() { return m_hash; }
    // Adds the rest of an open file to hash().
    [[nodiscard]] FileHash::Result addFile(QFileDevice &file);

    // byteCount bytes went into hash(): are they the expected content?
    [[nodiscard]] bool accepts(qint64 byteCount) const;
    // hash() so far, as lower-case hexadecimal text.
    [[nodiscard]] QString hashHex() const { return FileHash::hex(m_hash); }
    // The same for a hash finished elsewhere, given as hexadecimal text.
    [[nodiscard]] bool accepts(qint64 byteCount, const QString &md5Hex) const;

private:
    qint64 m_size;
    QString m_md5;
    QCryptographicHash m_hash{QCryptographicHash::Md5};
    QByteArray m_buffer; // scratch space of addFile
};
