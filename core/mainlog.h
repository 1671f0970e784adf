#pragma once

// Appends one line to "mainLog.log" in the current directory. The file is
// opened and closed for every message so it can be moved or deleted while the
// launcher runs. Messages longer than the 20,480-byte buffer are truncated.
// Returns false when the file could not be opened (the message is dropped).
bool writeMainLog(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
