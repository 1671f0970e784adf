#include "backend/loadthread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include "backend/backendreplies.h"
#include "backend/newssink.h"
#include "backend/picturecache.h"
#include "backend/stoppableget.h"
#include "core/endpoints.h"
#include "core/launcherdir.h"
#include "core/mainlog.h"
#include "core/stopflag.h"
#include "core/version.h"
#include "net/requestsigning.h"
#include "net/webrequest.h"
#include "platform/process.h"
#include "storage/binarylist.h"

namespace {
const QString ServersFile = QStringLiteral("/zt_servers.bin");
const QString InstallerFile = QStringLiteral("/update_installer.exe");

QString pictureCacheDir()
{
    return launcherDir() + QStringLiteral("/cache");
}

// Error code shown when the installer file cannot be reopened after a
// redirect; the framework has none for a local file.
constexpr int InstallerFileError = QNetworkReply::UnknownContentError;

// Only web addresses are fetched: a reply must not make the launcher read
// local files (file:) or hand them to the installer start.
bool isWebUrl(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

// True when the reply announced a length (of the body as it is, not
// compressed in transit) and fewer or more bytes arrived.
bool isShortBody(QNetworkReply *reply, qint64 received)
{
    if (reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid())
        return false;
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    return (encoding.isEmpty() || encoding == "identity") && length.isValid() && length.toLongLong() != received;
}

QString megabytes(qint64 bytes)
{
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 2);
}
} // namespace

QString updateSizeText(qint64 bytesRead, qint64 totalBytes)
{
    return QStringLiteral("%1/%2 МБ").arg(megabytes(bytesRead), megabytes(totalBytes));
}

LoadThread::LoadThread(NewsSink *news, QObject *parent) : QObject(parent), news(news) {}

LoadThread::~LoadThread()
{
    if (reply) {
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        delete reply;
        reply = nullptr;
    }
    manager.reset();
    if (loop.isRunning())
        loop.quit();
}

QString LoadThread::cacheFilePath(const QString &url)
{
    return PictureCache::filePath(pictureCacheDir(), url);
}

void LoadThread::start()
{
    struct Step
    {
        QString text;
        void (LoadThread::*run)();
    };
    const Step steps[] = {
        {QStringLiteral("Проверка доступности серверов..."), &LoadThread::checkReachability},
        {QStringLiteral("Проверка обновлений..."), &LoadThread::checkUpdates},
        {QStringLiteral("Загрузка списка серверов..."), &LoadThread::loadServers},
        {QStringLiteral("Загрузка новостей..."), &LoadThread::loadNews},
        {QStringLiteral("Загрузка изображений..."), &LoadThread::loadImages},
    };
    // A launcher closed while loading must not send one more request per
    // remaining step (each with all its attempts): stop between the steps.
    for (const Step &step : steps) {
        if (shouldStop())
            return;
        emit setState(step.text, QString());
        (this->*step.run)();
    }
    if (shouldStop())
        return;
    if (updateFound) {
        emit setState(QStringLiteral("Загрузка обновления..."), QString());
        downloadUpdate();
        return;
    }
    emit loadFinish();
}

bool LoadThread::apiGet(const QString &operation, int tries, QByteArray *body, const QMap<QString, QString> &extra,
                        const QString &url) const
{
    WebRequest request(url.isEmpty() ? apiBase + QStringLiteral("/api_v2.php") : url);
    QString nonce;
    const QString hash = makeSignature(operation, nonce);
    request.setParam(QStringLiteral("data"), operation);
    request.setParam(QStringLiteral("hash"), hash);
    request.setParam(QStringLiteral("sig"), nonce);
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        request.setParam(it.key(), it.value());
    request.setMaxBodySize(ApiReplyMaxSize);
    if (!getUnlessStopping(request, tries, 3000))
        return false;
    if (body)
        *body = request.response();
    return true;
}

