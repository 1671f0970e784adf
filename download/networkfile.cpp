/*
 * Collects an archive member's body bytes in one growing in-memory buffer.
 */
#include "download/networkfile.h"

NetworkFile::NetworkFile(QObject *parent) : QObject(parent) {}

void NetworkFile::append(const char *data, qint64 size)
{
    if (size > 0)
        m_buffer.append(data, static_cast<int>(size));
}
