#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdio>
#include <mutex>
#include <vector>

// Every request except the control endpoints, in order of arrival, so tests
// can check what was (or was not) asked. Entries are added when a request
// arrives (a stalled request is already visible) and get their status later.
class RequestLog final
{
public:
    RequestLog() = default;
    ~RequestLog();
    RequestLog(const RequestLog &) = delete;
    RequestLog &operator=(const RequestLog &) = delete;

    // Also appends each entry as one JSON line to `path`.
    bool openFile(const QString &path);

    // Returns the entry's index for setStatus().
    size_t add(QJsonObject entry);
    void setStatus(size_t index, int status);
    QJsonArray entries() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<QJsonObject> m_entries;
    size_t m_first = 0; // index of m_entries[0]; indexes stay valid across clear()
    long long m_sequence = 0;
    std::FILE *m_file = nullptr;
};
