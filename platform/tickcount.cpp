#include "platform/tickcount.h"

#include <QElapsedTimer>

quint32 tickCount()
{
    // A freshly started timer reads the monotonic clock, which survives
    // clock changes; truncation gives the same wrap-around that callers of
    // the system tick count expect.
    QElapsedTimer now;
    now.start();
    return static_cast<quint32>(now.msecsSinceReference());
}
