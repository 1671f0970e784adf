// Adds small members one by one to a fresh package archive the way download
// tasks do (index left for save), saves, reloads and checks the result, and
// prints the times for each archive size.
//
//   bench_package [count ...]        default: 2000 20000

#include "storage/packagearchive.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

namespace {

struct Figures
{
    double addMs = 0;
    double saveMs = 0;
    double loadMs = 0;
    qint64 fileSize = 0;
    bool ok = false;
};

// Builds every member's path, compressed block, hex MD5 and raw size, then times adding them and
// saving, reopens the file for reading and checks it. Any failed step returns at once, leaving ok
// false and the later figures zero.
Figures run(const QString &path, int count)
{
    Figures figures;
    // Prepared up front so the timing covers the archive, not zlib.
    std::vector<QByteArray> paths;
    std::vector<QByteArray> blocks;
    std::vector<QByteArray> hashes;
    std::vector<quint32> sizes;
    sizes.reserve(size_t(count));
    paths.reserve(size_t(count));
    blocks.reserve(size_t(count));
    hashes.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        // Content length varies with i, e.g. i = 205 gives "member 205" plus 45 'x' characters, 55
        // bytes in all.
        const QByteArray content = "member " + QByteArray::number(i) + QByteArray(40 + i % 200, char('a' + i % 26));
        // i % 50 spreads members over 50 folders, while the item number keeps each path unique.
        paths.push_back("models/set" + QByteArray::number(i % 50) + "/item" + QByteArray::number(i) + ".dff");
        // qCompress puts a 4-byte big-endian length before the zlib stream; mid(4) drops it so
        // only the stream is stored.
        blocks.push_back(qCompress(content, 9).mid(4));
        hashes.push_back(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
        sizes.push_back(quint32(content.size()));
    }

    auto archive = Package::Archive::open(path, true);
    if (!archive)
        return figures;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        const size_t k = size_t(i);
        if (!archive->addFile(paths[k], blocks[k], sizes[k], hashes[k], false))
            return figures;
    }
    // Nanoseconds divided by 1e6 keep fractional milliseconds, which matter for the per-add
    // figure.
    figures.addMs = double(timer.nsecsElapsed()) / 1e6;

    timer.restart();
    if (!archive->save())
        return figures;
    figures.saveMs = double(timer.nsecsElapsed()) / 1e6;
    // The writing archive is released before reopening, so the load works from what save wrote.
    archive.reset();

    timer.restart();
    auto loaded = Package::Archive::open(path, false);
    figures.loadMs = double(timer.nsecsElapsed()) / 1e6;
    if (!loaded)
        return figures;
    figures.fileSize = loaded->fileSize();
    int files = 0;
    // Only non-directory entries count, so folders in the loaded archive do not break the
    // comparison with count.
    loaded->forEachEntry([&files](const Package::Entry &entry) { files += entry.isDirectory ? 0 : 1; });
    // Reading back the first and last blocks byte for byte checks both ends of the archive.
    figures.ok = files == count && loaded->readBlock(loaded->findFile(paths.front())) == blocks.front() &&
                 loaded->readBlock(loaded->findFile(paths.back())) == blocks.back();
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QList<int> counts;
    for (int i = 1; i < argc; ++i)
        counts << QByteArray(argv[i]).toInt();
    if (counts.isEmpty())
        counts = {2000, 20000};

    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    std::printf("archives in %s\n", qPrintable(dir.path()));

    std::printf("%8s %12s %10s %10s %10s %12s\n", "members", "add (ms)", "us/add", "save (ms)", "load (ms)",
                "file bytes");
    double firstTotal = 0;
    int firstCount = 0;
    for (int count : counts) {
        const Figures f = run(dir.filePath(QStringLiteral("bench%1.rpak").arg(count)), count);
        if (!f.ok) {
            std::printf("%8d  FAILED\n", count);
            // The first failed size ends the run with exit code 1 and skips later sizes.
            return 1;
        }
        // us/add is addMs * 1000 / count, e.g. 2000 members in 50 ms gives 25.00.
        std::printf("%8d %12.1f %10.2f %10.1f %10.1f %12lld\n", count, f.addMs, f.addMs * 1000.0 / count, f.saveMs,
                    f.loadMs, static_cast<long long>(f.fileSize));
        const double total = f.addMs + f.saveMs;
        // The first size is the reference: at 20000 after 2000, add+save near 10x the first total
        // means it grows linearly.
        if (firstCount == 0) {
            firstTotal = total;
            firstCount = count;
        } else {
            std::printf("         add+save grew %.1fx for %.1fx the members\n", total / firstTotal,
                        double(count) / firstCount);
        }
    }
    return 0;
}
