// bench_synccycle: a whole kestrin-sync run on a game tree of 50,000 files
// with a saved state and nothing changed (list fetch from loopback, the
// walks, the scan, the digests, the quick exit), next to
// `rsync -a --dry-run` between two copies of the same tree, measured side by
// side. The quick exit reads no file contents, so the two do comparable work:
// walk the tree and look at sizes and modification times.
//
//   bench_synccycle [files] [rounds]     (default: 50000 5)
//
// The tree lives in a temporary folder of the current directory's file
// system; kestrin-sync, kestrin-devserver come from $KESTRIN_BIN_DIR or the
// folder of this program.

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

#include "storage/filesystem.h"
#include "support/devserverprocess.h"
#include "tools/sync/demobuild.h"
#include "support/fixtures.h"

namespace {

bool run(const QString &program, const QStringList &args, const QString &workDir = QString(), QByteArray *out = nullptr)
{
    QProcess process;
    if (!workDir.isEmpty())
        process.setWorkingDirectory(workDir);
    process.start(program, args);
    if (!process.waitForFinished(600000))
        return false;
    if (out)
        *out = process.readAllStandardOutput();
    else
        process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed (%d): %s\n", qPrintable(program), process.exitCode(), err.constData());
        return false;
    }
    return true;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

// The driver's own account of its last cycle in mainLog.log:
// "cycle 1: 123.4 ms (lists 1.2, list parse 20.3, ...)". Empty when the
// log has no such line.
struct CycleSteps
{
    double total = 0;
    QList<QPair<QString, double>> steps;
};

CycleSteps lastCycle(const QString &logFile)
{
    CycleSteps cycle;
    QFile file(logFile);
    if (!file.open(QIODevice::ReadOnly))
        return cycle;
    static const QRegularExpression line(QStringLiteral("\\[SyncThread\\] cycle \\d+: ([0-9.]+) ms \\((.*)\\)"));
    QString last;
    auto matches = line.globalMatch(QString::fromUtf8(file.readAll()));
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        cycle.total = match.captured(1).toDouble();
        last = match.captured(2);
    }
    for (const QString &step : last.split(QStringLiteral(", "), Qt::SkipEmptyParts)) {
        const int space = step.lastIndexOf(QLatin1Char(' '));
        cycle.steps.append({step.left(space), step.mid(space + 1).toDouble()});
    }
    return cycle;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int files = args.size() > 1 ? args.at(1).toInt() : 50000;
    const int rounds = args.size() > 2 ? args.at(2).toInt() : 5;

    QTemporaryDir root(QDir::currentPath() + QStringLiteral("/bench_synccycle-XXXXXX"));
    const QString source = root.filePath(QStringLiteral("source"));
    const QString launcher = root.filePath(QStringLiteral("launcher"));
    const QString game = launcher + QStringLiteral("/velora");
    const QString channel = root.filePath(QStringLiteral("content/velora"));

