// Not a test: syncs a published tree of about 1 GiB (many small files, some
// large ones, IMG members, package members) from kestrin-devserver on
// loopback with the download engine, and fetches the same remote names with
// curl --parallel --parallel-max 10 in the same run. Prints wall time, MB/s,
// CPU time and peak memory of both.
//
//   bench_download [--dir DIR] [--size-mb N] [--rounds N] [--keep] [--no-curl] [--no-verify]
//
// DIR keeps the generated tree and the published channels between runs
// (generation and publishing take a while and are not measured).

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>
#include <QtEndian>

#include <cstdio>
#include <memory>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/edition.h"
#include "core/endpoints.h"
#include "download/compressedbody.h"
#include "download/downloadsink.h"
#include "download/downloadtask.h"
#include "download/filedownloader.h"
#include "storage/contentlayout.h"
#include "storage/filesystem.h"
#include "storage/imgarchive.h"
#include "storage/packagearchive.h"
#include "support/fixtures.h"

// Handed to posix_spawnp in runCurl, so curl starts with this process's environment.
extern char **environ;

namespace {

// Every report line ends in Qt::endl, which flushes, so each figure shows up while the later
// rounds are still running.
QTextStream out(stdout);

// Written into the marker file together with the size. A different number or size in an existing
// marker makes main throw away the sources and the published channels and build them again. The
// generator's output depends on the order of its calls, so any change to that order changes the
// tree.
constexpr quint32 kMagicVersion = 3; // bump when the generated tree changes

// Content that compresses roughly like game files: stretches of noise,
// repeated records and text.
class ContentGenerator
{
public:
    // The seed is scrambled into the starting state. A given seed always yields the same byte
    // stream, so generateTree, seeded with 42, produces the same tree on every machine and run.
    explicit ContentGenerator(quint64 seed) : m_state(seed * 0x9E3779B97F4A7C15ULL + 1) {}

    // Fills size bytes with runs of 512 to 4095 bytes, each run one of three kinds; the last run
    // is cut to what is left. For size 1000 there is at most one run, of 1000 bytes. A size of 0
    // or less returns at once with no generator calls.
    QByteArray make(int size)
    {
        QByteArray bytes(size, Qt::Uninitialized);
        char *p = bytes.data();
        int left = size;
        while (left > 0) {
            // 512 plus a value from 0 to 3583 gives 512..4095.
            const int run = qMin(left, int(512 + next() % 3584));
            // Cases 0 and 1 are both noise, so about half the runs are noise and a quarter each
            // are records and text.
            switch (next() % 4) {
            case 0:
            case 1: { // noise
                int i = 0;
                // Eight bytes per generator call through memcpy, which needs no alignment. The
                // loop below fills the tail of fewer than 8 bytes one call per byte.
                for (; i + 8 <= run; i += 8) {
                    const quint64 v = next();
                    memcpy(p + i, &v, 8);
                }
                for (; i < run; ++i)
                    p[i] = char(next());
                break;
            }
            case 2: { // a repeated record
                char record[24];
                // 8 to 23 bytes, which always fits the 24-byte buffer.
                const int len = 8 + int(next() % 16);
                for (int i = 0; i < len; ++i)
                    record[i] = char(next());
                for (int i = 0; i < run; ++i)
                    p[i] = record[i % len];
                break;
            }
            default: { // text
                static const char text[] = "vehicle handling mass 1400.0 drag 2.5 centre_of_mass 0 0 -0.2 ";
                // sizeof counts the terminating zero, so it is subtracted to keep that zero out of
                // the output.
                const int len = int(sizeof text) - 1;
                // A random start offset, so that text runs do not all begin with the same word.
                const int shift = int(next() % len);
                for (int i = 0; i < run; ++i)
                    p[i] = text[(i + shift) % len];
                break;
            }
            }
            p += run;
            left -= run;
        }
        return bytes;
    }

    // A 64-bit xorshift step with shifts 13, 7 and 17. make() and the size draws in generateTree
    // share this one state, so every call shifts all later content.
    quint64 next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return m_state;
    }

private:
    quint64 m_state;
};

