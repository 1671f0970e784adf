#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include "core/workerthread.h"

class ServerQueryWorker;

// Longest status file accepted; the real ones hold a dozen bytes.
inline constexpr qint64 StatusReplyMaxSize = 64 * 1024;

// Reads a status reply: ASCII up to the first zero byte, two decimal numbers
// separated by one "/" (players online, slots). Any other shape gives 0 and 0
// and returns false; a part that is not a number counts as 0.
bool parseStatusReply(const QByteArray &reply, quint16 *players, quint16 *total);

// The online count of one server row. A query with a status number (id >= 0)
// asks its status file on a thread of its own at once and then every 30
// seconds; its infoUpdated() arrives in the thread that created it. The object
// itself stays in that thread, so a row may own it as a child; destroying it
// stops and joins the query thread.
class ServerQuery final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ServerQuery)

public:
    static constexpr int QueryInterval = 30000;  // ms between two queries
    static constexpr quint32 QueryGuard = 25000; // a call this soon after the last query only reschedules

    ServerQuery(const QString &addr, quint16 port, int id, QObject *parent = nullptr);
    ~ServerQuery() override;

    QString addr() const { return m_addr; }
    quint16 port() const { return m_port; }
    int id() const { return m_id; }
    // The numbers of the last infoUpdated(), for a listener that comes late.
    bool hasReported() const { return m_reported; }
    int players() const { return m_players; }
    int total() const { return m_total; }

    // Test seams, process-wide and read at every query: the clock the 25 s
    // guard reads (nullptr: the system tick count) and the interval between
    // queries (<= 0: 30 s). Set them before the queries they should affect.
    static void setClockForTesting(quint32 (*clock)());
    static void setIntervalForTesting(int ms);

    // The object the queries run on (nullptr for a negative id), so a test can
    // wait until the calls queued to it so far have run.
    QObject *workerForTesting() const { return m_thread.worker(); }

signals:
    void infoUpdated(int players, int total);

public slots:
    // Asks the query thread for one query now (subject to the 25 s guard).
    void startHttpReq();

private:
    const QString m_addr;
    const quint16 m_port;
    const int m_id;
    bool m_reported = false;
    int m_players = -1;
    int m_total = -1;
    ServerQueryWorker *m_worker = nullptr; // owned by m_thread
    WorkerThread m_thread;
};
