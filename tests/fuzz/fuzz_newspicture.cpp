// A news picture as a server sends it: whatever the header claims, nothing
// larger than the allowed side comes out, and the run's memory limit
// (-malloc_limit_mb in scripts/fuzz.sh) catches a decoder that allocates
// for a claim it should have refused.

#include "backend/loadthread.h"
#include "tests/fuzz/fuzzsupport.h"

#include <QCoreApplication>
#include <QImage>

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    // The picture decoders are plugins, found through the application; it
    // gets only the program name so it cannot take the fuzzer's flags.
    static int argc = 1;
    static char *args[] = {(*argv)[0], nullptr};
    static QCoreApplication app(argc, args);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const QImage image = decodeNewsPicture(bytes);
    if (!image.isNull() && (image.width() > NewsPictureMaxSide || image.height() > NewsPictureMaxSide))
        Fuzz::broken("picture beyond the allowed side", qMax(image.width(), image.height()), NewsPictureMaxSide);
    return 0;
}
