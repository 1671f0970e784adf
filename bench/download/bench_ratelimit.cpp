// Not a test: how well the download speed limit holds. Publishes 24 files of
// incompressible noise (6 MiB on the wire), serves them from kestrin-devserver
// on loopback and synchronises an empty folder with
// `kestrin-sync --limit-rate KBPS` for a few limits. The scheduler keeps many
// requests in flight, so the limit is shared between parallel transfers.
// Prints, per limit, the bytes served, the wall time of the whole run (list,
// scan and the second cycle included, which only lowers the figure) and the
// rate reached against the limit.
//
//   bench_ratelimit [KBPS ...]      (default: 512 1024 4096)

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include "support/devserverprocess.h"
#include "support/fixtures.h"

namespace {

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QList<int> limits;
    for (const QString &arg : app.arguments().mid(1))
        limits << arg.toInt();
    if (limits.isEmpty())
        limits = {512, 1024, 4096};

    QTemporaryDir root;
    const QString build = root.filePath(QStringLiteral("build"));
    const QString content = root.filePath(QStringLiteral("content"));
    for (int i = 0; i < 24; ++i) {
        if (!writeFile(build + QStringLiteral("/data/noise%1.bin").arg(i), randomBytes(256 * 1024, quint32(i + 1))))
            return 1;
    }
    if (!writeFile(build + QStringLiteral("/velora.exe"), "stand-in\n"))
        return 1;
    QProcess publish;
    publish.start(binDir() + QStringLiteral("/kestrin-publish"),
                  {QStringLiteral("--edition"), QStringLiteral("velora"), build, content + QStringLiteral("/velora")});
    if (!publish.waitForFinished(120000) || publish.exitCode() != 0) {
        out << "kestrin-publish failed\n";
        return 1;
    }
    DevServerProcess::Options options;
    options.contentDirs << content;
    DevServerProcess server(options);
    if (!server.start()) {
        out << "kestrin-devserver: " << server.errorString() << '\n';
        return 1;
    }

    out << "limit KB/s   bytes served   seconds   reached KB/s   reached/limit\n";
    int run = 0;
    for (int limit : qAsConst(limits)) {
        const QString launcher = root.filePath(QStringLiteral("launcher-%1").arg(++run));
        QDir().mkpath(launcher);
        if (!server.clearLog())
            return 1;
        QProcess sync;
        sync.setWorkingDirectory(launcher);
        QElapsedTimer timer;
        timer.start();
        sync.start(binDir() + QStringLiteral("/kestrin-sync"),
                   {QStringLiteral("--dir"), launcher, QStringLiteral("--cdn"), server.url(QStringLiteral("/")),
                    QStringLiteral("--limit-rate"), QString::number(limit)});
        if (!sync.waitForFinished(600000) || sync.exitCode() != 0) {
            out << "kestrin-sync failed: " << sync.readAllStandardError() << '\n';
            return 1;
        }
        const double seconds = double(timer.elapsed()) / 1000.0;
        qint64 bytes = 0;
        for (const auto &request : server.requestLog())
            bytes += QFileInfo(content + request.path).size();
        const double reached = double(bytes) / 1024.0 / seconds;
        out << QStringLiteral("%1   %2   %3   %4   %5\n")
                   .arg(limit, 10)
                   .arg(bytes, 12)
                   .arg(seconds, 7, 'f', 2)
                   .arg(reached, 12, 'f', 1)
                   .arg(reached / limit, 13, 'f', 3);
        out.flush();
    }
    return 0;
}
