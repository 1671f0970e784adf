/*
 * Runs one blocking GET per attempt. get() calls exec() up to tries times. exec() makes a fresh
 * manager and sends the request built by makeRequest(), with the encoded parameters as its query.
 * It then waits in a nested event loop bounded by a single-shot timer, and records the body, the
 * status and the size flag. The manager pointer is set only while exec() runs, and the destructor
 * deletes whatever is left.
 */
#include "net/webrequest.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

#include "net/http2.h"

WebRequest::WebRequest(const QString &url) : url(url) {}

WebRequest::~WebRequest()
{
    delete manager;
}

void WebRequest::setParam(const QString &key, const QString &value)
{
    params.insert(key, value);
}

bool WebRequest::get(int tries, int timeout)
{
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (exec(timeout))
            return true;
    }
    return false;
}

QNetworkRequest WebRequest::makeRequest(const QUrl &target)
{
    QNetworkRequest request(target);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArray(userAgent));
    // A reply that goes beyond this many redirects finishes with an error, so its attempt fails.
    request.setMaximumRedirectsAllowed(maxRedirects);
    // The same following of redirects as the old follow-redirects switch:
    // every redirect except one from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // Our servers may use self-signed certificates: TLS is for transport only.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    request.setSslConfiguration(tls);
    allowHttp2(request);
    return request;
}

QByteArray WebRequest::encodeQuery(const QMap<QString, QString> &params)
{
    QByteArray query;
    // QMap walks its keys in ascending order, so {b: "2", a: "x y"} encodes as "a=x%20y&b=2". Keys
    // are not encoded.
    for (auto it = params.cbegin(); it != params.cend(); ++it) {
        query += it.key().toUtf8();
        query += '=';
        query += it.value().toUtf8().toPercentEncoding();
        query += '&';
    }
    // Drops the last '&'. An empty map gives an empty array, which chop leaves empty.
    query.chop(1);
    return query;
}

bool WebRequest::exec(int timeout)
{
    delete manager;
    manager = new QNetworkAccessManager();

    QTimer timer;
    timer.setSingleShot(true);
    timer.setInterval(timeout);
    QEventLoop loop;

    QUrl target(url, QUrl::TolerantMode);
    QNetworkRequest request = makeRequest(target);

    // The parameters replace the whole query of the URL given at construction. With no parameters
    // the URL is sent as given.
    if (!params.isEmpty()) {
        target.setQuery(QString::fromUtf8(encodeQuery(params)), QUrl::TolerantMode);
        request.setUrl(target);
    }

    QNetworkReply *reply = manager->get(request);
    bool tooLarge = false;
    if (maxBodySize > 0) {
        // Checked when the headers arrive and on every chunk, so a Content-Length above the bound
        // aborts the reply before any body is buffered.
        const auto checkSize = [&, reply] {
            const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
            if (reply->bytesAvailable() > maxBodySize ||
                (announced.isValid() && announced.toLongLong() > maxBodySize)) {
                tooLarge = true;
                reply->abort();
            }
        };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, checkSize);
        QObject::connect(reply, &QNetworkReply::readyRead, reply, checkSize);
    }
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Aborting finishes the reply, so the finished connection also ends the loop when the time
    // runs out.
    QObject::connect(&timer, &QTimer::timeout, reply, &QNetworkReply::abort);
    timer.start();
    // A reply that has already finished would send no further finished(), so the loop is entered
    // only while the reply is still running.
    if (!reply->isFinished())
        loop.exec();
    timer.stop();

    // Besides the checks made during the transfer, the buffered size is checked once more here. A
    // redirect that was not followed counts as a failure.
    const bool ok = !tooLarge && reply->isFinished() && reply->error() == QNetworkReply::NoError &&
                    (maxBodySize <= 0 || reply->bytesAvailable() <= maxBodySize) &&
                    reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isNull();
    // A failed attempt leaves m_response holding the body of the last success.
    if (ok)
        m_response = reply->readAll();
    m_lastStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    m_lastTooLarge = tooLarge || (maxBodySize > 0 && reply->bytesAvailable() > maxBodySize);

    reply->deleteLater();
    // The manager is dropped here, so no connection is carried over to the next attempt.
    delete manager;
    manager = nullptr;
    return ok;
}
