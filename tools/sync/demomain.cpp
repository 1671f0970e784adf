// kestrin-demo-build: writes the small demo game build that run.sh publishes.

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

#include "tools/sync/demobuild.h"

int main(int argc, char *argv[])
{
    // Exactly one argument DIR gives the base build, and exactly "--updated DIR" gives the updated
    // one.
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const bool updated = args.size() == 2 && args.at(0) == QLatin1String("--updated");
    // Any other form of arguments prints the usage text and exits with code 2.
    if (args.size() != 1 && !updated) {
        std::fprintf(stderr, "usage: kestrin-demo-build [--updated] DIR\n"
                             "Writes the demo game build (plain files, an IMG archive, an audio file,\n"
                             "a package archive) into DIR; --updated writes its next version.\n");
        return 2;
    }
    QString error;
    // The command-line updated build always changes both the IMG member and the package member.
    const bool ok = updated ? DemoBuild::writeUpdatedDemoBuild(args.at(1), true, true, &error)
                            : DemoBuild::writeDemoBuild(args.at(0), &error);
    if (!ok) {
        std::fprintf(stderr, "kestrin-demo-build: %s\n", qPrintable(error));
        // A write failure prints the reason and exits with code 1.
        return 1;
    }
    return 0;
}
