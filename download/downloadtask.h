#pragma once

#include "download/downloaditem.h"
#include "download/httpget.h"
#include "download/downloadstate.h"
#include "download/unitsink.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QRunnable>
#include <QThreadPool>
#include <QString>
#include <QUrl>

#include <atomic>
#include <memory>
#include <utility>

class DownloadSink;
class NetworkFile;
class QFile;
class QNetworkAccessManager;
class RateLimiter;

// What every task of one scheduler shares: written once by the scheduler
// before the first task starts, read-only afterwards.
struct DownloadShared
{
    QString gameDirectory;
    DownloadSink *sink = nullptr;
    QNetworkAccessManager *networkManager = nullptr;
    // Channel URL + "/filesystem"; remote names are appended below it.
    QString baseUrl;
    // The download speed limit all tasks share; null or unlimited for none.
    RateLimiter *limiter = nullptr;
    // Where a checked unit is saved: one thread, so each archive has one
    // writer. Null: saved on the thread that checked it.
    QThreadPool *savePool = nullptr;
};

// Fetches one unit (a file, an archive member, or a file or archive the server
// keeps in numbered parts), checks it against the remote list, unpacks it and
// stores it. Requests and replies live on the scheduler's thread; run() checks
// on one of the scheduler's check threads and hands the save to its one save
// thread; both report back through queued signals.
// A finished unit replaces its target in one step, so a failed download never
// damages the file that was there before.
class DownloadTask final : public QObject, public QRunnable
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DownloadTask)

public:
    using State = DownloadState;

    static constexpr int RetryDelay = 3;
    // Refused HTTP/2 streams sent again in a row before a refusal counts as
    // a failed request.
    static constexpr int MaxRefusedResends = 8;

    // `secondRequest`: the task asks another host for a unit that a first
    // task is still fetching; its temporary files have names of their own.
    DownloadTask(const DownloadShared *shared, const DownloadItem *item, int memberIndex, bool secondRequest = false,
                 QObject *parent = nullptr);
    ~DownloadTask() override;

    // Builds the receiver for the current part and starts its request.
    void prepare();
    // Pool entry: verify(), then save() (on the save pool, if any) when the
    // check passed.
    void run() override;

    [[nodiscard]] const DownloadItem &item() const { return *m_item; }
    [[nodiscard]] int memberIndex() const { return m_memberIndex; }
    [[nodiscard]] State state() const { return m_state.load(); }
    [[nodiscard]] int retryDelay() const { return m_retryDelay.load(); }
    void setRetryDelay(int delay) { m_retryDelay = delay; }
    [[nodiscard]] int networkError() const { return m_networkError; }
    [[nodiscard]] int writeErrors() const { return m_writeErrors; }
    // Counts one more write error and returns the new count.
    int countWriteError() { return ++m_writeErrors; }
    [[nodiscard]] quint64 bytesDone() const { return m_bytesDone.load(); }
    [[nodiscard]] quint64 bytesTotal() const { return m_bytesTotal.load(); }
    [[nodiscard]] quint32 lastActivity() const { return m_lastActivity; }
    [[nodiscard]] int partIndex() const { return m_partIndex; }
    // Once per request, after its first body bytes: the time since it was
    // sent and whether it went over HTTP/2. False otherwise.
    bool takeFirstByte(quint32 *ms, bool *http2);
    // Whether the current request has received body bytes.
    [[nodiscard]] bool hasFirstByte() const { return m_firstByteSeen; }

    // The host the unit's requests go to from its next prepare(): its index
    // among the scheduler's hosts and the tree's URL there (empty: the
    // shared baseUrl). A part continued on another host asks it for the
    // same range, since every host serves the same bytes.
    void setHost(int host, const QString &baseUrl)
    {
        m_host = host;
        m_baseUrl = baseUrl;
    }
    [[nodiscard]] int host() const { return m_host; }
    // Requests sent (redirects and further parts included) since the last
    // call.
    int takeRequestCount() { return std::exchange(m_requests, 0); }

    // Bytes this unit counts for on the progress bar and on disk.
    [[nodiscard]] quint64 downloadSize() const { return m_item->downloadSize(m_memberIndex); }
    [[nodiscard]] quint64 diskSize() const { return m_item->diskSize(m_memberIndex); }
    // Bytes of a member's body held in memory until the pool stores it.
    [[nodiscard]] qint64 heldBytes() const;
    // The member's name for the status line (IMG member name, package member
    // path), or empty for a task that fetches a whole item.
    [[nodiscard]] QString memberName() const;

    // Two tasks fetching the same unit share one claim on its save: the
    // first whose save succeeds holds it, and the other's body is dropped
    // (superseded) instead of saved. Null: the task saves alone.
    using SaveClaim = std::shared_ptr<std::atomic<int>>;
    void shareSaveClaim(SaveClaim claim) { m_saveClaim = std::move(claim); }

    // The URL of a unit's remote name (UnitSink::remoteName) below baseUrl,
    // percent-encoded the one way every client must use.
    static QUrl remoteUrl(const QString &baseUrl, const QString &remoteName);

