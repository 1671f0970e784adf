#include "download/downloadtask.h"

#include "core/stopflag.h"
#include "core/version.h"
#include "download/compressedbody.h"
#include "download/downloadsink.h"
#include "download/networkfile.h"
#include "download/ratelimiter.h"
#include "net/http2.h"
#include "platform/replacefile.h"
#include "platform/tickcount.h"
#include "storage/contentlayout.h"
#include "storage/filehash.h"
#include "storage/imgarchive.h"
#include "storage/packagearchive.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QtEndian>
#ifndef QT_NO_SSL
#include <QSslConfiguration>
#include <QSslError>
#endif

#include <memory>

namespace {
Q_LOGGING_CATEGORY(lcTask, "kestrin.download.task")

const QByteArray kUserAgent = QByteArrayLiteral(KESTRIN_USER_AGENT);
constexpr qint64 kReceiveChunk = 64 * 1024;
constexpr qint64 kReplyBuffer = 4 * 1024 * 1024;
// Unbuffered: a full disk shows at the write that hit it, not at a flush
// nobody checks.
constexpr QIODevice::OpenMode kTemporaryMode = QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered;
// What a member that could not be stored in its archive reports.
const QString kArchiveWriteError = QStringLiteral("ошибка записи в архив");

bool md5Matches(const QString &expected, const QString &actual)
{
    return expected.isEmpty() || expected.compare(actual, Qt::CaseInsensitive) == 0;
}

bool ensureParentDirectory(const QString &filePath)
{
    const QFileInfo info(filePath);
    return info.dir().exists() || QDir().mkpath(info.absolutePath());
}
} // namespace

DownloadTask::DownloadTask(const DownloadShared *shared, const DownloadItem *item, int memberIndex, QObject *parent)
    : QObject(parent), m_shared(shared), m_item(item), m_memberIndex(memberIndex)
{
    setAutoDelete(false);
    m_readAgain.setSingleShot(true);
    connect(&m_readAgain, &QTimer::timeout, this, &DownloadTask::networkReadyRead);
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
    if (!m_item->isMemberWise() || m_memberIndex < 0)
        return QString();
    if (m_item->kind == DownloadItem::ImgArchiveFile)
        return m_item->imgMembers.value(m_memberIndex).name;
    return m_item->packageMembers.value(m_memberIndex).path;
}

QString DownloadTask::remoteName(const DownloadItem &item, int memberIndex, int partIndex)
{
    using namespace ContentLayout;
    switch (item.kind) {
    case DownloadItem::ImgArchiveFile:
        if (item.whole)
            return compressedPartName(item.path, partIndex);
        return imgMemberName(item.path, item.imgMembers.value(memberIndex).name);
    case DownloadItem::AudioFile:
        return partName(item.path, partIndex);
    case DownloadItem::PackageArchiveFile:
        if (item.whole)
            return partName(item.path, partIndex);
        return packageMemberName(item.path, item.packageMembers.value(memberIndex).path);
    default:
        return compressedName(item.path);
    }
}

QUrl DownloadTask::remoteUrl(const QString &baseUrl, const QString &remoteName)
{
    // Names may hold characters that mean something in a URL ("#", "?", "%").
    return QUrl(baseUrl + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(remoteName, "/")));
}

int DownloadTask::partCountOf(const DownloadItem &item)
{
    if (!item.isMultiPart())
        return 1;
    return static_cast<int>(qBound<quint32>(1, item.partCount, 1u << 20));
}

QString DownloadTask::expectedMd5() const
{
    return m_shared->sink ? m_shared->sink->expectedMd5(m_item->path) : QString();
}

bool DownloadTask::isPackageWhole() const
{
    return m_item->kind == DownloadItem::PackageArchiveFile && m_item->whole;
}

QString DownloadTask::targetPath() const
{
    return m_shared->gameDirectory + QLatin1Char('/') + m_item->path;
}

QString DownloadTask::partPath(int part) const
{
    return ContentLayout::partTemporaryPath(targetPath(), part);
}

