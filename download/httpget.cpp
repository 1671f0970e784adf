/*
 * Wraps one QNetworkReply at a time for its owner. start() drops any earlier reply and sends a GET
 * with manual redirects, an optional byte range and the chosen HTTP/2 and peer-check settings.
 * When a reply finishes, the owner calls nextHop() to follow redirects itself. read() takes bytes
 * through the shared rate limiter and arms a single-shot timer that emits readAgain when bytes are
 * held back. holdFinish() and heldFinishDue() delay the end until that buffer is drained, and
 * drop() detaches the reply and disposes of it.
 */
#include "download/httpget.h"

#include "core/version.h"
#include "download/ratelimiter.h"
#include "net/http2.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#ifndef QT_NO_SSL
#include <QSslConfiguration>
#endif

// The parent is kept as m_owner so that drop() can also cut the reply's connections to the owner's
// slots.
HttpGet::HttpGet(const Options &options, QObject *parent) : QObject(parent), m_options(options), m_owner(parent)
{
    // Single-shot, and restarted only when not already pending, so repeated short reads do not
    // keep pushing the wake-up later.
    m_readAgainTimer.setSingleShot(true);
    connect(&m_readAgainTimer, &QTimer::timeout, this, &HttpGet::readAgain);
}

HttpGet::~HttpGet()
{
    drop();
}

QNetworkReply *HttpGet::start(QNetworkAccessManager *manager, RateLimiter *limiter, const QUrl &url, qint64 rangeFrom)
{
    // m_redirects is not reset here but in resetRedirects(), so the hops of one unit add up across
    // the GETs that follow them.
    drop();
    m_limiter = limiter;
    m_received = 0;

    QNetworkRequest request(url);
    // For example, rangeFrom 1000 sends "bytes=1000-"; 0 or a negative value asks for the whole
    // body.
    if (rangeFrom > 0)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(rangeFrom) + '-');
    request.setMaximumRedirectsAllowed(MaxRedirects);
    // Followed by the owner, so that a hop counts neither as an error nor as
    // a retry, and a download written to a file starts it again.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral(KESTRIN_USER_AGENT));
    if (m_options.http2)
        allowHttp2(request);
#ifndef QT_NO_SSL
    if (!m_options.verifyPeer) {
        QSslConfiguration ssl = request.sslConfiguration();
        ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
        request.setSslConfiguration(ssl);
    }
#endif
    m_reply = manager->get(request);
    // The buffer bound is chosen once, at start: the small one only when the limiter actually
    // limits.
    const bool limited = m_limiter && m_limiter->limited();
    m_reply->setReadBufferSize(limited ? m_options.limitedReadBuffer : m_options.readBuffer);
    return m_reply;
}

HttpGet::Hop HttpGet::nextHop(QUrl *next)
{
    if (!m_reply)
        return Hop::None;
    const QUrl target = m_reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (target.isEmpty())
        return Hop::None;
    // m_redirects 0 to 9 each allow a hop, so ten hops are followed and the eleventh target gives
    // TooMany.
    if (m_redirects >= MaxRedirects)
        return Hop::TooMany;
    ++m_redirects;
    *next = m_reply->url().resolved(target);
    return Hop::Follow;
}

qint64 HttpGet::read(char *data, qint64 max)
{
    if (!m_reply)
        return -1;
    // Only bytes already buffered are asked of the limiter, so no budget is spent on bytes that
    // have not arrived. A partial grant arms the timer for the next tick.
    if (m_limiter && m_limiter->limited()) {
        const qint64 wanted = qMin(max, m_reply->bytesAvailable());
        max = m_limiter->take(wanted);
        if (max < wanted && !m_readAgainTimer.isActive())
            m_readAgainTimer.start(int(m_limiter->msUntilNextTick()));
    }
    const qint64 n = m_reply->read(data, max);
    if (n > 0)
        m_received += n;
    return n;
}

bool HttpGet::holdFinish()
{
    if (!m_reply || m_reply->bytesAvailable() <= 0)
        return false;
    m_finishHeld = true;
    if (!m_readAgainTimer.isActive())
        m_readAgainTimer.start(0);
    return true;
}

bool HttpGet::heldFinishDue()
{
    // Clearing the flag makes this true only once, and only when the buffer is empty.
    if (!m_finishHeld || !m_reply || m_reply->bytesAvailable() != 0)
        return false;
    m_finishHeld = false;
    return true;
}

bool HttpGet::isCutShort() const
{
    if (!m_reply)
        return false;
    const QVariant announced = m_reply->header(QNetworkRequest::ContentLengthHeader);
    // Only a body sent without encoding is judged. m_received counts from zero at start(), so for
    // a ranged request it is compared with the range's own Content-Length.
    const QByteArray encoding = m_reply->rawHeader("Content-Encoding").trimmed().toLower();
    return announced.isValid() && (encoding.isEmpty() || encoding == "identity") && m_received < announced.toLongLong();
}

void HttpGet::drop()
{
    // The timer and the held flag are cleared first, so no readAgain or held finish left over from
    // the old reply reaches the next one.
    m_readAgainTimer.stop();
    m_finishHeld = false;
    if (!m_reply)
        return;
    QNetworkReply *const old = m_reply;
    m_reply = nullptr;
    // Both connections are cut before abort(), so the signals abort() may emit reach neither this
    // object nor the owner.
    disconnect(old, nullptr, this, nullptr);
    if (m_owner)
        disconnect(old, nullptr, m_owner, nullptr);
    if (old->isRunning())
        old->abort();
    old->deleteLater();
}
