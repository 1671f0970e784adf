/*
 * Relays TCP connections from a local port to an upstream port on localhost while simulating a
 * slower link. Every piece read from either side is queued with a due time from m_schedule, and
 * one precise single-shot timer runs deliver() at the earliest due time to write what is due. Each
 * connection is a Pipe with a queue per direction, where a chunk marked close stands for the end
 * of that direction and is kept last. Reading from upstream pauses while kWindowBytes are in
 * flight to the client, and the client's bytesWritten resumes it, so a slow link also holds the
 * server back.
 */
#include "tools/linksim/linkproxy.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>

namespace {

// Bytes are moved in pieces of this size, so that parallel connections take
// turns on the line instead of one of them holding it for a whole body.
constexpr qint64 kPiece = 16 * 1024;

} // namespace

LinkProxy::LinkProxy(quint16 upstreamPort, qint64 rttUs, qint64 downstreamBitsPerSecond, QObject *parent)
    : QObject(parent), m_upstreamPort(upstreamPort), m_schedule(rttUs, downstreamBitsPerSecond)
{
    // nowUs() counts from here, so all due times share this origin.
    m_clock.start();
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &LinkProxy::deliver);
}

// Sockets of pipes still open are deleted here because accept() removed them from Qt parent
// ownership; reaped pipes are no longer in m_pipes.
LinkProxy::~LinkProxy()
{
    for (auto &pipe : m_pipes) {
        delete pipe->client;
        delete pipe->upstream;
    }
}

bool LinkProxy::listen(quint16 port)
{
    m_server = new QTcpServer(this);
    connect(m_server, &QTcpServer::newConnection, this, &LinkProxy::accept);
    // Listens on loopback only; port() gives 0 until this has been called.
    return m_server->listen(QHostAddress::LocalHost, port);
}

quint16 LinkProxy::port() const
{
    return m_server ? m_server->serverPort() : 0;
}

void LinkProxy::accept()
{
    // Drains every pending connection, since one newConnection signal may stand for several.
    while (QTcpSocket *client = m_server->nextPendingConnection()) {
        ++m_accepted;
        auto pipe = std::make_unique<Pipe>();
        Pipe *p = pipe.get();
        p->client = client;
        // Detached from the server so it is freed only through the Pipe's own path, in finish() or
        // the destructor.
        p->client->setParent(nullptr);
        // readyUs is passed into every upstream due-time computation for this connection.
        p->readyUs = m_schedule.connectionReady(nowUs());
        p->upstream = new QTcpSocket;
        // Without a bound the socket would swallow whole bodies from the
        // kernel and the window below could not hold the server back.
        p->upstream->setReadBufferSize(kPiece * 4);
        client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        p->upstream->setSocketOption(QAbstractSocket::LowDelayOption, 1);

        // These lambdas hold a raw Pipe pointer; finish() disconnects them before the Pipe is
        // erased.
        connect(client, &QTcpSocket::readyRead, this, [this, p] { readClient(p); });
        connect(client, &QTcpSocket::disconnected, this, [this, p] {
            p->clientEnded = true;
            readClient(p);
            deliver();
        });
        connect(client, &QTcpSocket::bytesWritten, this, [this, p] { readUpstream(p); });
        // Chunks to upstream wait until it connects, so the connection triggers a delivery pass.
        connect(p->upstream, &QTcpSocket::connected, this, &LinkProxy::deliver);
        connect(p->upstream, &QTcpSocket::readyRead, this, [this, p] { readUpstream(p); });
        connect(p->upstream, &QTcpSocket::disconnected, this, [this, p] {
            p->upstreamEnded = true;
            readUpstream(p);
            deliver();
        });
        // Errors other than a remote close are treated as the end of the upstream side.
        connect(p->upstream, &QTcpSocket::errorOccurred, this, [this, p](QAbstractSocket::SocketError error) {
            if (error == QAbstractSocket::RemoteHostClosedError)
                return; // disconnected() follows
            p->upstreamEnded = true;
            readUpstream(p);
        });
        // Connecting is asynchronous; bytes the client sends in the meantime queue in toUpstream.
        p->upstream->connectToHost(QHostAddress::LocalHost, m_upstreamPort);
        m_pipes.push_back(std::move(pipe));
        // Reads anything the client sent before the signals were connected.
        readClient(p);
    }
}

void LinkProxy::readClient(Pipe *pipe)
{
    const qint64 now = nowUs();
    while (pipe->client->bytesAvailable() > 0) {
        // A close marker must stay last, so it is taken off before new data and put back below.
        if (!pipe->toUpstream.empty() && pipe->toUpstream.back().close)
            pipe->toUpstream.pop_back();
        const QByteArray bytes = pipe->client->read(kPiece);
        pipe->toUpstream.push_back({m_schedule.upstream(now, pipe->readyUs, bytes.size()), bytes});
    }
    if (pipe->clientEnded && (pipe->toUpstream.empty() || !pipe->toUpstream.back().close)) {
        // The close is due no earlier than the last data; with nothing queued, it gets the due
        // time of an empty piece.
        const qint64 due =
            pipe->toUpstream.empty() ? m_schedule.upstream(now, pipe->readyUs, 0) : pipe->toUpstream.back().dueUs;
        pipe->toUpstream.push_back({due, {}, true});
    }
    arm();
}