// Counts and byte totals that generateTree adds up as it writes.
struct TreeStats
{
    int smallFiles = 0;
    qint64 smallBytes = 0;
    int largeFiles = 0;
    qint64 largeBytes = 0;
    int imgMembers = 0;
    qint64 imgBytes = 0;
    int packageMembers = 0;
    qint64 packageBytes = 0;
};

// The classic source holds the plain files and the IMG archive, the velora
// source the package archive; each is published for its own edition.
bool generateTree(const QString &classicSrc, const QString &veloraSrc, qint64 totalMB, TreeStats &stats)
{
    // Megabytes to bytes: 1024 becomes 1073741824.
    const qint64 total = totalMB << 20;
    ContentGenerator gen(42);
    // About 12 % small files, 58 % large files, 15 % IMG members, 15 % package members.
    const qint64 smallBudget = total * 12 / 100;
    const qint64 imgBudget = total * 15 / 100;
    const qint64 packageBudget = total * 15 / 100;
    const qint64 largeBudget = total - smallBudget - imgBudget - packageBudget;

    // The budget is checked before each file, so the last file may overshoot it by up to one file.
    // Files are 2048 to 63487 bytes and go 200 to a directory: f0..f199 in s0, f200 in s1.
    for (qint64 used = 0; used < smallBudget; ++stats.smallFiles) {
        const int size = 2048 + int(gen.next() % (60 * 1024));
        const QString path =
            classicSrc + QStringLiteral("/data/s%1/f%2.dat").arg(stats.smallFiles / 200).arg(stats.smallFiles);
        if (!writeFile(path, gen.make(size)))
            return false;
        used += size;
        stats.smallBytes += size;
    }

    // Large files: one of half the budget, the rest in two, written in chunks.
    const qint64 large[3] = {largeBudget / 2, largeBudget * 3 / 10,
                             largeBudget - largeBudget / 2 - largeBudget * 3 / 10};
    for (int i = 0; i < 3; ++i) {
        const QString path = classicSrc + QStringLiteral("/models/large%1.bin").arg(i);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        for (qint64 left = large[i]; left > 0;) {
            // Written in pieces of at most 4 MiB, so a large file never sits in memory whole. A
            // short write aborts the generation.
            const int chunk = int(qMin<qint64>(left, 4 << 20));
            if (file.write(gen.make(chunk)) != chunk)
                return false;
            left -= chunk;
        }
        ++stats.largeFiles;
        stats.largeBytes += large[i];
    }

    // IMG archive (the game's "VER2" layout), members of 8-120 KB.
    {
        QList<int> sizes;
        for (qint64 used = 0; used < imgBudget;) {
            // 8 to 120 KiB in whole KiB. Sizes are drawn before anything is written, because the
            // directory must know every member.
            const int size = (8 + int(gen.next() % 113)) * 1024;
            sizes << size;
            used += size;
        }
        const QString path = classicSrc + QStringLiteral("/models/gta3.img");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        const int count = sizes.size();
        // An 8-byte header plus 32 bytes per record, rounded up to 2048-byte sectors. With 2000
        // members, 64008 bytes need 32 sectors.
        const quint32 directorySectors = quint32((8 + 32 * count + 2047) / 2048);
        // Zero-filled, so the name bytes after each name, the unused record fields and the padding
        // after the last record are all zero.
        QByteArray directory(int(directorySectors * 2048), '\0');
        memcpy(directory.data(), "VER2", 4);
        qToLittleEndian<quint32>(quint32(count), directory.data() + 4);
        // Members are laid out back to back in sector units, starting right after the directory.
        quint32 sector = directorySectors;
        for (int i = 0; i < count; ++i) {
            char *record = directory.data() + 8 + 32 * i;
            // Rounded up: a 9 KiB member (9216 bytes) takes 5 sectors, or 10240 bytes.
            const quint32 sectors = quint32((sizes[i] + 2047) / 2048);
            // Record layout: start sector at offset 0, a 16-bit sector count at offset 4, and the
            // name from offset 8.
            qToLittleEndian<quint32>(sector, record);
            qToLittleEndian<quint16>(quint16(sectors), record + 4);
            const QByteArray name = QStringLiteral("m%1.dff").arg(i).toLatin1();
            memcpy(record + 8, name.constData(), size_t(name.size()));
            sector += sectors;
        }
        if (file.write(directory) != directory.size())
            return false;
        for (int i = 0; i < count; ++i) {
            QByteArray data = gen.make(sizes[i]);
            // Pads to the next sector boundary. The outer modulo makes the padding 0 for a size
            // that is already a whole number of sectors; for 9216 bytes it adds 1024. imgBytes
            // therefore counts padded sizes.
            data.append(int((2048 - data.size() % 2048) % 2048), '\0');
            if (file.write(data) != data.size())
                return false;
            stats.imgBytes += data.size();
        }
        stats.imgMembers = count;
    }

    // Package archive, members of 8-150 KB in a few directories.
    {
        const QString path = veloraSrc + QStringLiteral("/data/pack.rpak");
        QDir().mkpath(QFileInfo(path).absolutePath());
        auto package = Package::Archive::open(path, true);
        if (!package)
            return false;
        for (qint64 used = 0; used < packageBudget; ++stats.packageMembers) {
            const int size = (8 + int(gen.next() % 143)) * 1024;
            const QByteArray content = gen.make(size);
            const QByteArray member =
                QStringLiteral("/d%1/member%2.bin").arg(stats.packageMembers % 16).arg(stats.packageMembers).toLatin1();
            // The MD5 is taken over the uncompressed content.
            const QByteArray hash = QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
            // qCompress puts a 4-byte big-endian length in front of its zlib stream. mid(4) drops
            // it, and the uncompressed size is passed on its own.
            if (!package->addFile(member, qCompress(content).mid(4), quint32(size), hash, false))
                return false;
            used += size;
            stats.packageBytes += size;
        }
        if (!package->save())
            return false;
    }
    return true;
}

