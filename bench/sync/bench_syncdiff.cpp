// bench_syncdiff: the comparison on models built in memory, 10,000 and
// 100,000 entries, both editions. Prints the times and how they grow; the
// look-ups go through hashes, so ten times the entries should cost about ten
// times the time, not a hundred.
//
//   bench_syncdiff [entries...]     (default: 10000 100000)

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

#include "core/edition.h"
#include "core/launcherdir.h"
#include "storage/filesystem.h"
#include "sync/syncdiffhandler.h"
#include "sync/syncdriver.h"
#include "tests/sync/syncmodel.h"

namespace {

QString hashText(quint32 seed)
{
    return QStringLiteral("%1").arg(seed * 2654435761u, 32, 16, QLatin1Char('0')).right(32);
}

FileEntry *add(FileSystem &fs, const QString &path, FileEntry::Kind kind, const QString &md5, quint32 mtime)
{
    return SyncModel::addEntry(fs, path, kind, md5, mtime, 1000);
}

void addMembers(FileSystem::EntryList &list, int count, bool package, quint32 salt)
{
    for (int i = 0; i < count; ++i) {
        const QString name = package ? QStringLiteral("/m/%1.lua").arg(i) : QStringLiteral("m%1.dff").arg(i);
        SyncModel::addMember(list, name, package, hashText(quint32(i) + salt));
    }
}

// A game tree of `count` entries: plain files in 100-file folders, every
// 1000th entry an IMG archive and every 1000th a package with 100 members each.
// The remote list changes 1 % of the files and members, adds and drops some.
void build(int count, FileSystem &scanned, FileSystem &local, FileSystem &remote)
{
    for (int dir = 0; dir < (count + 99) / 100; ++dir) {
        const QString name = QStringLiteral("dir%1").arg(dir);
        scanned.directories << name;
        local.directories << name;
        remote.directories << name;
    }
    qint32 archiveId = 0;
    for (int i = 0; i < count; ++i) {
        const QString path = QStringLiteral("dir%1/file%2").arg(i / 100).arg(i);
        if (i % 1000 == 500 || i % 1000 == 501) {
            const bool package = i % 1000 == 501;
            const QString archive = path + (package ? QStringLiteral(".rpak") : QStringLiteral(".img"));
            const FileEntry::Kind kind = package ? FileEntry::KindPackageArchive : FileEntry::KindImgArchive;
            for (FileSystem *fs : {&scanned, &local, &remote}) {
                FileEntry *entry = add(*fs, archive, kind, package ? hashText(7) : QString(), 100);
                entry->archiveId = archiveId;
                addMembers(package ? fs->rpakMembers[archiveId] : fs->imgMembers[archiveId], 100, package,
                           fs == &remote ? 1 : 0);
            }
            ++archiveId;
            continue;
        }
        const QString md5 = hashText(quint32(i));
        add(scanned, path, FileEntry::KindFile, QString(), 100);
        add(local, path, FileEntry::KindFile, md5, 100);
        if (i % 100 != 7) // 1 % dropped from the list
            add(remote, path, FileEntry::KindFile, i % 100 == 3 ? hashText(quint32(i) + 1) : md5, 0);
    }
    for (int i = 0; i < count / 100; ++i)
        add(remote, QStringLiteral("new/file%1").arg(i), FileEntry::KindFile, hashText(quint32(i)), 0);
    remote.directories << QStringLiteral("new");
}

// One pass over every path of the three models, hashing it: the least any
// comparison must do. How this grows from the small to the large model shows
// what the memory alone costs once the models no longer fit in the caches.
double timeBaseline(int count)
{
    FileSystem scanned, local, remote;
    build(count, scanned, local, remote);
    QElapsedTimer timer;
    timer.start();
    uint sum = 0;
    for (FileSystem *fs : {&scanned, &local, &remote}) {
        for (const auto &entry : fs->entries)
            sum += qHash(entry->path) + qHash(entry->md5);
    }
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    return sum == 42 ? ms + 1e-9 : ms; // keeps the loop
}

// The driver as the comparison sees it, without a window or a state file:
// the figure is the comparison's alone.
class QuietDriver final : public SyncDriver
{
public:
    void updateProgressBar(quint64, quint64) override {}
    void updateCurrentFile(const QString &, const QString &) override {}
    void saveLocalState() override {}
};

double timeComparison(int count, const Edition &edition, const QString &game, int *actions)
{
    FileSystem scanned, local, remote;
    build(count, scanned, local, remote);
    QuietDriver driver;
    QElapsedTimer timer;
    timer.start();
    const SyncPlan plan = SyncDiffHandler(game, edition, driver).compare(scanned, local, remote, false);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    *actions = plan.directories.size() + plan.files.size();
    for (const auto &group : plan.imgMembers)
        *actions += group.members.size();
    for (const auto &group : plan.packageMembers)
        *actions += group.members.size();
    return ms;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QList<int> counts;
    for (const QString &arg : app.arguments().mid(1))
        counts << arg.toInt();
    if (counts.isEmpty())
        counts = {10000, 100000};

    QTemporaryDir dir;
    setLauncherDir(dir.path());
    std::printf("baseline: one pass hashing every path and hash text of three models\n");
    double baseFirst = 0;
    for (int count : qAsConst(counts)) {
        double best = 1e18;
        for (int round = 0; round < 3; ++round)
            best = std::min(best, timeBaseline(count));
        std::printf("%10d entries %10.1f ms %8.3f us per entry", count, best, best * 1000.0 / count);
        if (baseFirst == 0) {
            baseFirst = best / count;
            std::printf("\n");
        } else {
            std::printf("   (per entry %.1fx the first size)\n", best / count / baseFirst);
        }
    }
    std::printf("comparison (models in memory, no quick exit, nothing hashed)\n");
    std::printf("%10s %8s %12s %10s %14s\n", "entries", "edition", "time ms", "actions", "us per entry");
    for (const Edition *edition : {&Edition::classic(), &Edition::velora()}) {
        const QString game = dir.filePath(edition->gameFolder);
        QDir().mkpath(game);
        const bool velora = edition->isVelora();
        double first = 0;
        int firstCount = 0;
        for (int count : qAsConst(counts)) {
            int actions = 0;
            double best = 1e18;
            for (int round = 0; round < 3; ++round)
                best = std::min(best, timeComparison(count, *edition, game, &actions));
            std::printf("%10d %8s %12.1f %10d %14.2f\n", count, velora ? "velora" : "classic", best, actions,
                        best * 1000.0 / count);
            if (firstCount == 0) {
                first = best;
                firstCount = count;
            } else {
                std::printf("%10s %8s growth %.1fx for %.1fx the entries\n", "", "", best / first,
                            double(count) / firstCount);
            }
        }
    }
    return 0;
}
