#include "download/contentcheck.h"

#include <QFileDevice>

ContentCheck::ContentCheck(qint64 expectedSize, const QString &expectedMd5)
    : m_size(expectedSize < 0 ? AnySize : expectedSize), m_md5(expectedMd5)
{
}

FileHash::Result ContentCheck::addFile(QFileDevice &file)
{
    return FileHash::addWholeFile(file, m_hash, m_buffer);
}

bool ContentCheck::accepts(qint64 byteCount) const
{
    if (!sizeMatches(byteCount))
        return false;
    return acceptsAnyContent() || accepts(byteCount, FileHash::hex(m_hash));
}

bool ContentCheck::accepts(qint64 byteCount, const QString &md5Hex) const
{
    // Lists written by hand or by other tools may use upper-case digits.
    return sizeMatches(byteCount) && (m_md5.isEmpty() || m_md5.compare(md5Hex, Qt::CaseInsensitive) == 0);
}