qint64 DownloadTask::memberBodyLimit() const
{
    if (m_item->kind == DownloadItem::ImgArchiveFile)
        return CompressedBody::maxBodySize(m_item->imgMembers.value(m_memberIndex).size);
    const DownloadItem::PackageMember member = m_item->packageMembers.value(m_memberIndex);
    if (member.storedSize != 0)
        return qint64(member.storedSize) + 4;
    return CompressedBody::maxBodySize(member.uncompressedSize);
}

qint64 DownloadTask::requestBodyLimit() const
{
    if (m_item->isMemberWise())
        return memberBodyLimit();
    switch (m_item->kind) {
    case DownloadItem::ImgArchiveFile:
        // Whole archives come in compressed parts of at most one IMG part each.
        return CompressedBody::maxBodySize(ContentLayout::ImgPartSize);
    case DownloadItem::AudioFile:
    case DownloadItem::PackageArchiveFile:
        // Raw parts of the list's block size.
        return m_item->partSize > 0 ? qint64(m_item->partSize) : qint64(m_item->size);
    default:
        return CompressedBody::maxBodySize(m_item->size);
    }
}

void DownloadTask::removePartFiles()
{
    if (m_item->isMultiPart() && !isPackageWhole()) {
        const int parts = partCountOf(*m_item);
        for (int i = 0; i < parts; ++i)
            QFile::remove(partPath(i));
    }
    if (!m_tempPath.isEmpty()) {
        QFile::remove(m_tempPath);
        m_tempPath.clear();
    }
    if (m_item->isMultiPart())
        QFile::remove(ContentLayout::temporaryPath(targetPath()));
}

// ---------------------------------------------------------------------------
// Network side, on the scheduler's thread.

void DownloadTask::prepare()
{
    memberBuffer.reset();
    m_redirects = 0;
    data.clear();

    m_resumeFrom = 0;
    if (m_item->isMemberWise()) {
        memberBuffer = std::make_unique<NetworkFile>();
    } else if (isPackageWhole()) {
        // All parts go into one file, continued from wherever it ends: a
        // part that broke off, or a file a killed run left behind.
        if (!tempFile) {
            m_partIndex = 0;
            if (!openResumable(ContentLayout::temporaryPath(targetPath())))
                return;
        } else {
            m_resumeFrom = tempFile->size() - partStart();
            if (m_resumeFrom < 0 || !tempFile->seek(tempFile->size()))
                m_resumeFrom = 0;
        }
    } else if (isResumable()) {
        // Parts complete on disk (a killed run's) are not fetched again.
        const qint64 expected = expectedPartLength(m_partIndex);
        while (expected > 0 && m_partIndex < partCountOf(*m_item) - 1 &&
               QFileInfo(partPath(m_partIndex)).size() == expectedPartLength(m_partIndex))
            ++m_partIndex;
        if (!openResumable(partPath(m_partIndex)))
            return;
    } else {
        const QString path = m_item->isMultiPart() ? partPath(m_partIndex) : ContentLayout::temporaryPath(targetPath());
        if (m_item->kind == DownloadItem::PlainFile) {
            m_inflater = std::make_unique<CompressedBody::Inflater>(CompressedBody::Limits{qint64(m_item->size), -1});
            m_bodyComplete = false;
        }
        if (!openTempFile(path))
            return;
    }
    startRequest(remoteUrl(m_shared->baseUrl, remoteName(*m_item, m_memberIndex, m_partIndex)));
}

qint64 DownloadTask::expectedPartLength(int part) const
{
    if (m_item->kind == DownloadItem::ImgArchiveFile || m_item->partSize == 0)
        return -1;
    const qint64 start = qint64(part) * qint64(m_item->partSize);
    return qBound<qint64>(0, qint64(m_item->size) - start, qint64(m_item->partSize));
}