void LoadThread::checkReachability()
{
    setStatusUrlIndex(0);
    apiBase = Endpoints::primaryWebHost();
    setCdnBase(Endpoints::contentHost());

    QByteArray body;
    const bool apiOk = apiGet(QStringLiteral("ping"), 2, &body);
    if (apiOk)
        setCdnBase(parsePingCdn(body));
    if (shouldStop())
        return;

    WebRequest probe(cdnBase() + QStringLiteral("ping.txt"));
    probe.setMaxBodySize(ApiReplyMaxSize);
    const bool cdnOk = getUnlessStopping(probe, 2, 3000);
    if (shouldStop())
        return;

    if (!apiOk) {
        writeMainLog("[LoadThread] The API host did not answer; using the fallback host.");
        setStatusUrlIndex(1);
        apiBase = Endpoints::fallbackHost();
    }
    if (!cdnOk) {
        writeMainLog("[LoadThread] The content host did not answer; using the fallback host.");
        setCdnBase(Endpoints::fallbackHost() + QStringLiteral("/"));
        // Tells the fallback host it is in use; its answer changes nothing.
        (void)apiGet(QStringLiteral("ping"), 2, nullptr, {}, cdnBase() + QStringLiteral("api_v2.php"));
    }
}

void LoadThread::checkUpdates()
{
    QByteArray body;
    const QString version = QStringLiteral(KESTRIN_VERSION);
    if (!apiGet(QStringLiteral("updates"), 3, &body, {{QStringLiteral("version"), version}}) || shouldStop())
        return;
    const UpdateInfo info = parseUpdateReply(body, version);
    if (!info.found)
        return;
    updateFound = true;
    latestVersion = info.latestVersion;
    downloadUrl = info.downloadUrl;
    writeMainLog("[LoadThread] Update found: %s", qPrintable(latestVersion));
}

void LoadThread::loadServers()
{
    QByteArray body;
    const bool ok = apiGet(QStringLiteral("servers"), 3, &body);
    if (shouldStop())
        return;

    std::optional<QList<ServerEntry>> servers;
    if (ok) {
        // Only a list replaces the cache: an error page served with status
        // 200 (a captive portal, a proxy) would erase the last good list.
        servers = parseServerList(body);
        if (!servers)
            writeMainLog("[LoadThread] The server list reply is not a list; using the cached one.");
        else if (!writeBinaryList(ServersFile, body))
            writeMainLog("[LoadThread] Cannot write the server list cache.");
    }
    if (!servers)
        servers = parseServerList(readBinaryList(ServersFile));
    if (!servers) {
        const QString addr = QString::fromUtf8(BuiltInServerAddress);
        emit serverListAdd(QStringLiteral("Москва"), addr, 7771);
        emit serverListAdd(QStringLiteral("Санкт-Петербург"), addr, 7772);
        emit serverListLoaded();
        return;
    }
    for (const ServerEntry &server : qAsConst(*servers))
        emit serverListAdd(server.name, server.addr, server.port);
    emit serverListLoaded();
}

void LoadThread::loadNews()
{
    QByteArray body;
    if (!apiGet(QStringLiteral("news"), 3, &body) || shouldStop())
        return;
    const QList<NewsEntry> entries = parseNewsList(body);
    for (const NewsEntry &entry : entries) {
        if (!news)
            break;
        const uint idx = news->addNews(entry.caption, entry.text, entry.date, entry.link);
        imageUrls.insert(idx, entry.image);
    }
    emit newsListLoaded();
}

void LoadThread::loadImages()
{
    QThread::msleep(static_cast<unsigned long>(qMax(0, m_imageDelay)));
    const PictureCache cache(pictureCacheDir());
    // However many pictures and however slow their host, the window does
    // not wait longer than this for them.
    QElapsedTimer step;
    step.start();
    int shown = 0;
    for (auto it = imageUrls.cbegin(); it != imageUrls.cend(); ++it) {
        if (shouldStop())
            return;
        const qint64 left = m_imageDeadline - step.elapsed();
        if (left <= 0) {
            writeMainLog("[LoadThread] Pictures: %d of %d shown when the %d ms allowed ran out.", shown,
                         int(imageUrls.size()), m_imageDeadline);
            return;
        }
        const QString &url = it.value();
        QImage image = decodeNewsPicture(cache.read(url));
        if (image.isNull()) {
            if (!isWebUrl(QUrl(url, QUrl::TolerantMode)))
                continue;
            WebRequest request(url);
            request.setMaxBodySize(NewsPictureMaxSize);
            const bool ok = getUnlessStopping(request, 1, int(qMin<qint64>(3000, left)));
            if (shouldStop())
                return;
            if (!ok || request.response().isEmpty())
                continue;
            image = decodeNewsPicture(request.response());
            // Only pictures go into the cache: a broken or refused body kept
            // there would hide a fixed one.
            if (image.isNull()) {
                writeMainLog("[LoadThread] Picture refused: %s", qPrintable(url));
                continue;
            }
            if (!cache.write(url, request.response()))
                writeMainLog("[LoadThread] Cannot write the picture cache.");
        }
        if (image.width() != 0) {
            ++shown;
            emit newsImageLoaded(it.key(), image);
        }
    }
}

