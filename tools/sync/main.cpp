// kestrin-sync: the synchronisation engine without the window. Brings one
// edition's game directory to the state of the content-delivery tree and
// prints the stage texts and progress the window would show.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <csignal>
#include <memory>
#include <cstdio>
#include <unistd.h>

#include "core/edition.h"
#include "core/endpoints.h"
#include "core/launcherdir.h"
#include "core/stopflag.h"
#include "core/workerthread.h"
#include "download/filedownloader.h"
#include "download/hostpool.h"
#include "download/ratelimiter.h"
#include "net/systemproxy.h"
#include "crypto/trustedkeys.h"
#include "sync/listsource.h"
#include "storage/contentlayout.h"
#include "sync/syncthread.h"
#include "tools/sync/statusprinter.h"
#include "tools/sync/verifier.h"

namespace {

enum ExitCode {
    ExitDone = 0,
    ExitFailed = 1,
    ExitUsage = 2,
    ExitGameRunning = 3,
    ExitNoProgress = 4,
    ExitDiffers = 5,
    ExitListRefused = 6,
    ExitInterrupted = 130,
};

void onTerminate(int)
{
    // A lock-free atomic store is safe in a signal handler; the driver and the
    // scheduler poll the flag and end the run at their next check.
    stopRequested.store(true);
}

const char *exitText = R"(

Exit status:
  0    the game directory matches the remote list (or NoSync is set)
  1    the list could not be fetched, or a download failed for good
  2    bad arguments
  3    the game is running (its executable is in use); nothing was changed
  4    cycles kept finding the same work; the directory may be incomplete
  5    --verify found differences
  6    the list's signature was refused (not signed, an unknown key, another
       edition, older than the list accepted before, expired, or not matching);
       nothing was changed
  130  interrupted
)";

QString helpText()
{
    const Edition &classic = Edition::classic();
    const Edition &velora = Edition::velora();
    return QString::fromUtf8(exitText) +
           QStringLiteral("\nThe launcher directory holds user.ini ([SERVERS] NoSync=1 turns synchronising\n"
                          "off) and the state files %1 / %2; the game\n"
                          "directory is its sub-directory \"%3\" (%4) or \"%5\".\n"
                          "\n"
                          "With a trusted key (built in, in \"trusted-keys.txt\" beside this program, or\n"
                          "given by --trusted-keys) every list must come with its signed statement\n"
                          "%6; the newest accepted serial is kept beside each state file, with\n"
                          "\".serial\" in place of \".bin\".")
               .arg(QLatin1String(classic.stateFile.mid(1)), QLatin1String(velora.stateFile.mid(1)), classic.gameFolder,
                    classic.name, velora.gameFolder, QLatin1String(ContentLayout::ListStatementName));
}

