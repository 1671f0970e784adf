/*
 * Keeps the request log in memory under a mutex and can mirror it to a file opened for appending.
 * add() numbers each entry and returns an index that stays meaningful across clear(). setStatus()
 * uses that index to attach the status later, and entries() copies the current list out.
 */
#include "requestlog.h"

#include <QJsonDocument>

RequestLog::~RequestLog()
{
    if (m_file)
        std::fclose(m_file);
}

bool RequestLog::openFile(const QString &path)
{
    // Append mode keeps the lines of earlier runs; returns false if the file cannot be opened.
    m_file = std::fopen(path.toLocal8Bit().constData(), "a");
    return m_file != nullptr;
}

size_t RequestLog::add(QJsonObject entry)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // seq starts at 1 and is never reset by clear().
    entry.insert(QStringLiteral("seq"), static_cast<double>(++m_sequence));
    // The file line is written on arrival, so it never gets the status that setStatus() later adds
    // in memory. Flushing each line lets readers of the file see it at once.
    if (m_file) {
        const QByteArray line = QJsonDocument(entry).toJson(QJsonDocument::Compact);
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), m_file);
        std::fputc('\n', m_file);
        std::fflush(m_file);
    }
    m_entries.push_back(std::move(entry));
    // Example: with m_first 3 and two entries, the new entry's index is 4.
    return m_first + m_entries.size() - 1;
}

void RequestLog::setStatus(size_t index, int status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Indexes from before a clear() fall below m_first and are ignored.
    if (index < m_first || index - m_first >= m_entries.size())
        return;
    m_entries[index - m_first].insert(QStringLiteral("status"), status);
}

QJsonArray RequestLog::entries() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QJsonArray list;
    for (const QJsonObject &entry : m_entries)
        list.append(entry);
    return list;
}

void RequestLog::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Example: clearing three entries makes m_first 3, so the next add() returns 3.
    m_first += m_entries.size();
    m_entries.clear();
}
