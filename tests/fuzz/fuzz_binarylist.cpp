// The launcher's enciphered state files: TextCipher decoding of any bytes,
// and readBinaryList of a file with and without the magic in front.

#include "core/launcherdir.h"
#include "crypto/textcipher.h"
#include "storage/binarylist.h"
#include "tests/fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool once = [] {
        setLauncherDir(Fuzz::scratch().path());
        return true;
    }();
    (void)once;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    TextCipher cipher = cacheCipher();
    (void)cipher.decrypt(bytes);
    const QByteArray framed = QByteArray(BinaryListMagic, BinaryListMagicLength) + bytes;
    if (Fuzz::writeInput(Fuzz::path(QStringLiteral("fuzz.bin")), reinterpret_cast<const uint8_t *>(framed.constData()),
                         size_t(framed.size())))
        (void)readBinaryList(QStringLiteral("/fuzz.bin"));
    if (Fuzz::writeInput(Fuzz::path(QStringLiteral("raw.bin")), data, size))
        (void)readBinaryList(QStringLiteral("/raw.bin"));
    return 0;
}
