#pragma once

#include <QJsonArray>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What the server does wrong, switched on at run time per path prefix by the
// tests (see /_control/fault). The longest matching prefix wins.
enum class FaultKind {
    Status,       // answer `status` with a short text body
    Redirect,     // answer `status` (302) with Location `to`
    RedirectLoop, // answer 302 with Location = the request itself
    Stall,        // send nothing for `seconds` (or stall after `after` body bytes), then serve
    Truncate,     // Content-Length of the whole body, but only `bytes` (or `percent` %) of it, then close
    Corrupt,      // flip `count` bytes from `offset` of the body
    Slow,         // send the body at `rate` bytes per second
    IgnoreRange,  // answer a Range request with 200 and the whole body
    WrongRange,   // answer a Range request with 206 and the whole body (a range starting at 0)
    Endless,      // the body, then filler for good (at `rate` if set); Content-Length `length` if set
};

struct Fault
{
    std::string prefix;
    FaultKind kind = FaultKind::Status;
    int status = 0;
    std::string to;
    double seconds = 0;
    long long after = -1;  // stall: body bytes sent before the stall; -1 stalls before the headers
    long long bytes = -1;  // truncate: body bytes actually sent; -1 means half
    long long percent = -1; // truncate: share of the body sent, when `bytes` is not given
    long long offset = -1; // corrupt: first byte flipped; -1 means the middle
    long long count = 1;   // corrupt: number of bytes flipped
    long long rate = 0;    // slow, endless: bytes per second
    long long length = -1; // endless: the Content-Length announced; -1 sends it chunked
    int times = -1;        // matching requests it still applies to; -1 means no limit
};

class FaultRules final
{
public:
    // Builds a fault from the control request's parameters. Returns an error
    // text, or an empty string when `out` is valid.
    static std::string parse(const std::map<std::string, std::string> &args, Fault &out);

    void set(const Fault &fault);
    void clear();
    void clear(const std::string &prefix);

    // The fault for one request, counted against its `times`. A prefix that
    // contains "?" is matched against the raw target (path and query), any
    // other prefix against the decoded path.
    std::optional<Fault> take(const std::string &path, const std::string &target);

    QJsonArray describe() const;

private:
    mutable std::mutex m_mutex;
    std::vector<Fault> m_faults;
};
