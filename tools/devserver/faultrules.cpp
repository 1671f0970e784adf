/*
 * Validates fault requests into Fault values and keeps a mutex-guarded list with at most one fault
 * per prefix. parse() turns a control request's parameters into a Fault or an error text, and
 * set() stores it, replacing any rule with the same prefix. take() picks, for each request, the
 * rule with the longest matching prefix and counts that use against its times, dropping the rule
 * when it runs out. describe() lists the current rules as JSON, using kindName() for each kind's
 * text.
 */
#include "faultrules.h"

#include <QJsonObject>
#include <QString>

#include <cstdlib>

namespace {

// Parses base-10 text that must be used up entirely: "12" succeeds, while "12x" and "" fail.
// strtoll skips leading whitespace, so " 12" also passes.
bool toInteger(const std::string &text, long long &value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return end && *end == '\0';
}

// Works like toInteger but for a decimal, and also rejects a negative result, so "-1" fails; NaN
// fails the >= 0 test as well.
bool toNumber(const std::string &text, double &value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end && *end == '\0' && value >= 0;
}

// Gives the names that parse() accepts, except "failfirst", which is stored as Status and so comes
// back as "status"; "?" appears only for a value outside the enum.
const char *kindName(FaultKind kind)
{
    switch (kind) {
    case FaultKind::Status:
        return "status";
    case FaultKind::Redirect:
        return "redirect";
    case FaultKind::RedirectLoop:
        return "redirectloop";
    case FaultKind::Stall:
        return "stall";
    case FaultKind::Truncate:
        return "truncate";
    case FaultKind::Corrupt:
        return "corrupt";
    case FaultKind::Slow:
        return "slow";
    case FaultKind::IgnoreRange:
        return "ignorerange";
    case FaultKind::WrongRange:
        return "wrongrange";
    case FaultKind::Endless:
        return "endless";
    }
    return "?";
}

} // namespace

std::string FaultRules::parse(const std::map<std::string, std::string> &args, Fault &out)
{
    // Returns a pointer into args, or null when the parameter is absent, so callers can tell
    // "missing" from "empty".
    const auto arg = [&args](const char *name) -> const std::string * {
        const auto it = args.find(name);
        return it == args.end() ? nullptr : &it->second;
    };
    // An absent parameter is not an error and leaves value as it was, so each caller sets its
    // default first. A present one must be a whole integer of at least min; for example, times=0
    // with min 1 gives "bad times".
    const auto integer = [&](const char *name, long long &value, long long min) -> std::string {
        const std::string *text = arg(name);
        if (!text)
            return std::string();
        if (!toInteger(*text, value) || value < min)
            return std::string("bad ") + name;
        return std::string();
    };

    Fault fault;
    const std::string *prefix = arg("prefix");
    if (!prefix || prefix->empty() || (*prefix)[0] != '/')
        return "prefix must begin with /";
    // Faulting /_control would stop tests from clearing the fault they set.
    if (prefix->rfind("/_control", 0) == 0)
        return "the control endpoints cannot fail";
    fault.prefix = *prefix;

    const std::string *kind = arg("kind");
    if (!kind)
        return "kind missing";
    long long value = 0;
    std::string error;
    if (*kind == "status" || *kind == "failfirst") {
        fault.kind = FaultKind::Status;
        // failfirst defaults to 503. Plain status starts at 0, which fails the range check below,
        // so status= is required for that kind.
        value = *kind == "failfirst" ? 503 : 0;
        if (!(error = integer("status", value, 100)).empty())
            return error;
        if (value < 100 || value > 599)
            return "status must be 100..599";
        fault.status = static_cast<int>(value);
        if (*kind == "failfirst") {
            // The -1 stays when count is absent, which is how the missing case is caught. count=0
            // passes and makes a rule that take() discards on its first match.
            long long count = -1;
            if (!(error = integer("count", count, 0)).empty())
                return error;
            if (count < 0)
                return "count missing";
            fault.times = static_cast<int>(count);
        }
    } else if (*kind == "redirect") {
        fault.kind = FaultKind::Redirect;
        const std::string *to = arg("to");
        if (!to || to->empty())
            return "to missing";
        fault.to = *to;
        // Any code from 300 up is accepted here; the 100..599 check of the status kind does not
        // apply.
        value = 302;
        if (!(error = integer("status", value, 300)).empty())
            return error;
        fault.status = static_cast<int>(value);
    } else if (*kind == "redirectloop") {
        fault.kind = FaultKind::RedirectLoop;
        fault.status = 302;
    } else if (*kind == "stall") {
        fault.kind = FaultKind::Stall;
        const std::string *seconds = arg("seconds");
        // seconds is required and may be fractional, for example 1.5.
        if (!seconds || !toNumber(*seconds, fault.seconds))
            return "seconds missing or bad";
        if (!(error = integer("after", fault.after, 0)).empty())
            return error;
    } else if (*kind == "truncate") {
        fault.kind = FaultKind::Truncate;
        if (!(error = integer("bytes", fault.bytes, 0)).empty())
            return error;
        if (!(error = integer("percent", fault.percent, 0)).empty())
            return error;
        // bytes and percent are both optional; with neither given, the Fault defaults of -1 stay.
        if (fault.percent > 100)
            return "percent above 100";
    } else if (*kind == "corrupt") {
        fault.kind = FaultKind::Corrupt;
        if (!(error = integer("offset", fault.offset, 0)).empty())
            return error;
        if (!(error = integer("count", fault.count, 1)).empty())
            return error;
    } else if (*kind == "slow") {
        fault.kind = FaultKind::Slow;
        // The integer helper treats absence as fine, so the required rate is checked for presence
        // here first.
        if (!arg("rate"))
            return "rate missing";
        if (!(error = integer("rate", fault.rate, 1)).empty())
            return error;
    } else if (*kind == "ignorerange") {
        fault.kind = FaultKind::IgnoreRange;
    } else if (*kind == "wrongrange") {
        fault.kind = FaultKind::WrongRange;
    } else if (*kind == "endless") {
        fault.kind = FaultKind::Endless;
        // Unlike slow, rate is optional here and stays 0 when absent.
        if (!(error = integer("rate", fault.rate, 1)).empty())
            return error;
        if (!(error = integer("length", fault.length, 0)).empty())
            return error;
    } else {
        return "unknown kind";
    }

    // "failfirst" already carries its count.
    if (*kind != "failfirst") {
        // Stays -1 when times is absent, which means unlimited.
        long long times = -1;
        if (!(error = integer("times", times, 1)).empty())
            return error;
        fault.times = static_cast<int>(times);
    }
    // out is written only on success, so a failed parse leaves the caller's Fault untouched.
    out = fault;
    return std::string();
}