// Runs the kestrin-publish that sits next to this binary, with no timeout. Its stderr goes
// straight to ours; its stdout is shown only when it fails.
bool publish(const QString &binDir, const QString &edition, const QString &src, const QString &channel)
{
    QProcess proc;
    proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc.start(binDir + QStringLiteral("/kestrin-publish"), {QStringLiteral("--edition"), edition, src, channel});
    // A program that cannot start also fails here, since waitForFinished then returns false.
    if (!proc.waitForFinished(-1) || proc.exitCode() != 0) {
        out << "kestrin-publish failed: " << proc.readAllStandardOutput() << Qt::endl;
        return false;
    }
    return true;
}

// Hashes for the checks, straight from the remote lists; notices are counted.
class BenchSink final : public DownloadSink
{
public:
    // Builds the two hash tables the downloader asks for. IMG members are keyed as "archive
    // path:member name", the same key expectedImgMemberMd5 builds.
    explicit BenchSink(const FileSystem &remote)
    {
        for (const auto &entry : remote.entries) {
            m_md5.insert(entry->path, entry->md5);
            const auto members = remote.imgMembers.find(entry->archiveId);
            // The member lookup is done for every entry but only used for IMG archives whose
            // members are listed.
            if (entry->kind == FileEntry::KindImgArchive && members != remote.imgMembers.end()) {
                for (const auto &member : members->second)
                    m_imgMd5.insert(entry->path + QLatin1Char(':') + member->name, member->md5);
            }
        }
    }
    QString expectedMd5(const QString &path) override { return m_md5.value(path); }
    QString expectedImgMemberMd5(const QString &archivePath, const QString &memberName) override
    {
        return m_imgMd5.value(archivePath + QLatin1Char(':') + memberName);
    }
    // Every kind of notice bumps the same counter. main compares it with units plus archives.
    void archiveOpened(const QString &) override { ++saved; }
    void fileSaved(const QString &, const QString &) override { ++saved; }
    void imgMemberSaved(const QString &, const QString &) override { ++saved; }
    void imgArchiveSaved(const QString &) override { ++saved; }
    void packageMemberSaved(const QString &, const QString &) override { ++saved; }
    void packageArchiveSaved(const QString &) override { ++saved; }
    // Directory notices are not counted, so that check needs no directory count.
    void directoryCreated(const QString &) override {}

