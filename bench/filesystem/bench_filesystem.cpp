// Hashing throughput of FileSystem::hashFiles next to md5sum on the same file,
// and the cost of normalize / digest / serialize / parse on large models.
//
//   bench_filesystem [--size-mib 1024] [--rounds 3] [--entries 100000] [--dir DIR]

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "storage/filesystem.h"

namespace {

// Sizes here are binary (MiB), while every printed rate divides by 1e6, so throughput is given in
// decimal MB/s.
constexpr qint64 MiB = 1024 * 1024;

// Fills the file with xorshift64 words made 4 MiB at a time, so the content never repeats within a
// chunk and is the same on every run. It returns false if the open, any write or the final flush
// fails.
bool writeTestFile(const QString &path, qint64 bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    std::vector<quint64> chunk(4 * MiB / sizeof(quint64));
    // The seed only has to be nonzero, because an xorshift state of zero would stay zero and make
    // every word zero.
    quint64 state = 0x9E3779B97F4A7C15ull;
    for (qint64 written = 0; written < bytes;) {
        for (quint64 &word : chunk) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        // Only the last write can be shorter than a chunk: for 5 MiB, the first pass writes 4 MiB
        // and the second writes min(1 MiB, 4 MiB) = 1 MiB.
        const qint64 n = std::min<qint64>(bytes - written, qint64(chunk.size() * sizeof(quint64)));
        if (file.write(reinterpret_cast<const char *>(chunk.data()), n) != n)
            return false;
        written += n;
    }
    return file.flush();
}

// Reads the file once so both contenders read it from the page cache.
void warmCache(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return;
    // The loop ends when read returns 0 at end of file or -1 on error. The file is opened
    // Unbuffered, so data is not copied a second time through QFile's own buffer.
    QByteArray buffer(int(4 * MiB), Qt::Uninitialized);
    while (file.read(buffer.data(), buffer.size()) > 0) {
    }
}

// Times the whole md5sum process, start-up included. It returns -1 if md5sum cannot start, does
// not finish or exits non-zero. The digest is the first 32 characters of its output, the hex
// digest that precedes the file name.
double runMd5sum(const QString &path, QByteArray *digest)
{
    QProcess process;
    QElapsedTimer timer;
    timer.start();
    process.start(QStringLiteral("md5sum"), {path});
    if (!process.waitForFinished(-1) || process.exitCode() != 0)
        return -1;
    const double seconds = timer.nsecsElapsed() / 1e9;
    *digest = process.readAllStandardOutput().left(32);
    return seconds;
}

// Clears the stored md5 of the first entry before timing hashFiles and reads it back afterwards as
// the digest to compare with md5sum. The entry must exist: main runs scanFiles on a directory
// holding only big.bin before the first round.
double runHashFiles(FileSystem &fs, QByteArray *digest)
{
    fs.entries.front()->md5.clear();
    QElapsedTimer timer;
    timer.start();
    fs.hashFiles();
    const double seconds = timer.nsecsElapsed() / 1e9;
    *digest = fs.entries.front()->md5.toLatin1();
    return seconds;
}

// Takes its argument by value, so sorting leaves the caller's list untouched. With an even count
// it returns the upper middle value: {1,2,3,4} gives values[2] = 3. The list must not be empty,
// which rounds >= 1 guarantees.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A model shaped like a game tree: files spread over directories, some IMG
// archives and packages with members, all in scrambled order.
void fillModel(FileSystem &fs, int entryCount)
{
    // The fixed seed gives the same model text on every run.
    std::mt19937 random(12345);
    // Worked sizes for 100000 entries: 5000 directories, 100 archives of each kind and 100000 /
    // 400 = 250 members per archive.
    const int directoryCount = std::max(1, entryCount / 20);
    QByteArray text = "[directories]\n";
    for (int d = 0; d < directoryCount; ++d)
        text += "dir" + QByteArray::number(int(random() % 100000)) + "/sub" + QByteArray::number(d) + "\n";
    text += "\n[entries]\n";
    const int archives = std::max(1, entryCount / 1000);
    const int members = std::max(1, entryCount / (4 * archives));
    for (int i = 0; i < entryCount; ++i) {
        const QByteArray name = "file" + QByteArray::number(int(random())) + ".dat";
        const QByteArray path = "dir" + QByteArray::number(int(random() % directoryCount)) + "/" + name;
        // The product is printed in hex and padded with leading zeros to 32 characters, the width
        // of an md5 string.
        const QByteArray md5 = QByteArray::number(quint64(random()) * 0x100000001ull, 16).rightJustified(32, '0');
        text += path + " " + name + " file " + QByteArray::number(int(random() % 1000000)) + " " + md5 + " " +
                QByteArray::number(int(1600000000 + random() % 1000000)) + "\n";
    }
    // Each archive entry carries the index a, the same number that heads its [img] or [rpak]
    // member section below.
    for (int a = 0; a < archives; ++a)
        text += "models/a" + QByteArray::number(a) + ".img a" + QByteArray::number(a) + ".img img_archive 0 " +
                QByteArray::number(a) + " 1 0\n";
    for (int a = 0; a < archives; ++a)
        text += "data/p" + QByteArray::number(a) + ".rpak p" + QByteArray::number(a) + ".rpak rpak_archive 0 " +
                QByteArray::number(a) + " 1 314572800\n";
    for (int a = 0; a < archives; ++a) {
        text += "\n[img] " + QByteArray::number(a) + "\n";
        for (int m = 0; m < members; ++m)
            text += "m" + QByteArray::number(int(random())) + ".dff 2048 " + QByteArray(32, 'c') + "\n";
    }
    for (int a = 0; a < archives; ++a) {
        text += "\n[rpak] " + QByteArray::number(a) + "\n";
        for (int m = 0; m < members; ++m) {
            const QByteArray member = "/x/m" + QByteArray::number(int(random())) + ".bin";
            text += member + " " + member + " 100 50 " + QByteArray(32, 'e') + "\n";
        }
    }
    fs.parse(text, true);
}

// Returns milliseconds, unlike runMd5sum and runHashFiles, which return seconds.
template <typename F> double timed(F &&f)
{
    QElapsedTimer timer;
    timer.start();
    f();
    return timer.nsecsElapsed() / 1e6;
}

// Model text is made once by fillModel and serialize, then parsing it into a fresh FileSystem is
// timed, followed by the other steps in a fixed order. The first digest therefore runs on the
// parsed, not yet normalized model, and the second runs after normalize.
void benchModel(int entryCount)
{
    FileSystem source;
    fillModel(source, entryCount);
    size_t memberCount = 0;
    for (const auto &[id, list] : source.imgMembers)
        memberCount += list.size();
    for (const auto &[id, list] : source.rpakMembers)
        memberCount += list.size();
    QByteArray text;
    source.serialize(text, true);

    FileSystem fs;
    const double parseMs = timed([&] { fs.parse(text, true); });
    const double digestUnsortedMs = timed([&] { (void)fs.digest(false); });
    const double normalizeMs = timed([&] { fs.normalize(); });
    const double digestHashMs = timed([&] { (void)fs.digest(false); });
    const double digestTimeMs = timed([&] { (void)fs.digest(true); });
    QByteArray out;
    const double serializeMs = timed([&] { fs.serialize(out, true); });
    FileSystem copy;
    // Times copy assignment of the whole model, which is printed as the deep copy.
    const double copyMs = timed([&] { copy = fs; });
    std::printf(
        "model %7d entries + %6zu members (%5.1f MiB text): parse %7.1f ms, normalize %6.1f ms, "
        "digest %6.1f ms (unsorted model %6.1f ms, with times %6.1f ms), serialize %6.1f ms, deep copy %6.1f ms\n",
        entryCount, memberCount, text.size() / double(MiB), parseMs, normalizeMs, digestHashMs, digestUnsortedMs,
        digestTimeMs, serializeMs, copyMs);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Hashing and model benchmark of the local file index"));
    parser.addHelpOption();
    const QCommandLineOption sizeOption(QStringLiteral("size-mib"), QStringLiteral("Size of the hashed file in MiB."),
                                        QStringLiteral("n"), QStringLiteral("1024"));
    const QCommandLineOption roundsOption(QStringLiteral("rounds"), QStringLiteral("Rounds of each contender."),
                                          QStringLiteral("n"), QStringLiteral("3"));
    const QCommandLineOption entriesOption(QStringLiteral("entries"), QStringLiteral("Entries of the large model."),
                                           QStringLiteral("n"), QStringLiteral("100000"));
    const QCommandLineOption dirOption(QStringLiteral("dir"), QStringLiteral("Directory for the temporary file."),
                                       QStringLiteral("path"));
    parser.addOptions({sizeOption, roundsOption, entriesOption, dirOption});
    parser.process(app);
    // Text that is not a number reads as 0 and is raised to the minimum, so "--rounds abc" gives 1
    // round and "--entries 3" gives 10.
    const qint64 sizeMiB = std::max<qint64>(1, parser.value(sizeOption).toLongLong());
    const int rounds = std::max(1, parser.value(roundsOption).toInt());
    const int entryCount = std::max(10, parser.value(entriesOption).toInt());

    // Without --dir the template is empty, which uses the default temporary location.
    QTemporaryDir dir(parser.isSet(dirOption) ? parser.value(dirOption) + QStringLiteral("/bench_fs-XXXXXX")
                                              : QString());
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot create a temporary directory\n");
        return 1;
    }
    const QString file = dir.filePath(QStringLiteral("big.bin"));
    std::printf("writing %lld MiB to %s\n", sizeMiB, qPrintable(file));
    if (!writeTestFile(file, sizeMiB * MiB)) {
        std::fprintf(stderr, "cannot write the test file\n");
        return 1;
    }
    warmCache(file);
    std::printf("page cache warmed (file read once): both contenders read from memory\n");

