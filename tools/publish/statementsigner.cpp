/*
 * Works out and writes the signed statement of a file in two calls. prepare() fixes the serial and
 * the signing and expiry times against the statement being replaced, and sign() hashes the file
 * with SHA-256, signs it under a name and saves it in one step. sign() refuses to run until a
 * prepare() has succeeded. Each failure goes through fail(), which keeps the message for
 * errorString() and returns false.
 */
#include "tools/publish/statementsigner.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSaveFile>

#include <limits>

#include "storage/filehash.h"

StatementSigner::StatementSigner(Ed25519Key key, const Options &options) : m_key(std::move(key)), m_options(options) {}

bool StatementSigner::fail(const QString &error)
{
    m_error = error;
    return false;
}

QDateTime StatementSigner::parseExpiry(const QString &text)
{
    // "2027-01-31T00:00:00" has no zone, parses as local time and is refused;
    // "2027-01-31T02:00:00+02:00" is accepted and becomes 00:00 UTC.
    QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    // A time without a zone would be the operator's local time; the statement
    // speaks UTC, so the zone must be said.
    if (!time.isValid() || time.timeSpec() == Qt::LocalTime)
        return QDateTime();
    return time.toUTC();
}

bool StatementSigner::prepare(const QString &previousStatement, const QDateTime &now)
{
    // Clearing the flag first means a failed prepare() leaves sign() refusing, rather than signing
    // with an earlier prepared statement.
    m_prepared = false;
    if (!m_key.isPrivate())
        return fail(QStringLiteral("no private key to sign with"));

    quint64 previousSerial = 0;
    bool hasPrevious = false;
    QFile previous(previousStatement);
    if (previous.exists()) {
        SignedStatement old;
        QString error;
        // Reading one byte past MaxSize lets parse() see that the file is too long, instead of
        // getting a cut-off prefix; a missing file leaves the serial at 0, so the default serial
        // becomes 1.
        if (!previous.open(QIODevice::ReadOnly) || !old.parse(previous.read(SignedStatement::MaxSize + 1), &error)) {
            // Without its serial the next one could go down, and players
            // would refuse every list from then on.
            if (!m_options.serial)
                return fail(QStringLiteral("%1 cannot be read (%2); give the next serial with --serial")
                                .arg(previousStatement, error.isEmpty() ? previous.errorString() : error));
        } else {
            previousSerial = old.serial;
            hasPrevious = true;
        }
    }

    SignedStatement s;
    if (m_options.serial) {
        // An equal serial is allowed and only a lower one is refused: with a previous serial of 7,
        // --serial 7 passes and 6 fails; when the old file could not be read this check is
        // skipped.
        if (hasPrevious && *m_options.serial < previousSerial)
            return fail(QStringLiteral("serial %1 is lower than serial %2 of %3; launchers that accepted that one "
                                       "would refuse it")
                            .arg(*m_options.serial)
                            .arg(previousSerial)
                            .arg(previousStatement));
        s.serial = *m_options.serial;
    } else {
        // Adding one to the largest quint64 would wrap to 0.
        if (previousSerial == std::numeric_limits<quint64>::max())
            return fail(QStringLiteral("the serial of %1 cannot grow any further").arg(previousStatement));
        s.serial = previousSerial + 1;
    }
    // Whole seconds: the statement cannot say more.
    s.signedAt = QDateTime::fromSecsSinceEpoch(now.toSecsSinceEpoch(), Qt::UTC);
    if (m_options.expires) {
        // The expiry is also cut to whole seconds before the comparison, so an expiry in the same
        // second as the signing is refused.
        s.expiresAt = QDateTime::fromSecsSinceEpoch(m_options.expires->toSecsSinceEpoch(), Qt::UTC);
        if (s.expiresAt <= s.signedAt)
            return fail(QStringLiteral("the expiry %1 is not after the signing time %2")
                            .arg(SignedStatement::timeText(s.expiresAt), SignedStatement::timeText(s.signedAt)));
    } else {
        if (m_options.validDays < 1 || m_options.validDays > MaxValidDays)
            return fail(QStringLiteral("a statement is valid for 1 to %1 days").arg(MaxValidDays));
        s.expiresAt = s.signedAt.addDays(m_options.validDays);
    }

    m_statement = s;
    m_prepared = true;
    return true;
}

bool StatementSigner::sign(const QString &file, const QString &name, const QString &statementPath)
{
    if (!m_prepared)
        return fail(QStringLiteral("nothing prepared to sign"));
    // Each call starts from the statement kept by the last prepare() or sign(), with the name,
    // hash and signatures replaced, so the serial and times stay the same.
    SignedStatement s = m_statement;
    s.name = name;
    s.signatures.clear();
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read %1: %2").arg(file, in.errorString()));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer;
    // The file is read in pieces through the buffer; a read error or a short read both fail here.
    if (FileHash::addWholeFile(in, hash, buffer) != FileHash::Result::Complete)
        return fail(QStringLiteral("cannot read %1 to the end").arg(file));
    s.sha256 = hash.result();

    QString error;
    // The statement's fields are checked before anything is signed.
    if (!s.isWritable(&error))
        return fail(error);
    if (!s.addSignature(m_key))
        return fail(QStringLiteral("OpenSSL could not sign with the key"));

    // Players may fetch it at any moment: they see the old statement or the
    // new one, never a part.
    const QByteArray text = s.serialize();
    // QSaveFile writes to a temporary file and renames it only on commit(), so on any failure the
    // old statement stays in place.
    QSaveFile out(statementPath);
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit())
        return fail(QStringLiteral("cannot write %1: %2").arg(statementPath, out.errorString()));
    m_statement = s;
    return true;
}