    // std::atomic keeps the count exact if notices arrive on more than one thread.
    std::atomic<int> saved{0};

private:
    QHash<QString, QString> m_md5;
    QHash<QString, QString> m_imgMd5;
};

// Hands one edition's units to a scheduler the way the comparison does for a
// fresh game directory whose archives exist: plain files whole, IMG and
// package archives member by member.
void fillDownloader(FileDownloader &downloader, const FileSystem &remote)
{
    // Directories are added before the files that may live in them. Entries of any other kind are
    // skipped.
    for (const QString &dir : remote.directories)
        downloader.addDirectory(dir);
    for (const auto &entry : remote.entries) {
        switch (entry->kind) {
        case FileEntry::KindFile:
            downloader.addFile(*entry);
            break;
        case FileEntry::KindImgArchive:
            downloader.addImgArchive(*entry, membersOf(remote.imgMembers, entry->archiveId), true, false);
            break;
        case FileEntry::KindPackageArchive:
            downloader.addPackage(*entry, membersOf(remote.rpakMembers, entry->archiveId), true, false);
            break;
        default:
            break;
        }
    }
}

struct Usage
{
    double user = 0;
    double system = 0;
    long maxRssKiB = 0;
};

// Totals for the whole process, all threads included. On Linux ru_maxrss is in KiB, and nothing
// resets it.
Usage selfUsage()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return {ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6, ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6,
            ru.ru_maxrss};
}

// Prefers VmHWM, the peak that resetPeakRss can clear. The line "VmHWM:   51234 kB" yields 51234.
// Without /proc, or without that line, it falls back to ru_maxrss, which also holds the peak from
// before the reset.
long peakRssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return selfUsage().maxRssKiB;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return selfUsage().maxRssKiB;
}

// CPU seconds of each of this process's threads, by thread name.
QMap<QString, double> threadCpu()
{
    QMap<QString, double> cpu;
    const double tick = double(sysconf(_SC_CLK_TCK));
    const QStringList tids = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &tid : tids) {
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // The name sits in parentheses and may itself hold spaces or ")", so the last ")" closes
        // it. close + 2 skips ") ".
        const int open = line.indexOf('(');
        const int close = line.lastIndexOf(')');
        if (open < 0 || close < 0)
            continue;
        const QString name = QString::fromUtf8(line.mid(open + 1, close - open - 1));
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
        cpu[name] += (fields.value(11).toLongLong() + fields.value(12).toLongLong()) / tick;
    }
    return cpu;
}

void resetPeakRss()
{
    // The kernel resets the peak resident size through clear_refs. If the file cannot be opened,
    // nothing is reset and VmHWM keeps the earlier peak.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// One run of a client. parts and threads are filled only for the engine's runs.
struct Figures
{
    double wall = 0;
    double user = 0;
    double system = 0;
    long peakKiB = 0;
    bool ok = false;
    QList<double> parts; // per edition
    QMap<QString, double> threads;
};

void printFigures(const char *name, const Figures &f, qint64 remoteBytes, qint64 contentBytes)
{
    const double mib = 1048576.0;
    // Both rates divide the byte totals from main by this run's wall time, so curl and the engine
    // are measured against the same work.
    out << QString::asprintf("%-8s wall %7.2f s  %7.1f MB/s remote  %7.1f MB/s unpacked  cpu %6.2f s (user %.2f, "
                             "sys %.2f)  peak RSS %6.1f MiB%s",
                             name, f.wall, remoteBytes / mib / f.wall, contentBytes / mib / f.wall, f.user + f.system,
                             f.user, f.system, f.peakKiB / 1024.0, f.ok ? "" : "  FAILED")
        << Qt::endl;
}

// Times curl in a child process. wait4 returns the CPU time and peak memory of that child alone,
// apart from this process's own. If the spawn or the wait fails, the result has ok false and all
// times zero.
Figures runCurl(const QString &configPath)
{
    Figures figures;
    // Kept in a local so constData() stays valid while argv points into it.
    QByteArray config = configPath.toLocal8Bit();
    const char *argv[] = {"curl",          "--parallel", "--parallel-max",   "10",
                          "--fail",        "--silent",   "--show-error",     "--no-progress-meter",
                          "--create-dirs", "--config",   config.constData(), nullptr};
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    // posix_spawnp looks curl up in PATH.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return figures;
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid)
        return figures;
    figures.wall = timer.nsecsElapsed() / 1e9;
    figures.user = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
    figures.system = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    figures.peakKiB = ru.ru_maxrss;
    // Successful only if curl exited normally with status 0; with --fail, an HTTP error also makes
    // the status non-zero.
    figures.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return figures;
}

