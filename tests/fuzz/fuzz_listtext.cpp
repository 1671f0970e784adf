// The list text of sync.lst and of the saved state: parse both ways,
// normalise, serialise, parse the output again and take the digests.

#include "storage/filesystem.h"
#include "tests/fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), int(size));
    for (bool withTimes : {false, true}) {
        FileSystem fs;
        fs.parse(text, withTimes);
        fs.normalize();
        QByteArray out;
        fs.serialize(out, withTimes);
        (void)fs.digest(withTimes);
        FileSystem again;
        again.parse(out, withTimes);
        again.normalize();
        QByteArray second;
        again.serialize(second, withTimes);
        // What the launcher writes it must read back the same.
        if (second != out)
            Fuzz::broken("list text does not read back as written", second.size(), out.size());
    }
    return 0;
}
