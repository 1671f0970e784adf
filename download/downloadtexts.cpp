/*
 * Builds the status line's texts from plain values: a done/total size pair scaled to one unit, a
 * speed text, the left-hand text for a task's state, the byte counts that state should show, and a
 * smoothed speed. Every function is pure and keeps no state, so each call depends only on its
 * arguments.
 */
#include "download/downloadtexts.h"

namespace DownloadTexts {

namespace {
constexpr quint64 kKiB = 1024;
constexpr quint64 kMiB = 1048576;

// Two decimals, e.g. 1536 bytes with kKiB as the unit gives "1.50".
QString scaled(quint64 value, quint64 unit)
{
    return QString::number(static_cast<double>(value) / static_cast<double>(unit), 'f', 2);
}
} // namespace

// The unit is chosen by total alone, so done and total always share it: done 512 of total 2048
// shows as 0.50/2.00 in KiB.
QString sizeText(quint64 done, quint64 total)
{
    if (total < kKiB)
        return QStringLiteral("%1/%2 Байт").arg(QString::number(done), QString::number(total));
    if (total < kMiB)
        return QStringLiteral("%1/%2 КБ").arg(scaled(done, kKiB), scaled(total, kKiB));
    return QStringLiteral("%1/%2 МБ").arg(scaled(done, kMiB), scaled(total, kMiB));
}

QString speedText(qint32 speed)
{
    // -1 marks an unknown speed; any other negative value is shown as 0.
    if (speed == -1)
        return QStringLiteral(" (? МБ/с)");
    const quint64 value = speed < 0 ? 0 : static_cast<quint64>(speed);
    if (value < kKiB)
        return QStringLiteral(" (%1 Байт/с)").arg(value);
    if (value < kMiB)
        return QStringLiteral(" (%1 КБ/с)").arg(scaled(value, kKiB));
    return QStringLiteral(" (%1 МБ/с)").arg(scaled(value, kMiB));
}

QString mainText(DownloadState state, const QString &name, const QString &archive, int networkError, int retryDelay)
{
    // A non-empty archive marks a member, and its archive path is shown in brackets after the
    // name.
    const bool member = !archive.isEmpty();
    switch (state) {
    case DownloadState::NetworkFailed:
        if (member)
            return QStringLiteral("%1 (%2): ошибка сети (#%3), повтор через %4...")
                .arg(name, archive, QString::number(networkError), QString::number(retryDelay));
        return QStringLiteral("%1: ошибка сети (#%2), повтор через %3...")
            .arg(name, QString::number(networkError), QString::number(retryDelay));
    case DownloadState::CheckFailed:
        if (member)
            return QStringLiteral("%1 (%2): неверный md5-хэш, повтор через %3...")
                .arg(name, archive, QString::number(retryDelay));
        return QStringLiteral("%1: неверный md5-хэш, повтор через %2...").arg(name, QString::number(retryDelay));
    case DownloadState::Saving:
        return member ? QStringLiteral("%1 (%2): сохранение...").arg(name, archive)
                      : QStringLiteral("%1: сохранение...").arg(name);
    case DownloadState::Unpacking:
        return member ? QStringLiteral("%1 (%2): разархивирование...").arg(name, archive)
                      : QStringLiteral("%1: разархивирование...").arg(name);
    // Idle and Downloading fall through to the plain name text after the switch.
    case DownloadState::Idle:
    case DownloadState::Downloading:
        break;
    }
    return member ? QStringLiteral("%1 (%2)...").arg(name, archive) : QStringLiteral("%1...").arg(name);
}

SizeCounts sizeCounts(DownloadState state, quint64 bytesDone, quint64 bytesTotal, quint64 unitSize)
{
    switch (state) {
    case DownloadState::NetworkFailed:
    case DownloadState::CheckFailed:
    case DownloadState::Downloading:
        return {bytesDone, bytesTotal};
    case DownloadState::Saving:
    case DownloadState::Unpacking:
        // While the unit is checked or saved, its own size fills both counts, so the size text
        // reads as complete.
        return {unitSize, unitSize};
    case DownloadState::Idle:
        break;
    }
    return {0, unitSize};
}

qint32 smoothSpeed(qint32 previous, quint64 bytes, quint32 elapsedMs)
{
    const double dt = elapsedMs / 1000.0;
    // Zero elapsed time gives a rate of 0, which only halves the previous value. With previous
    // 1000 and 2000 bytes over 500 ms, the rate term is 4000 * 0.5 = 2000, so the result is 2500.
    const double rate = dt > 0 ? static_cast<double>(bytes) / dt * 0.5 : 0.0;
    const double value = previous * 0.5 + rate;
    // Clamped at qint32's maximum so the cast cannot overflow.
    if (value >= 2147483647.0)
        return 2147483647;
    return static_cast<qint32>(value);
}

} // namespace DownloadTexts
