#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

// A small HTTP proxy on 127.0.0.1 for tests: forwards absolute-form requests
// ("GET http://host:port/path") and tunnels CONNECT, logging each one. Every
// host name is sent to 127.0.0.1 on the requested port, so a test can give
// the client a name that resolves nowhere: a request that arrives at all
// came through the proxy. Lives on the thread that creates it and needs its
// event loop (wait with QSignalSpy or QTRY_*).
//
// In refusing mode it answers every request "502 Bad Gateway" and closes, as
// a proxy does whose upstream is down.
class TestProxy final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TestProxy)

public:
    struct Request
    {
        QString method; // "GET", "CONNECT", ...
        QString target; // absolute URL, or host:port for CONNECT
    };

    explicit TestProxy(QObject *parent = nullptr);

    [[nodiscard]] bool start();
    quint16 port() const { return m_server.serverPort(); }
    // "http://127.0.0.1:PORT", for http_proxy and https_proxy.
    QString url() const;

    void setRefusing(bool refusing) { m_refusing = refusing; }
    QList<Request> requests() const;
    void clearLog();

private:
    void onNewConnection();
    void onClientData(QTcpSocket *client);

    QTcpServer m_server;
    bool m_refusing = false;
    mutable QMutex m_mutex;
    QList<Request> m_log;
};
