#include "download/downloadtask.h"

#include "core/stopflag.h"
#include "download/compressedbody.h"
#include "download/downloadsink.h"
#include "download/networkfile.h"
#include "platform/tickcount.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkRequest>
#ifndef QT_NO_SSL
#endif

#include <memory>

namespace {
Q_LOGGING_CATEGORY(lcTask, "kestrin.download.task")

// The states of a shared save claim.
constexpr int ClaimFree = 0;
constexpr int ClaimSaving = 1;
constexpr int ClaimSaved = 2;

constexpr qint64 kReceiveChunk = 64 * 1024;

// Content is checked by its size and MD5 (and, with trusted keys, by the
// signed list that names them), not by who served it: content hosts and
// mirrors may use self-signed certificates, so TLS carries game files for
// transport only and the peer is not verified. A body buffer of one chunk
// under a speed limit.
HttpGet::Options contentGet()
{
    HttpGet::Options options;
    options.verifyPeer = false;
    options.http2 = true;
    options.readBuffer = 4 * 1024 * 1024;
    options.limitedReadBuffer = kReceiveChunk;
    return options;
}

bool ensureParentDirectory(const QString &filePath)
{
    const QFileInfo info(filePath);
    return info.dir().exists() || QDir().mkpath(info.absolutePath());
}
} // namespace

DownloadTask::DownloadTask(const DownloadShared *shared, const DownloadItem *item, int memberIndex, bool secondRequest,
                           QObject *parent)
    : QObject(parent), m_shared(shared), m_item(item), m_memberIndex(memberIndex),
      m_unit(UnitSink::forItem(*item, memberIndex, shared->gameDirectory, shared->sink)), m_http(contentGet(), this)
{
    setAutoDelete(false);
    if (secondRequest)
        m_unit->useSecondTemporaryNames();
    connect(&m_http, &HttpGet::readAgain, this, &DownloadTask::networkReadyRead);
}

DownloadTask::~DownloadTask()
{
    dropReply();
    tempFile.reset();
    // An unfinished unit leaves nothing half-written behind.
    if (!m_saved)
        removePartFiles();
}

qint64 DownloadTask::heldBytes() const
{
    return memberBuffer ? memberBuffer->size() : 0;
}

QString DownloadTask::memberName() const
{
    return m_unit->memberName();
}

QUrl DownloadTask::remoteUrl(const QString &baseUrl, const QString &remoteName)
{
    // Names may hold characters that mean something in a URL ("#", "?", "%").
    return QUrl(baseUrl + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(remoteName, "/")));
}

void DownloadTask::removePartFiles()
{
    for (const QString &path : m_unit->temporaryFiles())
        QFile::remove(path);
    if (!m_tempPath.isEmpty()) {
        QFile::remove(m_tempPath);
        m_tempPath.clear();
    }
}

// ---------------------------------------------------------------------------
// Network side, on the scheduler's thread.

void DownloadTask::prepare()
{
    memberBuffer.reset();
    m_http.resetRedirects();
    data.clear();
    m_bodyLimit = m_unit->bodyLimit();

    m_resumeFrom = 0;
    switch (m_unit->receiver()) {
    case UnitSink::Receiver::Memory:
        memberBuffer = std::make_unique<NetworkFile>();
        break;
    case UnitSink::Receiver::OneFile:
        // All parts go into one file, continued from wherever it ends: a
        // part that broke off, or a file a killed run left behind.
        if (!tempFile) {
            m_partIndex = 0;
            if (!openResumable(m_unit->bodyPath(m_partIndex)))
                return;
        } else {
            m_resumeFrom = tempFile->size() - partStart();
            if (m_resumeFrom < 0 || !tempFile->seek(tempFile->size()))
                m_resumeFrom = 0;
        }
        break;
    case UnitSink::Receiver::PartFiles: {
        // Parts complete on disk (a killed run's) are not fetched again.
        const qint64 expected = m_unit->expectedPartLength(m_partIndex);
        while (expected > 0 && m_partIndex < UnitSink::partCount(*m_item) - 1 &&
               QFileInfo(m_unit->bodyPath(m_partIndex)).size() == m_unit->expectedPartLength(m_partIndex))
            ++m_partIndex;
        if (!openResumable(m_unit->bodyPath(m_partIndex)))
            return;
        break;
    }
    case UnitSink::Receiver::InflateToFile:
        m_inflater = std::make_unique<CompressedBody::Inflater>(m_unit->inflateLimits());
        m_bodyComplete = false;
        m_inflatedBytes = 0;
        if (!openTempFile(m_unit->bodyPath(m_partIndex)))
            return;
        break;
    }
    startRequest(remoteUrl(m_baseUrl.isEmpty() ? m_shared->baseUrl : m_baseUrl, m_unit->remoteName(m_partIndex)));
}

