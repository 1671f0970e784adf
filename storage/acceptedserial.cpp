/*
 * Keeps one serial as decimal digits and a line feed. load reads it back strictly, and raiseTo
 * writes through QSaveFile only when the new value is higher than what load returns.
 */
#include "storage/acceptedserial.h"

#include <QFile>
#include <QSaveFile>

#include "core/mainlog.h"

namespace {
// "18446744073709551615\n" and some slack.
constexpr qint64 MaxFileSize = 32;
} // namespace

quint64 AcceptedSerial::load() const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = file.read(MaxFileSize + 1);
    QByteArray digits = text;
    if (digits.endsWith('\n'))
        digits.chop(1);
    bool ok = !digits.isEmpty() && digits.size() <= 20;
    for (char c : digits)
        ok = ok && c >= '0' && c <= '9';
    // Twenty digits can still exceed 64 bits, as 99999999999999999999 does; toULongLong then
    // clears ok and the file counts as none.
    const quint64 serial = ok ? digits.toULongLong(&ok, 10) : 0;
    if (!ok) {
        writeMainLog("[AcceptedSerial] %s holds no serial; taken as none", qUtf8Printable(m_path));
        return 0;
    }
    return serial;
}

bool AcceptedSerial::raiseTo(quint64 serial, QString *error) const
{
    // An equal serial also returns true without writing: with 42 stored, raiseTo(42) leaves the
    // file alone.
    if (serial <= load())
        return true;
    QSaveFile file(m_path);
    const QByteArray text = QByteArray::number(serial) + '\n';
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}
