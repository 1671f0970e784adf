/*
 * Fetches a list of small files in parallel, in blocking rounds. fetch() resets each file's
 * outcome and counters, then calls attempt() once per round until every file is ok or the tries
 * run out. attempt() sends a GET on the kept manager for each file not yet ok, adding conditional
 * headers from m_remembered. It then waits in a nested event loop until every reply finishes or
 * the timer aborts the rest, and records status, body and counters. m_remembered holds each URL's
 * validators and last full body; it outlives rounds and closeConnection().
 */
#include "net/batchget.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include "net/webrequest.h"

#include <algorithm>
#include <vector>

BatchGet::BatchGet() = default;

BatchGet::~BatchGet() = default;

void BatchGet::closeConnection()
{
    m_manager.reset();
}

bool BatchGet::fetch(QVector<File> &files, int tries, int timeout)
{
    // The counters cover this fetch only: with tries 3 and a file that fails twice and then
    // arrives, requests ends at 3 and failed at 2.
    for (File &file : files) {
        file.ok = false;
        file.requests = 0;
        file.failed = 0;
        file.bytes = 0;
    }
    // With tries <= 0 no round runs, nothing is sent and the result is false.
    for (int round = 0; round < tries; ++round) {
        // Files that are already ok are not asked for again in a later round.
        if (round > 0)
            closeConnection();
        attempt(files, timeout);
        if (std::all_of(files.cbegin(), files.cend(), [](const File &file) { return file.ok; }))
            return true;
    }
    // A connection that failed the last attempt is not kept for the next batch.
    closeConnection();
    return false;
}

void BatchGet::attempt(QVector<File> &files, int timeout)
{
    if (!m_manager)
        m_manager = std::make_unique<QNetworkAccessManager>();

    struct Pending
    {
        int index = -1;
        QNetworkReply *reply = nullptr;
        bool tooLarge = false;
    };
    std::vector<Pending> pending;
    for (int i = 0; i < files.size(); ++i) {
        if (files.at(i).ok)
            continue;
        // An entry is remembered only when the last full answer carried at least one validator, so
        // a found entry always adds at least one header.
        QNetworkRequest request = WebRequest::makeRequest(QUrl(files.at(i).url, QUrl::TolerantMode));
        const auto known = m_remembered.constFind(files.at(i).url);
        if (known != m_remembered.cend()) {
            if (!known->etag.isEmpty())
                request.setRawHeader("If-None-Match", known->etag);
            if (!known->lastModified.isEmpty())
                request.setRawHeader("If-Modified-Since", known->lastModified);
        }
        pending.push_back({i, m_manager->get(request), false});
        ++files[i].requests;
    }

    QEventLoop loop;
    int open = int(pending.size());
    for (Pending &one : pending) {
        QNetworkReply *reply = one.reply;
        const qint64 bound = files.at(one.index).maxBodySize;
        if (bound > 0) {
            // Checked when the headers arrive and on every chunk. With a bound of 1000, a
            // Content-Length of 2000 aborts the reply before the body comes, and a server that
            // sends no length is stopped once more than 1000 bytes are buffered.
            const auto checkSize = [&one, reply, bound] {
                const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
                if (reply->bytesAvailable() > bound || (announced.isValid() && announced.toLongLong() > bound)) {
                    one.tooLarge = true;
                    reply->abort();
                }
            };
            QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, checkSize);
            QObject::connect(reply, &QNetworkReply::readyRead, reply, checkSize);
        }
        QObject::connect(reply, &QNetworkReply::finished, &loop, [&open, &loop] {
            if (--open == 0)
                loop.quit();
        });
    }
    QTimer timer;
    timer.setSingleShot(true);
    // The timer bounds the whole round, not each reply. At the timeout every reply still running
    // is aborted, and each one then finishes and counts down open.
    QObject::connect(&timer, &QTimer::timeout, &loop, [&pending] {
        for (const Pending &one : pending) {
            if (!one.reply->isFinished())
                one.reply->abort();
        }
    });
    timer.start(timeout);
    // When no file was asked for, open is 0 and the loop is never entered.
    if (open > 0)
        loop.exec();
    timer.stop();

    for (const Pending &one : pending) {
        File &file = files[one.index];
        QNetworkReply *reply = one.reply;
        // The status is 0 when no HTTP answer came, as after a timeout abort.
        file.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const qint64 bound = file.maxBodySize;
        file.tooLarge = one.tooLarge || (bound > 0 && reply->bytesAvailable() > bound);
        file.notModified = false;
        // A redirect that was not followed still carries a target and counts as no answer.
        const bool answered = !file.tooLarge && reply->isFinished() && reply->error() == QNetworkReply::NoError &&
                              reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isNull();
        const auto known = m_remembered.constFind(file.url);
        // A 304 is used only together with a remembered body; a 304 for a URL with nothing
        // remembered leaves the file not ok, and it is counted as failed.
        if (answered && file.status == 304 && known != m_remembered.cend()) {
            file.body = known->body;
            file.notModified = true;
            file.ok = true;
        } else if (answered && file.status != 304) {
            file.body = reply->readAll();
            // Only full bodies count towards bytes; a body taken over from a 304 adds nothing.
            file.bytes += file.body.size();
            file.ok = true;
            const QByteArray etag = reply->rawHeader("ETag");
            const QByteArray lastModified = reply->rawHeader("Last-Modified");
            // An answer without validators drops any older entry, so a stale body is not kept
            // around for a later 304.
            if (etag.isEmpty() && lastModified.isEmpty())
                m_remembered.remove(file.url);
            else
                m_remembered.insert(file.url, {etag, lastModified, file.body});
        }
        if (!file.ok)
            ++file.failed;
        // No signal of the reply is being delivered any more, and none may
        // outlive the manager a retry drops.
        delete reply;
    }
}
