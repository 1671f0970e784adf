#include "support/testproxy.h"

#include <QHostAddress>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpSocket>
#include <QUrl>

namespace {

// Request heads larger than this are not HTTP from our clients.
constexpr int MaxHeadBytes = 64 * 1024;

// Forwards in one direction only, so it is called twice for a two-way pipe. Each connection uses
// `to` as its context, so it ends when the receiving socket is destroyed.
void pipe(QTcpSocket *from, QTcpSocket *to)
{
    QObject::connect(from, &QTcpSocket::readyRead, to, [from, to] { to->write(from->readAll()); });
    // Whatever is still buffered goes out before the other side is closed.
    QObject::connect(from, &QTcpSocket::disconnected, to, [from, to] {
        to->write(from->readAll());
        to->disconnectFromHost();
    });
}

} // namespace

TestProxy::TestProxy(QObject *parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &TestProxy::onNewConnection);
}

bool TestProxy::start()
{
    // Port 0 lets the system choose a port, which port() then reports.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QString TestProxy::url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

QList<TestProxy::Request> TestProxy::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_log;
}

void TestProxy::clearLog()
{
    QMutexLocker lock(&m_mutex);
    m_log.clear();
}

void TestProxy::onNewConnection()
{
    // Takes every pending connection, since one newConnection signal can stand for several. Each
    // client deletes itself once it disconnects.
    while (QTcpSocket *client = m_server.nextPendingConnection()) {
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QTcpSocket::readyRead, this, [this, client] { onClientData(client); });
    }
}

void TestProxy::onClientData(QTcpSocket *client)
{
    // Until the head is complete the bytes wait in the socket; after it the
    // connection is a pipe and this handler is gone.
    const QByteArray pending = client->peek(MaxHeadBytes);
    const int headEnd = pending.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        // A full 64 KiB peek with no blank line in it closes the connection instead of waiting
        // forever.
        if (pending.size() >= MaxHeadBytes)
            client->abort();
        return;
    }
    // Disconnecting before the read keeps later readyRead signals from parsing body bytes as a new
    // head.
    disconnect(client, &QTcpSocket::readyRead, this, nullptr);
    // Reads exactly the head and its blank line. Any bytes after it stay in the socket for the
    // upstream.
    const QByteArray head = client->read(headEnd + 4);
    QList<QByteArray> lines = head.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.takeFirst().trimmed().split(' ');
    if (requestLine.size() != 3) {
        client->abort();
        return;
    }
    const QString method = QString::fromLatin1(requestLine[0]);
    const QString target = QString::fromLatin1(requestLine[1]);
    {
        QMutexLocker lock(&m_mutex);
        // Every request with a three-part request line is logged, including one that is refused or
        // rejected below.
        m_log.append({method, target});
    }
    if (m_refusing) {
        client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        client->disconnectFromHost();
        return;
    }

    const bool tunnel = method == QLatin1String("CONNECT");
    // A CONNECT target is host:port, and the // prefix makes QUrl read it as an authority:
    // "x.test:443" gives port 443. A target with no port gives -1 and is answered with 400.
    const QUrl url = tunnel ? QUrl(QStringLiteral("//") + target) : QUrl(target);
    if (!url.isValid() || url.port() <= 0) {
        client->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        client->disconnectFromHost();
        return;
    }

    auto *upstream = new QTcpSocket(client);
    QByteArray forward;
    if (!tunnel) {
        // One request per connection keeps the pipe simple: the next request
        // of the client comes on a new connection and is logged again.
        QByteArray path = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
        if (!path.startsWith('/'))
            path.prepend('/');
        forward = requestLine[0] + ' ' + path + ' ' + requestLine[2] + "\r\n";
        for (const QByteArray &line : qAsConst(lines)) {
            const QByteArray lower = line.trimmed().toLower();
            // The client's connection headers are dropped and Connection: close is added. The
            // upstream then closes after one response, and pipe() passes that close on to the
            // client.
            if (lower.isEmpty() || lower.startsWith("proxy-connection:") || lower.startsWith("connection:"))
                continue;
            forward += line.trimmed() + "\r\n";
        }
        forward += "Connection: close\r\n\r\n";
    }
    // The pipe is set up only once connected. Bytes that arrived while connecting are sent on
    // here.
    connect(upstream, &QTcpSocket::connected, client, [client, upstream, tunnel, forward] {
        if (tunnel)
            client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        else
            upstream->write(forward);
        pipe(client, upstream);
        pipe(upstream, client);
        // Bytes the client sent right after its head.
        if (client->bytesAvailable() > 0)
            upstream->write(client->readAll());
    });
    // A remote close is left to pipe()'s disconnect handler, so buffered bytes still go out. Other
    // errors send 502 only when the upstream never connected; after that the client may already
    // have part of a response.
    connect(upstream, &QTcpSocket::errorOccurred, client, [client, upstream](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError)
            return;
        if (upstream->state() != QAbstractSocket::ConnectedState)
            client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        client->disconnectFromHost();
    });
    // Whatever host the target names, the proxy always dials 127.0.0.1.
    upstream->connectToHost(QHostAddress::LocalHost, quint16(url.port()));
}