// Keeps one rule per prefix: a new fault for an existing prefix replaces it in place and keeps its
// position.
void FaultRules::set(const Fault &fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Fault &existing : m_faults) {
        if (existing.prefix == fault.prefix) {
            existing = fault;
            return;
        }
    }
    m_faults.push_back(fault);
}

void FaultRules::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

// Because set() keeps prefixes unique, stopping at the first match removes the only one; an
// unknown prefix does nothing.
void FaultRules::clear(const std::string &prefix)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (it->prefix == prefix) {
            m_faults.erase(it);
            return;
        }
    }
}

// Example: take rules "/api" and "/api_v2.php?data=news", with path "/api_v2.php" and target
// "/api_v2.php?data=news&hash=h". The first matches the path and the second matches the target;
// the second is longer, so it wins. Among prefixes of equal length the earlier rule is kept, since
// only a strictly longer one replaces best.
std::optional<Fault> FaultRules::take(const std::string &path, const std::string &target)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto best = m_faults.end();
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        const std::string &subject = it->prefix.find('?') != std::string::npos ? target : path;
        if (subject.rfind(it->prefix, 0) != 0)
            continue;
        if (best == m_faults.end() || it->prefix.size() > best->prefix.size())
            best = it;
    }
    if (best == m_faults.end())
        return std::nullopt;
    // Copied before the count changes, so the caller gets the rule as it was and the list entry
    // may be erased below.
    const Fault fault = *best;
    // With times 1 the decrement reaches 0 and the rule is removed, while this request still gets
    // its copy; -1 is never counted down.
    if (best->times > 0 && --best->times == 0)
        m_faults.erase(best);
    // A "failfirst" with a count of 0 is a rule that has already run out.
    if (fault.times == 0) {
        m_faults.erase(best);
        return std::nullopt;
    }
    return fault;
}

QJsonArray FaultRules::describe() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QJsonArray list;
    // Every field is written whatever the kind, so unused ones show their defaults; the long long
    // fields go out as JSON doubles.
    for (const Fault &fault : m_faults) {
        QJsonObject item;
        item.insert(QStringLiteral("prefix"), QString::fromStdString(fault.prefix));
        item.insert(QStringLiteral("kind"), QString::fromLatin1(kindName(fault.kind)));
        item.insert(QStringLiteral("status"), fault.status);
        item.insert(QStringLiteral("to"), QString::fromStdString(fault.to));
        item.insert(QStringLiteral("seconds"), fault.seconds);
        item.insert(QStringLiteral("after"), static_cast<double>(fault.after));
        item.insert(QStringLiteral("bytes"), static_cast<double>(fault.bytes));
        item.insert(QStringLiteral("percent"), static_cast<double>(fault.percent));
        item.insert(QStringLiteral("offset"), static_cast<double>(fault.offset));
        item.insert(QStringLiteral("count"), static_cast<double>(fault.count));
        item.insert(QStringLiteral("rate"), static_cast<double>(fault.rate));
        item.insert(QStringLiteral("times"), fault.times);
        list.append(item);
    }
    return list;
}