// Downloads both editions into an empty game directory, one scheduler after the other. It reports
// wall and CPU time, the peak memory since the reset, and CPU by thread, and it returns through
// saved how many notices both sinks received.
Figures runKestrin(const QString &game, const FileSystem &classic, const FileSystem &velora, int *saved)
{
    Figures figures;
    // Emptied first, so every round downloads everything.
    QDir(game).removeRecursively();
    QDir().mkpath(game);
    BenchSink classicSink(classic);
    BenchSink veloraSink(velora);
    resetPeakRss();
    // Baselines: CPU by thread and in total before any download. The figures are the differences.
    const QMap<QString, double> threadsBefore = threadCpu();
    const Usage before = selfUsage();
    QElapsedTimer timer;
    timer.start();
    bool ok = true;
    for (int edition = 0; edition < 2; ++edition) {
        const bool isVelora = edition == 1;
        BenchSink &sink = isVelora ? veloraSink : classicSink;
        QElapsedTimer part;
        part.start();
        {
            // Scoped per edition, so each part's time includes the scheduler's destruction, where
            // the archives' indexes are written.
            FileDownloader downloader(game, nullptr, &sink, Edition::fromVeloraOption(isVelora));
            fillDownloader(downloader, isVelora ? velora : classic);
            downloader.createDirectories();
            downloader.accountSizes();
            // A failed edition does not stop the second one from being measured; ok only records
            // the failure.
            ok = downloader.downloadAll() && ok;
            if (!downloader.errorTitle().isEmpty())
                out << "abort: " << downloader.errorTitle() << ' ' << downloader.errorText() << Qt::endl;
        } // closing the scheduler writes the archives' indexes
        figures.parts << part.nsecsElapsed() / 1e9;
    }
    figures.wall = timer.nsecsElapsed() / 1e9;
    const Usage after = selfUsage();
    figures.user = after.user - before.user;
    figures.system = after.system - before.system;
    figures.peakKiB = peakRssKiB();
    figures.ok = ok;
    figures.threads = threadCpu();
    // Per-thread differences by name. A thread that started during the run has no baseline and
    // counts in full; one that ended before the second read is missing.
    for (auto it = figures.threads.begin(); it != figures.threads.end(); ++it)
        it.value() -= threadsBefore.value(it.key());
    *saved = classicSink.saved + veloraSink.saved;
    return figures;
}

