#pragma once

#include "crypto/textcipher.h"

#include <QByteArray>
#include <QString>

// The envelope of the launcher's private state files ("/zt_launcher.bin",
// "/zt_launcher_velora.bin", "/zt_servers.bin"): the 16-byte magic
// "KESTRINBNRYLST01" followed by TextCipher output made with the cache key,
// compression always and integrity hash.

inline constexpr char BinaryListMagic[] = "KESTRINBNRYLST01";
inline constexpr int BinaryListMagicLength = 16;

// The one key of every enciphered cache of the launcher (state files and the
// news picture cache). Files written under another key read back as empty.
[[nodiscard]] quint64 cacheKey();

// A cipher set up the way every cache reader and writer uses it.
[[nodiscard]] TextCipher cacheCipher();

// name begins with "/" and is taken inside launcherDir(). Returns the
// deciphered plaintext, or an empty array for a missing file, a wrong or short
// magic, or a cipher text the cipher rejects.
[[nodiscard]] QByteArray readBinaryList(const QString &name);

// Replaces the file atomically: a crash leaves the old or the new content,
// never a mixture. Returns false when nothing was written.
[[nodiscard]] bool writeBinaryList(const QString &name, const QByteArray &plaintext);
