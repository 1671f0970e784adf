#include "core/mainlog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {
constexpr std::size_t kBufferSize = 20480;
std::mutex g_logMutex;
} // namespace

bool writeMainLog(const char *format, ...)
{
    // Formatting happens before the lock so callers only wait for the write.
    char buffer[kBufferSize];
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::size_t length = 0;
    if (written > 0)
        length = std::min<std::size_t>(static_cast<std::size_t>(written), kBufferSize - 1);

    // Lines from worker threads must not interleave inside one message.
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::FILE *file = std::fopen("mainLog.log", "ab");
    if (!file)
        return false;
    if (length > 0)
        std::fwrite(buffer, 1, length, file);
    std::fputc('\n', file);
    std::fflush(file);
    std::fclose(file);
    return true;
}
