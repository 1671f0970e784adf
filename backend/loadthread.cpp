#include "backend/loadthread.h"

#include <QCryptographicHash>
#include <QDateTime>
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
#include "crypto/statementcheck.h"
#include "net/requestsigning.h"
#include "net/webrequest.h"
#include "platform/process.h"
#include "platform/replacefile.h"
#include "platform/windowsprogram.h"
#include "storage/binarylist.h"
#include "storage/contentlayout.h"
#include "storage/filehash.h"

namespace {
const QString ServersFile = QStringLiteral("/zt_servers.bin");
const QString InstallerFile = QStringLiteral("/update_installer.exe");
// The body arrives here and takes the installer's name only when it is
// complete: a launcher closed or a transfer broken off never leaves a half
// installer under the name that is started.
const QString InstallerTemporary = QStringLiteral("/update_installer.exe.part");

QString pictureCacheDir()
{
    return launcherDir() + QStringLiteral("/cache");
}

// Error codes shown for what the framework has none of its own: an installer
// file that cannot be written, and an installer refused (over the bound, or
// failing the check before its start).
constexpr int InstallerFileError = QNetworkReply::UnknownContentError;
constexpr int InstallerRefusedError = QNetworkReply::UnknownContentError;
// An offer whose address is empty or not http(s) is never fetched; it fails
// as the framework fails a scheme it does not know.
constexpr int InstallerAddressError = QNetworkReply::ProtocolUnknownError;

HttpGet::Options installerGet()
{
    HttpGet::Options options;
    options.readBuffer = 5 * 1024 * 1024;
    return options;
}

// Only web addresses are fetched: a reply must not make the launcher read
// local files (file:) or hand them to the installer start.
bool isWebUrl(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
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

LoadThread::LoadThread(NewsSink *news, QObject *parent) : QObject(parent), news(news), m_http(installerGet(), this)
{
    connect(&m_http, &HttpGet::readAgain, this, &LoadThread::networkReadyRead);
}

LoadThread::~LoadThread()
{
    m_http.drop();
    // Deletes the dropped reply with it, now.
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
        if (!downloadUpdate() || shouldStop())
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
    if (apiOk) {
        setCdnBase(parsePingCdn(body));
        setCdnMirrors(parsePingMirrors(body));
    }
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

bool LoadThread::downloadUpdate()
{
    if (!m_trustedKeys)
        m_trustedKeys = TrustedKeys::load();
    switch (fetchInstaller()) {
    case Fetched::Stopped:
        return false;
    case Fetched::GaveUp:
        return true;
    case Fetched::Complete:
        break;
    }
    if (!announceInstallation() || startInstaller())
        return false;
    writeMainLog("[LoadThread] Update %s downloaded but not started. Going on without it; the next start tries again.",
                 qPrintable(latestVersion));
    return true;
}

LoadThread::Fetched LoadThread::fetchInstaller()
{
    const QUrl url(downloadUrl, QUrl::TolerantMode);
    const bool webUrl = isWebUrl(url);
    if (!webUrl)
        writeMainLog("[LoadThread] The update address is not a web address: %s", qPrintable(downloadUrl));
    if (!m_limiter)
        m_limiter = std::make_unique<RateLimiter>(RateLimiter::configuredLimit());

    m_timedOut = false;
    QTimer deadline; // on the stack: it cannot fire after this returns
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, this, &LoadThread::giveUpNow);
    deadline.start(m_giveUpAfter);
    const auto outOfTime = [this] {
        if (!m_timedOut)
            return false;
        writeMainLog("[LoadThread] Update %s not installed: no installer within %d s. Going on without it; the "
                     "next start tries again.",
                     qPrintable(latestVersion), m_giveUpAfter / 1000);
        return true;
    };
    const QString temporary = launcherPath(InstallerTemporary);
    int failures = 0;
    for (;;) {
        if (shouldStop())
            return Fetched::Stopped;
        failed = false;
        countdown = 0;
        errorCode = 0;
        // A stall of the previous attempt left the count at ten; counting on
        // from there would never cancel a second stall.
        idleTicks = 0;
        m_refusal = 0;
        m_http.resetRedirects();
        if (!webUrl) {
            failAttempt(InstallerAddressError);
        } else if (openInstallerFile()) {
            if (!manager)
                manager = std::make_unique<QNetworkAccessManager>();
            sendInstallerRequest(url);
        }

        // Only this worker ends an attempt; a loop that returned otherwise
        // was quit from outside, and a half-written installer must neither
        // be started nor retried for ever.
        if (!runAttemptLoop()) {
            abandonAttempt();
            return Fetched::Stopped;
        }
        if (outOfTime())
            return Fetched::GaveUp;
        if (!failed) {
            // The same bytes again would be refused again: the launcher goes
            // on as if no update had been offered.
            const bool mayStart = installerMayStart(temporary, m_received);
            if (shouldStop()) {
                abandonAttempt();
                return Fetched::Stopped;
            }
            if (!mayStart) {
                QFile::remove(temporary);
                writeMainLog("[LoadThread] Update %s not installed: its installer is not vouched for by a trusted "
                             "key. Going on without it; the next start tries again.",
                             qPrintable(latestVersion));
                return Fetched::GaveUp;
            }
            if (outOfTime())
                return Fetched::GaveUp;
            QString error;
            if (replaceFile(temporary, launcherPath(InstallerFile), &error))
                return Fetched::Complete;
            writeMainLog("[LoadThread] Cannot put the installer in place: %s", qPrintable(error));
            failAttempt(InstallerFileError);
            // Its error shows as long as any failed attempt's.
            if (!runAttemptLoop()) {
                abandonAttempt();
                return Fetched::Stopped;
            }
            if (outOfTime())
                return Fetched::GaveUp;
        }
        if (++failures >= MaxAttempts) {
            writeMainLog("[LoadThread] Update %s not installed: %d attempts failed, the last with error %d. Going on "
                         "without it; the next start tries again.",
                         qPrintable(latestVersion), failures, errorCode);
            return Fetched::GaveUp;
        }
    }
}

bool LoadThread::runAttemptLoop()
{
    timer = std::make_unique<QTimer>();
    connect(timer.get(), &QTimer::timeout, this, &LoadThread::networkUpdate);
    timer->start(m_tickInterval);
    attemptOver = false;
    loop.exec();
    timer.reset();
    return attemptOver && !shouldStop();
}

bool LoadThread::announceInstallation()
{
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
    return waited && !shouldStop();
}

bool LoadThread::openInstallerFile()
{
    file = std::make_unique<QFile>(launcherPath(InstallerTemporary));
    if (file->open(QIODevice::WriteOnly | QIODevice::Truncate))
        return true;
    writeMainLog("[LoadThread] Cannot create the installer file: %s", qPrintable(file->errorString()));
    file.reset();
    failAttempt(InstallerFileError);
    return false;
}

void LoadThread::sendInstallerRequest(const QUrl &url)
{
    QNetworkReply *const reply = m_http.start(manager.get(), m_limiter.get(), url);
    connect(reply, &QNetworkReply::readyRead, this, &LoadThread::networkReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &LoadThread::networkProgress);
    connect(reply, &QNetworkReply::finished, this, &LoadThread::networkFinished);
}

void LoadThread::abandonAttempt()
{
    m_http.drop();
    file.reset();
    QFile::remove(launcherPath(InstallerTemporary));
}

void LoadThread::failAttempt(int code)
{
    file.reset();
    QFile::remove(launcherPath(InstallerTemporary));
    failed = true;
    countdown = RetryTicks;
    errorCode = code;
    writeMainLog("[LoadThread] Update download failed (%d).", code);
    emit setState(QStringLiteral("Загрузка обновления (v%1): произошла ошибка (%2)...").arg(latestVersion).arg(code),
                  QString());
    emit setProgress(0, 100);
}

void LoadThread::giveUpNow()
{
    m_timedOut = true;
    abandonAttempt();
    attemptOver = true;
    loop.quit();
}

void LoadThread::refuseInstaller(QNetworkReply *current)
{
    writeMainLog("[LoadThread] The installer is larger than %lld bytes; refused.",
                 static_cast<long long>(m_installerMaxSize));
    m_refusal = InstallerRefusedError;
    current->abort();
}

void LoadThread::networkReadyRead()
{
    QNetworkReply *const current = m_http.reply();
    if (!current || m_refusal)
        return;
    idleTicks = 0;
    // Refused on its announced length before a byte of it is written.
    const QVariant announced = current->header(QNetworkRequest::ContentLengthHeader);
    if (announced.isValid() && announced.toLongLong() > m_installerMaxSize) {
        refuseInstaller(current);
        return;
    }
    char buffer[64 * 1024];
    for (;;) {
        const qint64 n = m_http.read(buffer, sizeof buffer);
        if (n <= 0)
            break;
        if (m_http.received() > m_installerMaxSize) {
            refuseInstaller(current);
            return;
        }
        if (file && file->isOpen() && file->write(buffer, n) != n) {
            // A full disk must not end as a "successful" half installer.
            writeMainLog("[LoadThread] Cannot write the installer file.");
            current->abort();
            return;
        }
    }
    if (isStopRequested()) {
        current->abort();
        return;
    }
    if (m_http.heldFinishDue())
        completeTransfer(current);
}

void LoadThread::networkProgress(qint64 bytesRead, qint64 totalBytes)
{
    QNetworkReply *const current = m_http.reply();
    if (!current)
        return;
    if (isStopRequested()) {
        current->abort();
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
    QNetworkReply *const current = m_http.reply();
    if (!current || sender() != current)
        return;
    // Bytes the speed limit held back are still the body; the transfer ends
    // when the last of them has been read.
    if (!isStopRequested() && !m_refusal && m_http.holdFinish())
        return;
    completeTransfer(current);
}

void LoadThread::completeTransfer(QNetworkReply *current)
{
    if (file && file->isOpen()) {
        file->flush();
        file->close();
    }
    if (shouldStop()) {
        abandonAttempt();
        loop.quit();
        return;
    }

    int code = m_refusal ? m_refusal : int(current->error());
    if (code == QNetworkReply::NoError) {
        QUrl next;
        switch (m_http.nextHop(&next)) {
        case HttpGet::Hop::Follow:
            if (isWebUrl(next)) {
                m_http.drop();
                idleTicks = 0;
                // The file holds only the final body: it starts again with
                // every hop.
                if (!file || !file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                    // Nothing would ever end this attempt otherwise.
                    writeMainLog("[LoadThread] Cannot reopen the installer file.");
                    failAttempt(InstallerFileError);
                    return;
                }
                sendInstallerRequest(next);
                return;
            }
            // Only web addresses are followed, as only they are offered.
            code = QNetworkReply::TooManyRedirectsError;
            break;
        case HttpGet::Hop::TooMany:
            code = QNetworkReply::TooManyRedirectsError;
            break;
        case HttpGet::Hop::None:
            // A connection closed early can end without an error; a half
            // installer must not be started.
            if (m_http.isCutShort())
                code = QNetworkReply::RemoteHostClosedError;
            break;
        }
    }
    const qint64 received = m_http.received();
    m_http.drop();
    if (code != QNetworkReply::NoError) {
        failAttempt(code);
        return;
    }

    file.reset();
    if (!arrivedWhole(launcherPath(InstallerTemporary), received)) {
        failAttempt(InstallerRefusedError);
        return;
    }
    m_received = received;
    countdown = 0;
    errorCode = 0;
    attemptOver = true;
    loop.quit();
}

bool LoadThread::arrivedWhole(const QString &path, qint64 received)
{
    // An empty body is no installer, whatever the host answered.
    const QFileInfo info(path);
    if (!info.isFile() || info.size() != received || received == 0) {
        writeMainLog("[LoadThread] The installer on disk is not what arrived (%lld of %lld bytes); refused.",
                     static_cast<long long>(info.size()), static_cast<long long>(received));
        return false;
    }
    return true;
}

bool LoadThread::installerMayStart(const QString &path, qint64 received) const
{
    if (!m_trustedKeys || !m_trustedKeys->isEnforced())
        return true;
    for (const QString &problem : m_trustedKeys->problems())
        writeMainLog("[LoadThread] trusted keys: %s", qUtf8Printable(problem));

    // The operator signs the file under the name it is published as, and
    // publishes the statement beside it.
    const QString name = QUrl(downloadUrl, QUrl::TolerantMode).fileName();
    const QString statementUrl = downloadUrl + QLatin1String(ContentLayout::StatementSuffix);
    const auto refuse = [&](const QString &reason) {
        writeMainLog("[LoadThread] The installer from %s is refused: %s", qUtf8Printable(downloadUrl),
                     qUtf8Printable(reason));
        return false;
    };

    WebRequest request(statementUrl);
    request.setMaxBodySize(SignedStatement::MaxSize);
    // Tried again only while no answer comes: a host that answers "not
    // found" has no statement.
    bool fetched = false;
    for (int attempt = 0; attempt < 3 && !fetched && request.lastStatus() == 0 && !request.lastWasTooLarge(); ++attempt)
        fetched = getUnlessStopping(request, 1, 3000);
    if (!fetched) {
        if (request.lastWasTooLarge())
            return refuse(QStringLiteral("its statement is larger than %1 bytes").arg(SignedStatement::MaxSize));
        if (request.lastStatus() == 404 || request.lastStatus() == 410)
            return refuse(QStringLiteral("there is no statement at ") + statementUrl);
        return refuse(QStringLiteral("cannot fetch %1 (status %2)").arg(statementUrl).arg(request.lastStatus()));
    }

    // The hash is of the bytes that will be started, read back from the disk.
    QFile installer(path);
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    QByteArray buffer;
    if (!installer.open(QIODevice::ReadOnly) ||
        FileHash::addWholeFile(installer, sha256, buffer) != FileHash::Result::Complete || installer.pos() != received)
        return refuse(QStringLiteral("cannot read it back from the disk"));

    const StatementCheck check = StatementCheck::verify(request.response(), name, sha256.result(), *m_trustedKeys,
                                                        QDateTime::currentDateTimeUtc(), 0);
    if (!check.isAccepted())
        return refuse(StatementCheck::resultName(check.result()) + QStringLiteral(": ") + check.reason());
    writeMainLog("[LoadThread] The installer %s is vouched for: %s", qUtf8Printable(name),
                 qUtf8Printable(check.reason()));
    return true;
}

void LoadThread::networkUpdate()
{
    if (failed && countdown != 0 && errorCode != 0) {
        if (--countdown == 0) {
            attemptOver = true;
            loop.quit();
        }
    }
    QNetworkReply *const current = m_http.reply();
    if (current && current->isRunning()) {
        if (++idleTicks == StallTicks)
            current->abort();
    }
}

bool LoadThread::startInstaller()
{
    // On other systems through the game's runner; without one there is
    // nothing that could start it.
    const WindowsProgram installer = WindowsProgram::command(launcherPath(InstallerFile), {});
    if (installer.program.isEmpty()) {
        writeMainLog("[LoadThread] No runner for Windows programs (set KESTRIN_GAME_RUNNER or install wine); the "
                     "installer cannot be started.");
        return false;
    }
    writeMainLog("[LoadThread] Starting the installer: %s %s", qPrintable(installer.program),
                 qPrintable(installer.arguments.join(QLatin1Char(' '))));
    if (!startDetached(installer.program, installer.arguments, launcherDir())) {
        writeMainLog("[LoadThread] Cannot start the installer.");
        return false;
    }
    return true;
}
