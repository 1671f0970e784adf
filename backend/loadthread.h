#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

#include "backend/newspicture.h"
#include "crypto/trustedkeys.h"
#include "download/httpget.h"
#include "download/ratelimiter.h"

class NewsSink;
class QFile;
class QNetworkAccessManager;
class QNetworkReply;
class QUrl;

// The two servers shown when neither the backend nor the cache has a list.
inline constexpr char BuiltInServerAddress[] = KESTRIN_DEFAULT_SERVER_ADDR;

// The right-hand progress text of the installer download: both sizes in MiB
// with two decimals ("1.50/10.00 МБ"); an unknown total (-1) shows as such.
QString updateSizeText(qint64 bytesRead, qint64 totalBytes);

// The worker that fetches what the window shows before the player can join:
// reachable hosts, the update check, the server list, the news and their
// pictures, and, when the backend announces a newer launcher, its installer.
// It runs on a thread of its own (connect the thread's started() to start());
// every signal reaches the window queued. Pictures travel as QImage because a
// QPixmap may only be made in the GUI thread; the window converts them.
class LoadThread final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LoadThread)

public:
    explicit LoadThread(NewsSink *news, QObject *parent = nullptr);
    ~LoadThread() override;

    // launcherDir() + "/cache/" + MD5 hex of the URL's UTF-8 bytes.
    static QString cacheFilePath(const QString &url);

    // The keys an installer must be signed with; by default those built in and
    // in "trusted-keys.txt" beside the program, read when an update is offered.
    // Without any, an installer is started unsigned, as before signing existed.
    void setTrustedKeys(const TrustedKeys &keys) { m_trustedKeys = keys; }

    // Test seams; the product values are in brackets. Set before start().
    void setImageDelayForTesting(int ms) { m_imageDelay = ms; }       // pause before the pictures [250]
    void setImageDeadlineForTesting(int ms) { m_imageDeadline = ms; } // the whole picture step [30000]
    void setTickIntervalForTesting(int ms) { m_tickInterval = ms; }   // self-update tick [1000]
    void setInstallDelayForTesting(int ms) { m_installDelay = ms; }   // pause before the installer [1000]
    void setGiveUpAfterForTesting(int ms) { m_giveUpAfter = ms; }     // whole update download [GiveUpAfterMs]
    void setInstallerMaxSizeForTesting(qint64 bytes) { m_installerMaxSize = bytes; } // [InstallerMaxSize]

    static constexpr int StallTicks = 10; // ticks without data before a transfer is cancelled
    static constexpr int RetryTicks = 3;  // ticks a failed attempt's text stays before the next one
    // A host that cannot deliver the installer must not keep the player from
    // playing: after this many failed attempts, or this long in all (which
    // also ends a transfer that trickles too slowly to ever stall), the
    // launcher goes on without the update and tries again at its next start.
    static constexpr int MaxAttempts = 5;
    static constexpr int GiveUpAfterMs = 2 * 60 * 1000;
    // Far above any installer of ours; a body past it is refused, so a broken
    // or hostile host cannot fill the disk.
    static constexpr qint64 InstallerMaxSize = 512LL * 1024 * 1024;

signals:
    void serverListAdd(QString name, QString addr, ushort port);
    void serverListLoaded();
    void newsListLoaded();
    void newsImageLoaded(uint idx, QImage image);
    void loadFinish();
    void setState(QString left, QString right);
    void setProgress(quint64 currentValue, quint64 maxValue);

public slots:
    void start();

    void networkFinished();
    void networkReadyRead();
    void networkProgress(qint64 bytesRead, qint64 totalBytes);
    void networkUpdate();

private:
    void checkReachability();
    void checkUpdates();
    void loadServers();
    void loadNews();
    void loadImages();
    // True when the launcher goes on to the ready state without the update:
    // it could not be fetched, was refused, or could not be started. False
    // once the installer has started or the launcher is closing.
    bool downloadUpdate();
    enum class Fetched { Complete, GaveUp, Stopped };
    // Attempts until the installer is complete and in place, the attempts or
    // the time run out, its signature refuses it, or the launcher closes.
    Fetched fetchInstaller();
    // Runs the worker's loop for one attempt (or the error display after it);
    // false when the loop was ended by anyone but this worker, or the
    // launcher is closing.
    [[nodiscard]] bool runAttemptLoop();
    // Shows the installation and waits a moment before the installer starts;
    // false when the launcher closes meanwhile.
    bool announceInstallation();

    // One signed API request to `url` (apiBase + "/api_v2.php" unless given).
    bool apiGet(const QString &operation, int tries, QByteArray *body, const QMap<QString, QString> &extra = {},
                const QString &url = QString()) const;

    // Opens the temporary installer file for a new body; false after the
    // attempt was failed.
    bool openInstallerFile();
    void sendInstallerRequest(const QUrl &url);
    // The part of networkFinished() that runs once the body has been read.
    void completeTransfer(QNetworkReply *current);
    // A body over the bound: the transfer ends and the attempt fails.
    void refuseInstaller(QNetworkReply *current);
    // Whether what is on disk at `path` is exactly the `received` bytes that
    // arrived, and something; a body that is not is fetched again.
    [[nodiscard]] static bool arrivedWhole(const QString &path, qint64 received);
    // The one place between an installer complete on disk (at `path`, with
    // `received` bytes arrived) and its start: with trusted keys it may run
    // only when the statement beside its address vouches for these bytes.
    // Runs outside the attempt's loop, as it waits for a request of its own.
    [[nodiscard]] bool installerMayStart(const QString &path, qint64 received) const;
    // Ends the transfer and forgets what the attempt wrote.
    void abandonAttempt();
    void failAttempt(int code);
    // Ends the whole download for good (the deadline passed).
    void giveUpNow();
    [[nodiscard]] bool startInstaller();

    NewsSink *const news;
    bool updateFound = false;
    QString latestVersion;
    QString downloadUrl;

    std::unique_ptr<QNetworkAccessManager> manager;
    // The running transfer (the reply), its redirects and its speed limit.
    HttpGet m_http;
    std::unique_ptr<QFile> file; // the temporary installer file
    QEventLoop loop{this};       // a child, so it moves to the worker thread with us
    bool failed = false;
    int countdown = 0;
    int errorCode = 0;
    int idleTicks = 0;
    std::unique_ptr<QTimer> timer;
    QElapsedTimer progressClock; // throttles the progress signals
    bool attemptOver = false;    // set when this worker itself ends the attempt's loop
    bool m_timedOut = false;     // the whole download ran out of time
    int m_refusal = 0;           // the error of a body this worker refused, 0 for none
    qint64 m_received = 0;       // the bytes of the body complete in the temporary file
    // The speed limit of the installer download (none unless set).
    std::unique_ptr<RateLimiter> m_limiter;
    std::optional<TrustedKeys> m_trustedKeys;

    QString apiBase;
    QMap<uint, QString> imageUrls;

    int m_imageDelay = 250;
    int m_imageDeadline = 30000;
    int m_tickInterval = 1000;
    int m_installDelay = 1000;
    int m_giveUpAfter = GiveUpAfterMs;
    qint64 m_installerMaxSize = InstallerMaxSize;
};
