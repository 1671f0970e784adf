// kestrin-publish: turns a game directory into one edition's content-delivery
// tree (sync.lst, sync.lst.hash, filesystem/).

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextStream>

#include <memory>
#include <optional>

#include "core/edition.h"
#include "crypto/ed25519key.h"
#include "crypto/trustedkeys.h"
#include "storage/contentlayout.h"
#include "storage/filesystem.h"
#include "tools/publish/publishcost.h"
#include "tools/publish/publisher.h"
#include "tools/publish/statementsigner.h"

namespace {

// Renders a Cost on one line; the MiB figure is bytes / 1048576 with one decimal, so 3670016 bytes
// print as "3670016 bytes (3.5 MiB) in N requests".
QString costText(const PublishCost::Cost &cost)
{
    QString text = QStringLiteral("%1 bytes (%2 MiB) in %3 requests")
                       .arg(cost.bytes)
                       .arg(double(cost.bytes) / 1048576.0, 0, 'f', 1)
                       .arg(cost.requests);
    // The absent count is the number of requests whose file PublishCost did not find in the
    // channel tree. It is appended only when nonzero, so a complete channel prints no trailing
    // clause.
    if (cost.absent != 0)
        text += QStringLiteral(", %1 of them not in the channel").arg(cost.absent);
    return text;
}

// A scratch folder for a dry run beside the output, on the same file system
// as a channel usually shares with its source, so staging can still use hard
// links; the output and its work files are never touched.
std::unique_ptr<QTemporaryDir> scratchBeside(const QString &output)
{
    // Starts at OUT's parent, because OUT itself may not exist yet on a first publish.
    QDir dir(QFileInfo(output).absolutePath());
    // Climbs toward an existing ancestor so that the scratch folder lands on the file system OUT
    // will live on; the loop ends as soon as the directory exists or cdUp fails.
    while (!dir.exists() && dir.cdUp()) {
    }
    // QTemporaryDir replaces the XXXXXX with a unique suffix and by default deletes the folder and
    // its contents when destroyed, so the dry run's tree is removed when main returns.
    return std::make_unique<QTemporaryDir>(dir.absoluteFilePath(QStringLiteral(".kestrin-publish-dry-run-XXXXXX")));
}

Ed25519Key readSigningKey(const QString &path, QTextStream &err)
{
    QFile file(path);
    // A missing or unreadable file is reported with the system's reason and yields a null key,
    // which both callers test with isNull before use.
    if (!file.open(QIODevice::ReadOnly)) {
        err << "kestrin-publish: cannot read the key " << path << ": " << file.errorString() << '\n';
        return Ed25519Key();
    }
    QString error;
    // At most 64 KiB is read, so a larger file reaches the PEM parser cut short; a parse failure
    // comes back in `error` with a null key.
    Ed25519Key key = Ed25519Key::fromPrivatePem(file.read(64 * 1024), &error);
    if (key.isNull())
        err << "kestrin-publish: " << path << ": " << error << '\n';
    return key;
}

// The signing options of the command line; false (after saying why) when one
// is malformed.
bool signingOptions(const QCommandLineParser &parser, StatementSigner::Options *options, QTextStream &err)
{
    if (parser.isSet(QStringLiteral("serial"))) {
        bool ok = false;
        // Only base 10 is accepted, so 0x10 is rejected. 0 is refused too, which leaves serials
        // from 1 upward, and an unset --serial leaves options->serial as it was.
        const quint64 serial = parser.value(QStringLiteral("serial")).toULongLong(&ok, 10);
        if (!ok || serial == 0) {
            err << "kestrin-publish: --serial takes a whole number from 1\n";
            return false;
        }
        options->serial = serial;
    }
    // Setting both is an error rather than letting one win, since each fixes the expiry.
    if (parser.isSet(QStringLiteral("expires")) && parser.isSet(QStringLiteral("valid-days"))) {
        err << "kestrin-publish: give --expires or --valid-days, not both\n";
        return false;
    }
    if (parser.isSet(QStringLiteral("expires"))) {
        // parseExpiry signals a malformed time with an invalid QDateTime.
        const QDateTime expires = StatementSigner::parseExpiry(parser.value(QStringLiteral("expires")));
        if (!expires.isValid()) {
            err << "kestrin-publish: --expires takes a UTC time such as 2027-01-31T00:00:00Z\n";
            return false;
        }
        options->expires = expires;
    }
    if (parser.isSet(QStringLiteral("valid-days"))) {
        bool ok = false;
        options->validDays = parser.value(QStringLiteral("valid-days")).toInt(&ok, 10);
        // A toInt failure, such as a fractional or non-numeric value, and any number outside
        // 1..MaxValidDays are refused by the same message.
        if (!ok || options->validDays < 1 || options->validDays > StatementSigner::MaxValidDays) {
            err << "kestrin-publish: --valid-days takes a whole number from 1 to " << StatementSigner::MaxValidDays
                << '\n';
            return false;
        }
    }
    return true;
}

// Works out the next statement that replaces `previousStatement`; false
// after saying why.
bool prepareSigning(StatementSigner &signer, const QString &previousStatement, QTextStream &err)
{
    if (signer.prepare(previousStatement, QDateTime::currentDateTimeUtc()))
        return true;
    err << "kestrin-publish: " << signer.errorString() << '\n';
    return false;
}

// Signs `file` under `name` into `statementPath` as prepared; prints what was
// signed.
bool signInto(StatementSigner &signer, const QString &file, const QString &name, const QString &statementPath,
              QTextStream &out, QTextStream &err)
{
    // sign writes the statement to statementPath; only after it succeeds is the signed statement
    // read back for the summary line.
    if (!signer.sign(file, name, statementPath)) {
        err << "kestrin-publish: " << signer.errorString() << '\n';
        return false;
    }
    const SignedStatement &s = signer.statement();
    // The key shown is that of the first signature, in the same encoding --public-key prints, so
    // it can be compared with a launcher's trusted line.
    out << "signed " << name << ": serial " << s.serial << ", valid until " << SignedStatement::timeText(s.expiresAt)
        << ", SHA-256 " << s.sha256.toHex() << ", key " << TrustedKeys::encodeKey(s.signatures.constFirst().publicKey)
        << '\n';
    out.flush();
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrin-publish"));

    QCommandLineParser parser;
    // Both editions are fetched only so that help and usage text can name them and their channels.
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
    parser.addOption({QStringLiteral("sign-key"),
                      QStringLiteral("Sign: write sync.lst.sig beside sync.lst with this Ed25519 private key in PEM "
                                     "(openssl genpkey -algorithm ed25519 -out KEY)."),
                      QStringLiteral("KEY")});
    parser.addOption({QStringLiteral("serial"),
                      QStringLiteral("The statement's serial (default: one more than the statement already there, "
                                     "1 for the first)."),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("valid-days"),
                      QStringLiteral("The statement expires N days after signing (default 30)."), QStringLiteral("N")});
    parser.addOption({QStringLiteral("expires"),
                      QStringLiteral("The statement expires at this UTC time, e.g. 2027-01-31T00:00:00Z."),
                      QStringLiteral("TIME")});
    parser.addOption({QStringLiteral("resign"),
                      QStringLiteral("Only sign OUT's sync.lst again with a new serial and expiry; nothing else in "
                                     "the channel is touched (kestrin-publish --edition E --resign --sign-key KEY "
                                     "OUT, e.g. from cron).")});
    parser.addOption({QStringLiteral("public-key"),
                      QStringLiteral("Print the public half of this private key as one line (base64 of its 32 "
                                     "bytes): the line launchers trust."),
                      QStringLiteral("KEY")});
    parser.addOption({QStringLiteral("sign-file"),
                      QStringLiteral("Write FILE.sig, the signed statement of FILE's base name and SHA-256 (with "
                                     "--sign-key), e.g. for the launcher's installer."),
                      QStringLiteral("FILE")});
    parser.addPositionalArgument(QStringLiteral("SRC"), QStringLiteral("The game directory to publish."));
    parser.addPositionalArgument(QStringLiteral("OUT"), QStringLiteral("The channel root to write."));
    parser.process(app);

    QTextStream err(stderr);
    QTextStream out(stdout);
    const QStringList args = parser.positionalArguments();
    const QString editionName = parser.value(QStringLiteral("edition"));

    // --public-key is handled first and alone: any other option or positional argument given with
    // it is ignored.
    if (parser.isSet(QStringLiteral("public-key"))) {
        const Ed25519Key key = readSigningKey(parser.value(QStringLiteral("public-key")), err);
        if (key.isNull())
            return 1;
        out << TrustedKeys::encodeKey(key.publicKey()) << '\n';
        return 0;
    }

    const bool signing = parser.isSet(QStringLiteral("sign-key"));
    StatementSigner::Options signOptions;
    // Malformed signing options are refused with exit code 2 even when no --sign-key is given.
    if (!signingOptions(parser, &signOptions, err))
        return 2;
    const bool signOnly = parser.isSet(QStringLiteral("sign-file")) || parser.isSet(QStringLiteral("resign"));
    // Options that need a key are refused without one. This check is what lets the --sign-file and
    // --resign branches below dereference signer unchecked, since both need --sign-key to get past
    // it.
    if (!signing &&
        (signOnly || signOptions.serial || signOptions.expires || parser.isSet(QStringLiteral("valid-days")))) {
        err << "kestrin-publish: --sign-file, --resign, --serial, --valid-days and --expires need --sign-key\n";
        return 2;
    }
    std::optional<StatementSigner> signer;
    if (signing) {
        Ed25519Key key = readSigningKey(parser.value(QStringLiteral("sign-key")), err);
        if (key.isNull())
            return 1;
        // The key is moved into the signer, which holds it for every prepare and sign call below.
        signer.emplace(std::move(key), signOptions);
    }

    if (parser.isSet(QStringLiteral("sign-file"))) {
        // --sign-file signs one standalone file: it takes no SRC or OUT and cannot be combined
        // with --resign.
        if (!args.isEmpty() || parser.isSet(QStringLiteral("resign"))) {
            err << "usage: kestrin-publish --sign-file FILE --sign-key KEY [--serial N] [--valid-days N | --expires "
                   "TIME]\n";
            return 2;
        }
        const QString file = parser.value(QStringLiteral("sign-file"));
        const QString name = QFileInfo(file).fileName();
        // The name is checked before any signing work, so a name that cannot be signed fails with
        // exit code 2 rather than 1.
        if (!SignedStatement::isValidName(name)) {
            err << "kestrin-publish: the file name " << name
                << " cannot be signed: printable ASCII without blanks, at most " << SignedStatement::MaxNameLength
                << " characters\n";
            return 2;
        }
        // The statement sits beside the file, named FILE plus the statement suffix; an existing
        // statement there is the one prepareSigning replaces.
        const QString statement = file + QLatin1String(ContentLayout::StatementSuffix);
        // The && keeps signInto from running when preparation failed; either failure gives exit
        // code 1.
        return prepareSigning(*signer, statement, err) && signInto(*signer, file, name, statement, out, err) ? 0 : 1;
    }

    // A null result means the --edition value named no known edition; the resign and publish
    // branches each reject that with their own usage line.
    const Edition *editionValue = Edition::fromName(editionName);
    if (parser.isSet(QStringLiteral("resign"))) {
        if (args.size() != 1 || !editionValue) {
            err << "usage: kestrin-publish --edition " << classic.name << '|' << velora.name << " --resign --sign-key KEY OUT\n";
            return 2;
        }
        // Resigning touches only the statement: the existing list is signed as it stands, under
        // the edition's channel name, just as a full publish signs it at the end of main.
        const QString statement = QDir(args[0]).filePath(QLatin1String(ContentLayout::ListStatementName));
        const QString list = ContentLayout::channelFile(args[0], ContentLayout::ListName);
        // Without a list there is nothing to sign, so the channel must have been published once.
        if (!QFileInfo(list).isFile()) {
            err << "kestrin-publish: " << list << " does not exist; publish the channel first\n";
            return 1;
        }
        return prepareSigning(*signer, statement, err) &&
                       signInto(*signer, list, editionValue->channel, statement, out, err)
                   ? 0
                   : 1;
    }

    if (args.size() != 2 || !editionValue) {
        err << "usage: kestrin-publish --edition " << classic.name << '|' << velora.name << " [--sign-key KEY] SRC OUT\n";
        return 2;
    }

    const Edition &edition = *editionValue;
    const bool dryRun = parser.isSet(QStringLiteral("dry-run"));
    // Checked before anything is published: a serial or expiry that cannot
    // be signed must not leave a new list beside the old statement.
    const QString previousStatement = QDir(args[1]).filePath(QLatin1String(ContentLayout::ListStatementName));
    if (signer && !prepareSigning(*signer, previousStatement, err))
        return 1;
    // The list players have now: after this publish an up-to-date player
    // updates from it.
    FileSystem previous;
    // Read before the publisher runs, because a real publish rewrites this sync.lst; if there is
    // none, the update cost is reported as none.
    QFile previousList(QDir(args[1]).filePath(QLatin1String(ContentLayout::ListName)));
    const bool hasPrevious = previousList.open(QIODevice::ReadOnly);
    if (hasPrevious)
        previous.parse(previousList.readAll(), false);

    // In a dry run the publisher writes into scratch/out and scratch/work instead of OUT. The
    // previous statement and the previous list still come from the real OUT, so the figures
    // compare against what players have now.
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
    // A dry run ignores --work, since a real work directory would be changed by the run.
    if (dryRun)
        publisher.setWorkDir(scratch->filePath(QStringLiteral("work")));
    else if (parser.isSet(QStringLiteral("work")))
        publisher.setWorkDir(parser.value(QStringLiteral("work")));
    // Verbose listing is off in a dry run because every file it writes goes to the scratch folder.
    publisher.setVerbose(parser.isSet(QStringLiteral("verbose")) && !dryRun);

    QElapsedTimer timer;
    timer.start();
    const bool ok = publisher.run();
    const Publisher::Report &report = publisher.report();
    // Warnings are printed before the success check, so they appear even when the run fails.
    for (const QString &warning : report.warnings)
        err << "warning: " << warning << '\n';
    if (!ok) {
        err << "kestrin-publish: " << publisher.errorString() << '\n';
        return 1;
    }
    if (dryRun) {
        out << "dry run: " << report.entries << " entries (" << edition.name << "), nothing written to " << args[1]
            << ", in " << timer.elapsed() << " ms\n";
    } else {
        out << "published " << report.entries << " entries (" << edition.name << "): " << report.written
            << " files written (" << report.bytesWritten << " bytes), " << report.unchanged << " unchanged, "
            << report.removed << " removed, in " << timer.elapsed() << " ms\n";
    }

    // The list is read back from output, which is the scratch copy in a dry run, so signing and
    // the cost figures describe the tree just written.
    FileSystem current;
    QFile currentList(ContentLayout::channelFile(output, ContentLayout::ListName));
    if (!currentList.open(QIODevice::ReadOnly)) {
        err << "kestrin-publish: cannot read back " << currentList.fileName() << '\n';
        return 1;
    }
    current.parse(currentList.readAll(), false);

    // The list first, its statement after it: a player who fetches between
    // the two sees a list its statement does not match, is refused once and
    // gets both at the next synchronisation.
    if (signer) {
        // In a dry run the statement is also written into the scratch output, so OUT's statement
        // stays as it was.
        if (!signInto(*signer, currentList.fileName(), edition.channel,
                      QDir(output).filePath(QLatin1String(ContentLayout::ListStatementName)), out, err))
            return 1;
    } else if (!dryRun && QFileInfo::exists(previousStatement)) {
        QFile statementFile(previousStatement);
        SignedStatement statement;
        // seek(0) is needed because readAll above left currentList at its end. Any failure to
        // open, parse or match the hash counts as not matching, and the statement read is capped
        // at MaxSize + 1 bytes.
        const bool stillMatches =
            statementFile.open(QIODevice::ReadOnly) &&
            statement.parse(statementFile.read(SignedStatement::MaxSize + 1)) && currentList.seek(0) &&
            statement.sha256 == QCryptographicHash::hash(currentList.readAll(), QCryptographicHash::Sha256);
        if (!stillMatches)
            err << "warning: " << previousStatement
                << " is left from a signed publish and does not match the new sync.lst; launchers that check "
                   "signatures refuse this channel until it is published with --sign-key\n";
    }

    // Costs are measured on output, so a dry run reports what the scratch tree would cost players.
    const PublishCost cost(output, edition);
    out << "a player downloads after this publish:\n";
    out << "  first install: " << costText(cost.firstInstall(current)) << '\n';
    // Without a previous list there is nothing to update from, so only the first-install cost is
    // computed.
    if (hasPrevious)
        out << "  update from the previous publish: " << costText(cost.update(previous, current)) << '\n';
    else
        out << "  update from the previous publish: none (there is no previous publish)\n";
    return 0;
}
