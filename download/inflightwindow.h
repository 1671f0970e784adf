#pragma once

#include <QtGlobal>

// How many requests a download run keeps in flight. Over HTTP/1.1 each
// request holds a connection of its own, so the counts stay fixed: 10 started
// at once, restarts up to 20. Over HTTP/2 every request is a stream of one
// connection and the line is full when the bytes still expected from started
// requests cover what the line carries in a round trip (with headroom): the
// window follows the measured rate and round trip, from a safe first guess,
// up to 64 streams and never past a stream limit the server set.
//
// Pure arithmetic on what the scheduler reports; it starts nothing itself.
// A scheduler that spreads its requests over several hosts keeps one window
// per host, since each host is a connection of its own.
class InFlightWindow final
{
public:
    static constexpr int Http1StartLimit = 10;
    static constexpr int Http1RestartLimit = 20;
    static constexpr int MaxStreams = 64;
    // Never fewer streams than HTTP/1.1 would have connections.
    static constexpr int MinStreams = Http1StartLimit;
    // The first guess until the run has measured both: 100 ms, 12.5 MB/s
    // (100 Mbit/s), so a run starts about as wide as HTTP/1.1 would.
    static constexpr quint32 FirstRoundTripMs = 100;
    static constexpr quint64 FirstRate = 12500000;
    // Bytes in flight per byte the line carries in a round trip: the rate
    // and the round trip are estimates, and a body finishing leaves a gap
    // until the next request's first byte arrives a round trip later.
    static constexpr quint64 Headroom = 3;

    // Whether the requests share one connection (HTTP/2); HTTP/1.1 until told.
    void setMultiplexed(bool multiplexed) { m_multiplexed = multiplexed; }
    [[nodiscard]] bool isMultiplexed() const { return m_multiplexed; }
    // The server's limit of concurrent streams, when known.
    void setStreamLimit(int streams) { m_streamLimit = qMax(1, streams); }

    // The time from a request to its first body byte; the smallest seen is
    // the round trip (later ones also wait behind other streams' bytes).
    void addRoundTrip(quint32 ms);
    // Body bytes that arrived over `ms` milliseconds; the rate is smoothed.
    void addBytes(quint64 bytes, quint32 ms);

    [[nodiscard]] quint32 roundTripMs() const { return m_roundTripMs; }
    [[nodiscard]] quint64 rate() const { return m_rate; }
    // Bytes that should still be expected from started requests.
    [[nodiscard]] quint64 targetBytes() const;
    [[nodiscard]] int streamCap() const { return qMin(MaxStreams, m_streamLimit); }

    // Whether one more request may start with `active` in flight expecting
    // `outstanding` more bytes; `restart` for a request back from its retry
    // countdown.
    [[nodiscard]] bool mayStart(int active, quint64 outstanding, bool restart) const;

private:
    bool m_multiplexed = false;
    int m_streamLimit = MaxStreams;
    quint32 m_roundTripMs = FirstRoundTripMs;
    bool m_roundTripMeasured = false;
    quint64 m_rate = FirstRate;
};
