#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

#include "crypto/ed25519key.h"
#include "crypto/signedstatement.h"

// Writes the signed statement of one published file: a channel's sync.lst
// (named after the channel) or any other file such as the launcher's
// installer (named after its base name).
class StatementSigner final
{
public:
    struct Options
    {
        // The serial to write; by default one more than the statement being
        // replaced (1 for the first).
        std::optional<quint64> serial;
        // The expiry; by default validDays after signing.
        std::optional<QDateTime> expires;
        int validDays = 30;
    };

    static constexpr int MaxValidDays = 3650;

    StatementSigner(Ed25519Key key, const Options &options);

    // Works out the serial and the times of the next statement, which
    // replaces `previousStatement` (it may be missing): the serial by default
    // one more than that one's, and never lower, which every launcher that saw
    // the old one would refuse. `now` is the signing time. Called before
    // anything is published, so options that cannot give a statement launchers
    // would take stop the publish before it changes the channel.
    [[nodiscard]] bool prepare(const QString &previousStatement, const QDateTime &now);
    // Signs the file at `file` under `name` with what prepare() worked out and
    // writes the statement to `statementPath` in one step.
    [[nodiscard]] bool sign(const QString &file, const QString &name, const QString &statementPath);

    [[nodiscard]] const QString &errorString() const { return m_error; }
    // The statement prepared, and once signed the one written.
    [[nodiscard]] const SignedStatement &statement() const { return m_statement; }

    // Reads "2027-01-31T00:00:00Z" (or with a fraction of a second or an
    // offset, as ISO 8601 allows) as UTC; a null date when it is none.
    [[nodiscard]] static QDateTime parseExpiry(const QString &text);

private:
    bool fail(const QString &error);

    Ed25519Key m_key;
    Options m_options;
    QString m_error;
    SignedStatement m_statement;
    bool m_prepared = false;
};
