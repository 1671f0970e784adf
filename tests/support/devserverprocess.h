#pragma once

#include <QJsonArray>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

// Runs the real kestrin-devserver (from $KESTRIN_BIN_DIR, else next to the
// test executable) on 127.0.0.1 with a free port, for integration tests over
// real sockets. Link kestrin_testsupport; that also builds the server first.
//
//   DevServerProcess server({apiDir, {contentDir}});
//   QVERIFY2(server.start(), qPrintable(server.errorString()));
//   WebRequest request(server.url("/launcher/sync.lst"));
//   QVERIFY(server.setFault("/launcher/", "failfirst", {{"count", "2"}}));
//   ...
//   QCOMPARE(server.requestCount("/launcher/sync.lst"), 3);
//
// What the server answers (see `kestrin-devserver --help`):
//   /api_v2.php   signed operations: 403 unless hash = md5(data + sig + salt);
//                 then apiDir/<data>.json ("{{base}}" becomes baseUrl()), or
//                 for "ping" without a file {"cdn": baseUrl() + "/"}
//   /ping.txt     a static ping.txt if present, else "ok"
//   /servN.txt, /serv.php?id=N    apiDir/servN.txt
//   /_chain/N/PATH                N redirects in a row, then /PATH
//   other paths   static files from the content dirs, in order (Range works)
//
// Faults (setFault), one per path prefix, the longest matching prefix wins; a
// prefix containing "?" is matched against path and raw query. Every kind
// takes "times" = N to apply to the next N matching requests only.
//   "status"       {"status": S}                    answer S
//   "failfirst"    {"count": K, ["status": S]}      first K answer S (503)
//   "redirect"     {"to": URL, ["status": S]}       redirect (302) to URL
//   "redirectloop" {}                               redirect to itself
//   "stall"        {"seconds": T, ["after": B]}     nothing for T s (after B
//                                                   body bytes), then go on
//   "truncate"     {["bytes": B] | ["percent": P]}  whole Content-Length, only
//                                                   B bytes / P % (half), then close
//   "corrupt"      {["offset": O], ["count": C]}    flip C (1) bytes at O (middle)
//   "slow"         {"rate": R}                      R bytes per second
//   "ignorerange"  {}                               a Range request gets 200, whole body
//   "wrongrange"   {}                               a Range request gets 206 from byte 0
// The server stops on destruction (SIGTERM), and by itself when the test
// process dies (it watches its standard input).
class DevServerProcess final
{
    Q_DISABLE_COPY_MOVE(DevServerProcess)

public:
    struct Options
    {
        QString apiDir;             // <operation>.json and servN.txt; may be empty
        QStringList contentDirs;    // static roots, searched in order
        bool tls = false;           // HTTPS with a certificate made at start
        QStringList extraArguments; // e.g. {"--cdn", "http://127.0.0.1:1/"}
    };

    // One request as the server received it.
    struct Request
    {
        QString method;
        QString target;                 // raw path and query, exactly as sent
        QString path;                   // decoded path
        QString query;                  // raw query, without "?"
        QMap<QString, QString> params;  // decoded query parameters
        QMap<QString, QString> headers; // names in lower case
        QString userAgent;
        QString range;
        int remotePort = 0; // differs between connections
        int status = 0;     // 0 while the answer is still being made
    };

    DevServerProcess();
    explicit DevServerProcess(const Options &options);
    ~DevServerProcess();

    // Starts the server and reads its port. False (see errorString()) when it
    // did not come up within `timeoutMs`.
    [[nodiscard]] bool start(int timeoutMs = 10000);
    // SIGTERM, then waits up to 5 s (and kills it past that). True when it
    // was running and ended by itself with exit code 0.
    bool stop();
    // SIGKILL: a host that dies, its connections cut without an answer.
    void kill();
    bool isRunning() const;
    QString errorString() const { return m_error; }

    quint16 port() const { return m_port; }
    // "http://127.0.0.1:PORT" ("https://" with tls), without a trailing "/".
    QString baseUrl() const;
    // baseUrl() + path; path begins with "/".
    QString url(const QString &path) const { return baseUrl() + path; }

    [[nodiscard]] bool setFault(const QString &prefix, const QString &kind, const QMap<QString, QString> &args = {});
    // All faults, or the one set for `prefix`.
    [[nodiscard]] bool clearFaults(const QString &prefix = QString());

    // Requests so far (control requests are never logged), optionally only
    // those whose path begins with `pathPrefix`.
    QList<Request> requestLog(const QString &pathPrefix = QString()) const;
    int requestCount(const QString &pathPrefix = QString()) const { return requestLog(pathPrefix).size(); }
    QJsonArray requestLogJson() const;
    [[nodiscard]] bool clearLog();

private:
    bool control(const QString &path, const QMap<QString, QString> &args, QByteArray *body = nullptr) const;

    Options m_options;
    QProcess m_process;
    quint16 m_port = 0;
    mutable QString m_error;
};
