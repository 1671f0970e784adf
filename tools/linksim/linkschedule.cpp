/*
 * Both directions add half a round trip; downstream first queues each chunk behind m_lineFreeUs,
 * the one line that all connections share.
 */
#include "tools/linksim/linkschedule.h"

#include <cmath>

LinkSchedule::LinkSchedule(qint64 rttUs, qint64 downstreamBitsPerSecond)
    : m_rttUs(qMax<qint64>(0, rttUs)),
      m_usPerByte(downstreamBitsPerSecond > 0 ? 8e6 / double(downstreamBitsPerSecond) : 0.0)
{
}

qint64 LinkSchedule::upstream(qint64 nowUs, qint64 readyUs, qint64 bytes)
{
    m_upBytes += bytes;
    return qMax(nowUs, readyUs) + m_rttUs / 2;
}

qint64 LinkSchedule::downstream(qint64 nowUs, qint64 bytes)
{
    m_downBytes += bytes;
    const double start = qMax(double(nowUs), m_lineFreeUs);
    const double busy = double(bytes) * m_usPerByte;
    m_queuedUs += start - double(nowUs);
    m_busyUs += busy;
    m_lineFreeUs = start + busy;
    // At 100 Mbit/s a byte takes 0.08 µs, so 1000 bytes sent at 0 on an idle line finish at 80,
    // and half the round trip is added after that.
    return qint64(std::ceil(m_lineFreeUs)) + m_rttUs / 2;
}
