#pragma once

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <deque>
#include <memory>
#include <vector>

#include "tools/linksim/linkschedule.h"

class QTcpServer;
class QTcpSocket;

// A TCP proxy on 127.0.0.1 that holds every byte as long as LinkSchedule says
// before passing it on. It reads from the server only while a connection has
// less than a window of bytes on the way, so the server still feels the
// player's pace as it would over a real link.
class LinkProxy final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LinkProxy)

public:
    // A TCP window large enough not to limit 100 Mbit/s at a 150 ms round trip.
    static constexpr qint64 kWindowBytes = 4 << 20;

    LinkProxy(quint16 upstreamPort, qint64 rttUs, qint64 downstreamBitsPerSecond, QObject *parent = nullptr);
    ~LinkProxy() override;

    // Listens on 127.0.0.1; port 0 picks a free one.
    [[nodiscard]] bool listen(quint16 port = 0);
    quint16 port() const;

    const LinkSchedule &schedule() const { return m_schedule; }
    int connectionsAccepted() const { return m_accepted; }

private:
    struct Chunk
    {
        qint64 dueUs;
        QByteArray bytes;
        bool close = false; // the sender closed: pass that on once the bytes before it are through
    };
    struct Pipe
    {
        QTcpSocket *client = nullptr;
        QTcpSocket *upstream = nullptr;
        qint64 readyUs = 0;
        std::deque<Chunk> toUpstream;
        std::deque<Chunk> toClient;
        qint64 bytesToClient = 0; // queued in toClient
        bool upstreamEnded = false;
        bool clientEnded = false;
        bool clientDone = false; // the server's close was passed on
    };

    qint64 nowUs() const { return m_clock.nsecsElapsed() / 1000; }
    void accept();
    void readClient(Pipe *pipe);
    void readUpstream(Pipe *pipe);
    void deliver();
    void arm();
    void reap();
    void finish(Pipe *pipe);

    quint16 m_upstreamPort;
    LinkSchedule m_schedule;
    QElapsedTimer m_clock;
    QTcpServer *m_server = nullptr;
    QTimer m_timer;
    std::vector<std::unique_ptr<Pipe>> m_pipes;
    int m_accepted = 0;
};
