// The window of requests in flight: fixed counts over HTTP/1.1; over HTTP/2
// one that follows the measured rate and round trip, within its stream caps.

#include <QtTest>

#include "download/inflightwindow.h"

namespace {

// Requests started as a scheduler starts them: while the window allows, each
// expecting `bodyBytes`.
int fill(const InFlightWindow &window, quint64 bodyBytes, bool restart = false)
{
    int active = 0;
    while (active < 1000 && window.mayStart(active, quint64(active) * bodyBytes, restart))
        ++active;
    return active;
}

// Two seconds of `bytesPerSecond`, as the speed tick reports them.
void measure(InFlightWindow &window, quint64 bytesPerSecond, int ticks = 8)
{
    for (int i = 0; i < ticks; ++i)
        window.addBytes(bytesPerSecond * 2, 2000);
}

} // namespace

class TestInFlightWindow : public QObject
{
    Q_OBJECT

private slots:
    // Whatever was measured, HTTP/1.1 keeps 10 started and 20 with restarts.
    void http1CountsAreFixed()
    {
        InFlightWindow window;
        window.addRoundTrip(150);
        measure(window, 125000000);
        QCOMPARE(fill(window, 1000), 10);
        QCOMPARE(fill(window, 1000, true), 20);
        QCOMPARE(fill(window, 100000000), 10);
    }

    // More rate or more round trip: more bytes in flight; the rate falling
    // back shrinks the window again. Never fewer streams than HTTP/1.1.
    void windowFollowsRateAndRoundTrip()
    {
        InFlightWindow window;
        window.setMultiplexed(true);
        window.addRoundTrip(40);
        measure(window, 1000000); // 1 MB/s: 40 KB a round trip
        QCOMPARE(fill(window, 100000), InFlightWindow::MinStreams);

        measure(window, 50000000); // 50 MB/s: 2 MB a round trip, 6 MB with headroom
        QVERIFY(qAbs(qint64(window.targetBytes()) - 6000000) < 60000);
        const int fast = fill(window, 100000);
        QCOMPARE(fast, 60);

        // A longer round trip at the same rate needs more bytes in flight.
        InFlightWindow farther = window;
        QCOMPARE(farther.roundTripMs(), 40u);
        farther.addRoundTrip(20); // the smallest sample is the round trip
        QCOMPARE(farther.roundTripMs(), 20u);
        farther.addRoundTrip(300);
        QCOMPARE(farther.roundTripMs(), 20u);
        QCOMPARE(fill(farther, 100000), 30);

        measure(window, 5000000); // down to 5 MB/s
        QCOMPARE(fill(window, 100000), InFlightWindow::MinStreams);
    }

    // However fast and far the line, 64 streams at most, and never more than
    // the server allows, even below the HTTP/1.1 count.
    void streamCapsHold()
    {
        InFlightWindow window;
        window.setMultiplexed(true);
        window.addRoundTrip(150);
        measure(window, 125000000);
        QCOMPARE(fill(window, 1000), InFlightWindow::MaxStreams);
        QCOMPARE(fill(window, 1000, true), InFlightWindow::MaxStreams);
        window.setStreamLimit(32);
        QCOMPARE(fill(window, 1000), 32);
        window.setStreamLimit(4);
        QCOMPARE(fill(window, 1000), 4);
    }

    // Before anything was measured the window is as wide as HTTP/1.1 or a
    // little wider, never the cap.
    void firstGuessIsModest()
    {
        InFlightWindow window;
        window.setMultiplexed(true);
        const int first = fill(window, 256 * 1024);
        QVERIFY(first >= InFlightWindow::MinStreams);
        QVERIFY(first < InFlightWindow::MaxStreams);
    }
};

QTEST_GUILESS_MAIN(TestInFlightWindow)
#include "tst_inflightwindow.moc"
