#pragma once

#include <QByteArray>
#include <QString>

#include "crypto/statementcheck.h"
#include "crypto/trustedkeys.h"

struct Edition;

// Whether a game list fetched from the content host may be used. Without a
// trusted key every list is, as before signing existed. With one, the list is
// used only when the statement beside it (sync.lst.sig) is signed by a
// trusted key for this edition's channel, names the list's SHA-256, is not
// older than the newest this installation accepted, and has not expired.
// The newest accepted serial is kept beside the edition's saved state.
//
// Nothing of the game directory is looked at here: a refused list ends the
// cycle before anything there is touched.
class ListTrust final
{
public:
    enum class Verdict {
        Accepted,
        Refused,     // the statement was fetched (or is missing) and says no
        FetchFailed, // the statement could not be fetched; like a failed list
    };

    ListTrust(const Edition &edition, const TrustedKeys &keys, const QString &launcherDirectory);

    [[nodiscard]] bool isEnforced() const { return m_keys.isEnforced(); }

    // Fetches the statement beside the list below `channelUrl` and checks it
    // against `list`. An accepted serial is stored when `recordSerial` is set
    // (a read-only check leaves it). Accepted at once without trusted keys.
    [[nodiscard]] Verdict check(const QString &channelUrl, const QByteArray &list, bool recordSerial);

    // The statement as a caller fetched it (with the lists, in one batch).
    struct Fetched
    {
        bool ok = false;
        bool tooLarge = false;
        int status = 0;
        QByteArray body;
    };
    // The same check on a statement already fetched from statementUrl().
    [[nodiscard]] Verdict check(const QString &channelUrl, const QByteArray &list, const Fetched &statement,
                                bool recordSerial);
    [[nodiscard]] static QString statementUrl(const QString &channelUrl);

    [[nodiscard]] StatementCheck::Result result() const { return m_result; }
    // Why, in English, for logs and operators.
    [[nodiscard]] const QString &reason() const { return m_reason; }
    // What the player is told of a refusal; empty unless refused.
    [[nodiscard]] QString message() const;

    // Where the newest accepted serial of the edition is kept.
    [[nodiscard]] QString serialPath() const;

    // The player's text of a refusal, and whether a status text is one.
    [[nodiscard]] static QString refusalText(StatementCheck::Result result);
    [[nodiscard]] static bool isRefusalText(const QString &text);

private:
    const Edition &m_edition;
    TrustedKeys m_keys;
    QString m_launcherDirectory;
    StatementCheck::Result m_result = StatementCheck::Result::NotSigned;
    QString m_reason;
    bool m_refused = false;
};
