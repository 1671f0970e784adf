// bench_link: what a player sees. Builds a game-shaped tree (plain files, an
// IMG archive of many members, audio files, a package), publishes it for both
// editions, serves it with nginx (docs/nginx/) behind kestrin-linksim and
// prints, side by side for both editions, a first synchronisation from an
// empty folder and an update that changed about 3 % of the archive members
// and 2 % of the files - each as kestrin-sync, as curl --parallel
// --parallel-max 10 and aria2c -j 10 fetching the same remote names, and as
// the link floor (the bytes over the line's rate). Each first sync and update
// also runs straight from nginx on loopback, where the transfer costs next to
// nothing: that local work splits the gap into the line and this machine, and
// the cycle lines kestrin-sync logs show it step by step. Then the loopback
// figures of bench_download and bench_synccycle.
//
//   bench_link [--size-mb N] [--rounds N] [--links RTT:MBIT,...] [--dir DIR]
//              [--loopback-mb N] [--cycle-files N] [--no-loopback]
//
// Defaults: 120 MB, 1 round, links 10:1000, 40:100 and 150:100, loopback 256 MB and
// 50,000 files. With several rounds every time is the median of the rounds.
// DIR keeps the generated trees between runs (they are not measured).

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "support/nginxprocess.h"
#include "tools/sync/demobuild.h"
#include "support/fixtures.h"

extern char **environ;

namespace {

QTextStream out(stdout);

constexpr int kTreeVersion = 1; // bump when the generated tree changes

// Content that compresses about as game files do: stretches of noise,
// repeated records and text.
class Content
{
public:
    explicit Content(quint64 seed) : m_state(seed * 0x9E3779B97F4A7C15ULL + 1) {}

