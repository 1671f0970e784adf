#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include "core/version.h"

class QNetworkAccessManager;
class QNetworkRequest;
class QUrl;

// One blocking GET for small bodies (API replies, status files, list files,
// news pictures). Meant for worker threads: get() waits in a nested event loop
// of the calling thread, which therefore needs an event dispatcher.
//
// Every attempt gets a network access manager of its own, so nothing (neither
// a connection nor a cookie) is carried from one attempt to the next, and the
// manager always belongs to the thread that waits on it.
class WebRequest final
{
    Q_DISABLE_COPY_MOVE(WebRequest)

public:
    static constexpr const char *userAgent = KESTRIN_USER_AGENT;
    static constexpr int maxRedirects = 10;

    explicit WebRequest(const QString &url);
    ~WebRequest();

    // Inserts or replaces one query parameter. When any parameter is set, the
    // query of the URL given at construction is replaced by the parameters.
    void setParam(const QString &key, const QString &value);

    // Up to `tries` attempts, one after another without a pause, each bounded
    // as a whole (connect, redirects and transfer) by `timeout` milliseconds.
    // True at the first attempt that succeeds; tries <= 0 sends nothing.
    [[nodiscard]] bool get(int tries, int timeout);

    // Bounds the body of every attempt: a reply that announces or delivers
    // more than `bytes` is aborted and the attempt fails, so a hostile or
    // broken server cannot make the launcher buffer without limit.
    // 0 (the default) leaves the body unbounded.
    void setMaxBodySize(qint64 bytes) { maxBodySize = bytes; }

    // Body of the last successful attempt; a failed attempt leaves it as it was.
    const QByteArray &response() const { return m_response; }
    // The HTTP status of the last attempt (0 when no answer came), and whether
    // it was aborted for a body above the bound: a caller that must tell a
    // file the server does not have from one it could not fetch asks these.
    [[nodiscard]] int lastStatus() const { return m_lastStatus; }
    [[nodiscard]] bool lastWasTooLarge() const { return m_lastTooLarge; }

    // Keys in ascending order, each as "key=value" with the key as is and the
    // value percent-encoded (all but A-Z a-z 0-9 - . _ ~), joined by "&".
    static QByteArray encodeQuery(const QMap<QString, QString> &params);

    // A GET of `target` as every attempt sends it: user agent, redirects
    // (never from https down to http), TLS for transport only, HTTP/2 where
    // offered.
    [[nodiscard]] static QNetworkRequest makeRequest(const QUrl &target);

private:
    bool exec(int timeout);

    const QString url;
    QMap<QString, QString> params;
    QByteArray m_response; // the "response" field; its name is taken by the accessor
    QNetworkAccessManager *manager = nullptr;
    qint64 maxBodySize = 0;
    int m_lastStatus = 0;
    bool m_lastTooLarge = false;
};