bool DownloadTask::openResumable(const QString &path)
{
    ensureParentDirectory(path);
    // ReadWrite: a file opened only for writing would be emptied.
    tempFile = std::make_unique<QFile>(path);
    if (!tempFile->open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        const QString error = tempFile->errorString();
        tempFile.reset();
        emit fileError(this, path, error);
        return false;
    }
    m_tempPath = path;
    qint64 onDisk = tempFile->size();
    if (isOneFile()) {
        // Whole parts on disk are kept; the part that broke off is continued.
        if (m_item->partSize == 0 || onDisk >= qint64(m_item->size))
            onDisk = 0;
        m_partIndex = m_item->partSize == 0 ? 0 : int(onDisk / qint64(m_item->partSize));
    } else {
        const qint64 expected = m_unit->expectedPartLength(m_partIndex);
        if (expected >= 0 && onDisk >= expected)
            onDisk = 0;
    }
    if (!tempFile->resize(onDisk) || !tempFile->seek(onDisk)) {
        const QString error = tempFile->errorString();
        tempFile.reset();
        emit fileError(this, path, error);
        return false;
    }
    m_resumeFrom = onDisk - partStart();
    if (isOneFile())
        m_bytesDone = quint64(partStart());
    return true;
}

DownloadTask::RangeAnswer DownloadTask::checkRangeAnswer()
{
    QNetworkReply *const reply = m_http.reply();
    if (m_resumeFrom <= 0 || m_rangeChecked || !reply)
        return RangeAnswer::Usable;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A redirect is followed with the same Range; its target answers.
    if (status >= 300 && status < 400)
        return RangeAnswer::Usable;
    m_rangeChecked = true;
    const QByteArray contentRange = reply->rawHeader("Content-Range").trimmed();
    const QByteArray expected = "bytes " + QByteArray::number(m_resumeFrom) + '-';
    if (status == 206 && contentRange.startsWith(expected)) {
        m_rangeAccepted = true;
        return RangeAnswer::Usable;
    }
    qCDebug(lcTask) << m_item->path << "part" << m_partIndex << "range answered" << status << contentRange
                    << "- starting the part over";
    // Never glue bytes of another answer (perhaps another version) to the
    // ones on disk.
    const qint64 start = partStart();
    if (tempFile && (!tempFile->resize(start) || !tempFile->seek(start))) {
        cancelled = true;
        emit fileError(this, tempFile->fileName(), tempFile->errorString());
        return RangeAnswer::Refused;
    }
    m_resumeFrom = 0;
    if (status == 206) {
        const QUrl url = reply->url();
        dropReply();
        startRequest(url);
        return RangeAnswer::Restarted;
    }
    return RangeAnswer::Usable;
}

bool DownloadTask::openTempFile(const QString &path)
{
    ensureParentDirectory(path);
    tempFile = std::make_unique<QFile>(path);
    if (!tempFile->open(UnitSink::TemporaryMode)) {
        const QString error = tempFile->errorString();
        tempFile.reset();
        emit fileError(this, path, error);
        return false;
    }
    m_tempPath = path;
    return true;
}

void DownloadTask::startRequest(const QUrl &url)
{
    lastReceived = 0;
    m_bodyBytes = 0;
    if (m_partIndex == 0)
        m_bytesDone = 0;

    m_rangeChecked = false;
    m_rangeAccepted = false;
    ++m_requests;
    // A redirect is followed with the same Range; its target answers.
    QNetworkReply *const reply = m_http.start(m_shared->networkManager, m_shared->limiter, url, m_resumeFrom);
    connect(reply, &QNetworkReply::finished, this, &DownloadTask::networkFinished);
    connect(reply, &QNetworkReply::readyRead, this, &DownloadTask::networkReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &DownloadTask::networkProgress);

    m_state = State::Downloading;
    m_lastActivity = tickCount();
    m_requestSent = m_lastActivity;
    m_firstByteSeen = false;
    m_firstByteTaken = false;
    cancelled = false;
}

bool DownloadTask::takeFirstByte(quint32 *ms, bool *http2)
{
    if (!m_firstByteSeen || m_firstByteTaken)
        return false;
    m_firstByteTaken = true;
    *ms = m_firstByteMs;
    *http2 = m_http2;
    return true;
}

