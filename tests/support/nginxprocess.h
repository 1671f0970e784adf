#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// Runs Debian's nginx as a content-delivery host for the tests and the
// benchmarks: the server block a deployment uses (docs/nginx/), wrapped in a
// configuration of its own in a temporary folder (pid, logs and temporary
// files there, `daemon off`, so no root is needed). It serves `root` over
// HTTPS with HTTP/2 (a self-signed certificate made at start) and over plain
// HTTP/1.1, both on 127.0.0.1.
//
//   NginxProcess nginx(contentDir);
//   QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
//   runSync(nginx.httpsUrl("/"));
//   for (const auto &request : nginx.requests()) ...
class NginxProcess final
{
    Q_DISABLE_COPY_MOVE(NginxProcess)

public:
    // One line of the access log.
    struct Request
    {
        QString method;
        QString path;     // as asked, without the query
        QString protocol; // "HTTP/1.1", "HTTP/2.0"
        int status = 0;
        qint64 bodyBytes = 0;
    };

    explicit NginxProcess(const QString &root, int workers = 1);
    ~NginxProcess();

    // HTTP/2 streams one connection may have open at once (nginx's own
    // default is 128); set before start(). A client that opens more has the
    // extra ones refused, and errorLog() says so.
    void setMaxConcurrentStreams(int streams) { m_maxStreams = streams; }
    // Sends each response at most this many bytes per second (nginx's
    // limit_rate, per request: per stream over HTTP/2); set before start().
    void setResponseRate(qint64 bytesPerSecond) { m_responseRate = bytesPerSecond; }

    // Writes the configuration and a certificate, starts nginx and waits until
    // it listens. False (see errorString()) when it did not come up.
    [[nodiscard]] bool start(int timeoutMs = 15000);
    void stop();
    QString errorString() const { return m_error; }

    quint16 httpPort() const { return m_httpPort; }
    quint16 httpsPort() const { return m_httpsPort; }
    // "http://127.0.0.1:PORT" + path, "https://127.0.0.1:PORT" + path.
    QString httpUrl(const QString &path) const;
    QString httpsUrl(const QString &path) const;

    // Requests logged so far, in the order they were answered.
    QList<Request> requests() const;
    // Forgets the requests logged so far.
    void clearRequests();
    // nginx's error log so far, down to its "info" lines (refused streams,
    // connections the client closed).
    QByteArray errorLog() const;

    // The nginx program, or empty when it is not installed.
    static QString program();

private:
    bool writeConfig(QString *error);
    bool startOnce(int timeoutMs, bool *portTaken);

    QString m_root;
    int m_workers;
    int m_maxStreams = 0;      // 0: nginx's default
    qint64 m_responseRate = 0; // 0: no limit
    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess m_process;
    quint16 m_httpPort = 0;
    quint16 m_httpsPort = 0;
    qint64 m_logOffset = 0;
    QString m_error;
};
