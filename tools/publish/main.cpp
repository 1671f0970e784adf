// kestrin-publish: turns a game directory into one edition's content-delivery
// tree (sync.lst, sync.lst.hash, filesystem/).

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

#include "tools/publish/publisher.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrin-publish"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Writes the content-delivery tree of one edition into OUT: sync.lst, sync.lst.hash and filesystem/.\n"
        "Serve OUT as the edition's channel root (\"launcher\" for classic, \"velora\" for velora)."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("edition"), QStringLiteral("classic or velora."), QStringLiteral("edition")});
    parser.addOption({QStringLiteral("work"),
                      QStringLiteral("Work directory for the staging tree and cached hashes (default: a hidden "
                                     "sibling of OUT). Must be on the same file system as SRC for hard links."),
                      QStringLiteral("dir")});
    parser.addOption({{QStringLiteral("v"), QStringLiteral("verbose")}, QStringLiteral("List every file written.")});
    parser.addPositionalArgument(QStringLiteral("SRC"), QStringLiteral("The game directory to publish."));
    parser.addPositionalArgument(QStringLiteral("OUT"), QStringLiteral("The channel root to write."));
    parser.process(app);

    QTextStream err(stderr);
    const QStringList args = parser.positionalArguments();
    const QString edition = parser.value(QStringLiteral("edition"));
    if (args.size() != 2 || (edition != QLatin1String("classic") && edition != QLatin1String("velora"))) {
        err << "usage: kestrin-publish --edition classic|velora SRC OUT\n";
        return 2;
    }

    Publisher publisher(args[0], args[1],
                        edition == QLatin1String("classic") ? Publisher::Edition::Classic : Publisher::Edition::Velora);
    if (parser.isSet(QStringLiteral("work")))
        publisher.setWorkDir(parser.value(QStringLiteral("work")));
    publisher.setVerbose(parser.isSet(QStringLiteral("verbose")));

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
    QTextStream(stdout) << "published " << report.entries << " entries (" << edition << "): " << report.written
                        << " files written (" << report.bytesWritten << " bytes), " << report.unchanged
                        << " unchanged, " << report.removed << " removed, in " << timer.elapsed() << " ms\n";
    return 0;
}
