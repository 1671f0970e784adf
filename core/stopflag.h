#pragma once

#include <atomic>

// Set once when the launcher closes, never cleared. Workers poll it.
extern std::atomic<bool> stopRequested;

// True when the launcher is closing or the current thread was asked to stop;
// in that case the current thread's event loop is asked to quit as well.
bool shouldStop();

// The same question without quitting anything: for pool threads and inner
// loops that only have to give up, leaving the decision about the thread's
// loop to the driver that called them.
bool isStopRequested();
