/*
 * Turns a statement's bytes into a verdict and stops at the first check that fails, giving a
 * Result and an English reason. It parses the form, then looks for a trusted key's signature over
 * the body, then checks the name, serial, expiry and hash in turn. The parsed statement stays
 * inside the returned StatementCheck, so callers can read its fields afterwards. resultName gives
 * a short label for each Result, for logs.
 */
#include "crypto/statementcheck.h"

#include "crypto/ed25519key.h"
#include "crypto/trustedkeys.h"

QString StatementCheck::resultName(Result result)
{
    switch (result) {
    case Result::Accepted:
        return QStringLiteral("accepted");
    case Result::NotSigned:
        return QStringLiteral("not signed");
    case Result::Malformed:
        return QStringLiteral("malformed");
    case Result::UnknownKey:
        return QStringLiteral("unknown key");
    case Result::BadSignature:
        return QStringLiteral("bad signature");
    case Result::OtherName:
        return QStringLiteral("for another name");
    case Result::Rollback:
        return QStringLiteral("older than accepted");
    case Result::Expired:
        return QStringLiteral("expired");
    case Result::Mismatch:
        return QStringLiteral("does not match");
    }
    // Reached only for a value outside the enum, since every enumerator returns above.
    return QString();
}

StatementCheck StatementCheck::verify(const QByteArray &statement, const QString &expectedName,
                                      const QByteArray &sha256, const TrustedKeys &keys, const QDateTime &now,
                                      quint64 lowestSerial)
{
    if (statement.isEmpty())
        return StatementCheck(Result::NotSigned, QStringLiteral("there is no signed statement"));
    // The check starts as Malformed, so the return after a parse failure already carries that
    // result.
    StatementCheck check(Result::Malformed, QString());
    QString error;
    if (!check.m_statement.parse(statement, &error)) {
        check.m_reason = QStringLiteral("the signed statement cannot be read: ") + error;
        return check;
    }
    const SignedStatement &s = check.m_statement;

    // Only a signature by a key named in the statement and trusted here is
    // tried; a wrong one among them is told apart from a stranger's.
    const QByteArray body = s.body();
    // Set only when a trusted key's signature fails; a statement signed only by strangers leaves
    // both flags false and ends as UnknownKey.
    bool trustedButWrong = false;
    bool verified = false;
    for (const SignedStatement::Signature &signature : s.signatures) {
        if (!keys.contains(signature.publicKey))
            continue;
        // One trusted key that verifies is enough. With signatures [stranger, trusted but wrong,
        // trusted and right], verified becomes true and the earlier failure no longer counts.
        if (Ed25519Key::fromPublicKey(signature.publicKey).verify(body, signature.signature)) {
            verified = true;
            break;
        }
        trustedButWrong = true;
    }
    if (!verified) {
        if (trustedButWrong) {
            check.m_result = Result::BadSignature;
            check.m_reason = QStringLiteral("the signature of a trusted key does not fit the statement");
        } else {
            check.m_result = Result::UnknownKey;
            QString named;
            // Lists every key the statement names, in base64 and each after a blank, so the reason
            // reads "signed by K1 K2".
            for (const SignedStatement::Signature &signature : s.signatures)
                named += QLatin1Char(' ') + QString::fromLatin1(TrustedKeys::encodeKey(signature.publicKey));
            check.m_reason = QStringLiteral("signed by no trusted key (signed by%1)").arg(named);
        }
        return check;
    }

    // The name is compared exactly, case included, with no trimming.
    if (s.name != expectedName) {
        check.m_result = Result::OtherName;
        check.m_reason = QStringLiteral("signed for \"%1\", not for \"%2\"").arg(s.name, expectedName);
        return check;
    }
    // A serial equal to lowestSerial passes, so the same statement can be accepted again; only a
    // lower one is a rollback. The default 0 lets any serial through.
    if (s.serial < lowestSerial) {
        check.m_result = Result::Rollback;
        check.m_reason =
            QStringLiteral("serial %1 is older than serial %2 accepted before").arg(s.serial).arg(lowestSerial);
        return check;
    }
    // Compared in whole seconds. With the 600-second skew, a statement expiring at 07:20:00 is
    // still accepted at 07:30:00 and refused at 07:30:01. signedAt is not compared with now.
    if (now.toSecsSinceEpoch() > s.expiresAt.toSecsSinceEpoch() + ClockSkewSeconds) {
        check.m_result = Result::Expired;
        check.m_reason = QStringLiteral("expired at %1 (now %2)")
                             .arg(SignedStatement::timeText(s.expiresAt), SignedStatement::timeText(now));
        return check;
    }
    // Raw bytes are compared, so a hex string or any length other than 32 never matches.
    if (s.sha256 != sha256) {
        check.m_result = Result::Mismatch;
        check.m_reason = QStringLiteral("the file's SHA-256 %1 is not the signed %2")
                             .arg(QString::fromLatin1(sha256.toHex()), QString::fromLatin1(s.sha256.toHex()));
        return check;
    }
    check.m_result = Result::Accepted;
    check.m_reason = QStringLiteral("serial %1 signed by a trusted key, valid until %2")
                         .arg(s.serial)
                         .arg(SignedStatement::timeText(s.expiresAt));
    return check;
}