void DownloadTask::networkReadyRead()
{
    if (!m_http.reply())
        return;
    if (checkRangeAnswer() != RangeAnswer::Usable)
        return;
    QNetworkReply *const reply = m_http.reply();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!statusUsable(status) || cancelled) {
        reply->skip(reply->bytesAvailable());
        return;
    }
    char buffer[kReceiveChunk];
    for (;;) {
        const qint64 n = m_http.read(buffer, sizeof buffer);
        if (n <= 0) {
            if (m_http.heldFinishDue())
                networkFinished();
            return;
        }
        // A body that never ends, or one whose Content-Length claims
        // terabytes, would otherwise keep the unit busy for good and, for
        // the raw parts, fill the disk; past what the part can hold it is
        // given up like a damaged one.
        m_bodyBytes += n;
        if (m_bodyBytes > m_bodyLimit) {
            bodyRefused();
            return;
        }
        if (m_inflater && tempFile) {
            QString error;
            const CompressedBody::Result result = m_inflater->feed(buffer, n, tempFile.get(), nullptr, &error);
            if (result == CompressedBody::Result::WriteError) {
                cancelled = true;
                emit fileError(this, tempFile->fileName(), error);
                return;
            }
            if (result != CompressedBody::Result::Ok) {
                bodyRefused();
                return;
            }
        } else if (tempFile) {
            if (tempFile->write(buffer, n) != n) {
                cancelled = true;
                emit fileError(this, tempFile->fileName(), tempFile->errorString());
                return;
            }
        } else if (memberBuffer) {
            // A member is kept in memory, never longer than its content can
            // compress to (the bound above).
            memberBuffer->append(buffer, n);
        }
    }
}

void DownloadTask::bodyRefused()
{
    // A body that cannot be what the list describes (wrong announced length,
    // broken stream) is given up at once instead of fetched to its end.
    stopTransfer();
    qCDebug(lcTask) << m_item->path << "refused a damaged body";
    settle(UnitOutcome::CheckFailed);
}

void DownloadTask::stopTransfer()
{
    dropReply();
    if (tempFile) {
        tempFile->close();
        tempFile.reset();
    }
    m_inflater.reset();
}

void DownloadTask::networkProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    m_lastActivity = tickCount();
    if (!m_firstByteSeen && bytesReceived > 0 && m_http.reply()) {
        m_firstByteSeen = true;
        m_refusedInRow = 0;
        m_firstByteMs = m_lastActivity - m_requestSent;
        m_http2 = m_http.reply()->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
    }
    const qint64 delta = qMax<qint64>(0, bytesReceived - static_cast<qint64>(lastReceived));
    m_bytesDone += static_cast<quint64>(delta);
    lastReceived = static_cast<quint64>(qMax<qint64>(0, bytesReceived));
    m_bytesTotal = static_cast<quint64>(qMax<qint64>(0, bytesTotal));
    emit progressChanged(this, m_memberIndex, static_cast<int>(delta), static_cast<int>(bytesTotal));
}

void DownloadTask::networkFinished()
{
    if (cancelled || !m_http.reply())
        return;
    if (checkRangeAnswer() != RangeAnswer::Usable)
        return;
    QNetworkReply *const current = m_http.reply();
    // Bytes the speed limit held back are still the body; the reply ends
    // when the last of them has been read.
    if (m_http.holdFinish())
        return;

    int code = current->error();
    QUrl next;
    switch (m_http.nextHop(&next)) {
    case HttpGet::Hop::Follow:
        dropReply();
        startRequest(next);
        return;
    case HttpGet::Hop::TooMany:
        code = QNetworkReply::TooManyRedirectsError;
        break;
    case HttpGet::Hop::None:
        break;
    }

    if (!isOneFile() && tempFile) {
        tempFile->close();
        tempFile.reset();
    }
    if (m_inflater) {
        m_bodyComplete = m_inflater->finish() == CompressedBody::Result::Ok;
        m_inflatedBytes = m_inflater->produced();
        m_inflater.reset();
    }

    // A reply without an error whose body was dropped (any status but 200)
    // has delivered nothing usable.
    const int status = current->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (code == QNetworkReply::NoError && !statusUsable(status))
        code = QNetworkReply::UnknownContentError;
    if (code == QNetworkReply::NoError && m_http.isCutShort())
        code = QNetworkReply::RemoteHostClosedError;
    m_networkError = code;

    if (code == QNetworkReply::NoError) {
        dropReply();
        if (m_item->isMultiPart() && m_partIndex < UnitSink::partCount(*m_item) - 1) {
            ++m_partIndex;
            prepare();
            return;
        }
        emit downloadDone(this);
        return;
    }

    if (wasRefusedUnanswered(current) && m_refusedInRow < MaxRefusedResends) {
        // An HTTP/2 server refuses streams beyond its limit of concurrent
        // streams, and the framework sends the first streams of a connection
        // before it has read that limit. A refused stream was never
        // processed: it goes out again at once (the framework now holds it
        // until the server has room) and is no failure of the unit or host.
        ++m_refusedInRow;
        qCDebug(lcTask) << m_item->path << "part" << m_partIndex << "stream refused, sent again";
        keepForNextRequest();
        dropReply();
        prepare();
        return;
    }
    keepForNextRequest();
    m_state = State::NetworkFailed;
    m_retryDelay = RetryDelay;
    dropReply();
    qCDebug(lcTask) << m_item->path << "part" << m_partIndex << " network error " << code << "kept"
                    << (isResumable() ? QFileInfo(m_unit->bodyPath(m_partIndex)).size() : 0);
    emit repeatDownload(this);
}

