#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "crypto/signedstatement.h"

class TrustedKeys;

// Whether a signed statement vouches for one file: made by a trusted key, for
// the expected name, not older than what was accepted before, not expired,
// and naming the file's SHA-256. One call with everything it needs, so the
// game lists and any other signed download are checked alike.
class StatementCheck final
{
public:
    enum class Result {
        Accepted,
        NotSigned,    // there is no statement
        Malformed,    // too large, truncated or not a statement at all
        UnknownKey,   // no signature names a trusted key
        BadSignature, // a trusted key's signature does not fit the statement
        OtherName,    // signed for another channel or file
        Rollback,     // a lower serial than the one accepted before
        Expired,      // past its expiry (beyond the allowed clock skew)
        Mismatch,     // the file's SHA-256 is not the one signed
    };

    // How far the player's clock may be behind the operator's.
    static constexpr qint64 ClockSkewSeconds = 10 * 60;

    // Checks, in this order: the form, a trusted key's signature, the name,
    // the serial (not below `lowestSerial`), the expiry (against `now`, with
    // the skew above) and the SHA-256 (32 raw bytes). An empty `statement` is
    // NotSigned. What is reported about a statement is only ever taken from
    // one whose signature has been verified.
    [[nodiscard]] static StatementCheck verify(const QByteArray &statement, const QString &expectedName,
                                               const QByteArray &sha256, const TrustedKeys &keys, const QDateTime &now,
                                               quint64 lowestSerial = 0);

    [[nodiscard]] Result result() const { return m_result; }
    [[nodiscard]] bool isAccepted() const { return m_result == Result::Accepted; }
    // Why, in English with the details, for logs and operators.
    [[nodiscard]] const QString &reason() const { return m_reason; }
    // The statement; its fields are verified only when the signature was.
    [[nodiscard]] const SignedStatement &statement() const { return m_statement; }

    // A short name of a result ("expired"), for logs.
    [[nodiscard]] static QString resultName(Result result);

private:
    StatementCheck(Result result, const QString &reason) : m_result(result), m_reason(reason) {}

    Result m_result = Result::NotSigned;
    QString m_reason;
    SignedStatement m_statement;
};
