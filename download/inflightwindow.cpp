#include "download/inflightwindow.h"

void InFlightWindow::addRoundTrip(quint32 ms)
{
    const quint32 sample = qMax<quint32>(1, ms);
    m_roundTripMs = m_roundTripMeasured ? qMin(m_roundTripMs, sample) : sample;
    m_roundTripMeasured = true;
}

void InFlightWindow::addBytes(quint64 bytes, quint32 ms)
{
    if (ms == 0)
        return;
    // Half old, half new, as the speed text smooths. The first tick comes
    // while connections are still being opened, so it moves the guess only
    // half way.
    m_rate = (m_rate + bytes * 1000 / ms) / 2;
}

quint64 InFlightWindow::targetBytes() const
{
    return m_rate * m_roundTripMs / 1000 * Headroom;
}

bool InFlightWindow::mayStart(int active, quint64 outstanding, bool restart) const
{
    if (!m_multiplexed)
        return active < (restart ? Http1RestartLimit : Http1StartLimit);
    if (active >= streamCap())
        return false;
    return active < qMin(MinStreams, streamCap()) || outstanding < targetBytes();
}
