#pragma once

#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QtGlobal>

class QNetworkAccessManager;
class QNetworkReply;
class RateLimiter;

// The request side every download of the launcher shares, the game content's
// (DownloadTask) and the launcher installer's (LoadThread): one GET at a time
// whose redirects the owner follows itself, counted and bounded here, so that
// a hop is neither an error nor a retry; a body read under an optional speed
// limit, with a read that resumes by itself at the limit's next tick and a
// finish held back until the last held byte has been read; the one test of a
// body cut short; and a reply disposed of safely from inside its own signals.
//
// It holds the reply; the owner (its parent) connects the reply's signals it
// needs and reads through read(), so what arrived is counted in one place.
class HttpGet final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HttpGet)

public:
    struct Options
    {
        // False where what arrives is checked by its hash instead.
        bool verifyPeer = true;
        bool http2 = false;
        // Unread bytes the reply may hold. The manager reads sockets on its
        // own thread; without a bound it would buffer whole bodies whenever
        // the reader falls behind.
        qint64 readBuffer = 4 * 1024 * 1024;
        // The same under a speed limit: so little that the connection itself
        // slows down instead of filling a large buffer at full speed.
        qint64 limitedReadBuffer = 64 * 1024;
    };

    // Hops followed for one request before it counts as a network error.
    static constexpr int MaxRedirects = 10;

    // parent: the owner, whose slots the reply's signals reach.
    HttpGet(const Options &options, QObject *parent);
    ~HttpGet() override;

    // Drops a running reply and sends a GET for url through manager, read
    // under limiter (null or unlimited: no limit). rangeFrom > 0 asks for the
    // body from that byte on.
    QNetworkReply *start(QNetworkAccessManager *manager, RateLimiter *limiter, const QUrl &url, qint64 rangeFrom = 0);
    [[nodiscard]] QNetworkReply *reply() const { return m_reply; }

    // A new unit or attempt may follow MaxRedirects hops again.
    void resetRedirects() { m_redirects = 0; }
    enum class Hop { None, Follow, TooMany };
    // Whether the finished reply names a redirection target; for Follow,
    // *next is the target resolved against the reply's URL and the hop is
    // counted.
    Hop nextHop(QUrl *next);

    // Reads at most max bytes the speed limit allows now; when it holds bytes
    // back, readAgain() follows at its next tick. 0 when nothing is to be
    // read now, -1 at the end or without a reply.
    qint64 read(char *data, qint64 max);
    // Body bytes read from the current reply.
    [[nodiscard]] qint64 received() const { return m_received; }

    // The reply finished with bytes the limit held back: its end waits until
    // they have been read (readAgain() follows at once). True when held.
    bool holdFinish();
    // True once, after a read, when a held finish is due: the last held
    // byte has been read.
    bool heldFinishDue();

    // The reply announced the length of its body as it travels and fewer
    // bytes arrived: the connection closed mid-body, which the framework can
    // report without an error. (A body the framework unpacked itself has
    // another length and is not judged.)
    [[nodiscard]] bool isCutShort() const;

    // Ends and forgets the current reply; it is deleted later, because this
    // may run inside one of its own signals.
    void drop();

signals:
    void readAgain();

private:
    const Options m_options;
    QObject *const m_owner;
    QNetworkReply *m_reply = nullptr;
    RateLimiter *m_limiter = nullptr;
    int m_redirects = 0;
    qint64 m_received = 0;
    bool m_finishHeld = false;
    QTimer m_readAgainTimer{this};
};