void LoadThread::downloadUpdate()
{
    const QUrl url(downloadUrl, QUrl::TolerantMode);
    if (!isWebUrl(url)) {
        writeMainLog("[LoadThread] The update address is not a web address: %s", qPrintable(downloadUrl));
        return;
    }
    for (;;) {
        if (shouldStop())
            return;
        failed = false;
        countdown = 0;
        errorCode = 0;
        // A stall of the previous attempt left the count at ten; counting on
        // from there would never cancel a second stall.
        idleTicks = 0;
        redirects = 0;
        file = std::make_unique<QFile>(launcherPath(InstallerFile));
        if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            writeMainLog("[LoadThread] Cannot create the installer file.");
            file.reset();
            return;
        }

        if (!m_limiter) {
            m_limiter = std::make_unique<RateLimiter>(RateLimiter::configuredLimit());
            m_readAgain.setSingleShot(true);
            connect(&m_readAgain, &QTimer::timeout, this, &LoadThread::networkReadyRead);
        }
        timer = std::make_unique<QTimer>();
        connect(timer.get(), &QTimer::timeout, this, &LoadThread::networkUpdate);
        timer->start(m_tickInterval);
        if (!manager)
            manager = std::make_unique<QNetworkAccessManager>();
        sendInstallerRequest(url);

        attemptOver = false;
        loop.exec();
        timer.reset();

        // Only this worker ends an attempt (attemptOver); a loop that returned
        // otherwise was quit from outside, and a half-written installer must
        // neither be started nor retried for ever.
        if (!attemptOver || shouldStop()) {
            disposeReply();
            file.reset();
            return;
        }
        if (failed)
            continue;

        emit setState(QStringLiteral("Установка обновления..."), QString());
        emit setProgress(100, 100);
        bool waited = false;
        QTimer delay; // on the stack: it cannot fire after this returns
        delay.setSingleShot(true);
        connect(&delay, &QTimer::timeout, this, [this, &waited] {
            waited = true;
            loop.quit();
        });
        delay.start(m_installDelay);
        loop.exec();
        if (!waited || shouldStop())
            return;
        startInstaller();
        return;
    }
}

void LoadThread::sendInstallerRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArray(KESTRIN_USER_AGENT));
    request.setMaximumRedirectsAllowed(MaxRedirects);
    // Followed by networkFinished(), which starts the file again from its
    // beginning for every hop.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    written = 0;
    m_finishPending = false;
    reply = manager->get(request);
    reply->setReadBufferSize(m_limiter && m_limiter->limited() ? LimitedReadBufferSize : ReadBufferSize);
    connect(reply, &QNetworkReply::readyRead, this, &LoadThread::networkReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &LoadThread::networkProgress);
    connect(reply, &QNetworkReply::finished, this, &LoadThread::networkFinished);
}

void LoadThread::disposeReply()
{
    m_readAgain.stop();
    m_finishPending = false;
    if (!reply)
        return;
    disconnect(reply, nullptr, this, nullptr);
    if (reply->isRunning())
        reply->abort();
    // Later, not now: this may run inside one of the reply's own signals.
    reply->deleteLater();
    reply = nullptr;
}

void LoadThread::failAttempt(int code)
{
    QFile::remove(launcherPath(InstallerFile));
    failed = true;
    countdown = RetryTicks;
    errorCode = code;
    writeMainLog("[LoadThread] Update download failed (%d).", code);
    emit setState(QStringLiteral("Загрузка обновления (v%1): произошла ошибка (%2)...").arg(latestVersion).arg(code),
                  QString());
    emit setProgress(0, 100);
}