// Fetches the edition's list and hashes the game directory against it. Only
// reads: no directory is created, nothing is renamed, converted or deleted,
// and no state file is read or written.
int verify(const Edition &edition, const QString &gameDirectory, const TrustedKeys &keys)
{
    // The lists as a synchronisation takes them (the primary's, or the next
    // host's when it gives no usable one), but only read: the accepted serial
    // stays as it is and the main log is not written.
    ListSource source(edition, keys, launcherDir());
    source.setReadOnly(true);
    QByteArray list;
    const bool fetched = source.fetch(cdnChannelUrls(edition), &list);
    const ListSource::Failure *refusal = nullptr;
    for (const ListSource::Failure &failure : source.failures()) {
        switch (failure.kind) {
        case ListSource::Failure::Kind::Unreachable:
            std::fprintf(stderr, "kestrin-sync: cannot fetch the file list from %s\n", qPrintable(failure.channel));
            break;
        case ListSource::Failure::Kind::HashMismatch:
            std::fprintf(stderr, "kestrin-sync: %s does not match %s\n", ContentLayout::ListName,
                         ContentLayout::ListHashName);
            break;
        case ListSource::Failure::Kind::StatementUnavailable:
            std::fprintf(stderr, "kestrin-sync: %s\n", qPrintable(failure.reason));
            break;
        case ListSource::Failure::Kind::Refused:
            if (!refusal)
                refusal = &failure;
            break;
        }
    }
    if (!fetched && refusal) {
        std::fprintf(stderr, "kestrin-sync: %s (%s)\n", qPrintable(refusal->message), qPrintable(refusal->reason));
        return ExitListRefused;
    }
    if (!fetched)
        return ExitFailed;

    Verifier verifier(gameDirectory, edition);
    if (!verifier.run(list)) {
        std::fprintf(stderr, "kestrin-sync: interrupted\n");
        return ExitInterrupted;
    }
    struct Tally
    {
        int count = 0;
        quint64 bytes = 0;
    } tally[3];
    for (const Verifier::Difference &d : verifier.differences()) {
        const QString kind = Verifier::kindText(d.kind);
        if (d.directory)
            std::printf("%-8s %s/ (directory)\n", qPrintable(kind), qPrintable(d.path));
        else if (d.kind == Verifier::Kind::Changed)
            std::printf("%-8s %s %llu bytes (on disk %llu)\n", qPrintable(kind), qPrintable(d.path),
                        static_cast<unsigned long long>(d.size), static_cast<unsigned long long>(d.sizeOnDisk));
        else
            std::printf("%-8s %s %llu bytes\n", qPrintable(kind), qPrintable(d.path),
                        static_cast<unsigned long long>(d.size));
        Tally &t = tally[static_cast<int>(d.kind)];
        ++t.count;
        t.bytes += d.size;
    }
    if (verifier.differences().isEmpty()) {
        std::printf("kestrin-sync: the game directory matches the remote list\n");
        return ExitDone;
    }
    std::printf("kestrin-sync: %d missing (%llu bytes), %d changed (%llu bytes), %d extra (%llu bytes)\n",
                tally[0].count, static_cast<unsigned long long>(tally[0].bytes), tally[1].count,
                static_cast<unsigned long long>(tally[1].bytes), tally[2].count,
                static_cast<unsigned long long>(tally[2].bytes));
    return ExitDiffers;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrin-sync"));
    useSystemProxy();

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Synchronises one edition's game directory with the content-delivery server.") + helpText());
    parser.addHelpOption();
    const Edition &classic = Edition::classic();
    const Edition &velora = Edition::velora();
    parser.addOption({QStringLiteral("edition"),
                      QStringLiteral("%1 or %2 (default: %2).").arg(classic.name, velora.name),
                      QStringLiteral("edition"), velora.name});
    parser.addOption({QStringLiteral("dir"),
                      QStringLiteral("Launcher directory (default: the current directory); the game directory "
                                     "\"%1\" or \"%2\" lies inside it.")
                          .arg(classic.gameFolder, velora.gameFolder),
                      QStringLiteral("path"), QStringLiteral(".")});
    parser.addOption({QStringLiteral("cdn"),
                      QStringLiteral("Content-delivery base URL ending in \"/\"; \"%1\" or \"%2\" is "
                                     "appended (default: $KESTRIN_CDN_URL, else the built-in host). Given again, "
                                     "a mirror serving the same tree; the first is the primary.")
                          .arg(classic.channel, velora.channel),
                      QStringLiteral("url")});
    parser.addOption({QStringLiteral("limit-rate"),
                      QStringLiteral("Download at most KBPS kilobytes (1024 bytes) per second over all transfers "
                                     "together; 0 means no limit. Replaces [DOWNLOAD] LimitKBps of user.ini."),
                      QStringLiteral("KBPS")});
    parser.addOption({QStringLiteral("verify"),
                      QStringLiteral("Only compare: hash the whole game directory, print what is missing, changed "
                                     "or extra, and change nothing (exit 0 identical, 5 different).")});
    parser.addOption({QStringLiteral("trusted-keys"),
                      QStringLiteral("Read the trusted public keys from FILE (one base64 key a line, # comments) "
                                     "instead of \"trusted-keys.txt\" beside this program."),
                      QStringLiteral("FILE")});
    // For tests: a short stall interval shows whether a request that merely
    // waits for its turn is taken for stalled, without waiting 20 s each.
    QCommandLineOption stallOption(QStringLiteral("stall-ms"),
                                   QStringLiteral("Restart a request after MS milliseconds without a byte."),
                                   QStringLiteral("MS"));
    stallOption.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(stallOption);
    parser.process(app);

    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "kestrin-sync: unexpected argument %s\n",
                     qPrintable(parser.positionalArguments().constFirst()));
        return ExitUsage;
    }
    const Edition *chosen = Edition::fromName(parser.value(QStringLiteral("edition")));
    if (!chosen) {
        std::fprintf(stderr, "kestrin-sync: --edition must be %s or %s\n", classic.name.data(), velora.name.data());
        return ExitUsage;
    }
    const Edition &edition = *chosen;
    if (parser.isSet(QStringLiteral("limit-rate"))) {
        qint64 bytesPerSecond = 0;
        if (!RateLimiter::parseKBps(parser.value(QStringLiteral("limit-rate")), QStringLiteral("--limit-rate"),
                                    &bytesPerSecond)) {
            std::fprintf(stderr, "kestrin-sync: --limit-rate takes a whole number of KB/s from 0 to %lld\n",
                         RateLimiter::MaxKBps);
            return ExitUsage;
        }
        RateLimiter::setConfiguredLimit(bytesPerSecond);
    }

    FileDownloader::Timing timing;
    if (parser.isSet(stallOption)) {
        bool ok = false;
        timing.stallMs = parser.value(stallOption).toInt(&ok);
        if (!ok || timing.stallMs < 100) {
            std::fprintf(stderr, "kestrin-sync: --stall-ms takes a whole number of milliseconds, at least 100\n");
            return ExitUsage;
        }
        // The stall check runs on the speed tick: a few of them per interval.
        timing.tickMs = qMin(timing.tickMs, timing.stallMs / 4);
    }

    const TrustedKeys keys = TrustedKeys::load(parser.value(QStringLiteral("trusted-keys")));
    if (parser.isSet(QStringLiteral("trusted-keys")) && !keys.problems().isEmpty()) {
        for (const QString &problem : keys.problems())
            std::fprintf(stderr, "kestrin-sync: %s\n", qPrintable(problem));
        return ExitUsage;
    }

    // The first --cdn is the primary; the others are mirrors of its tree.
    QStringList cdns = parser.values(QStringLiteral("cdn"));
    if (cdns.isEmpty())
        cdns.append(Endpoints::contentHost());
    QString cdn = cdns.takeFirst();
    if (!cdn.endsWith(QLatin1Char('/')))
        cdn += QLatin1Char('/');
    setCdnBase(cdn);
    if (setCdnMirrors(cdns).size() != cdns.size()) {
        std::fprintf(stderr, "kestrin-sync: every further --cdn must be a distinct http(s) URL, at most %d\n",
                     MaxCdnMirrors);
        return ExitUsage;
    }

    const QString dir = QDir(parser.value(QStringLiteral("dir"))).absolutePath();
    if (parser.isSet(QStringLiteral("verify"))) {
        setLauncherDir(dir);
        SyncThread paths;
        paths.setEdition(edition);
        return verify(edition, paths.gameDirectoryPath(), keys);
    }
    if (!QDir().mkpath(dir)) {
        std::fprintf(stderr, "kestrin-sync: cannot create %s\n", qPrintable(dir));
        return ExitFailed;
    }
    setLauncherDir(dir);

    std::signal(SIGINT, onTerminate);
    std::signal(SIGTERM, onTerminate);

    auto owned = std::make_unique<SyncThread>();
    SyncThread *sync = owned.get();
    sync->setEdition(edition);
    sync->setTrustedKeys(keys);
    // The quarter second the window waits lets it paint before the work
    // starts; a console has nothing to paint.
    sync->setStartDelay(0);
    // The window creates the game directory when it starts; without it the
    // executable probe and every later step would have nothing to work on.
    if (!QDir().mkpath(sync->gameDirectoryPath())) {
        std::fprintf(stderr, "kestrin-sync: cannot create %s\n", qPrintable(sync->gameDirectoryPath()));
        return ExitFailed;
    }
    // The driver's scheduler, its timers and its network access manager
    // belong to the driver's thread: the holder deletes the driver there as
    // the thread ends, and waits until that thread is gone before this
    // process may exit and clean up the libraries the thread still used.
    WorkerThread worker;
    QThread *thread = worker.adopt(std::move(owned));

    // What each host served, over every cycle's downloads; added up on the
    // driver's thread as each scheduler ends, read here once it is gone.
    QMutex usageMutex;
    QList<HostPool::Usage> hostUsage;
    sync->setSchedulerHook([&usageMutex, &hostUsage, timing](FileDownloader *scheduler) {
        scheduler->setTiming(timing);
        QObject::connect(
            scheduler, &FileDownloader::downloadsEnded, scheduler,
            [scheduler, &usageMutex, &hostUsage] {
                QMutexLocker lock(&usageMutex);
                const QList<HostPool::Usage> run = scheduler->hosts().usage();
                for (int i = 0; i < run.size(); ++i) {
                    if (i >= hostUsage.size()) {
                        hostUsage.append(run.at(i));
                        continue;
                    }
                    hostUsage[i].bytes += run.at(i).bytes;
                    hostUsage[i].requests += run.at(i).requests;
                    hostUsage[i].failures += run.at(i).failures;
                }
            },
            Qt::DirectConnection);
    });

    StatusPrinter printer(stdout, isatty(fileno(stdout)) != 0);
    bool finished = false;
    QObject::connect(sync, &SyncThread::setProgressText, &printer, &StatusPrinter::setProgressText);
    QObject::connect(sync, &SyncThread::setProgressState, &printer, &StatusPrinter::setProgressState);
    QObject::connect(sync, &SyncThread::finish, &app, [&finished](bool) { finished = true; });
    QObject::connect(thread, &QThread::started, sync, &SyncThread::start);
    // Read on the driver's thread as it ends, before the driver is deleted
    // there.
    SyncThread::Outcome outcome = SyncThread::Outcome::NotRun;
    // The list files each host served, read there as well.
    const QStringList channels = cdnChannelUrls(edition);
    QList<ListSource::Usage> listUsage;
    QObject::connect(
        thread, &QThread::finished, thread,
        [sync, &outcome, &channels, &listUsage] {
            outcome = sync->outcome();
            for (const QString &channel : channels)
                listUsage.append(sync->listUsage(channel));
        },
        Qt::DirectConnection);
    QObject::connect(thread, &QThread::finished, &app, &QCoreApplication::quit);

    std::printf("kestrin-sync: %s edition, game directory %s, channel %s\n", edition.name.data(),
                qPrintable(QDir::toNativeSeparators(sync->gameDirectoryPath())), qPrintable(cdnChannelUrl(edition)));
    std::fflush(stdout);

    worker.start();
    app.exec();
    worker.reset();
    QCoreApplication::processEvents();
    printer.finishLine();
    {
        // Game files and list files together, host by host; a host that only
        // served lists (or failed them) is named by its tree as well.
        QMutexLocker lock(&usageMutex);
        for (int i = 0; i < qMax(hostUsage.size(), channels.size()); ++i) {
            HostPool::Usage host = i < hostUsage.size() ? hostUsage.at(i) : HostPool::Usage();
            if (i < channels.size()) {
                if (host.base.isEmpty())
                    host.base = ContentLayout::channelFile(channels.at(i), ContentLayout::TreeName);
                const ListSource::Usage &lists = listUsage.value(i);
                host.bytes += lists.bytes;
                host.requests += lists.requests;
                host.failures += lists.failures;
            }
            if (i >= hostUsage.size() && host.requests == 0)
                continue;
            std::printf("kestrin-sync: host %s: %llu bytes, %d requests, %d failed\n", qPrintable(host.base),
                        static_cast<unsigned long long>(host.bytes), host.requests, host.failures);
        }
    }

    switch (outcome) {
    case SyncThread::Outcome::UpToDate:
        std::printf("kestrin-sync: the game directory is up to date\n");
        return ExitDone;
    case SyncThread::Outcome::GameRunning:
        std::fprintf(stderr, "kestrin-sync: the game is running; nothing was synchronised\n");
        return ExitGameRunning;
    case SyncThread::Outcome::ListFailed:
        std::fprintf(stderr, "kestrin-sync: %s\n", qPrintable(printer.lastLeft()));
        return ExitFailed;
    case SyncThread::Outcome::ListRefused:
        std::fprintf(stderr, "kestrin-sync: %s; nothing was changed (the reason is in mainLog.log)\n",
                     qPrintable(printer.lastLeft()));
        return ExitListRefused;
    case SyncThread::Outcome::DownloadFailed:
        std::fprintf(stderr, "kestrin-sync: %s %s\n", qPrintable(printer.lastLeft()), qPrintable(printer.lastRight()));
        return ExitFailed;
    case SyncThread::Outcome::NoProgress:
        std::fprintf(stderr, "kestrin-sync: the same work came back cycle after cycle; see mainLog.log\n");
        return ExitNoProgress;
    case SyncThread::Outcome::Stopped:
    case SyncThread::Outcome::StoppedWhileWaiting:
        std::fprintf(stderr, "kestrin-sync: interrupted\n");
        return ExitInterrupted;
    case SyncThread::Outcome::NotRun:
        break;
    }
    std::fprintf(stderr, "kestrin-sync: the run ended without a result%s\n", finished ? "" : " (no finish)");
    return ExitFailed;
}
