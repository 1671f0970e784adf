// The IMG editor and the rebuild from a damaged file: open, read every
// member, append, replace, write the directory, rebuild. Stops when the file
// grows far beyond its input, which no sanitizer would notice.

#include "storage/imgarchive.h"
#include "tests/fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::trimLog();
    const QString file = Fuzz::path(QStringLiteral("fuzz.img"));
    if (!Fuzz::writeInput(file, data, size))
        return 0;
    constexpr qint64 sector = ImgArchive::SectorSize;
    const qint64 roundedInput = (qint64(size) + sector - 1) / sector * sector;
    // The static directory area, the input, and what this run appends.
    const qint64 limit = ImgArchive::DirectoryAreaSize + roundedInput + 4 * sector;
    {
        ImgArchive::ArchiveEditor editor(file);
        if (editor.open()) {
            const int count = editor.recordList().size();
            for (int i = 0; i < count; ++i)
                (void)editor.read(i);
            (void)editor.append(QStringLiteral("fuzz.dff"), QByteArray(100, 'f'));
            if (count > 0)
                (void)editor.replace(0, QByteArray(3000, 'r'));
            (void)editor.writeDirectory();
            editor.close();
        }
    }
    const qint64 edited = QFileInfo(file).size();
    if (edited > limit)
        Fuzz::broken("edited archive grew", edited, limit);
    if (ImgArchive::rebuild(file)) {
        // Shared sectors are copied once: the member data never exceeds the
        // edited archive's.
        const qint64 rebuilt = QFileInfo(file).size();
        if (rebuilt > ImgArchive::DirectoryAreaSize + edited + sector)
            Fuzz::broken("rebuilt archive grew", rebuilt, ImgArchive::DirectoryAreaSize + edited + sector);
    }
    return 0;
}
