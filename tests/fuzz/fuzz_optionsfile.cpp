// The player's options file as another program may have left it: load,
// save, load again.

#include "launch/optionsfile.h"
#include "tests/fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString documents = Fuzz::path(QStringLiteral("documents"));
    static const bool once = QDir().mkpath(documents + QStringLiteral("/GTA San Andreas User Files"));
    if (!once)
        return 0;
    if (!Fuzz::writeInput(documents + QStringLiteral("/GTA San Andreas User Files/listva.cfg"), data, size))
        return 0;
    OptionsFile options;
    options.loadFrom(documents);
    (void)options.getUInt(QStringLiteral("vulkan"), 1);
    (void)options.save();
    OptionsFile again;
    again.loadFrom(documents);
    return 0;
}