qint64 DownloadTask::partStart() const
{
    return isPackageWhole() ? qint64(m_partIndex) * qint64(m_item->partSize) : 0;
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
    if (isPackageWhole()) {
        // Whole parts on disk are kept; the part that broke off is continued.
        if (m_item->partSize == 0 || onDisk >= qint64(m_item->size))
            onDisk = 0;
        m_partIndex = m_item->partSize == 0 ? 0 : int(onDisk / qint64(m_item->partSize));
    } else {
        const qint64 expected = expectedPartLength(m_partIndex);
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
    if (isPackageWhole())
        m_bytesDone = quint64(partStart());
    return true;
}

DownloadTask::RangeAnswer DownloadTask::checkRangeAnswer()
{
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
    if (!tempFile->open(kTemporaryMode)) {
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

    QNetworkRequest request(url);
    m_rangeChecked = false;
    m_rangeAccepted = false;
    m_replyBytes = 0;
    if (m_resumeFrom > 0)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(m_resumeFrom) + '-');
    request.setMaximumRedirectsAllowed(MaxRedirects);
    // Redirects are followed here, so that one counts neither as an error
    // nor as a retry.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setHeader(QNetworkRequest::UserAgentHeader, kUserAgent);
    allowHttp2(request);
#ifndef QT_NO_SSL
    QSslConfiguration ssl = request.sslConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
    request.setSslConfiguration(ssl);
#endif
    reply = m_shared->networkManager->get(request);
    // The manager reads sockets on its own thread; without a bound it would
    // buffer whole bodies whenever unpacking falls behind.
    // Under a speed limit the reply may hold only one chunk unread, so the
    // connection itself slows down instead of filling a large buffer at
    // full speed.
    const bool limited = m_shared->limiter && m_shared->limiter->limited();
    reply->setReadBufferSize(limited ? kReceiveChunk : kReplyBuffer);
#ifndef QT_NO_SSL
    connect(reply, &QNetworkReply::sslErrors, this, &DownloadTask::networkSslErrors);
#endif
    connect(reply, &QNetworkReply::finished, this, &DownloadTask::networkFinished);
    connect(reply, &QNetworkReply::readyRead, this, &DownloadTask::networkReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &DownloadTask::networkProgress);
    connect(reply, &QNetworkReply::errorOccurred, this,
            qOverload<QNetworkReply::NetworkError>(&DownloadTask::networkError));

    m_state = Downloading;
    m_lastActivity = tickCount();
    cancelled = false;
}

void DownloadTask::dropReply()
{
    m_readAgain.stop();
    m_finishPending = false;
    if (!reply)
        return;
    QNetworkReply *old = reply;
    reply = nullptr;
    disconnect(old, nullptr, this, nullptr);
    if (old->isRunning())
        old->abort();
    // Later: this may run inside one of the reply's own signals.
    old->deleteLater();
}

void DownloadTask::networkReadyRead()
{
    if (!reply)
        return;
    if (checkRangeAnswer() != RangeAnswer::Usable)
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!statusUsable(status) || cancelled) {
        reply->skip(reply->bytesAvailable());
        return;
    }
    char buffer[kReceiveChunk];
    for (;;) {
        const qint64 n = reply->read(buffer, readAllowance(sizeof buffer));
        if (n <= 0) {
            if (m_finishPending && reply->bytesAvailable() == 0) {
                m_finishPending = false;
                networkFinished();
            }
            return;
        }
        m_replyBytes += n;
        // A body that never ends, or one whose Content-Length claims
        // terabytes, would otherwise keep the unit busy for good and, for
        // the raw parts, fill the disk; past what the part can hold it is
        // given up like a damaged one.
        m_bodyBytes += n;
        if (m_bodyBytes > requestBodyLimit()) {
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
    checkFailed();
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
    const qint64 delta = qMax<qint64>(0, bytesReceived - static_cast<qint64>(lastReceived));
    m_bytesDone += static_cast<quint64>(delta);
    lastReceived = static_cast<quint64>(qMax<qint64>(0, bytesReceived));
    m_bytesTotal = static_cast<quint64>(qMax<qint64>(0, bytesTotal));
    emit progressChanged(this, m_memberIndex, static_cast<int>(delta), static_cast<int>(bytesTotal));
}

void DownloadTask::networkError(QNetworkReply::NetworkError) {}

void DownloadTask::networkSslErrors(const QList<QSslError> &) {}

qint64 DownloadTask::readAllowance(qint64 wanted)
{
    RateLimiter *const limiter = m_shared->limiter;
    if (!limiter || !limiter->limited())
        return wanted;
    wanted = qMin(wanted, reply->bytesAvailable());
    const qint64 granted = limiter->take(wanted);
    if (granted < wanted && !m_readAgain.isActive())
        m_readAgain.start(int(limiter->msUntilNextTick()));
    return granted;
}

void DownloadTask::networkFinished()
{
    if (cancelled || !reply)
        return;
    if (checkRangeAnswer() != RangeAnswer::Usable)
        return;
    QNetworkReply *const current = reply;
    // Bytes the speed limit held back are still the body; the reply ends
    // when the last of them has been read.
    if (current->bytesAvailable() > 0) {
        m_finishPending = true;
        if (!m_readAgain.isActive())
            m_readAgain.start(0);
        return;
    }

    int code = current->error();
    const QUrl target = current->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!target.isEmpty()) {
        if (m_redirects < MaxRedirects) {
            ++m_redirects;
            const QUrl next = current->url().resolved(target);
            dropReply();
            startRequest(next);
            return;
        }
        code = QNetworkReply::TooManyRedirectsError;
    }

    if (!isPackageWhole() && tempFile) {
        tempFile->close();
        tempFile.reset();
    }
    if (m_inflater) {
        m_bodyComplete = m_inflater->finish() == CompressedBody::Result::Ok && m_inflater->produced() == m_item->size;
        m_inflater.reset();
    }

    // A reply without an error whose body was dropped (any status but 200)
    // has delivered nothing usable.
    const int status = current->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (code == QNetworkReply::NoError && !statusUsable(status))
        code = QNetworkReply::UnknownContentError;
    // The framework can end a reply whose connection closed mid-body without
    // an error; a body shorter than announced broke off all the same.
    // (A body the framework unpacked itself has another length.)
    const QVariant announced = current->header(QNetworkRequest::ContentLengthHeader);
    const QByteArray encoding = current->rawHeader("Content-Encoding").trimmed().toLower();
    if (code == QNetworkReply::NoError && announced.isValid() && (encoding.isEmpty() || encoding == "identity") &&
        m_replyBytes < announced.toLongLong())
        code = QNetworkReply::RemoteHostClosedError;
    m_networkError = code;

    if (code == QNetworkReply::NoError) {
        dropReply();
        if (m_item->isMultiPart() && m_partIndex < partCountOf(*m_item) - 1) {
            ++m_partIndex;
            prepare();
            return;
        }
        emit downloadDone(this);
        return;
    }

    if (isPackageWhole() && tempFile) {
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
    m_state = NetworkFailed;
    m_retryDelay = RetryDelay;
    dropReply();
    qCDebug(lcTask) << m_item->path << "part" << m_partIndex << " network error " << code << "kept"
                    << (isResumable() ? QFileInfo(isPackageWhole() ? ContentLayout::temporaryPath(targetPath())
                                                                   : partPath(m_partIndex))
                                            .size()
                                      : 0);
    emit repeatDownload(this);
}

void DownloadTask::cancel()
{
    m_state = Idle;
    cancelled = true;
    m_partIndex = 0;
    lastReceived = 0;
    m_bytesDone = 0;
    stopTransfer();
    removePartFiles();
    memberBuffer.reset();
}

// ---------------------------------------------------------------------------
// Check and save, on the pool thread. Every failure path emits its signal as
// its last action: the scheduler may act on the task as soon as it arrives.

void DownloadTask::clearForRefetch()
{
    removePartFiles();
    memberBuffer.reset();
    data.clear();
    // The unit is fetched again from its first part.
    m_partIndex = 0;
    m_bytesDone = 0;
}

void DownloadTask::checkFailed()
{
    clearForRefetch();
    m_retryDelay = RetryDelay;
    m_state = CheckFailed;
    emit repeatDownload(this);
}

void DownloadTask::retryWithoutCheck()
{
    clearForRefetch();
    emit repeatDownload(this);
}

void DownloadTask::reportFileError(const QString &path, const QString &error)
{
    memberBuffer.reset();
    data.clear();
    emit fileError(this, path, error);
}

void DownloadTask::run()
{
    if (verify())
        save();
}

bool DownloadTask::verify()
{
    m_state = Unpacking;
    emit updateStage();
    data.clear();
    if (m_item->kind == DownloadItem::PlainFile)
        return verifyPlainFile();
    if (m_item->isMemberWise())
        return m_item->kind == DownloadItem::ImgArchiveFile ? verifyImgMember() : verifyPackageMember();
    // Audio files and archives downloaded whole are checked while they are
    // put together.
    return true;
}

bool DownloadTask::verifyPlainFile()
{
    // Unpacked on arrival, on the scheduler's thread; hashed here, on the
    // pool, so the two halves of the work run side by side. The target is
    // replaced only after this check, so a good old file survives a bad
    // download.
    if (!m_bodyComplete) {
        checkFailed();
        return false;
    }
    QFile in(m_tempPath);
    if (m_tempPath.isEmpty() || !in.open(QIODevice::ReadOnly)) {
        retryWithoutCheck();
        return false;
    }
    const QString expected = expectedMd5();
    if (expected.isEmpty())
        return true;
    QCryptographicHash md5(QCryptographicHash::Md5);
    QByteArray buffer;
    const FileHash::Result result = FileHash::addWholeFile(in, md5, buffer);
    in.close();
    if (result == FileHash::Result::Stopped)
        return false;
    if (result != FileHash::Result::Complete) {
        retryWithoutCheck();
        return false;
    }
    if (!md5Matches(expected, FileHash::hex(md5))) {
        checkFailed();
        return false;
    }
    return true;
}

bool DownloadTask::verifyImgMember()
{
    const DownloadItem::ImgMember member = m_item->imgMembers.value(m_memberIndex);
    if (!memberBuffer || member.size < 0) {
        checkFailed();
        return false;
    }
    // The announced length must be the member's before room is made for it.
    const QByteArray &body = memberBuffer->buffer();
    if (body.size() < 4 || qFromBigEndian<quint32>(body.constData()) != quint32(member.size)) {
        checkFailed();
        return false;
    }
    data.reserve(member.size);
    QBuffer in;
    in.setData(body);
    in.open(QIODevice::ReadOnly);
    QBuffer out(&data);
    out.open(QIODevice::WriteOnly);
    QCryptographicHash md5(QCryptographicHash::Md5);
    const CompressedBody::Result result = CompressedBody::unpack(in, &out, {qint64(member.size), -1}, &md5, nullptr);
    out.close();
    memberBuffer.reset();
    if (result == CompressedBody::Result::Stopped) {
        data.clear();
        return false;
    }
    if (result != CompressedBody::Result::Ok) {
        checkFailed();
        return false;
    }
    const QString expected =
        m_shared->sink ? m_shared->sink->expectedImgMemberMd5(m_item->path, member.name) : QString();
    if (!md5Matches(expected, FileHash::hex(md5))) {
        checkFailed();
        return false;
    }
    return true;
}

bool DownloadTask::verifyPackageMember()
{
    const DownloadItem::PackageMember member = m_item->packageMembers.value(m_memberIndex);
    if (!memberBuffer || memberBuffer->size() <= 3) {
        checkFailed();
        return false;
    }
    const QByteArray &body = memberBuffer->buffer();
    const quint32 announced = qFromBigEndian<quint32>(body.constData());
    if (announced != member.uncompressedSize ||
        (member.storedSize != 0 && qint64(member.storedSize) != body.size() - 4)) {
        checkFailed();
        return false;
    }
    // The block is stored as received, but a damaged one must not enter the
    // package as if it were intact: the stream has to unpack, to the length
    // announced, with its checksum right.
    QBuffer in;
    in.setData(body);
    in.open(QIODevice::ReadOnly);
    const CompressedBody::Result result =
        CompressedBody::unpack(in, nullptr, {qint64(member.uncompressedSize), -1}, nullptr, nullptr);
    if (result == CompressedBody::Result::Stopped)
        return false;
    if (result != CompressedBody::Result::Ok) {
        checkFailed();
        return false;
    }
    return true;
}

void DownloadTask::save()
{
    // An archive downloaded whole is still to be checked or unpacked; any
    // other unit only has to be stored.
    const bool wholeArchive = m_item->whole && (m_item->kind == DownloadItem::ImgArchiveFile ||
                                                m_item->kind == DownloadItem::PackageArchiveFile);
    m_state = wholeArchive ? Unpacking : Saving;
    emit updateStage();
    bool saved = false;
    switch (m_item->kind) {
    case DownloadItem::ImgArchiveFile:
        saved = m_item->whole ? saveImgWhole() : saveImgMember();
        break;
    case DownloadItem::AudioFile:
        saved = saveAudioFile();
        break;
    case DownloadItem::PackageArchiveFile:
        saved = m_item->whole ? savePackageWhole() : savePackageMember();
        break;
    default:
        saved = savePlainFile();
        break;
    }
    if (!saved)
        return;
    memberBuffer.reset();
    data.clear();
    m_saved = true;
    emit savingDone(this);
}

bool DownloadTask::replaceTarget(const QString &temporary)
{
    // One rename: whoever looks sees the old file or the new one, and a
    // failed rename is a write error, never reported as saved.
    QString error;
    if (!replaceFile(temporary, targetPath(), &error)) {
        removePartFiles();
        reportFileError(targetPath(), error);
        return false;
    }
    m_tempPath.clear();
    return true;
}

bool DownloadTask::joinParts(const QString &outputPath, const PartStep &step)
{
    QFile out(outputPath);
    if (!out.open(kTemporaryMode)) {
        const QString error = out.errorString();
        removePartFiles();
        reportFileError(outputPath, error);
        return false;
    }
    const int parts = partCountOf(*m_item);
    for (int i = 0; i < parts; ++i) {
        QFile part(partPath(i));
        if (!part.open(QIODevice::ReadOnly)) {
            out.close();
            retryWithoutCheck();
            return false;
        }
        QString error;
        const CompressedBody::Result result = step(part, out, &error);
        part.close();
        if (result == CompressedBody::Result::Ok) {
            // Each part goes as soon as it is in, so the unit never needs
            // twice its size on disk.
            QFile::remove(partPath(i));
            continue;
        }
        out.close();
        switch (result) {
        case CompressedBody::Result::WriteError:
            removePartFiles();
            reportFileError(outputPath, error);
            return false;
        case CompressedBody::Result::ReadError:
            retryWithoutCheck();
            return false;
        case CompressedBody::Result::Stopped:
            removePartFiles();
            return false;
        default:
            checkFailed();
            return false;
        }
    }
    out.close();
    return true;
}

bool DownloadTask::savePlainFile()
{
    if (!replaceTarget(m_tempPath))
        return false;
    if (m_shared->sink)
        m_shared->sink->fileSaved(m_item->path);
    return true;
}

bool DownloadTask::saveImgMember()
{
    ImgArchive::ArchiveEditor *editor = m_item->archiveEditor;
    if (!editor) {
        // Without an open archive nothing can be stored; never report it saved.
        reportFileError(targetPath(), kArchiveWriteError);
        return false;
    }
    const QString name = m_item->imgMembers.value(m_memberIndex).name;
    const int index = editor->indexOf(name);
    const bool written = index < 0 ? editor->append(name, data) : editor->replace(index, data);
    if (!written) {
        reportFileError(targetPath(), editor->errorString());
        return false;
    }
    if (m_shared->sink)
        m_shared->sink->imgMemberSaved(m_item->path, name);
    // The directory is written after every member so the archive is
    // consistent whenever the launcher stops.
    if (!editor->writeDirectory()) {
        reportFileError(targetPath(), editor->errorString());
        return false;
    }
    return true;
}

bool DownloadTask::saveImgWhole()
{
    const QString outputPath = ContentLayout::temporaryPath(targetPath());
    qint64 total = 0;
    const bool joined = joinParts(outputPath, [&total](QFile &part, QFile &out, QString *error) {
        qint64 produced = 0;
        const CompressedBody::Result result =
            CompressedBody::unpack(part, &out, {-1, ContentLayout::ImgPartSize}, nullptr, error, &produced);
        total += produced;
        return result;
    });
    if (!joined)
        return false;
    // The parts must add up to the archive the list describes; a short one
    // would leave members pointing past the end of the file.
    if (m_item->size != 0 && total != qint64(m_item->size)) {
        checkFailed();
        return false;
    }
    if (!replaceTarget(outputPath))
        return false;
    if (m_shared->sink)
        m_shared->sink->imgArchiveSaved(m_item->path);
    return true;
}

bool DownloadTask::saveAudioFile()
{
    const QString outputPath = ContentLayout::temporaryPath(targetPath());
    QCryptographicHash md5(QCryptographicHash::Md5);
    QByteArray buffer;
    qint64 total = 0;
    const bool joined = joinParts(outputPath, [&](QFile &part, QFile &out, QString *error) {
        qint64 copied = 0;
        const FileHash::Result result = FileHash::feed(part, md5, buffer, &copied, &out);
        total += copied;
        switch (result) {
        case FileHash::Result::Complete:
            return CompressedBody::Result::Ok;
        case FileHash::Result::Stopped:
            return CompressedBody::Result::Stopped;
        case FileHash::Result::ReadError:
            return CompressedBody::Result::ReadError;
        case FileHash::Result::WriteError:
            break;
        }
        *error = out.errorString();
        return CompressedBody::Result::WriteError;
    });
    if (!joined)
        return false;
    // Checked before the old file is replaced, so a bad download keeps it.
    if (total != qint64(m_item->size) || !md5Matches(expectedMd5(), FileHash::hex(md5))) {
        checkFailed();
        return false;
    }
    if (!replaceTarget(outputPath))
        return false;
    if (m_shared->sink)
        m_shared->sink->fileSaved(m_item->path);
    return true;
}

bool DownloadTask::savePackageMember()
{
    Package::Archive *package = m_item->package;
    if (!package) {
        reportFileError(targetPath(), kArchiveWriteError);
        return false;
    }
    if (!memberBuffer || memberBuffer->size() < 4) {
        retryWithoutCheck();
        return false;
    }
    const DownloadItem::PackageMember member = m_item->packageMembers.value(m_memberIndex);
    const QByteArray &body = memberBuffer->buffer();
    const quint32 uncompressedSize = qFromBigEndian<quint32>(body.constData());
    if (!package->addFile(member.path.toUtf8(), body.constData() + 4, static_cast<quint32>(body.size() - 4),
                          uncompressedSize, member.md5.toUtf8(), false)) {
        reportFileError(targetPath(), kArchiveWriteError);
        return false;
    }
    if (m_shared->sink)
        m_shared->sink->packageMemberSaved(m_item->path, member.path);
    return true;
}

bool DownloadTask::savePackageWhole()
{
    if (!tempFile) {
        retryWithoutCheck();
        return false;
    }
    const QString outputPath = tempFile->fileName();
    tempFile->close();
    tempFile.reset();

    QFile in(outputPath);
    if (!in.open(QIODevice::ReadOnly)) {
        retryWithoutCheck();
        return false;
    }
    QCryptographicHash md5(QCryptographicHash::Md5);
    QByteArray buffer;
    const FileHash::Result hashed = FileHash::addWholeFile(in, md5, buffer);
    const qint64 size = in.size();
    in.close();
    if (hashed == FileHash::Result::Stopped) {
        removePartFiles();
        return false;
    }
    if (hashed != FileHash::Result::Complete) {
        retryWithoutCheck();
        return false;
    }
    // An empty expected MD5 accepts any content, as everywhere else; the
    // size from the list must still match.
    if (size != qint64(m_item->size) || !md5Matches(m_item->md5, FileHash::hex(md5))) {
        checkFailed();
        return false;
    }
    // Replaces an older archive at the target.
    if (!replaceTarget(outputPath))
        return false;
    if (m_shared->sink)
        m_shared->sink->packageArchiveSaved(m_item->path);
    return true;
}