public slots:
    // Stops everything: the request, the temporary files, the progress.
    void cancel();

signals:
    void progressChanged(DownloadTask *task, int imgEntryIdx, int progress, int size);
    void downloadDone(DownloadTask *task);
    void savingDone(DownloadTask *task);
    void repeatDownload(DownloadTask *task);
    void updateStage();
    void fileError(DownloadTask *task, QString path, QString error);
    // The body arrived and was checked, but the other task of the same unit
    // had saved it already; this task's files are gone.
    void superseded(DownloadTask *task);

private slots:
    void networkFinished();
    void networkReadyRead();
    void networkProgress(qint64 bytesReceived, qint64 bytesTotal);

private:
    // The unit's temporary file, made and opened for the body; false after
    // the failure was reported.
    [[nodiscard]] bool openTempFile(const QString &path);
    void startRequest(const QUrl &url);
    // Multi-part units (audio parts, whole IMG and package archives) keep
    // what arrived of a part on disk and continue it with a Range request.
    [[nodiscard]] bool isResumable() const
    {
        return m_unit->receiver() == UnitSink::Receiver::PartFiles || isOneFile();
    }
    // All parts of the unit go into one file, one after the other.
    [[nodiscard]] bool isOneFile() const { return m_unit->receiver() == UnitSink::Receiver::OneFile; }
    // Where the current part begins in its temporary file.
    [[nodiscard]] qint64 partStart() const { return m_unit->partOffset(m_partIndex); }
    // Opens the current part's temporary file keeping what it holds; sets
    // m_resumeFrom. False after a failure was reported.
    [[nodiscard]] bool openResumable(const QString &path);
    enum class RangeAnswer { Usable, Restarted, Refused };
    // Judges the answer to a Range request once per request: a 206 for the
    // very byte asked continues the part; a 200 is taken from its first byte;
    // a 206 for anything else is dropped and the part requested afresh. In
    // every case but the first the part's bytes on disk are discarded.
    RangeAnswer checkRangeAnswer();
    [[nodiscard]] bool statusUsable(int status) const { return status == 200 || (status == 206 && m_rangeAccepted); }
    void dropReply() { m_http.drop(); }
    // Ends the request and closes the temporary file; leaves files on disk.
    void stopTransfer();
    void removePartFiles();
    void bodyRefused();
    // After a request ended without its body: keeps or drops what arrived,
    // as the next request (on this host or another) will continue it.
    void keepForNextRequest();
    // Whether the server refused the request's stream before answering it
    // (HTTP/2 REFUSED_STREAM): nothing of it was processed.
    [[nodiscard]] bool wasRefusedUnanswered(const QNetworkReply *reply) const;

    // The pool step: the sink checks, then saves; verify() is false once a
    // failed check was acted on.
    [[nodiscard]] bool verify();
    void save();
    [[nodiscard]] UnitBody body();
    // The one place an outcome becomes state, retry delay and the signal
    // the scheduler acts on; that signal is emitted last. True for Done.
    bool settle(const UnitOutcome &outcome);
    void clearForRefetch();
    // The other task of the unit saved it: this body goes, with its files.
    void dropSuperseded();

    const DownloadShared *const m_shared;
    const DownloadItem *const m_item;
    const int m_memberIndex;
    const std::unique_ptr<UnitSink> m_unit;

    // The request in flight, its redirects, its speed limit and its end.
    HttpGet m_http;
    std::atomic<State> m_state{State::Idle};
    std::atomic<int> m_retryDelay{0}; // read by the status line while the pool may set it
    int m_networkError = 0;
    int m_writeErrors = 0;
    QByteArray data;
    int m_partIndex = 0;
    std::unique_ptr<QFile> tempFile;
    QString m_tempPath; // the file the body goes to, kept for the check after the reply closed it
    // A plain file is unpacked while it arrives, straight into its temporary
    // file; the check on the pool then hashes it.
    std::unique_ptr<CompressedBody::Inflater> m_inflater;
    bool m_bodyComplete = false;
    qint64 m_inflatedBytes = 0;
    std::unique_ptr<NetworkFile> memberBuffer;
    // Read by the status line while the pool may reset them.
    std::atomic<quint64> m_bytesDone{0};
    std::atomic<quint64> m_bytesTotal{0};
    quint32 m_lastActivity = 0;
    quint32 m_requestSent = 0;
    bool m_firstByteSeen = true;
    bool m_firstByteTaken = true;
    quint32 m_firstByteMs = 0;
    bool m_http2 = false;
    quint64 lastReceived = 0;
    qint64 m_bodyBytes = 0; // of the current request
    qint64 m_bodyLimit = 0; // what one request may bring
    bool cancelled = false;
    bool m_saved = false;
    // Bytes of the current part already on disk that its request asks the
    // rest of (0: no Range header), and what the server made of it.
    qint64 m_resumeFrom = 0;
    bool m_rangeChecked = false;
    bool m_rangeAccepted = false;
    int m_host = 0;
    QString m_baseUrl;
    int m_requests = 0;
    SaveClaim m_saveClaim;
    int m_refusedInRow = 0;
};
