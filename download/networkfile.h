#pragma once

#include <QByteArray>
#include <QObject>

// In-memory receiver of an archive member's body. Members are small enough to
// keep whole; the owner bounds how much it appends.
class NetworkFile final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NetworkFile)

public:
    explicit NetworkFile(QObject *parent = nullptr);

    void append(const char *data, qint64 size);
    [[nodiscard]] const QByteArray &buffer() const { return m_buffer; }
    [[nodiscard]] qint64 size() const { return m_buffer.size(); }

private:
    QByteArray m_buffer;
};
