#pragma once

#include "core/stopflag.h"
#include "net/webrequest.h"

// WebRequest::get(tries, timeout), but no attempt starts once the worker is
// being stopped. After the thread's loop was told to quit, an attempt would
// no longer wait for its answer, yet the framework's network thread would
// still send it: closing the launcher must not send anything more.
[[nodiscard]] inline bool getUnlessStopping(WebRequest &request, int tries, int timeout)
{
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (shouldStop())
            return false;
        if (request.get(1, timeout))
            return true;
    }
    return false;
}
