// kestrin-publish: turns a game directory into one edition's content-delivery
// tree (sync.lst, sync.lst.hash, filesystem/).

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextStream>

#include <memory>

#include "storage/contentlayout.h"
#include "storage/filesystem.h"
#include "tools/publish/publishcost.h"
#include "tools/publish/publisher.h"

namespace {

QString costText(const PublishCost::Cost &cost)
{
    QString text = QStringLiteral("%1 bytes (%2 MiB) in %3 requests")
                       .arg(cost.bytes)
                       .arg(double(cost.bytes) / 1048576.0, 0, 'f', 1)
                       .arg(cost.requests);
    if (cost.absent != 0)
        text += QStringLiteral(", %1 of them not in the channel").arg(cost.absent);
    return text;
}

// A scratch folder for a dry run beside the output, on the same file system
// as a channel usually shares with its source, so staging can still use hard
// links; the output and its work files are never touched.
std::unique_ptr<QTemporaryDir> scratchBeside(const QString &output)
{
    QDir dir(QFileInfo(output).absolutePath());
    while (!dir.exists() && dir.cdUp()) {
    }
    return std::make_unique<QTemporaryDir>(dir.absoluteFilePath(QStringLiteral(".kestrin-publish-dry-run-XXXXXX")));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrin-publish"));

    QCommandLineParser parser;
    const Edition &classic = Edition::classic();
    const Edition &velora = Edition::velora();
    parser.setApplicationDescription(
        QStringLiteral("Writes the content-delivery tree of one edition into OUT: %1, %2 and %3/.\n"
                       "Serve OUT as the edition's channel root (\"%4\" for %5, \"%6\" for %7).")
            .arg(QLatin1String(ContentLayout::ListName), QLatin1String(ContentLayout::ListHashName),
                 QLatin1String(ContentLayout::TreeName), classic.channel, classic.name, velora.channel, velora.name));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("edition"), QStringLiteral("%1 or %2.").arg(classic.name, velora.name),
                      QStringLiteral("edition")});
    parser.addOption({QStringLiteral("work"),
                      QStringLiteral("Work directory for the staging tree and cached hashes (default: a hidden "
                                     "sibling of OUT). Must be on the same file system as SRC for hard links."),
                      QStringLiteral("dir")});
    parser.addOption({{QStringLiteral("v"), QStringLiteral("verbose")}, QStringLiteral("List every file written.")});
    parser.addOption({QStringLiteral("dry-run"),
                      QStringLiteral("Write nothing to OUT or its work directory; only show what players would "
                                     "download after this publish.")});
    parser.addPositionalArgument(QStringLiteral("SRC"), QStringLiteral("The game directory to publish."));
    parser.addPositionalArgument(QStringLiteral("OUT"), QStringLiteral("The channel root to write."));
    parser.process(app);

    QTextStream err(stderr);
    const QStringList args = parser.positionalArguments();
    const Edition *chosen = Edition::fromName(parser.value(QStringLiteral("edition")));
    if (args.size() != 2 || !chosen) {
        err << "usage: kestrin-publish --edition " << classic.name << '|' << velora.name << " SRC OUT\n";
        return 2;
    }
    const Edition &edition = *chosen;
    const bool dryRun = parser.isSet(QStringLiteral("dry-run"));
    // The list players have now: after this publish an up-to-date player
    // updates from it.
    FileSystem previous;
    QFile previousList(QDir(args[1]).filePath(QLatin1String(ContentLayout::ListName)));
    const bool hasPrevious = previousList.open(QIODevice::ReadOnly);
    if (hasPrevious)
        previous.parse(previousList.readAll(), false);

    std::unique_ptr<QTemporaryDir> scratch;
    QString output = args[1];
    if (dryRun) {
        scratch = scratchBeside(args[1]);
        if (!scratch->isValid()) {
            err << "kestrin-publish: cannot create a scratch folder beside " << args[1] << '\n';
            return 1;
        }
        output = scratch->filePath(QStringLiteral("out"));
    }

    Publisher publisher(args[0], output, edition);
    if (dryRun)
        publisher.setWorkDir(scratch->filePath(QStringLiteral("work")));
    else if (parser.isSet(QStringLiteral("work")))
        publisher.setWorkDir(parser.value(QStringLiteral("work")));
    publisher.setVerbose(parser.isSet(QStringLiteral("verbose")) && !dryRun);

    QElapsedTimer timer;
    timer.start();
    const bool ok = publisher.run();
    const Publisher::Report &report = publisher.report();
    for (const QString &warning : report.warnings)
        err << "warning: " << warning << '\n';
    if (!ok) {
        err << "kestrin-publish: " << publisher.errorString() << '\n';
        return 1;
    }
    QTextStream out(stdout);
    if (dryRun) {
        out << "dry run: " << report.entries << " entries (" << edition.name << "), nothing written to " << args[1]
            << ", in " << timer.elapsed() << " ms\n";
    } else {
        out << "published " << report.entries << " entries (" << edition.name << "): " << report.written
            << " files written (" << report.bytesWritten << " bytes), " << report.unchanged << " unchanged, "
            << report.removed << " removed, in " << timer.elapsed() << " ms\n";
    }

    FileSystem current;
    QFile currentList(ContentLayout::channelFile(output, ContentLayout::ListName));
    if (!currentList.open(QIODevice::ReadOnly)) {
        err << "kestrin-publish: cannot read back " << currentList.fileName() << '\n';
        return 1;
    }
    current.parse(currentList.readAll(), false);
    const PublishCost cost(output, edition.isVelora());
    out << "a player downloads after this publish:\n";
    out << "  first install: " << costText(cost.firstInstall(current)) << '\n';
    if (hasPrevious)
        out << "  update from the previous publish: " << costText(cost.update(previous, current)) << '\n';
    else
        out << "  update from the previous publish: none (there is no previous publish)\n";
    return 0;
}
