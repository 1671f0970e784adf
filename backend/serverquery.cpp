#include "backend/serverquery.h"

#include <QList>
#include <QThread>
#include <QTimer>

#include <atomic>

#include "core/endpoints.h"
#include "core/stopflag.h"
#include "backend/stoppableget.h"
#include "net/webrequest.h"
#include "platform/tickcount.h"

namespace {
std::atomic<quint32 (*)()> g_clock{nullptr};
std::atomic<int> g_interval{0};

quint32 now()
{
    quint32 (*clock)() = g_clock.load();
    return clock ? clock() : tickCount();
}

int interval()
{
    const int ms = g_interval.load();
    return ms > 0 ? ms : ServerQuery::QueryInterval;
}

quint16 statusNumber(const QByteArray &part)
{
    bool ok = false;
    const int value = part.toInt(&ok, 10);
    return ok ? static_cast<quint16>(value) : quint16(0);
}
} // namespace

bool parseStatusReply(const QByteArray &reply, quint16 *players, quint16 *total)
{
    const int zero = reply.indexOf('\0');
    const QByteArray text = zero < 0 ? reply : reply.left(zero);
    const QList<QByteArray> parts = text.split('/');
    if (parts.size() != 2) {
        *players = 0;
        *total = 0;
        return false;
    }
    *players = statusNumber(parts.at(0));
    *total = statusNumber(parts.at(1));
    return true;
}

// Lives on the query thread: the request, the guard and the timer of the next
// query all belong there.
class ServerQueryWorker final : public QObject
{
    Q_OBJECT

public:
    explicit ServerQueryWorker(int id) : id(id)
    {
        next.setSingleShot(true);
        connect(&next, &QTimer::timeout, this, &ServerQueryWorker::startHttpReq);
    }

    // Stops the timer from its own thread, which is the only place it may be
    // stopped; called as the thread finishes.
    void stopTimer() { next.stop(); }

signals:
    void infoUpdated(int players, int total);

public slots:
    void startHttpReq()
    {
        if (shouldStop())
            return;
        const quint32 tick = now();
        if (tick - lastQuery <= ServerQuery::QueryGuard) {
            schedule();
            return;
        }
        lastQuery = tick;

        const QString number = QString::number(id + 1);
        WebRequest request(statusUrlFormat().arg(number));
        request.setParam(QStringLiteral("id"), number);
        request.setMaxBodySize(StatusReplyMaxSize);
        const bool ok = getUnlessStopping(request, 3, 3000);
        if (shouldStop())
            return;
        if (ok) {
            parseStatusReply(request.response(), &players, &total);
            emit infoUpdated(players, total);
        }
        schedule();
    }

private:
    // One timer for the next query: a stray early call moves it rather than
    // starting a second chain of queries.
    void schedule() { next.start(interval()); }

    quint16 players = 0;
    quint16 total = 0;
    const int id;
    quint32 lastQuery = 0;
    QTimer next{this};
};

ServerQuery::ServerQuery(const QString &addr, quint16 port, int id, QObject *parent)
    : QObject(parent), m_addr(addr), m_port(port), m_id(id)
{
    if (id < 0)
        return;
    auto worker = std::make_unique<ServerQueryWorker>(id);
    m_worker = worker.get();
    // Re-emitted from this object, so the row hears it in its own thread.
    connect(m_worker, &ServerQueryWorker::infoUpdated, this, [this](int players, int total) {
        m_reported = true;
        m_players = players;
        m_total = total;
        emit infoUpdated(players, total);
    });
    QThread *thread = m_thread.adopt(std::move(worker));
    connect(thread, &QThread::started, m_worker, &ServerQueryWorker::startHttpReq);
    connect(thread, &QThread::finished, m_worker, &ServerQueryWorker::stopTimer, Qt::DirectConnection);
    m_thread.start();
}

ServerQuery::~ServerQuery()
{
    // Interrupts a running request (its loop quits), then joins the thread.
    m_thread.reset();
}

void ServerQuery::startHttpReq()
{
    if (m_worker)
        QMetaObject::invokeMethod(m_worker, &ServerQueryWorker::startHttpReq, Qt::QueuedConnection);
}

void ServerQuery::setClockForTesting(quint32 (*clock)())
{
    g_clock.store(clock);
}

void ServerQuery::setIntervalForTesting(int ms)
{
    g_interval.store(ms);
}

#include "serverquery.moc"
