#include "sync/listsource.h"

#include <QCryptographicHash>
#include <QVector>

#include "core/edition.h"
#include "core/mainlog.h"
#include "core/stopflag.h"
#include "crypto/signedstatement.h"
#include "net/batchget.h"
#include "storage/contentlayout.h"
#include "sync/listtrust.h"

ListSource::ListSource(const Edition &edition, const TrustedKeys &keys, const QString &launcherDirectory)
    : m_edition(edition), m_keys(keys), m_launcherDirectory(launcherDirectory), m_batch(std::make_unique<BatchGet>())
{
}

ListSource::~ListSource() = default;

bool ListSource::fetch(const QStringList &channels, QByteArray *list)
{
    m_refusal.clear();
    m_failures.clear();
    // The primary first; a host that fails its attempts hands over to the
    // next. A mirror's list is as good as the primary's: with trusted keys it
    // must carry the operator's signature, without them every host is the
    // operator's own.
    QString refusal;
    for (const QString &channel : channels) {
        // A stop asked before the run still lets the first request go out.
        if (&channel != &channels.first() && shouldStop())
            return false;
        const Result result = fetchFrom(channel, list);
        if (result == Result::Accepted)
            return true;
        if (result == Result::Stopped)
            return false;
        if (result == Result::Refused && refusal.isEmpty())
            refusal = m_refusal;
        m_refusal.clear();
    }
    // A refusal says more than a host that did not answer.
    m_refusal = refusal;
    return false;
}

ListSource::Result ListSource::fetchFrom(const QString &channel, QByteArray *list)
{
    ListTrust trust(m_edition, m_keys, m_launcherDirectory);

    // Every list file of the cycle in one batch; the next cycle asks again
    // over the same connection, conditionally.
    QVector<BatchGet::File> files(2);
    files[0].url = ContentLayout::channelFile(channel, ContentLayout::ListName);
    files[1].url = ContentLayout::channelFile(channel, ContentLayout::ListHashName);
    files[0].maxBodySize = ContentLayout::MaxListSize;
    files[1].maxBodySize = ContentLayout::MaxListHashSize;
    if (trust.isEnforced()) {
        BatchGet::File statement;
        statement.url = ListTrust::statementUrl(channel);
        statement.maxBodySize = SignedStatement::MaxSize;
        files.append(statement);
    }
    const bool fetched = m_batch->fetch(files, 3, 120000);
    Usage &usage = m_usage[channel];
    for (const BatchGet::File &file : qAsConst(files)) {
        usage.bytes += quint64(file.bytes);
        usage.requests += file.requests;
        usage.failures += file.failed;
    }
    if (!fetched) {
        // Without the list or its hash the host has failed; a missing
        // statement is the trust check's to judge.
        bool missing = false;
        for (int i = 0; i < 2; ++i) {
            if (!files.at(i).ok) {
                if (!m_readOnly)
                    writeMainLog("[SyncThread] cannot fetch %s%s", qUtf8Printable(files.at(i).url),
                                 files.at(i).tooLarge ? " (too large)" : "");
                missing = true;
            }
        }
        if (missing) {
            if (shouldStop())
                return Result::Stopped;
            fail(channel, Failure::Kind::Unreachable, QStringLiteral("cannot fetch the file list"));
            return Result::Failed;
        }
    }
    if (shouldStop())
        return Result::Stopped;
    *list = files.at(0).body;
    const QByteArray digest = QCryptographicHash::hash(*list, QCryptographicHash::Md5).toHex();
    if (digest != files.at(1).body) {
        if (!m_readOnly)
            writeMainLog("[SyncThread] %s does not match %s on %s", ContentLayout::ListName,
                         ContentLayout::ListHashName, qUtf8Printable(channel));
        fail(channel, Failure::Kind::HashMismatch,
             QStringLiteral("%1 does not match %2")
                 .arg(QLatin1String(ContentLayout::ListName), QLatin1String(ContentLayout::ListHashName)));
        return Result::Failed;
    }
    if (shouldStop())
        return Result::Stopped;
    ListTrust::Fetched statement;
    if (trust.isEnforced()) {
        const BatchGet::File &fetched = files.at(2);
        statement = {fetched.ok, fetched.tooLarge, fetched.status, fetched.body};
    }
    switch (trust.check(channel, *list, statement, !m_readOnly)) {
    case ListTrust::Verdict::Accepted:
        return Result::Accepted;
    case ListTrust::Verdict::FetchFailed:
        fail(channel, Failure::Kind::StatementUnavailable, trust.reason());
        return Result::Failed;
    case ListTrust::Verdict::Refused:
        m_refusal = trust.message();
        if (!m_readOnly)
            writeMainLog("[SyncThread] list of %s refused", qUtf8Printable(channel));
        fail(channel, Failure::Kind::Refused, trust.reason(), trust.message());
        return Result::Refused;
    }
    return Result::Failed;
}

void ListSource::fail(const QString &channel, Failure::Kind kind, const QString &reason, const QString &message)
{
    Failure failure;
    failure.channel = channel;
    failure.kind = kind;
    failure.reason = reason;
    failure.message = message;
    m_failures.append(failure);
}