    // 250 folders of 200 files, 1-4 KB each, plus an IMG archive and a package.
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < files; ++i) {
        const QString path =
            QStringLiteral("%1/dir%2/file%3.dat").arg(source).arg(i / 200, 3, 10, QLatin1Char('0')).arg(i);
        if (!DemoBuild::writeFile(path, DemoBuild::pseudoRandomBytes(quint32(i + 1), 1024 + (i * 37) % 3072)))
            return 1;
    }
    DemoBuild::ImgMembers img;
    DemoBuild::PackageMembers package;
    for (int i = 0; i < 500; ++i) {
        img.append({QStringLiteral("m%1.dff").arg(i), DemoBuild::pseudoRandomBytes(quint32(i + 7), 2048)});
        package.append(
            {QByteArrayLiteral("/m/") + QByteArray::number(i), DemoBuild::pseudoRandomBytes(quint32(i + 9), 512)});
    }
    if (!DemoBuild::writeImgArchive(source + QStringLiteral("/models/gta3.img"), img) ||
        !DemoBuild::writePackage(source + QStringLiteral("/data/pack.rpak"), package))
        return 1;
    std::printf("tree: %d files + 2 archives written in %lld ms\n", files, timer.elapsed());

    // The list as the publisher would write it; nothing is downloaded here,
    // so the compressed bodies are not needed.
    timer.restart();
    FileSystem fs;
    fs.setRoot(source);
    fs.scanTree();
    fs.hashFiles();
    fs.hashImgMembers();
    fs.normalize();
    QByteArray list;
    fs.serialize(list, false);
    if (!DemoBuild::writeFile(channel + QStringLiteral("/sync.lst"), list) ||
        !DemoBuild::writeFile(channel + QStringLiteral("/sync.lst.hash"),
                              QCryptographicHash::hash(list, QCryptographicHash::Md5).toHex()))
        return 1;
    std::printf("list: %d entries in %lld ms\n", int(fs.entries.size()), timer.elapsed());

    // The game directory is a copy with the same times (cp -a), as rsync's
    // second copy.
    QDir().mkpath(launcher);
    if (!run(QStringLiteral("cp"), {QStringLiteral("-a"), source, game}))
        return 1;

    DevServerProcess::Options options;
    options.contentDirs << root.filePath(QStringLiteral("content"));
    DevServerProcess server(options);
    if (!server.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(server.errorString()));
        return 1;
    }
    const QStringList syncArgs = {QStringLiteral("--edition"), QStringLiteral("velora"),
                                  QStringLiteral("--dir"),     launcher,
                                  QStringLiteral("--cdn"),     server.url(QStringLiteral("/"))};
    const QString sync = binDir() + QStringLiteral("/kestrin-sync");

    // First run: no state yet, the old copy is hashed once.
    timer.restart();
    if (!run(sync, syncArgs, launcher))
        return 1;
    std::printf("first run (hashes the old copy once): %lld ms\n", timer.elapsed());

    QList<double> syncTimes;
    QList<double> rsyncTimes;
    QList<double> startTimes;
    QList<double> cycleTimes;
    QStringList stepNames;
    QMap<QString, QList<double>> stepTimes;
    for (int round = 0; round < rounds; ++round) {
        // What any run pays before and after its work: loading the
        // libraries, Qt's start and the exit.
        timer.restart();
        if (!run(sync, {QStringLiteral("--help")}, launcher))
            return 1;
        startTimes << double(timer.nsecsElapsed()) / 1e6;

        timer.restart();
        QByteArray out;
        if (!run(sync, syncArgs, launcher, &out))
            return 1;
        syncTimes << double(timer.nsecsElapsed()) / 1e6;
        if (out.contains("Проверка целостности старой копии")) {
            std::fprintf(stderr, "the state was not used\n");
            return 1;
        }
        const CycleSteps cycle = lastCycle(launcher + QStringLiteral("/mainLog.log"));
        cycleTimes << cycle.total;
        for (const auto &step : cycle.steps) {
            if (!stepNames.contains(step.first))
                stepNames << step.first;
            stepTimes[step.first] << step.second;
        }
        timer.restart();
        if (!run(QStringLiteral("rsync"), {QStringLiteral("-a"), QStringLiteral("--dry-run"), source + QLatin1Char('/'),
                                           game + QLatin1Char('/')}))
            return 1;
        rsyncTimes << double(timer.nsecsElapsed()) / 1e6;
    }
    const int requests = server.requestCount();
    const double syncMs = median(syncTimes);
    const double rsyncMs = median(rsyncTimes);
    std::printf("unchanged tree of %d files, median of %d rounds:\n", files + 2, rounds);
    std::printf("  kestrin-sync (whole run)       %8.1f ms\n", syncMs);
    std::printf("  rsync -a --dry-run             %8.1f ms\n", rsyncMs);
    std::printf("  ratio                          %8.2f (aim: at most 1.5)\n", syncMs / rsyncMs);
    // The medians of the parts do not add up to the median of the whole.
    const double startMs = median(startTimes);
    const double cycleMs = median(cycleTimes);
    std::printf("where kestrin-sync's time goes (medians of each part):\n");
    std::printf("  process start and exit (--help)  %8.1f ms\n", startMs);
    std::printf("  threads, connection set-up, exit %8.1f ms (whole run - cycle - start)\n",
                syncMs - cycleMs - startMs);
    std::printf("  the cycle                        %8.1f ms\n", cycleMs);
    for (const QString &name : qAsConst(stepNames))
        std::printf("    %-30s %8.1f ms\n", qPrintable(name), median(stepTimes.value(name)));
    std::printf("  requests to the server: %d (list and hash per run)\n", requests);
    return 0;
}