// Returns an empty string when the file cannot be opened or read.
QString md5OfFile(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

// Every plain file by its MD5, every archive member by its content.
bool verifyGame(const QString &game, const FileSystem &classic, const FileSystem &velora)
{
    for (const auto &entry : classic.entries) {
        if (entry->kind == FileEntry::KindFile && md5OfFile(game + QLatin1Char('/') + entry->path) != entry->md5) {
            out << "mismatch: " << entry->path << Qt::endl;
            return false;
        }
        if (entry->kind == FileEntry::KindImgArchive) {
            ImgArchive::ArchiveEditor editor(game + QLatin1Char('/') + entry->path);
            if (!editor.open())
                return false;
            for (const FileEntry *member : membersOf(classic.imgMembers, entry->archiveId)) {
                const int index = editor.indexOf(member->name);
                // A member missing from the archive is hashed as empty data.
                const QByteArray data = index >= 0 ? editor.read(index) : QByteArray();
                if (md5Hex(data) != member->md5) {
                    out << "IMG member mismatch: " << member->name << Qt::endl;
                    return false;
                }
            }
            editor.close();
        }
    }
    for (const auto &entry : velora.entries) {
        if (entry->kind != FileEntry::KindPackageArchive)
            continue;
        auto package = Package::Archive::open(game + QLatin1Char('/') + entry->path, false);
        if (!package)
            return false;
        for (const FileEntry *member : membersOf(velora.rpakMembers, entry->archiveId)) {
            const Package::Entry *file = package->findFile(member->path.toUtf8());
            bool ok = false;
            const QByteArray content = file ? package->readContent(file, &ok) : QByteArray();
            // A member that is missing or cannot be read leaves ok false, so it counts as a
            // mismatch.
            if (!ok || md5Hex(content) != member->md5) {
                out << "package member mismatch: " << member->path << Qt::endl;
                return false;
            }
        }
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QString dir;
    qint64 sizeMB = 1024;
    int rounds = 2;
    bool keep = false;
    bool withCurl = true;
    bool verify = true;
    const QStringList args = app.arguments();
    // An unknown option, or an option missing its value, prints the usage line and exits with 2.
    // --rounds is raised to at least 1; --size-mb is not checked.
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--dir") && i + 1 < args.size())
            dir = args[++i];
        else if (args[i] == QLatin1String("--size-mb") && i + 1 < args.size())
            sizeMB = args[++i].toLongLong();
        else if (args[i] == QLatin1String("--rounds") && i + 1 < args.size())
            rounds = qMax(1, args[++i].toInt());
        else if (args[i] == QLatin1String("--keep"))
            keep = true;
        else if (args[i] == QLatin1String("--no-curl"))
            withCurl = false;
        else if (args[i] == QLatin1String("--no-verify"))
            verify = false;
        else {
            out << "usage: bench_download [--dir DIR] [--size-mb N] [--rounds N] [--keep] [--no-curl] [--no-verify]"
                << Qt::endl;
            return 2;
        }
    }
    // Without --dir a temporary directory is used, so the tree is generated anew every run. --keep
    // leaves it behind.
    std::unique_ptr<QTemporaryDir> temporary;
    if (dir.isEmpty()) {
        temporary = std::make_unique<QTemporaryDir>();
        temporary->setAutoRemove(!keep);
        dir = temporary->path();
    }
    QDir().mkpath(dir);
    const QString binDir = QCoreApplication::applicationDirPath();
    const QString classicSrc = dir + QStringLiteral("/src-classic");
    const QString veloraSrc = dir + QStringLiteral("/src-velora");
    const QString content = dir + QStringLiteral("/content");
    const QString marker = dir + QStringLiteral("/tree.ok");
    // For the defaults the marker reads "3 1024".
    const QByteArray markerText = QByteArray::number(kMagicVersion) + ' ' + QByteArray::number(sizeMB);

    QFile markerFile(marker);
    TreeStats stats;
    // The marker is written only after both publishes succeed, so an interrupted preparation is
    // redone in full next time.
    if (!markerFile.open(QIODevice::ReadOnly) || markerFile.readLine().trimmed() != markerText) {
        markerFile.close();
        out << "generating a tree of " << sizeMB << " MiB and publishing it (not measured)..." << Qt::endl;
        QDir(classicSrc).removeRecursively();
        QDir(veloraSrc).removeRecursively();
        QDir(content).removeRecursively();
        QElapsedTimer prep;
        prep.start();
        if (!generateTree(classicSrc, veloraSrc, sizeMB, stats)) {
            out << "cannot generate the tree in " << dir << Qt::endl;
            return 1;
        }
        if (!publish(binDir, QStringLiteral("classic"), classicSrc, content + QStringLiteral("/launcher")) ||
            !publish(binDir, QStringLiteral("velora"), veloraSrc, content + QStringLiteral("/velora")))
            return 1;
        if (!writeFile(marker, markerText + '\n'))
            out << "cannot write " << marker << "; the next run prepares the tree again" << Qt::endl;
        out << "prepared in " << prep.elapsed() / 1000.0 << " s" << Qt::endl;
    }
    markerFile.close();

    FileSystem classic;
    FileSystem velora;
    {
        QFile list(content + QStringLiteral("/launcher/sync.lst"));
        QFile veloraList(content + QStringLiteral("/velora/sync.lst"));
        if (!list.open(QIODevice::ReadOnly) || !veloraList.open(QIODevice::ReadOnly)) {
            out << "no published lists in " << content << Qt::endl;
            return 1;
        }
        // The published lists give the names and hashes that both the engine and the checks use.
        classic.parse(list.readAll(), false);
        velora.parse(veloraList.readAll(), false);
    }

    // The server.
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The server writes its port as the first line on stdout; it is given up to 10 s to do so.
    // --watch-stdin goes with the closed write channel at the end.
    server.start(binDir + QStringLiteral("/kestrin-devserver"),
                 {QStringLiteral("--content"), content, QStringLiteral("--watch-stdin")});
    if (!server.waitForReadyRead(10000)) {
        out << "kestrin-devserver did not start" << Qt::endl;
        return 1;
    }
    const int port = server.readLine().trimmed().toInt();
    const QString base = QStringLiteral("http://127.0.0.1:%1/").arg(port);
    // The engine's URLs, and so the curl config built below, point at the loopback server.
    setCdnBase(base);

    // The same remote names for curl, and what they weigh.
    const QString curlOut = dir + QStringLiteral("/curl-out");
    const QString curlConfig = dir + QStringLiteral("/curl.cfg");
    qint64 remoteBytes = 0;
    qint64 contentBytes = 0;
    int units = 0;
    int files = 0;
    int imgMembers = 0;
    int packageMembers = 0;
    int archives = 0;
    QStringList bodies; // every remote file, for the floor below
    {
        QByteArray config;
        for (int edition = 0; edition < 2; ++edition) {
            const bool isVelora = edition == 1;
            const FileSystem &remote = isVelora ? velora : classic;
            const QString channel =
                ContentLayout::channelFile(cdnChannelUrl(Edition::fromVeloraOption(isVelora)), ContentLayout::TreeName);
            const QString local = content + (isVelora ? QStringLiteral("/velora") : QStringLiteral("/launcher")) +
                                  QStringLiteral("/filesystem/");
            // Built exactly as the scheduler builds its units.
            FileDownloader probe(QStringLiteral("/nonexistent"), nullptr, nullptr, Edition::fromVeloraOption(isVelora));
            fillDownloader(probe, remote);
            for (const auto &item : probe.items()) {
                // A plain file is one unit; a member-wise archive has one unit per member.
                const int count = !item->isMemberWise()                        ? 1
                                  : item->kind == DownloadItem::ImgArchiveFile ? item->imgMembers.size()
                                                                               : item->packageMembers.size();
                // member runs from -1 once for a whole file, or from 0 to count-1 for members: an
                // IMG archive with 3 members gives 0, 1 and 2.
                for (int member = item->isMemberWise() ? 0 : -1, n = 0; n < count; ++n, ++member) {
                    // A unit may be stored remotely as several parts, each fetched by its own URL.
                    for (int part = 0; part < UnitSink::partCount(*item); ++part) {
                        const QString name = UnitSink::forItem(*item, member)->remoteName(part);
                        const QUrl url = DownloadTask::remoteUrl(channel, name);
                        config += "url = \"" + url.toEncoded() + "\"\n";
                        config += "output = \"" +
                                  QString(curlOut + QLatin1Char('/') + QLatin1String(isVelora ? "v/" : "c/") + name).toUtf8() +
                                  "\"\n";
                        // Wire bytes come from the published files on disk; a missing file adds 0.
                        remoteBytes += QFileInfo(local + name).size();
                        bodies << local + name;
                    }
                    contentBytes += qint64(item->downloadSize(member));
                    ++units;
                }
                // Counted once per archive, for the one extra notice an opened archive gives.
                if (item->isMemberWise())
                    ++archives;
                if (item->kind == DownloadItem::PlainFile)
                    ++files;
                else if (item->kind == DownloadItem::ImgArchiveFile)
                    imgMembers += item->imgMembers.size();
                else if (item->kind == DownloadItem::PackageArchiveFile)
                    packageMembers += item->packageMembers.size();
            }
        }
        // A config left from an earlier run would measure other names.
        if (!writeFile(curlConfig, config) && withCurl) {
            out << "cannot write " << curlConfig << Qt::endl;
            return 1;
        }
    }
    out << QString::asprintf("units: %d (%d plain files, %d IMG members, %d package members); %.1f MiB on the wire, "
                             "%.1f MiB unpacked",
                             units, files, imgMembers, packageMembers, remoteBytes / 1048576.0,
                             contentBytes / 1048576.0)
        << Qt::endl;

    // What no client can avoid: unpacking every body and hashing the
    // content, on one thread, from the page cache.
    {
        // A single-thread baseline from the published files, with nothing written: compressed
        // bodies are unpacked straight into the hash, the others hashed as they are. Unreadable
        // bodies are skipped, and unpack's result is ignored.
        QElapsedTimer floor;
        floor.start();
        const Usage before = selfUsage();
        for (const QString &body : qAsConst(bodies)) {
            QFile file(body);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            QCryptographicHash md5(QCryptographicHash::Md5);
            if (body.endsWith(QLatin1String(".compressed")))
                (void)CompressedBody::unpack(file, nullptr, {-1, -1}, &md5, nullptr);
            else
                md5.addData(&file);
        }
        const Usage after = selfUsage();
        out << QString::asprintf("floor    unpack + MD5 of every body on one thread: %.2f s (cpu %.2f s)",
                                 floor.nsecsElapsed() / 1e9, after.user + after.system - before.user - before.system)
            << Qt::endl;
    }

    const QString game = dir + QStringLiteral("/game");
    double bestKestrin = 0;
    double bestCurl = 0;
    long peak = 0;
    bool allOk = true;
    // curl first: a child's peak memory reads as at least the parent's at the
    // time it was started.
    for (int round = 1; withCurl && round <= rounds; ++round) {
        QDir(curlOut).removeRecursively();
        const Figures curl = runCurl(curlConfig);
        printFigures("curl", curl, remoteBytes, contentBytes);
        allOk = allOk && curl.ok;
        // The first round sets the best time; later rounds can only lower it.
        bestCurl = round == 1 ? curl.wall : qMin(bestCurl, curl.wall);
    }
    QDir(curlOut).removeRecursively();
    for (int round = 1; round <= rounds; ++round) {
        int saved = 0;
        const Figures kestrin = runKestrin(game, classic, velora, &saved);
        printFigures("kestrin", kestrin, remoteBytes, contentBytes);
        out << QString::asprintf("         classic units %.2f s, velora units %.2f s; cpu by thread:",
                                 kestrin.parts.value(0), kestrin.parts.value(1));
        for (auto it = kestrin.threads.cbegin(); it != kestrin.threads.cend(); ++it) {
            // Threads under 0.05 s of CPU are left out of the line.
            if (it.value() >= 0.05)
                out << ' ' << it.key() << ' ' << QString::number(it.value(), 'f', 2) << " s;";
        }
        out << Qt::endl;
        // Each unit's notice, and one for each archive opened for its members.
        if (saved != units + archives) {
            out << "saved " << saved << " notices for " << units << " units" << Qt::endl;
            allOk = false;
        }
        allOk = allOk && kestrin.ok;
        bestKestrin = round == 1 ? kestrin.wall : qMin(bestKestrin, kestrin.wall);
        // The highest peak over all rounds is the one reported.
        peak = qMax(peak, kestrin.peakKiB);
    }
    // With --no-verify the content counts as verified for the exit code.
    const bool verified = !verify || verifyGame(game, classic, velora);
    out << QString::asprintf(
               "best: kestrin %.2f s, curl %.2f s, ratio %.2f (aim <= 2); peak RSS %.1f MiB (aim < 128); "
               "content %s",
               bestKestrin, bestCurl, bestKestrin / bestCurl, peak / 1024.0,
               !verify    ? "not checked"
               : verified ? "verified"
                          : "NOT VERIFIED")
        << Qt::endl;

    // Closing stdin is what --watch-stdin waits for; terminate and a wait of up to 5 s follow in
    // case the server is still running.
    server.closeWriteChannel();
    server.terminate();
    server.waitForFinished(5000);
    QDir(curlOut).removeRecursively();
    if (!keep)
        QDir(game).removeRecursively();
    // 1 when any curl or engine run, notice count or content check failed.
    return allOk && verified ? 0 : 1;
}