    QByteArray make(int size)
    {
        QByteArray bytes(size, Qt::Uninitialized);
        char *p = bytes.data();
        for (int left = size; left > 0;) {
            const int run = qMin(left, int(512 + next() % 3584));
            const quint64 kind = next() % 4;
            if (kind < 2) {
                for (int i = 0; i < run; ++i)
                    p[i] = char(next() >> 24);
            } else if (kind == 2) {
                const quint64 record = next();
                for (int i = 0; i < run; ++i)
                    p[i] = char(record >> (8 * (i % 8)));
            } else {
                static const char text[] = "vehicle handling mass 1400.0 drag 2.5 centre_of_mass 0 0 -0.2 ";
                const int shift = int(next() % (sizeof text - 1));
                for (int i = 0; i < run; ++i)
                    p[i] = text[(i + shift) % int(sizeof text - 1)];
            }
            p += run;
            left -= run;
        }
        return bytes;
    }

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

// The shape of a build, scaled to a size: 30 % plain files of 8-130 KB, 35 %
// an IMG archive of 8-72 KB members, 25 % audio files of 2-10 MB, 10 % a
// package of 16-112 KB members. At 575 MB that is about 2,500 files and an
// archive of 5,000 members.
struct Tree
{
    QList<QPair<QString, int>> plain; // path, size
    QList<int> imgMembers;
    QList<QPair<QString, int>> audio;
    QList<int> packageMembers;
};

Tree planTree(qint64 totalMB)
{
    const qint64 total = totalMB << 20;
    Content rng(7);
    Tree tree;
    for (qint64 used = 0; used < total * 30 / 100;) {
        const int size = (8 + int(rng.next() % 123)) * 1024;
        const int i = tree.plain.size();
        tree.plain << qMakePair(QStringLiteral("data/d%1/f%2.dat").arg(i / 100).arg(i), size);
        used += size;
    }
    for (qint64 used = 0; used < total * 35 / 100;) {
        const int size = (8 + int(rng.next() % 65)) * 1024;
        tree.imgMembers << size;
        used += size;
    }
    for (qint64 used = 0; used < total * 25 / 100;) {
        const int size = (2 + int(rng.next() % 9)) << 20;
        tree.audio << qMakePair(QStringLiteral("audio/streams/track%1").arg(tree.audio.size()), size);
        used += size;
    }
    for (qint64 used = 0; used < total * 10 / 100;) {
        const int size = (16 + int(rng.next() % 97)) * 1024;
        tree.packageMembers << size;
        used += size;
    }
    return tree;
}

// Members and files that the update changes: every 33rd archive member and
// every 50th plain file.
bool changedInUpdate(int index, int every)
{
    return index % every == every / 2;
}

bool writeTree(const QString &dir, const Tree &tree, bool updated)
{
    // A changed unit gets content of another seed; the rest is rewritten the same.
    const auto seedOf = [](int kind, int index, bool changed) {
        return quint64(kind) << 32 | quint64(index) << 1 | quint64(changed);
    };
    QStringList changed;
    for (int i = 0; i < tree.plain.size(); ++i) {
        const bool change = updated && changedInUpdate(i, 50);
        if (updated && !change)
            continue;
        Content content(seedOf(1, i, change));
        if (!DemoBuild::writeFile(dir + QLatin1Char('/') + tree.plain[i].first, content.make(tree.plain[i].second)))
            return false;
        changed << tree.plain[i].first;
    }
    if (!updated) {
        for (int i = 0; i < tree.audio.size(); ++i) {
            Content content(seedOf(3, i, false));
            if (!DemoBuild::writeFile(dir + QLatin1Char('/') + tree.audio[i].first, content.make(tree.audio[i].second)))
                return false;
        }
    }
    DemoBuild::ImgMembers img;
    for (int i = 0; i < tree.imgMembers.size(); ++i) {
        Content content(seedOf(2, i, updated && changedInUpdate(i, 33)));
        img << qMakePair(QStringLiteral("m%1.dff").arg(i, 5, 10, QLatin1Char('0')), content.make(tree.imgMembers[i]));
    }
    if (!DemoBuild::writeImgArchive(dir + QStringLiteral("/models/gta3.img"), img))
        return false;
    changed << QStringLiteral("models/gta3.img");
    DemoBuild::PackageMembers package;
    for (int i = 0; i < tree.packageMembers.size(); ++i) {
        Content content(seedOf(4, i, updated && changedInUpdate(i, 33)));
        package << qMakePair(QStringLiteral("/d%1/member%2.bin").arg(i % 16).arg(i).toLatin1(),
                             content.make(tree.packageMembers[i]));
    }
    if (!DemoBuild::writePackage(dir + QStringLiteral("/data/pack.rpak"), package))
        return false;
    changed << QStringLiteral("data/pack.rpak");
    // The publisher knows a file by size and modification time in seconds;
    // an update written within the second of the first build must still
    // count as changed.
    if (updated) {
        const QDateTime later = QDateTime::currentDateTimeUtc().addSecs(3600);
        for (const QString &path : qAsConst(changed)) {
            QFile file(dir + QLatin1Char('/') + path);
            if (!file.open(QIODevice::ReadWrite) || !file.setFileTime(later, QFileDevice::FileModificationTime))
                return false;
        }
    }
    return true;
}

struct Run
{
    double wall = 0;
    double cpu = 0;
    long peakKiB = 0;
    int window = 0; // kestrin-sync: the most requests it had in flight
    // kestrin-sync: milliseconds of each step over all its cycles, in the
    // order the steps first ran, and the number of cycles.
    QList<QPair<QString, double>> steps;
    int cycles = 0;
    bool ok = false;
};

// One child process, timed as a whole, its output thrown away. It runs
// under GNU time, which reports the child's own peak memory: wait4's
// ru_maxrss would also carry this process's peak, which a spawned child
// inherits up to its exec, and this process holds a whole tree in memory
// while it builds one.
Run spawn(const QStringList &arguments)
{
    Run run;
    QTemporaryFile peakFile;
    if (!peakFile.open())
        return run;
    QList<QByteArray> bytes;
    std::vector<char *> argv;
    bytes << QByteArrayLiteral("/usr/bin/time") << QByteArrayLiteral("-f") << QByteArrayLiteral("%M")
          << QByteArrayLiteral("-o") << QFile::encodeName(peakFile.fileName());
    for (const QString &argument : arguments)
        bytes << argument.toLocal8Bit();
    for (QByteArray &b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid)
        return run;
    run.wall = timer.nsecsElapsed() / 1e9;
    run.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    run.peakKiB = peakFile.readAll().trimmed().split('\n').last().toLong();
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && run.peakKiB > 0;
    return run;
}

// The median of the rounds, each figure on its own; failed if any round failed.
Run median(QList<Run> runs)
{
    Run m;
    if (runs.isEmpty())
        return m;
    const auto pick = [&runs](auto field) {
        QList<double> values;
        for (const Run &run : runs)
            values << double(run.*field);
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    m.wall = pick(&Run::wall);
    m.cpu = pick(&Run::cpu);
    m.peakKiB = long(pick(&Run::peakKiB));
    m.window = int(pick(&Run::window));
    // Steps do not mix across rounds: those of the round with the median wall time.
    std::sort(runs.begin(), runs.end(), [](const Run &a, const Run &b) { return a.wall < b.wall; });
    m.steps = runs[runs.size() / 2].steps;
    m.cycles = runs[runs.size() / 2].cycles;
    m.ok = std::all_of(runs.begin(), runs.end(), [](const Run &run) { return run.ok; });
    return m;
}

class LinkSim
{
public:
    bool start(quint16 upstream, int rttMs, int mbit)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(binDir() + QStringLiteral("/kestrin-linksim"),
                        {QString::number(upstream), QStringLiteral("--rtt-ms"), QString::number(rttMs),
                         QStringLiteral("--mbit"), QString::number(mbit)});
        if (!m_process.waitForStarted() || !m_process.waitForReadyRead(10000))
            return false;
        m_port = quint16(m_process.readLine().trimmed().toUInt());
        return m_port != 0;
    }
    ~LinkSim()
    {
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    quint16 port() const { return m_port; }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

QString editionName(bool velora)
{
    return velora ? QStringLiteral("velora") : QStringLiteral("classic");
}

bool copyTree(const QString &from, const QString &to)
{
    QDir(to).removeRecursively();
    return spawn({QStringLiteral("cp"), QStringLiteral("-a"), from, to}).ok;
}

// What a run fetched: remote paths (below the server's root) and body bytes, each name once.
struct Fetched
{
    QStringList paths;
    qint64 bytes = 0;
};

Fetched fetchedSince(const NginxProcess &nginx)
{
    // A second cycle asks for the list again; the tools fetch each name once.
    Fetched fetched;
    for (const NginxProcess::Request &request : nginx.requests()) {
        if (request.status != 200 || fetched.paths.contains(request.path))
            continue;
        fetched.paths << request.path;
        fetched.bytes += request.bodyBytes;
    }
    return fetched;
}

Run runCurl(const QString &base, const Fetched &fetched, const QString &scratch)
{
    QDir(scratch).removeRecursively();
    QDir().mkpath(scratch);
    QByteArray config;
    for (const QString &path : fetched.paths)
        config += "url = \"" + (base + path).toUtf8() + "\"\noutput = \"" + (scratch + path).toUtf8() + "\"\n";
    const QString configPath = scratch + QStringLiteral(".curl");
    if (!DemoBuild::writeFile(configPath, config))
        return {};
    return spawn({QStringLiteral("curl"), QStringLiteral("--parallel"), QStringLiteral("--parallel-max"),
                  QStringLiteral("10"), QStringLiteral("--insecure"), QStringLiteral("--fail"),
                  QStringLiteral("--silent"), QStringLiteral("--create-dirs"), QStringLiteral("--config"), configPath});
}

Run runAria(const QString &base, const Fetched &fetched, const QString &scratch)
{
    QDir(scratch).removeRecursively();
    QDir().mkpath(scratch);
    QByteArray input;
    for (const QString &path : fetched.paths)
        input += (base + path).toUtf8() + "\n  out=" + path.mid(1).toUtf8() + "\n";
    const QString inputPath = scratch + QStringLiteral(".aria");
    if (!DemoBuild::writeFile(inputPath, input))
        return {};
    return spawn({QStringLiteral("aria2c"), QStringLiteral("-j"), QStringLiteral("10"), QStringLiteral("-x"),
                  QStringLiteral("1"), QStringLiteral("--check-certificate=false"),
                  QStringLiteral("--file-allocation=none"), QStringLiteral("--allow-overwrite=true"),
                  QStringLiteral("--auto-file-renaming=false"), QStringLiteral("--console-log-level=error"),
                  QStringLiteral("--summary-interval=0"), QStringLiteral("--download-result=hide"),
                  QStringLiteral("-d"), scratch, QStringLiteral("-i"), inputPath});
}

Run runSync(bool velora, const QString &launcher, const QString &cdn)
{
    // kestrin-sync logs into the current directory how wide its window got.
    QFile log(QStringLiteral("mainLog.log"));
    const qint64 logged = log.size();
    Run run = spawn({binDir() + QStringLiteral("/kestrin-sync"), QStringLiteral("--edition"), editionName(velora),
                     QStringLiteral("--dir"), launcher, QStringLiteral("--cdn"), cdn});
    if (log.open(QIODevice::ReadOnly) && log.size() >= logged && log.seek(logged)) {
        const QString text = QString::fromUtf8(log.readAll());
        static const QRegularExpression line(QStringLiteral("at most (\\d+) requests in flight"));
        auto match = line.globalMatch(text);
        while (match.hasNext())
            run.window = qMax(run.window, match.next().captured(1).toInt());
        // "[SyncThread] cycle N: T ms (step ms, step ms, ...)", one per cycle.
        static const QRegularExpression cycle(QStringLiteral("\\[SyncThread\\] cycle \\d+: [0-9.]+ ms \\((.*)\\)"));
        auto cycles = cycle.globalMatch(text);
        while (cycles.hasNext()) {
            ++run.cycles;
            for (const QString &step : cycles.next().captured(1).split(QStringLiteral(", "), Qt::SkipEmptyParts)) {
                const int space = step.lastIndexOf(QLatin1Char(' '));
                const QString name = step.left(space);
                const double ms = step.mid(space + 1).toDouble();
                const auto known = std::find_if(run.steps.begin(), run.steps.end(),
                                                [&name](const auto &s) { return s.first == name; });
                if (known == run.steps.end())
                    run.steps.append({name, ms});
                else
                    known->second += ms;
            }
        }
    }
    return run;
}

// The same with mirrors: the first base is the primary.
Run runSyncMirrors(bool velora, const QString &launcher, const QStringList &cdns)
{
    QStringList arguments{binDir() + QStringLiteral("/kestrin-sync"), QStringLiteral("--edition"), editionName(velora),
                          QStringLiteral("--dir"), launcher};
    for (const QString &cdn : cdns)
        arguments << QStringLiteral("--cdn") << cdn;
    return spawn(arguments);
}

// The figures of one edition at one link.
struct Cell
{
    Fetched fetched;
    Run kestrin;
    Run kestrinHttp1;
    Run curl;
    Run aria;
    Run local; // the same run straight from nginx on loopback, no link simulator
    double floor = 0;
};

QString seconds(const Run &run)
{
    return run.ok ? QString::asprintf("%7.2f s", run.wall) : QStringLiteral(" FAILED  ");
}

QString ratio(const Run &run, double to)
{
    return run.ok && to > 0 ? QString::asprintf("%5.2f", run.wall / to) : QStringLiteral("  -  ");
}

void printCells(const QString &title, const Cell cells[2], bool update)
{
    out << title << Qt::endl;
    const auto row = [&](const QString &name, auto text) {
        out << QStringLiteral("  %1").arg(name, -30);
        for (int e = 0; e < 2; ++e)
            out << QStringLiteral(" | %1").arg(text(cells[e]), -44);
        out << Qt::endl;
    };
    row(QString(), [](const Cell &c) {
        Q_UNUSED(c)
        return QString();
    });
    row(QStringLiteral("fetched"), [](const Cell &c) {
        return QStringLiteral("%1 files, %2 MB").arg(c.fetched.paths.size()).arg(c.fetched.bytes / 1e6, 0, 'f', 1);
    });
    row(QStringLiteral("link floor (bytes/rate)"), [](const Cell &c) { return QString::asprintf("%7.2f s", c.floor); });
    row(QStringLiteral("kestrin-sync HTTPS (HTTP/2)"), [](const Cell &c) {
        return QStringLiteral("%1  %2x floor  %3x curl  %4x aria2c  %5 MiB  window %6")
            .arg(seconds(c.kestrin), ratio(c.kestrin, c.floor), ratio(c.kestrin, c.curl.wall),
                 ratio(c.kestrin, c.aria.wall))
            .arg(c.kestrin.peakKiB / 1024.0, 0, 'f', 0)
            .arg(c.kestrin.window);
    });
    row(QStringLiteral("kestrin-sync HTTP/1.1"), [](const Cell &c) {
        return QStringLiteral("%1  %2x floor  window %3")
            .arg(seconds(c.kestrinHttp1), ratio(c.kestrinHttp1, c.floor))
            .arg(c.kestrinHttp1.window);
    });
    row(QStringLiteral("curl --parallel-max 10 (HTTP/2)"),
        [](const Cell &c) { return QStringLiteral("%1  %2x floor").arg(seconds(c.curl), ratio(c.curl, c.floor)); });
    row(QStringLiteral("aria2c -j 10 (HTTP/1.1)"),
        [](const Cell &c) { return QStringLiteral("%1  %2x floor").arg(seconds(c.aria), ratio(c.aria, c.floor)); });
    // The gap split into the line and the work on this machine: the same
    // run on loopback costs next to nothing for the transfer.
    row(update ? QStringLiteral("local work (update on loopback)") : QStringLiteral("local work (first on loopback)"),
        [](const Cell &c) { return QStringLiteral("%1").arg(seconds(c.local)); });
    if (update) {
        row(QStringLiteral("kestrin / (curl + local work)"), [](const Cell &c) {
            return c.kestrin.ok && c.curl.ok && c.local.ok
                       ? QString::asprintf("%5.2f", c.kestrin.wall / (c.curl.wall + c.local.wall))
                       : QStringLiteral("-");
        });
    } else {
        row(QStringLiteral("kestrin / (floor + local work)"), [](const Cell &c) {
            return c.kestrin.ok && c.local.ok ? QString::asprintf("%5.2f", c.kestrin.wall / (c.floor + c.local.wall))
                                              : QStringLiteral("-");
        });
    }
}

// Where a kestrin-sync run spent its time, from its own account per cycle.
void printSteps(const QString &title, const Run &run)
{
    out << QStringLiteral("  %1: %2 s in %3 cycle(s):").arg(title).arg(run.wall, 0, 'f', 2).arg(run.cycles);
    double counted = 0;
    for (const auto &step : run.steps) {
        counted += step.second;
        if (step.second >= 0.5)
            out << QStringLiteral(" %1 %2").arg(step.first).arg(step.second, 0, 'f', 0);
    }
    out << QStringLiteral(" ms; outside the cycles %1 ms").arg(run.wall * 1000 - counted, 0, 'f', 0) << Qt::endl;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    qint64 sizeMB = 120;
    int rounds = 1;
    qint64 loopbackMB = 256;
    int cycleFiles = 50000;
    bool loopback = true;
    // Only the row of two hosts behind links of their own.
    bool twoLinksOnly = false;
    QString keepDir;
    QList<QPair<int, int>> links = {{10, 1000}, {40, 100}, {150, 100}};
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString next = i + 1 < args.size() ? args[i + 1] : QString();
        if (args[i] == QLatin1String("--size-mb") && next.toLongLong() > 0)
            sizeMB = args[++i].toLongLong();
        else if (args[i] == QLatin1String("--rounds") && next.toInt() > 0)
            rounds = args[++i].toInt();
        else if (args[i] == QLatin1String("--loopback-mb") && next.toLongLong() > 0)
            loopbackMB = args[++i].toLongLong();
        else if (args[i] == QLatin1String("--cycle-files") && next.toInt() > 0)
            cycleFiles = args[++i].toInt();
        else if (args[i] == QLatin1String("--no-loopback"))
            loopback = false;
        else if (args[i] == QLatin1String("--two-links-only"))
            twoLinksOnly = true;
        else if (args[i] == QLatin1String("--dir") && !next.isEmpty())
            keepDir = args[++i];
        else if (args[i] == QLatin1String("--links") && !next.isEmpty()) {
            links.clear();
            for (const QString &link : args[++i].split(QLatin1Char(','))) {
                const int rtt = link.section(QLatin1Char(':'), 0, 0).toInt();
                const int mbit = link.section(QLatin1Char(':'), 1, 1).toInt();
                if (rtt < 0 || mbit <= 0) {
                    out << "bad link " << link << Qt::endl;
                    return 2;
                }
                links << qMakePair(rtt, mbit);
            }
        } else {
            out << "usage: bench_link [--size-mb N] [--rounds N] [--links RTT:MBIT,...] [--dir DIR] "
                   "[--loopback-mb N] [--cycle-files N] [--no-loopback] [--two-links-only]"
                << Qt::endl;
            return 2;
        }
    }

    // Every child runs under GNU time (spawn); without it every row would
    // just read FAILED.
    if (!QFileInfo(QStringLiteral("/usr/bin/time")).isExecutable()) {
        out << "bench_link needs GNU time as /usr/bin/time (Debian package \"time\"; ./test.sh installs it)"
            << Qt::endl;
        return 2;
    }

    QTemporaryDir temp;
    const QString root = keepDir.isEmpty() ? temp.path() : QDir(keepDir).absolutePath();
    const QString trees = root + QStringLiteral("/trees-%1-v%2").arg(sizeMB).arg(kTreeVersion);
    const QString content = trees + QStringLiteral("/content"); // v1/ and v2/ below it
    const Tree tree = planTree(sizeMB);
    if (!QFileInfo::exists(trees + QStringLiteral("/ready"))) {
        out << "building and publishing a " << sizeMB << " MB tree (" << tree.plain.size() << " files, "
            << tree.imgMembers.size() << " archive members, " << tree.audio.size() << " audio files, "
            << tree.packageMembers.size() << " package members) ..." << Qt::endl;
        QDir(trees).removeRecursively();
        const QString build = trees + QStringLiteral("/build");
        const auto publish = [&](const QString &version) {
            for (bool velora : {false, true}) {
                const Run run = spawn({binDir() + QStringLiteral("/kestrin-publish"), QStringLiteral("--edition"),
                                       editionName(velora), build,
                                       content + QLatin1Char('/') + version + QLatin1Char('/') + channelOf(velora)});
                if (!run.ok)
                    return false;
            }
            return true;
        };
        if (!writeTree(build, tree, false) || !publish(QStringLiteral("v1")) ||
            !copyTree(content + QStringLiteral("/v1"), content + QStringLiteral("/v2")) ||
            !writeTree(build, tree, true) || !publish(QStringLiteral("v2")) ||
            !DemoBuild::writeFile(trees + QStringLiteral("/ready"), "1")) {
            out << "could not build or publish the tree" << Qt::endl;
            return 1;
        }
    }

    NginxProcess nginx(content, 2);
    if (!nginx.start()) {
        out << "nginx: " << nginx.errorString() << Qt::endl;
        return 1;
    }
    const QString work = root + QStringLiteral("/work");
    if (twoLinksOnly) {
        links.clear();
        loopback = false;
    }

    // A game folder at the first version for each edition, for the updates.
    QString baseline[2];
    for (bool velora : {false, true}) {
        if (twoLinksOnly)
            break;
        baseline[velora] = work + QStringLiteral("/baseline-") + editionName(velora);
        QDir(baseline[velora]).removeRecursively();
        QDir().mkpath(baseline[velora]);
        if (!runSync(velora, baseline[velora], nginx.httpsUrl(QStringLiteral("/v1/"))).ok) {
            out << "the baseline synchronisation failed" << Qt::endl;
            return 1;
        }
    }

    out << Qt::endl
        << "Both editions side by side (classic | velora); times are medians of " << rounds
        << " round(s); ratios of wall times." << Qt::endl;

    // The local work of an update: the same update straight from nginx on
    // loopback, where the transfer costs next to nothing, next to cp of the
    // archives it touches.
    Run localUpdate[2];
    Run localFirst[2];
    for (bool velora : {false, true}) {
        if (twoLinksOnly)
            break;
        QList<Run> update, first;
        for (int r = 0; r < rounds; ++r) {
            const QString launcher = work + QStringLiteral("/local-") + editionName(velora);
            copyTree(baseline[velora], launcher);
            update << runSync(velora, launcher, nginx.httpsUrl(QStringLiteral("/v2/")));
            QDir(launcher).removeRecursively();
            QDir().mkpath(launcher);
            first << runSync(velora, launcher, nginx.httpsUrl(QStringLiteral("/v1/")));
        }
        localUpdate[velora] = median(update);
        localFirst[velora] = median(first);
    }
    if (!twoLinksOnly) {
        out << "local work by step (HTTPS on loopback, no link simulator):" << Qt::endl;
        for (bool velora : {false, true}) {
            printSteps(editionName(velora) + QStringLiteral(" first sync"), localFirst[velora]);
            printSteps(editionName(velora) + QStringLiteral(" update"), localUpdate[velora]);
        }
    }

    for (const auto &link : links) {
        LinkSim https, http;
        if (!https.start(nginx.httpsPort(), link.first, link.second) ||
            !http.start(nginx.httpPort(), link.first, link.second)) {
            out << "kestrin-linksim did not start" << Qt::endl;
            return 1;
        }
        const QString httpsBase = QStringLiteral("https://127.0.0.1:%1").arg(https.port());
        const QString httpBase = QStringLiteral("http://127.0.0.1:%1").arg(http.port());
        const double bytesPerSecond = link.second * 1e6 / 8;

        for (bool update : {false, true}) {
            Cell cells[2];
            const QString version = update ? QStringLiteral("/v2/") : QStringLiteral("/v1/");
            for (bool velora : {false, true}) {
                Cell &cell = cells[velora];
                QList<Run> kestrin, kestrinHttp1, curl, aria;
                for (int r = 0; r < rounds; ++r) {
                    const QString launcher = work + QStringLiteral("/sync-") + editionName(velora);
                    const auto prepare = [&] {
                        QDir(launcher).removeRecursively();
                        if (update)
                            copyTree(baseline[velora], launcher);
                        else
                            QDir().mkpath(launcher);
                    };
                    prepare();
                    nginx.clearRequests();
                    kestrin << runSync(velora, launcher, httpsBase + version);
                    cell.fetched = fetchedSince(nginx);
                    prepare();
                    kestrinHttp1 << runSync(velora, launcher, httpBase + version);
                    const QString scratch = work + QStringLiteral("/fetch");
                    curl << runCurl(httpsBase, cell.fetched, scratch);
                    aria << runAria(httpsBase, cell.fetched, scratch);
                }
                QDir(work + QStringLiteral("/fetch")).removeRecursively();
                cell.kestrin = median(kestrin);
                cell.kestrinHttp1 = median(kestrinHttp1);
                cell.curl = median(curl);
                cell.aria = median(aria);
                cell.floor = cell.fetched.bytes / bytesPerSecond;
                cell.local = update ? localUpdate[velora] : localFirst[velora];
            }
            printCells(QStringLiteral("\n%1 at %2 ms / %3 Mbit/s")
                           .arg(update ? QStringLiteral("update (~3 %)") : QStringLiteral("first sync"))
                           .arg(link.first)
                           .arg(link.second),
                       cells, update);
        }
    }

    // Two hosts of the same tree behind links of their own, a fast primary
    // and a slower mirror: the first sync against the floor of both links
    // together (the bytes over the sum of their rates).
    {
        const int rttMs = 40;
        const int fastMbit = 100;
        const int slowMbit = 20;
        LinkSim fast, slow;
        if (!fast.start(nginx.httpsPort(), rttMs, fastMbit) || !slow.start(nginx.httpsPort(), rttMs, slowMbit)) {
            out << "kestrin-linksim did not start" << Qt::endl;
            return 1;
        }
        const double bytesPerSecond = (fastMbit + slowMbit) * 1e6 / 8;
        out << Qt::endl
            << QStringLiteral("first sync over two links (%1 + %2 Mbit/s at %3 ms, HTTPS):")
                   .arg(fastMbit)
                   .arg(slowMbit)
                   .arg(rttMs)
            << Qt::endl;
        for (bool velora : {false, true}) {
            QList<Run> runs;
            Fetched fetched;
            for (int r = 0; r < rounds; ++r) {
                const QString launcher = work + QStringLiteral("/mirrors-") + editionName(velora);
                QDir(launcher).removeRecursively();
                QDir().mkpath(launcher);
                nginx.clearRequests();
                runs << runSyncMirrors(velora, launcher,
                                       {QStringLiteral("https://127.0.0.1:%1/v1/").arg(fast.port()),
                                        QStringLiteral("https://127.0.0.1:%1/v1/").arg(slow.port())});
                fetched = fetchedSince(nginx);
            }
            const Run run = median(runs);
            const double floor = fetched.bytes / bytesPerSecond;
            out << QString::asprintf("  %-8s kestrin-sync %s  floor %7.2f s  %sx floor",
                                     qPrintable(editionName(velora)), qPrintable(seconds(run)), floor,
                                     qPrintable(ratio(run, floor)))
                << Qt::endl;
        }
    }

    // cp of the archives the update touches, against the local work above.
    if (!twoLinksOnly)
        out << Qt::endl << "update's local work next to cp of the touched archives:" << Qt::endl;
    for (bool velora : {false, true}) {
        if (twoLinksOnly)
            break;
        const QString game = baseline[velora] + (velora ? QStringLiteral("/velora") : QStringLiteral("/rorov"));
        QList<Run> cp;
        for (int r = 0; r < rounds; ++r)
            cp << spawn({QStringLiteral("cp"), game + QStringLiteral("/models/gta3.img"),
                         game + QStringLiteral("/data/pack.rpak"), work});
        const Run c = median(cp);
        out << QString::asprintf("  %-8s local work %6.2f s   cp gta3.img + pack.rpak %6.2f s   ratio %5.2f",
                                 qPrintable(editionName(velora)), localUpdate[velora].wall, c.wall,
                                 c.wall > 0 ? localUpdate[velora].wall / c.wall : 0.0)
            << Qt::endl;
    }
    nginx.stop();
    out.flush();

    if (loopback) {
        out << Qt::endl << "loopback: bench_download --size-mb " << loopbackMB << Qt::endl;
        out.flush();
        QProcess::execute(binDir() + QStringLiteral("/bench_download"),
                          {QStringLiteral("--size-mb"), QString::number(loopbackMB)});
        out << Qt::endl << "loopback: bench_synccycle " << cycleFiles << Qt::endl;
        out.flush();
        QProcess::execute(binDir() + QStringLiteral("/bench_synccycle"), {QString::number(cycleFiles)});
    }
    return 0;
}
