#pragma once

#include <QtGlobal>

// The timing of a household link, without sockets: when a byte that one side
// hands over reaches the other side. Every byte is late by half a round trip
// in each direction; all connections share one downstream line of a fixed
// rate, so bytes of two parallel downloads queue behind each other; and a new
// connection spends one round trip on its handshake before its first byte may
// leave. Times are microseconds on any monotonic clock.
class LinkSchedule final
{
public:
    LinkSchedule(qint64 rttUs, qint64 downstreamBitsPerSecond);

    qint64 rttUs() const { return m_rttUs; }

    // When a connection accepted at `acceptedUs` has finished its handshake.
    qint64 connectionReady(qint64 acceptedUs) const { return acceptedUs + m_rttUs; }

    // When `bytes` sent by the player at `nowUs` on a connection that is ready
    // at `readyUs` arrive at the server. The upstream is not throttled.
    qint64 upstream(qint64 nowUs, qint64 readyUs, qint64 bytes);

    // When `bytes` sent by the server at `nowUs` arrive at the player: they
    // wait for the shared line, occupy it for bytes / rate, then travel half a
    // round trip.
    qint64 downstream(qint64 nowUs, qint64 bytes);

    // What was scheduled so far, for the figures a run prints.
    qint64 upstreamBytes() const { return m_upBytes; }
    qint64 downstreamBytes() const { return m_downBytes; }
    // Time the line was busy, and how long bytes waited for it in total.
    qint64 lineBusyUs() const { return qRound64(m_busyUs); }
    qint64 queuedUs() const { return qRound64(m_queuedUs); }

private:
    qint64 m_rttUs;
    double m_usPerByte;
    // The line is a queue: it is free again at this moment. Fractions of a
    // microsecond are kept so many small chunks add up to the exact rate.
    double m_lineFreeUs = 0;
    qint64 m_upBytes = 0;
    qint64 m_downBytes = 0;
    double m_busyUs = 0;
    double m_queuedUs = 0;
};
