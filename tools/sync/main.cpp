// kestrin-sync: the synchronisation engine without the window. Brings one
// edition's game directory to the state of the content-delivery tree and
// prints the stage texts and progress the window would show.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "core/endpoints.h"
#include "core/launcherdir.h"
#include "core/stopflag.h"
#include "sync/syncthread.h"
#include "tools/sync/statusprinter.h"

namespace {

enum ExitCode {
    ExitDone = 0,
    ExitFailed = 1,
    ExitUsage = 2,
    ExitGameRunning = 3,
    ExitNoProgress = 4,
    ExitInterrupted = 130,
};

void onTerminate(int)
{
    // A lock-free atomic store is safe in a signal handler; the driver and the
    // scheduler poll the flag and end the run at their next check.
    stopRequested.store(true);
}

const char *helpText = R"(

Exit status:
  0    the game directory matches the remote list (or NoSync is set)
  1    the list could not be fetched, or a download failed for good
  2    bad arguments
  3    the game is running (its executable is in use); nothing was changed
  4    cycles kept finding the same work; the directory may be incomplete
  130  interrupted

The launcher directory holds user.ini ([SERVERS] NoSync=1 turns synchronising
off) and the state files zt_launcher.bin / zt_launcher_velora.bin; the game
directory is its sub-directory "rorov" (classic) or "velora".)";

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrin-sync"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Synchronises one edition's game directory with the content-delivery server.") +
        QString::fromUtf8(helpText));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("edition"), QStringLiteral("classic or velora (default: velora)."),
                      QStringLiteral("edition"), QStringLiteral("velora")});
    parser.addOption({QStringLiteral("dir"),
                      QStringLiteral("Launcher directory (default: the current directory); the game directory "
                                     "\"rorov\" or \"velora\" lies inside it."),
                      QStringLiteral("path"), QStringLiteral(".")});
    parser.addOption({QStringLiteral("cdn"),
                      QStringLiteral("Content-delivery base URL ending in \"/\"; \"launcher\" or \"velora\" is "
                                     "appended (default: $KESTRIN_CDN_URL, else the built-in host)."),
                      QStringLiteral("url")});
    parser.process(app);

    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "kestrin-sync: unexpected argument %s\n",
                     qPrintable(parser.positionalArguments().constFirst()));
        return ExitUsage;
    }
    const QString edition = parser.value(QStringLiteral("edition"));
    if (edition != QLatin1String("classic") && edition != QLatin1String("velora")) {
        std::fprintf(stderr, "kestrin-sync: --edition must be classic or velora\n");
        return ExitUsage;
    }
    const bool velora = edition == QLatin1String("velora");

    QString cdn = parser.isSet(QStringLiteral("cdn")) ? parser.value(QStringLiteral("cdn")) : Endpoints::contentHost();
    if (!cdn.endsWith(QLatin1Char('/')))
        cdn += QLatin1Char('/');
    setCdnBase(cdn);

    const QString dir = QDir(parser.value(QStringLiteral("dir"))).absolutePath();
    if (!QDir().mkpath(dir)) {
        std::fprintf(stderr, "kestrin-sync: cannot create %s\n", qPrintable(dir));
        return ExitFailed;
    }
    setLauncherDir(dir);

    std::signal(SIGINT, onTerminate);
    std::signal(SIGTERM, onTerminate);

    QThread thread;
    auto *sync = new SyncThread;
    sync->setEdition(velora);
    // The quarter second the window waits lets it paint before the work
    // starts; a console has nothing to paint.
    sync->setStartDelay(0);
    // The window creates the game directory when it starts; without it the
    // executable probe and every later step would have nothing to work on.
    if (!QDir().mkpath(sync->gameDirectoryPath())) {
        std::fprintf(stderr, "kestrin-sync: cannot create %s\n", qPrintable(sync->gameDirectoryPath()));
        delete sync;
        return ExitFailed;
    }
    sync->moveToThread(&thread);

    StatusPrinter printer(stdout, isatty(fileno(stdout)) != 0);
    bool finished = false;
    QObject::connect(sync, &SyncThread::setProgressText, &printer, &StatusPrinter::setProgressText);
    QObject::connect(sync, &SyncThread::setProgressState, &printer, &StatusPrinter::setProgressState);
    QObject::connect(sync, &SyncThread::finish, &app, [&finished](bool) { finished = true; });
    QObject::connect(&thread, &QThread::started, sync, &SyncThread::start);
    // The driver's scheduler, its timers and its network access manager
    // belong to the driver's thread: they are deleted there as it ends, never
    // from here once it is gone (a stopped run still holds its scheduler).
    SyncThread::Outcome outcome = SyncThread::Outcome::NotRun;
    QObject::connect(
        &thread, &QThread::finished, &thread,
        [sync, &outcome] {
            outcome = sync->outcome();
            delete sync;
        },
        Qt::DirectConnection);
    QObject::connect(&thread, &QThread::finished, &app, &QCoreApplication::quit);

    std::printf("kestrin-sync: %s edition, game directory %s, channel %s\n", qPrintable(edition),
                qPrintable(QDir::toNativeSeparators(sync->gameDirectoryPath())), qPrintable(cdnChannelUrl(velora)));
    std::fflush(stdout);

    thread.start();
    app.exec();
    thread.wait();
    QCoreApplication::processEvents();
    printer.finishLine();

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