void LinkProxy::readUpstream(Pipe *pipe)
{
    const qint64 now = nowUs();
    // The window counts both queued chunks and bytes the client socket has not yet sent. Together
    // with the bounded read buffer, this leaves unread data in the kernel and so slows the server.
    while (pipe->upstream->bytesAvailable() > 0 && pipe->bytesToClient + pipe->client->bytesToWrite() < kWindowBytes) {
        // The socket may hand out bytes it had buffered after it reported the
        // close; they go before the close.
        if (!pipe->toClient.empty() && pipe->toClient.back().close)
            pipe->toClient.pop_back();
        const QByteArray bytes = pipe->upstream->read(kPiece);
        pipe->bytesToClient += bytes.size();
        pipe->toClient.push_back({m_schedule.downstream(now, bytes.size()), bytes});
    }
    // The close is queued only once every buffered byte has been read, and not after the client
    // side has already been closed.
    if (pipe->upstreamEnded && pipe->upstream->bytesAvailable() == 0 &&
        (pipe->toClient.empty() || !pipe->toClient.back().close) && !pipe->clientDone) {
        // With an empty queue the close is due half a round trip from now; otherwise it shares the
        // last chunk's time.
        const qint64 due = pipe->toClient.empty() ? now + m_schedule.rttUs() / 2 : pipe->toClient.back().dueUs;
        pipe->toClient.push_back({due, {}, true});
    }
    arm();
}

void LinkProxy::deliver()
{
    const qint64 now = nowUs();
    for (auto &owned : m_pipes) {
        Pipe *pipe = owned.get();
        const bool upstreamUp = pipe->upstream->state() == QAbstractSocket::ConnectedState;
        // When upstream has ended without being connected, due chunks are popped without being
        // written, so the queue can drain and reap() can free the pipe.
        while (!pipe->toUpstream.empty() && pipe->toUpstream.front().dueUs <= now &&
               (upstreamUp || pipe->upstreamEnded)) {
            Chunk chunk = std::move(pipe->toUpstream.front());
            pipe->toUpstream.pop_front();
            if (chunk.close) {
                pipe->upstream->disconnectFromHost();
            } else if (upstreamUp) {
                pipe->upstream->write(chunk.bytes);
            }
        }
        bool freed = false;
        while (!pipe->toClient.empty() && pipe->toClient.front().dueUs <= now) {
            Chunk chunk = std::move(pipe->toClient.front());
            pipe->toClient.pop_front();
            if (chunk.close) {
                pipe->client->disconnectFromHost();
                pipe->clientDone = true;
            } else {
                pipe->bytesToClient -= chunk.bytes.size();
                pipe->client->write(chunk.bytes);
                freed = true;
            }
        }
        // Delivered bytes made room in the window, so more upstream data is pulled now instead of
        // waiting for bytesWritten.
        if (freed)
            readUpstream(pipe);
    }
    reap();
    arm();
}

void LinkProxy::reap()
{
    // A socket asked to close still sends what it holds; only once both are
    // closed and nothing waits is the connection over.
    for (auto it = m_pipes.begin(); it != m_pipes.end();) {
        // A pipe is freed only when both sockets are unconnected and both queues are empty.
        Pipe *pipe = it->get();
        if (pipe->client->state() == QAbstractSocket::UnconnectedState &&
            pipe->upstream->state() == QAbstractSocket::UnconnectedState && pipe->toClient.empty() &&
            pipe->toUpstream.empty()) {
            finish(pipe);
            it = m_pipes.erase(it);
        } else {
            ++it;
        }
    }
}

void LinkProxy::finish(Pipe *pipe)
{
    // Disconnecting first keeps queued signals from reaching lambdas whose Pipe is about to be
    // erased. deleteLater is used because this may run inside a signal from one of these sockets.
    pipe->client->disconnect(this);
    pipe->upstream->disconnect(this);
    pipe->client->deleteLater();
    pipe->upstream->deleteLater();
    pipe->client = nullptr;
    pipe->upstream = nullptr;
}

void LinkProxy::arm()
{
    qint64 next = -1;
    for (const auto &pipe : m_pipes) {
        // Queues to an upstream that is still connecting are skipped, because connected() will
        // call deliver().
        const bool upstreamUp = pipe->upstream->state() == QAbstractSocket::ConnectedState || pipe->upstreamEnded;
        if (!pipe->toUpstream.empty() && upstreamUp)
            next = next < 0 ? pipe->toUpstream.front().dueUs : qMin(next, pipe->toUpstream.front().dueUs);
        if (!pipe->toClient.empty())
            next = next < 0 ? pipe->toClient.front().dueUs : qMin(next, pipe->toClient.front().dueUs);
    }
    if (next < 0)
        return;
    const qint64 waitUs = next - nowUs();
    // Rounds up so the timer never fires early: 1500 us waits 2 ms, and past-due times wait 0.
    const int waitMs = waitUs <= 0 ? 0 : int((waitUs + 999) / 1000);
    // The timer is restarted only to fire sooner, never to postpone an earlier pending shot.
    if (!m_timer.isActive() || m_timer.remainingTime() > waitMs)
        m_timer.start(waitMs);
}
