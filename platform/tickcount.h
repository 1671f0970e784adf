#pragma once

#include <QtGlobal>

// Milliseconds of a monotonic clock, wrapping at 2^32 like the system tick
// count. Compare two readings by unsigned subtraction only.
quint32 tickCount();
