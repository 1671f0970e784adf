// kestrin-linksim: a player's link in front of a local server, so that
// benchmarks on one machine speak for players far from the content host.
//
//   kestrin-linksim UPSTREAM_PORT --rtt-ms N --mbit M [--port P]
//
// Prints the port it listens on (127.0.0.1) alone on the first line; P = 0,
// the default, picks a free one. Ends on SIGTERM or SIGINT and then prints
// what went over the link to standard error.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/linksim/linkproxy.h"

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    // Nothing to do if the pipe is full: one byte in it is enough to end.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

bool parseNumber(const QString &text, qint64 min, qint64 max, qint64 *value)
{
    bool ok = false;
    *value = text.toLongLong(&ok);
    return ok && *value >= min && *value <= max;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrin-linksim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Forwards 127.0.0.1 connections to UPSTREAM_PORT as a household link would carry them: every byte half a "
        "round trip late in each direction, one handshake round trip per new connection, and one downstream line "
        "of the given rate shared by all connections."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("UPSTREAM_PORT"), QStringLiteral("Port of the server on 127.0.0.1."));
    parser.addOption({QStringLiteral("rtt-ms"), QStringLiteral("Round trip in milliseconds (default 40)."),
                      QStringLiteral("N"), QStringLiteral("40")});
    parser.addOption({QStringLiteral("mbit"), QStringLiteral("Downstream rate in Mbit/s (default 100)."),
                      QStringLiteral("M"), QStringLiteral("100")});
    parser.addOption({QStringLiteral("port"), QStringLiteral("Port to listen on (default 0: a free one)."),
                      QStringLiteral("P"), QStringLiteral("0")});
    parser.process(app);

    qint64 upstream = 0, rttMs = 0, mbit = 0, port = 0;
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1 || !parseNumber(positional.constFirst(), 1, 65535, &upstream) ||
        !parseNumber(parser.value(QStringLiteral("rtt-ms")), 0, 10000, &rttMs) ||
        !parseNumber(parser.value(QStringLiteral("mbit")), 1, 100000, &mbit) ||
        !parseNumber(parser.value(QStringLiteral("port")), 0, 65535, &port)) {
        std::fprintf(stderr, "usage: kestrin-linksim UPSTREAM_PORT --rtt-ms N --mbit M [--port P]\n");
        return 2;
    }

    LinkProxy proxy(quint16(upstream), rttMs * 1000, mbit * 1000000);
    if (!proxy.listen(quint16(port))) {
        std::fprintf(stderr, "kestrin-linksim: cannot listen on port %lld\n", port);
        return 1;
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return 1;
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    std::printf("%u\n", unsigned(proxy.port()));
    std::fflush(stdout);
    const int code = app.exec();

    const LinkSchedule &s = proxy.schedule();
    std::fprintf(stderr, "kestrin-linksim: %d connections, %lld bytes down, %lld bytes up, line busy %.3f s\n",
                 proxy.connectionsAccepted(), s.downstreamBytes(), s.upstreamBytes(), s.lineBusyUs() / 1e6);
    return code;
}
