// kestrin-devserver: every remote service of the launcher in one process on
// 127.0.0.1, for the demo and the tests.

#include "devserver.h"

#include <QString>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

// Printed on stdout for --help and on stderr after a bad argument; it documents the routes and
// control endpoints that DevServer serves.
const char usage[] = R"(usage: kestrin-devserver [options]

  --port N         port on 127.0.0.1 (0, the default, picks a free one); the
                   port is printed alone on the first line of standard output
  --tls            HTTPS with a self-signed certificate made at start
  --cert-out FILE  also write that certificate (PEM) to FILE
  --api DIR        backend replies: DIR/<operation>.json ("{{base}}" in them
                   becomes this server's URL) and status files DIR/servN.txt
  --content DIR    static files (content trees "launcher/" and "velora/",
                   pictures, installer); may be given more than once
  --cdn URL        "cdn" of the built-in ping reply (default: this server's root)
  --cdn-mirror URL one more entry of its "cdn_mirrors" (may be repeated; with
                   --demo and none given, /mirror/1/ and /mirror/2/ of this
                   server, which serve the same static tree)
  --log FILE       append every request as one JSON line to FILE
  --threads N      worker threads (default 48, at least 16)
  --watch-stdin    stop when standard input closes (the parent has gone)
  --demo           a backend that looks real where --api has no file: four
                   servers on ports 7771-7774 whose online counts drift over
                   time, three news with pictures served under /demo/
  --demo-update V  with --demo: offer launcher version V and a stand-in
                   installer (/demo/update_installer.exe)
  --flood-servers N  where --api has no servers.json: N servers whose names
                   carry markup, on ports 7771-7774 in turn
  --flood-news N   where --api has no news.json: N news (markup in caption and
                   text), each with a picture of its own under /flood/; every
                   news request names new pictures
  --flood-picture-kb K  size of those pictures (noise PNG, about K KiB; 200)

Routes:
  /api_v2.php?data=OP&hash=H&sig=NONCE   403 unless H = md5(OP + NONCE + salt);
        then DIR/OP.json, or for "ping" without a file {"cdn": "<root>/"}
        (and "cdn_mirrors" when there are any)
  /mirror/N/PATH                         N from 1 to 9: static file PATH
  /ping.txt                              static file if present, else "ok"
  /servN.txt, /serv.php?id=N             DIR/servN.txt
  /_chain/N/PATH                         N redirects in a row, then /PATH
  anything else                          static file (HTTP Range supported)

Control (GET or POST, never logged, never faulted):
  /_control/fault?prefix=P&kind=K&...    one fault per prefix (longest wins;
        a prefix with "?" matches path and raw query); every kind takes
        times=N (apply to the next N matching requests only)
      kind=status&status=S               answer S
      kind=failfirst&count=K[&status=S]  first K requests answer S (503)
      kind=redirect&to=URL[&status=S]    redirect (302) to URL
      kind=redirectloop                  redirect to the request itself
      kind=stall&seconds=T[&after=B]     send nothing for T s (after B body
                                         bytes, if given), then go on
      kind=truncate[&bytes=B|&percent=P] full Content-Length, B bytes or P %
                                         of the body (half), then close
      kind=corrupt[&offset=O][&count=C]  flip C (1) bytes from O (middle)
      kind=slow&rate=R                   R bytes per second
      kind=ignorerange                   answer a Range request 200, whole body
      kind=wrongrange                    answer a Range request 206 with the
                                         whole body (bytes 0-), not the range
      kind=endless[&length=L][&rate=R]   the body, then filler bytes that
                                         never end (at R bytes per second);
                                         Content-Length L if given, else chunked
  /_control/clear[?prefix=P]             remove faults
  /_control/faults                       active faults (JSON)
  /_control/log                          request log (JSON array)
  /_control/log/clear                    empty the request log
)";

// Moves i onto the value so the main loop skips it. When the option comes last, it prints an error
// and returns false. main's else-if chain then falls through to the final else, which also reports
// the option as a bad argument with usage and exits with 2.
bool argumentValue(const QStringList &args, int &i, QString &value)
{
    if (i + 1 >= args.size()) {
        std::fprintf(stderr, "kestrin-devserver: %s needs a value\n", qPrintable(args[i]));
        return false;
    }
    value = args[++i];
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // Arguments are decoded from the local 8-bit encoding; argv[0] is skipped.
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);

    DevServerConfig config;
    QString certOut;
    QString logFile;
    bool watchStdin = false;
    // Options are read left to right. A repeated single-value option keeps its last value, while
    // --content and --cdn-mirror accumulate.
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        QString value;
        bool ok = true;
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            std::fputs(usage, stdout);
            return 0;
        } else if (arg == QLatin1String("--tls")) {
            config.tls = true;
        } else if (arg == QLatin1String("--watch-stdin")) {
            watchStdin = true;
        } else if (arg == QLatin1String("--demo")) {
            config.demo = true;
        } else if (arg == QLatin1String("--demo-update") && argumentValue(args, i, value)) {
            config.demoUpdate = value;
        } else if (arg == QLatin1String("--flood-servers") && argumentValue(args, i, value)) {
            // toInt sets ok to false for non-numeric text, and a negative count is rejected as
            // well.
            config.flood.servers = value.toInt(&ok);
            ok = ok && config.flood.servers >= 0;
        } else if (arg == QLatin1String("--flood-news") && argumentValue(args, i, value)) {
            config.flood.news = value.toInt(&ok);
            ok = ok && config.flood.news >= 0;
        } else if (arg == QLatin1String("--flood-picture-kb") && argumentValue(args, i, value)) {
            config.flood.pictureKb = value.toInt(&ok);
            // These bounds match the clamp that Flood::picture() applies to the size in the URL.
            ok = ok && config.flood.pictureKb >= 1 && config.flood.pictureKb <= 8192;
        } else if (arg == QLatin1String("--port") && argumentValue(args, i, value)) {
            config.port = value.toInt(&ok);
            ok = ok && config.port >= 0 && config.port <= 65535;
        } else if (arg == QLatin1String("--threads") && argumentValue(args, i, value)) {
            // No range check is made here; the value goes to the server config unchanged.
            config.threads = value.toInt(&ok);
        } else if (arg == QLatin1String("--api") && argumentValue(args, i, value)) {
            config.apiDir = value;
        } else if (arg == QLatin1String("--content") && argumentValue(args, i, value)) {
            config.contentDirs << value;
        } else if (arg == QLatin1String("--cdn") && argumentValue(args, i, value)) {
            config.cdn = value;
        } else if (arg == QLatin1String("--cdn-mirror") && argumentValue(args, i, value)) {
            config.cdnMirrors << value;
        } else if (arg == QLatin1String("--cert-out") && argumentValue(args, i, value)) {
            certOut = value;
        } else if (arg == QLatin1String("--log") && argumentValue(args, i, value)) {
            logFile = value;
        } else {
            // Unknown options and positional arguments end up here.
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "kestrin-devserver: bad argument %s\n\n%s", qPrintable(arg), usage);
            return 2;
        }
    }

    // Writes to a client that has gone must fail, not kill the server.
    std::signal(SIGPIPE, SIG_IGN);
    // Termination stopSignals are taken by one thread with sigwait(); every other
    // thread (the server's workers too) inherits the blocked mask.
    sigset_t stopSignals;
    // The mask is blocked before DevServer is constructed and before any std::thread starts, so no
    // thread exists yet that could still take these signals with default handling.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // SIGUSR1 is used internally, to wake the waiter once run() returns.
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Checked after the loop because the two options may come in any order.
    if (!config.demoUpdate.isEmpty() && !config.demo) {
        std::fprintf(stderr, "kestrin-devserver: --demo-update needs --demo\n");
        return 2;
    }

    DevServer server(config);
    std::string error;
    // Setup failures at run time exit with 1, usage errors with 2.
    if (!server.bind(error)) {
        std::fprintf(stderr, "kestrin-devserver: %s\n", error.c_str());
        return 1;
    }
    if (!logFile.isEmpty() && !server.openLogFile(logFile)) {
        std::fprintf(stderr, "kestrin-devserver: cannot open %s\n", qPrintable(logFile));
        return 1;
    }
    if (!certOut.isEmpty()) {
        // Truncates any existing file; a failed open or write shows in the stream state checked
        // below.
        std::ofstream out(certOut.toLocal8Bit().constData(), std::ios::binary | std::ios::trunc);
        out << server.certificatePem();
        if (!out) {
            std::fprintf(stderr, "kestrin-devserver: cannot write %s\n", qPrintable(certOut));
            return 1;
        }
    }

    // The port goes out only after bind, the log file and the certificate file have all succeeded,
    // so a parent waiting for this line can use those files. With --port 0 it is the port actually
    // chosen. It is flushed at once because stdout to a pipe is buffered.
    std::printf("%d\n", server.port());
    std::fflush(stdout);
    std::fprintf(stderr, "kestrin-devserver: serving %s://127.0.0.1:%d/\n", config.tls ? "https" : "http",
                 server.port());

    // Capturing by reference is sound here because main joins this thread before it leaves. SIGINT
    // or SIGTERM calls stop() and keeps waiting, so a repeated signal just calls stop() again.
    std::thread signalWaiter([&server, &stopSignals] {
        int signal = 0;
        while (sigwait(&stopSignals, &signal) == 0) {
            if (signal == SIGUSR1)
                return; // the server stopped by itself
            server.stop();
        }
    });
    if (watchStdin) {
        // Blocked in read() until the parent goes away; never joined.
        std::thread([&server] {
            char buffer[256];
            // read() returns 0 at end of file or -1 on error; either one ends the loop and stops
            // the server.
            while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
            }
            server.stop();
        }).detach();
    }

    // Blocks until stop() is called from either watcher thread or the server ends on its own.
    const bool ok = server.run();
    // SIGUSR1 is aimed at the waiter thread itself, which has it blocked and so receives it
    // through sigwait(); it returns and join() cannot hang.
    pthread_kill(signalWaiter.native_handle(), SIGUSR1);
    signalWaiter.join();
    std::fprintf(stderr, "kestrin-devserver: stopped\n");
    // Flushed by hand because _Exit skips normal exit cleanup.
    std::fflush(stderr);
    // The stdin watcher may still sit in read(); leave without running
    // destructors under its feet.
    std::_Exit(ok ? 0 : 1);
}
