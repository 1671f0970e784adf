#pragma once

#include <QByteArray>
#include <QString>

class QIODevice;

// The ".compressed" layout that the launcher unpacks: a 4-byte big-endian
// length of the content followed by a zlib stream. The content is read and
// compressed in chunks so a large game file never sits in memory whole.
// Returns false with `error` set when reading or writing fails.
[[nodiscard]] bool compressStream(QIODevice &in, quint32 contentSize, QIODevice &out, QString *error);

// Same layout for a buffer in memory (IMG parts and members).
[[nodiscard]] QByteArray compressBuffer(const QByteArray &content);
