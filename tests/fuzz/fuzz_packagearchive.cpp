// The package archive from a damaged file: open, list, read every member,
// add one and save. Besides the sanitizers' findings it stops when the file
// grows far beyond its input: a damaged package must never fill a disk.

#include "storage/packagearchive.h"
#include "tests/fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::trimLog();
    const QString file = Fuzz::path(QStringLiteral("fuzz.rpak"));
    if (!Fuzz::writeInput(file, data, size))
        return 0;
    std::unique_ptr<Package::Archive> archive = Package::Archive::open(file, false);
    if (!archive)
        return 0;
    std::vector<const Package::Entry *> records;
    archive->forEachEntry([&records](const Package::Entry &entry) { records.push_back(&entry); });
    for (const Package::Entry *entry : records) {
        if (entry->isDirectory)
            continue;
        bool ok = false;
        (void)archive->readContent(entry, &ok);
    }
    const QByteArray block(64, 'x');
    (void)archive->addFile("/fuzz/new.bin", block, 64, "0123456789abcdef0123456789abcdef", false);
    QByteArray last;
    archive->forEachEntry([&last](const Package::Entry &entry) { last = entry.path; });
    (void)archive->removeFile(archive->entryCount() > 1 ? last : QByteArray());
    (void)archive->save();
    // Blocks the grown index covers move behind the data: at most the input
    // again, plus the new block and its records.
    const qint64 limit = 2 * qint64(size) + 64 + 4096;
    const qint64 grown = QFileInfo(file).size();
    if (grown > limit)
        Fuzz::broken("package grew", grown, limit);
    if (!Package::Archive::open(file, false))
        Fuzz::broken("saved package does not load", grown, 0);
    return 0;
}