void LoadThread::networkReadyRead()
{
    QNetworkReply *current = reply;
    if (!current)
        return;
    idleTicks = 0;
    const qint64 available = current->bytesAvailable();
    const qint64 granted = m_limiter ? m_limiter->take(available) : available;
    if (granted < available && !m_readAgain.isActive())
        m_readAgain.start(int(m_limiter->msUntilNextTick()));
    const QByteArray chunk = current->read(granted);
    written += chunk.size();
    if (file && file->isOpen() && file->write(chunk) != chunk.size()) {
        // A full disk must not end as a "successful" half installer.
        writeMainLog("[LoadThread] Cannot write the installer file.");
        current->abort();
        return;
    }
    if (isStopRequested()) {
        current->abort();
        return;
    }
    if (m_finishPending && current->bytesAvailable() == 0) {
        m_finishPending = false;
        completeTransfer(current);
    }
}

void LoadThread::networkProgress(qint64 bytesRead, qint64 totalBytes)
{
    if (!reply)
        return;
    if (isStopRequested()) {
        reply->abort();
        return;
    }
    // At most one update per 40 ms reaches the window; the last one always.
    if (bytesRead != totalBytes && progressClock.isValid() && !progressClock.hasExpired(40))
        return;
    progressClock.start();
    emit setState(QStringLiteral("Загрузка обновления (v%1)...").arg(latestVersion),
                  updateSizeText(bytesRead, totalBytes));
    emit setProgress(static_cast<quint64>(bytesRead), static_cast<quint64>(totalBytes));
}

void LoadThread::networkFinished()
{
    QNetworkReply *current = reply;
    if (!current || sender() != current)
        return;
    // Bytes the speed limit held back are still the body; the transfer ends
    // when the last of them has been read.
    if (current->bytesAvailable() > 0 && !isStopRequested()) {
        m_finishPending = true;
        if (!m_readAgain.isActive())
            m_readAgain.start(0);
        return;
    }
    completeTransfer(current);
}

void LoadThread::completeTransfer(QNetworkReply *current)
{
    if (file && file->isOpen()) {
        file->flush();
        file->close();
    }
    if (shouldStop()) {
        disposeReply();
        file.reset();
        loop.quit();
        return;
    }

    if (current->error() != QNetworkReply::NoError) {
        failAttempt(current->error());
    } else if (isShortBody(current, written)) {
        // A connection closed early can end without an error; a half
        // installer must not be started.
        failAttempt(QNetworkReply::RemoteHostClosedError);
    }

    const QUrl target = current->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!failed && !target.isEmpty()) {
        const QUrl next = current->url().resolved(target);
        if (++redirects > MaxRedirects || !isWebUrl(next)) {
            failAttempt(QNetworkReply::TooManyRedirectsError);
        } else {
            disposeReply();
            idleTicks = 0;
            if (!file || !file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                // Nothing would ever end this attempt otherwise.
                writeMainLog("[LoadThread] Cannot reopen the installer file.");
                file.reset();
                failAttempt(InstallerFileError);
                return;
            }
            sendInstallerRequest(next);
            return;
        }
    }

    disposeReply();
    file.reset();
    if (failed)
        return;
    countdown = 0;
    errorCode = 0;
    attemptOver = true;
    loop.quit();
}

void LoadThread::networkUpdate()
{
    if (failed && countdown != 0 && errorCode != 0) {
        if (--countdown == 0) {
            attemptOver = true;
            loop.quit();
        }
    }
    if (reply && reply->isRunning()) {
        if (++idleTicks == StallTicks)
            reply->abort();
    }
}

void LoadThread::startInstaller()
{
    const bool stand = !m_installerProgram.isEmpty();
    const QString program =
        stand ? m_installerProgram : QDir::toNativeSeparators(launcherDir() + QStringLiteral("/update_installer.exe"));
    writeMainLog("[LoadThread] Starting the installer: %s", qPrintable(program));
    if (!startDetached(program, stand ? m_installerArguments : QStringList(), launcherDir()))
        writeMainLog("[LoadThread] Cannot start the installer.");
}
