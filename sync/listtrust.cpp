/*
 * Decides whether a fetched game list may be used by checking the signed statement served beside
 * it. The first check() overload fetches that statement and passes it to the second, which callers
 * that fetched it in a batch call directly. The second overload sets m_result, m_reason and
 * m_refused, which result(), reason() and message() then read. Without trusted keys every list is
 * accepted and nothing is fetched. After an accepted check, the statement's serial can be raised
 * in a file beside the edition's state, and later checks pass that stored serial to the verifier.
 */
#include "sync/listtrust.h"

#include <QCryptographicHash>
#include <QDateTime>

#include "core/edition.h"
#include "core/mainlog.h"
#include "net/webrequest.h"
#include "storage/acceptedserial.h"
#include "storage/contentlayout.h"

namespace {

// Every result a player can be told about, in the order of the check.
constexpr StatementCheck::Result Refusals[] = {
    StatementCheck::Result::NotSigned,    StatementCheck::Result::Malformed, StatementCheck::Result::UnknownKey,
    StatementCheck::Result::BadSignature, StatementCheck::Result::OtherName, StatementCheck::Result::Rollback,
    StatementCheck::Result::Expired,      StatementCheck::Result::Mismatch,
};

} // namespace

ListTrust::ListTrust(const Edition &edition, const TrustedKeys &keys, const QString &launcherDirectory)
    : m_edition(edition), m_keys(keys), m_launcherDirectory(launcherDirectory)
{
}

// Drops a trailing .bin from the edition's state path before adding the suffix, so ".../x.bin"
// gives ".../x.serial" while ".../x.dat" gives ".../x.dat.serial".
QString ListTrust::serialPath() const
{
    QString path = m_edition.statePath(m_launcherDirectory);
    if (path.endsWith(QLatin1String(".bin")))
        path.chop(4);
    return path + QStringLiteral(".serial");
}

// Accepted, and any value the switch does not name, fall through to the empty string, so an empty
// text means no refusal.
QString ListTrust::refusalText(StatementCheck::Result result)
{
    switch (result) {
    case StatementCheck::Result::Accepted:
        break;
    case StatementCheck::Result::NotSigned:
        return QStringLiteral("Ошибка: список файлов не подписан");
    case StatementCheck::Result::Malformed:
        return QStringLiteral("Ошибка: подпись списка файлов повреждена");
    case StatementCheck::Result::UnknownKey:
        return QStringLiteral("Ошибка: список файлов подписан неизвестным ключом");
    case StatementCheck::Result::BadSignature:
        return QStringLiteral("Ошибка: подпись списка файлов недействительна");
    case StatementCheck::Result::OtherName:
        return QStringLiteral("Ошибка: список файлов для другой версии игры");
    case StatementCheck::Result::Rollback:
        return QStringLiteral("Ошибка: список файлов старее уже установленного");
    case StatementCheck::Result::Expired:
        return QStringLiteral("Ошибка: срок действия списка файлов истёк");
    case StatementCheck::Result::Mismatch:
        return QStringLiteral("Ошибка: список файлов не совпадает с подписью");
    }
    return QString();
}

// A text counts as a refusal only when it equals one of the listed texts exactly; Accepted is not
// in Refusals, so the empty string never counts.
bool ListTrust::isRefusalText(const QString &text)
{
    for (StatementCheck::Result result : Refusals) {
        if (text == refusalText(result))
            return true;
    }
    return false;
}

QString ListTrust::message() const
{
    // m_refused is set only by a refusal, so a FetchFailed verdict also leaves the player's
    // message empty.
    return m_refused ? refusalText(m_result) : QString();
}

QString ListTrust::statementUrl(const QString &channelUrl)
{
    return ContentLayout::channelFile(channelUrl, ContentLayout::ListStatementName);
}

