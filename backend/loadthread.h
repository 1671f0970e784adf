#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>

#include "backend/newspicture.h"
#include "download/ratelimiter.h"

class NewsSink;
class QFile;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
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

    // Test seams; the product values are in brackets. Set before start().
    void setImageDelayForTesting(int ms) { m_imageDelay = ms; }       // pause before the pictures [250]
    void setImageDeadlineForTesting(int ms) { m_imageDeadline = ms; } // the whole picture step [30000]
    void setTickIntervalForTesting(int ms) { m_tickInterval = ms; }   // self-update tick [1000]
    void setInstallDelayForTesting(int ms) { m_installDelay = ms; }   // pause before the installer [1000]
    // Started instead of the downloaded installer, in the launcher folder.
    void setInstallerCommandForTesting(const QString &program, const QStringList &arguments = {})
    {
        m_installerProgram = program;
        m_installerArguments = arguments;
    }

    static constexpr int StallTicks = 10;   // ticks without data before a transfer is cancelled
    static constexpr int RetryTicks = 3;    // ticks a failed attempt's text stays before the next one
    static constexpr int MaxRedirects = 10; // hops the installer download follows
    static constexpr qint64 ReadBufferSize = 5 * 1024 * 1024;
    // Under a speed limit the reply may hold only this much unread, so the
    // connection itself slows down instead of filling a large buffer at full
    // speed.
    static constexpr qint64 LimitedReadBufferSize = 64 * 1024;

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
    void downloadUpdate();

    // One signed API request to `url` (apiBase + "/api_v2.php" unless given).
    bool apiGet(const QString &operation, int tries, QByteArray *body, const QMap<QString, QString> &extra = {},
                const QString &url = QString()) const;

    void sendInstallerRequest(const QUrl &url);
    // The part of networkFinished() that runs once the body has been read.
    void completeTransfer(QNetworkReply *current);
    void disposeReply();
    void failAttempt(int code);
    void startInstaller();

    NewsSink *const news;
    bool updateFound = false;
    QString latestVersion;
    QString downloadUrl;

    std::unique_ptr<QNetworkAccessManager> manager;
    QNetworkReply *reply = nullptr; // owned; deleted by disposeReply()
    std::unique_ptr<QFile> file;
    QEventLoop loop{this}; // a child, so it moves to the worker thread with us
    bool failed = false;
    int countdown = 0;
    int errorCode = 0;
    int idleTicks = 0;
    std::unique_ptr<QTimer> timer;
    int redirects = 0;
    QElapsedTimer progressClock; // throttles the progress signals
    qint64 written = 0;          // body bytes of the current transfer
    bool attemptOver = false;    // set when this worker itself ends the attempt's loop
    // The speed limit of the installer download (none unless set), the
    // timer that reads on when the limit held bytes back, and a finish that
    // waits for those bytes.
    std::unique_ptr<RateLimiter> m_limiter;
    QTimer m_readAgain{this};
    bool m_finishPending = false;

    QString apiBase;
    QMap<uint, QString> imageUrls;

    int m_imageDelay = 250;
    int m_imageDeadline = 30000;
    int m_tickInterval = 1000;
    int m_installDelay = 1000;
    QString m_installerProgram;
    QStringList m_installerArguments;
};
