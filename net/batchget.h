#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>

#include <memory>

class QNetworkAccessManager;

// A few small files fetched together, blocking, on a network access manager
// kept from one batch to the next: over HTTP/2 they share one connection and
// go out in one round trip, and the next batch (the cycle that confirms
// nothing is left) reuses the connection instead of opening another. A file
// whose last full answer carried an ETag or a Last-Modified is asked for with
// If-None-Match / If-Modified-Since; a 304 stands for the bytes of that answer.
//
// Like WebRequest, meant for a worker thread with an event dispatcher; the
// object belongs to the thread that fetches and must be destroyed there.
class BatchGet final
{
    Q_DISABLE_COPY_MOVE(BatchGet)

public:
    struct File
    {
        QString url;
        // A reply that announces or delivers more fails its attempt; 0 is no bound.
        qint64 maxBodySize = 0;

        // The outcome, from the last attempt that asked for the file.
        bool ok = false;
        bool notModified = false; // the body is the remembered one (304)
        bool tooLarge = false;
        int status = 0; // 0 when no answer came
        QByteArray body;
        // Over every attempt of the last fetch: requests sent, those that
        // brought no usable answer, and body bytes that arrived.
        int requests = 0;
        int failed = 0;
        qint64 bytes = 0;
    };

    BatchGet();
    ~BatchGet();

    // Up to `tries` attempts, each bounded as a whole by `timeout` ms and
    // asking for the files still missing. The first goes over the kept
    // connection; every further one over fresh connections, as a broken
    // connection is no better the second time. True when every file arrived.
    [[nodiscard]] bool fetch(QVector<File> &files, int tries, int timeout);

    // Drops the kept connection; the remembered answers stay.
    void closeConnection();

private:
    struct Remembered
    {
        QByteArray etag;
        QByteArray lastModified;
        QByteArray body;
    };

    void attempt(QVector<File> &files, int timeout);

    std::unique_ptr<QNetworkAccessManager> m_manager;
    QHash<QString, Remembered> m_remembered;
};