ListTrust::Verdict ListTrust::check(const QString &channelUrl, const QByteArray &list, bool recordSerial)
{
    Fetched statement;
    // The statement is fetched only when keys are enforced; otherwise it stays default, and the
    // other overload returns Accepted before reading it.
    if (isEnforced()) {
        WebRequest request(statementUrl(channelUrl));
        request.setMaxBodySize(SignedStatement::MaxSize);
        statement.ok = request.get(3, 120000);
        // A body over SignedStatement::MaxSize is reported here and becomes a Malformed refusal
        // below.
        statement.tooLarge = request.lastWasTooLarge();
        statement.status = request.lastStatus();
        statement.body = request.response();
    }
    return check(channelUrl, list, statement, recordSerial);
}

ListTrust::Verdict ListTrust::check(const QString &channelUrl, const QByteArray &list, const Fetched &statement,
                                    bool recordSerial)
{
    // Cleared first so a refusal from an earlier call on this object never shows up in message().
    m_refused = false;
    if (!isEnforced()) {
        m_result = StatementCheck::Result::Accepted;
        m_reason = QStringLiteral("no trusted key: lists are not checked");
        return Verdict::Accepted;
    }
    // Key problems are logged on every enforced check, not just once.
    for (const QString &problem : m_keys.problems())
        writeMainLog("[ListTrust] trusted keys: %s", qUtf8Printable(problem));

    const QString url = statementUrl(channelUrl);
    const auto refuse = [&](StatementCheck::Result result, const QString &reason) {
        m_result = result;
        m_reason = reason;
        m_refused = true;
        writeMainLog("[ListTrust] %s refused: %s", qUtf8Printable(url), qUtf8Printable(reason));
        return Verdict::Refused;
    };

    // Three outcomes: a body that was too large is refused as Malformed; 404 or 410 means the
    // channel has no statement, which counts as a "no"; any other failure (say status 500, or 0)
    // is FetchFailed, leaving m_refused false so the caller treats it like a list it could not
    // fetch.
    if (!statement.ok) {
        if (statement.tooLarge)
            return refuse(StatementCheck::Result::Malformed,
                          QStringLiteral("the statement is larger than %1 bytes").arg(SignedStatement::MaxSize));
        if (statement.status == 404 || statement.status == 410)
            return refuse(StatementCheck::Result::NotSigned, QStringLiteral("the channel has no signed statement"));
        m_result = StatementCheck::Result::NotSigned;
        m_reason = QStringLiteral("cannot fetch ") + url;
        writeMainLog("[ListTrust] cannot fetch %s (status %d)", qUtf8Printable(url), statement.status);
        return Verdict::FetchFailed;
    }
    // A statement fetched with success but with no bytes is refused, not treated as missing.
    if (statement.body.isEmpty())
        return refuse(StatementCheck::Result::Malformed, QStringLiteral("the statement is empty"));

    const AcceptedSerial accepted(serialPath());
    // The verifier gets the statement body, the edition's channel, the SHA-256 of the exact list
    // bytes, the keys, the current UTC time and the stored serial, from which it decides the
    // rollback check.
    const StatementCheck check = StatementCheck::verify(statement.body, QLatin1String(m_edition.channel),
                                                        QCryptographicHash::hash(list, QCryptographicHash::Sha256),
                                                        m_keys, QDateTime::currentDateTimeUtc(), accepted.load());
    m_result = check.result();
    m_reason = check.reason();
    if (!check.isAccepted())
        return refuse(m_result, m_reason);
    writeMainLog("[ListTrust] %s: %s", qUtf8Printable(url), qUtf8Printable(m_reason));
    QString error;
    // Storing the serial is skipped for read-only checks, and a failure to store it is only
    // logged: the verdict stays Accepted.
    if (recordSerial && !accepted.raiseTo(check.statement().serial, &error))
        writeMainLog("[ListTrust] cannot store the accepted serial in %s: %s", qUtf8Printable(accepted.path()),
                     qUtf8Printable(error));
    return Verdict::Accepted;
}