bool DownloadTask::wasRefusedUnanswered(const QNetworkReply *reply) const
{
    // The framework tells a refused stream only by its text.
    return !m_firstByteSeen && reply->error() != QNetworkReply::NoError &&
           reply->errorString().contains(QLatin1String("Server refused a stream"), Qt::CaseInsensitive);
}

void DownloadTask::keepForNextRequest()
{
    if (isOneFile() && tempFile) {
        // The part is continued from where it broke off.
        m_bytesDone = static_cast<quint64>(partStart());
    } else if (isResumable()) {
        // What arrived of the part stays on disk for the next attempt.
        m_tempPath.clear();
        m_bytesDone = 0;
    } else {
        if (!m_tempPath.isEmpty()) {
            QFile::remove(m_tempPath);
            m_tempPath.clear();
        }
        m_bytesDone = 0;
    }
    memberBuffer.reset();
}

void DownloadTask::cancel()
{
    m_state = State::Idle;
    cancelled = true;
    m_partIndex = 0;
    lastReceived = 0;
    m_bytesDone = 0;
    stopTransfer();
    removePartFiles();
    memberBuffer.reset();
}

// ---------------------------------------------------------------------------
// Check and save, on the pool thread. Every outcome emits its signal as its
// last action: the scheduler may act on the task as soon as it arrives.

void DownloadTask::clearForRefetch()
{
    removePartFiles();
    memberBuffer.reset();
    data.clear();
    // The unit is fetched again from its first part.
    m_partIndex = 0;
    m_bytesDone = 0;
}

bool DownloadTask::settle(const UnitOutcome &outcome)
{
    switch (outcome.kind) {
    case UnitOutcome::Done:
        return true;
    case UnitOutcome::CheckFailed:
        clearForRefetch();
        m_retryDelay = RetryDelay;
        m_state = State::CheckFailed;
        emit repeatDownload(this);
        return false;
    case UnitOutcome::Retry:
        clearForRefetch();
        emit repeatDownload(this);
        return false;
    case UnitOutcome::FileError:
        // Nothing half-written stays; the scheduler decides about the disk.
        removePartFiles();
        memberBuffer.reset();
        data.clear();
        emit fileError(this, outcome.path, outcome.error);
        return false;
    case UnitOutcome::Stopped:
        // No signal: the run is ending and deletes its tasks.
        removePartFiles();
        memberBuffer.reset();
        data.clear();
        return false;
    }
    return false;
}

UnitBody DownloadTask::body()
{
    return {tempFile, memberBuffer, data, m_tempPath, m_bodyComplete, m_inflatedBytes};
}

void DownloadTask::dropSuperseded()
{
    // On a pool thread, with the request long over: only the files are left
    // to close and remove.
    if (tempFile) {
        tempFile->close();
        tempFile.reset();
    }
    removePartFiles();
    memberBuffer.reset();
    data.clear();
    m_state = State::Idle;
    emit superseded(this);
}

void DownloadTask::run()
{
    // A body whose unit the other task has saved is not worth checking.
    if (m_saveClaim && m_saveClaim->load() == ClaimSaved) {
        dropSuperseded();
        return;
    }
    if (!verify())
        return;
    if (m_shared->savePool)
        m_shared->savePool->start([this] { save(); });
    else
        save();
}

bool DownloadTask::verify()
{
    m_state = State::Unpacking;
    emit updateStage();
    data.clear();
    UnitBody received = body();
    return settle(m_unit->check(received));
}

void DownloadTask::save()
{
    // Saves run one at a time, so the claim is never contested while a save
    // is under way: it is free, or the other task's save has succeeded.
    int expected = ClaimFree;
    if (m_saveClaim && !m_saveClaim->compare_exchange_strong(expected, ClaimSaving)) {
        dropSuperseded();
        return;
    }
    m_state = m_unit->saveState() == UnitSink::SaveState::Unpacking ? State::Unpacking : State::Saving;
    emit updateStage();
    UnitBody received = body();
    const UnitOutcome outcome = m_unit->save(received);
    if (m_saveClaim)
        m_saveClaim->store(outcome.kind == UnitOutcome::Done ? ClaimSaved : ClaimFree);
    if (!settle(outcome))
        return;
    // The temporary file, if any, is the target now.
    m_tempPath.clear();
    memberBuffer.reset();
    data.clear();
    m_saved = true;
    emit savingDone(this);
}