    // The scan must come before the rounds so that runHashFiles finds big.bin as the first entry.
    FileSystem fs;
    fs.setRoot(dir.path());
    fs.scanFiles();
    std::vector<double> md5sumSeconds, hashSeconds;
    for (int round = 0; round < rounds; ++round) {
        QByteArray reference, ours;
        // Alternate who goes first so neither always gets the warmer cache.
        const bool md5sumFirst = round % 2 == 0;
        double a = 0, b = 0;
        if (md5sumFirst) {
            a = runMd5sum(file, &reference);
            b = runHashFiles(fs, &ours);
        } else {
            b = runHashFiles(fs, &ours);
            a = runMd5sum(file, &reference);
        }
        if (a < 0) {
            std::fprintf(stderr, "md5sum could not be run\n");
            return 1;
        }
        // The digests are checked in every round, and a mismatch stops the program before that
        // round's times are recorded.
        if (reference != ours) {
            std::fprintf(stderr, "digests differ: md5sum %s, hashFiles %s\n", reference.constData(), ours.constData());
            return 1;
        }
        md5sumSeconds.push_back(a);
        hashSeconds.push_back(b);
        // Worked rate: 1024 MiB hashed in 2 s gives 1073741824 / 2 / 1e6, about 536.9 MB/s.
        std::printf("round %d: md5sum %7.1f MB/s, hashFiles %7.1f MB/s\n", round + 1, sizeMiB * MiB / a / 1e6,
                    sizeMiB * MiB / b / 1e6);
    }
    const double bytes = double(sizeMiB * MiB);
    // Best is the shortest time, turned into the highest rate.
    const double md5sumBest = bytes / *std::min_element(md5sumSeconds.begin(), md5sumSeconds.end()) / 1e6;
    const double hashBest = bytes / *std::min_element(hashSeconds.begin(), hashSeconds.end()) / 1e6;
    const double md5sumMedian = bytes / median(md5sumSeconds) / 1e6;
    const double hashMedian = bytes / median(hashSeconds) / 1e6;
    std::printf("md5sum    : best %7.1f MB/s, median %7.1f MB/s\n", md5sumBest, md5sumMedian);
    std::printf("hashFiles : best %7.1f MB/s, median %7.1f MB/s\n", hashBest, hashMedian);
    std::printf("hashFiles / md5sum: best %.1f %%, median %.1f %% (target at least 90 %%)\n",
                100.0 * hashBest / md5sumBest, 100.0 * hashMedian / md5sumMedian);
    // The large file is deleted before the model benchmarks, which use no files.
    QFile::remove(file);

    // The small model has a tenth of the entries, 10000 by default, and is followed by the full
    // 100000.
    benchModel(entryCount / 10);
    benchModel(entryCount);
    return 0;
}
