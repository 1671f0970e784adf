/*
 * Serves HTTP or HTTPS for the launcher during development. bind() creates the socket and routes
 * every GET to handle() and POSTs under /_control/ to handleControl(); run() then blocks until
 * stop(). handle() logs each request, takes the fault armed for it, and lets buildReply() fill a
 * Body from the signed API, status files, redirect chains, static roots, mirrors, flood or demo
 * data. send() streams that Body, applying conditional GET, byte ranges and the fault's
 * truncation, corruption, stall, pacing or endless body. The fault rules, request log and
 * m_stopping flag are shared by all worker threads, and m_stopping lets sleeps and streams end
 * early.
 */
#include "devserver.h"

#include "demodata.h"
#include "selfsignedcert.h"
#include "storage/safepath.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

namespace {

// The backend's copy of the launcher's signing salt.
constexpr char signingSalt[] = "R7mQ2xLp9TzB4wKc";

// Monotonic milliseconds; only differences from m_startMs are used, so the epoch does not matter.
long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

QString fromStd(const std::string &text)
{
    // The explicit length keeps embedded NUL bytes from ending the text early.
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

std::string contentTypeFor(const QString &path)
{
    // The suffix is lower-cased, so "NEWS.PNG" is still image/png; an unknown suffix, or none,
    // falls through to octet-stream.
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("txt") || suffix == QLatin1String("lst") || suffix == QLatin1String("hash"))
        return "text/plain";
    if (suffix == QLatin1String("json"))
        return "application/json";
    if (suffix == QLatin1String("png"))
        return "image/png";
    if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
        return "image/jpeg";
    return "application/octet-stream";
}

// A single "bytes=" range against a body of `size` bytes. Returns false when
// the header asks for something else (several ranges, another unit, bad
// syntax), which is answered with the whole body; `satisfiable` is cleared
// when the range lies beyond the body.
bool parseRange(const std::string &header, long long size, long long &first, long long &last, bool &satisfiable)
{
    // Worked cases with size 1000: "bytes=0-99" gives 0..99; "bytes=5-2000" clamps last to 999;
    // "bytes=-300" gives 700..999; "bytes=1000-" is unsatisfiable; "bytes=-" and "bytes=1-2,4-5"
    // return false.
    static const QRegularExpression pattern(QStringLiteral("^bytes=(\\d*)-(\\d*)$"));
    const QRegularExpressionMatch match = pattern.match(fromStd(header).trimmed());
    if (!match.hasMatch())
        return false;
    const QString from = match.captured(1);
    const QString to = match.captured(2);
    // Set here so a value the caller left in `satisfiable` never decides the outcome.
    satisfiable = true;
    if (from.isEmpty()) {
        if (to.isEmpty())
            return false;
        const long long suffix = to.toLongLong();
        // A suffix of zero, or any suffix against an empty body, selects no bytes and is answered
        // 416.
        if (suffix <= 0 || size == 0) {
            satisfiable = false;
            return true;
        }
        // A suffix longer than the body starts at byte 0: size 300 with "-500" gives 0..299.
        first = std::max(0LL, size - suffix);
        last = size - 1;
        return true;
    }
    first = from.toLongLong();
    last = to.isEmpty() ? size - 1 : std::min(to.toLongLong(), size - 1);
    if (first >= size || last < first)
        satisfiable = false;
    return true;
}

// A file's validators as a static web server gives them: an entity tag made
// of size and modification time, and the modification time in HTTP's form.
std::string entityTag(const QFileInfo &info)
{
    // Hex size and hex millisecond mtime, e.g. a 4096-byte file gives "1000-<mtime>"; the tag
    // changes whenever either changes.
    return "\"" + QByteArray::number(info.size(), 16).toStdString() + "-" +
           QByteArray::number(info.lastModified().toMSecsSinceEpoch(), 16).toStdString() + "\"";
}

std::string httpDate(const QDateTime &time)
{
    // The C locale keeps day and month names in English whatever the system locale is, and the
    // time is converted to UTC first.
    return QLocale::c().toString(time.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss")).toStdString() + " GMT";
}

// Whether a conditional GET may be answered 304: If-None-Match decides when
// it is sent (RFC 9110), else an If-Modified-Since not older than the file.
bool notModified(const httplib::Request &request, const QFileInfo &info)
{
    // The search is a substring match, so a tag listed among others or prefixed with W/ still
    // counts as a match.
    if (request.has_header("If-None-Match")) {
        const std::string tags = request.get_header_value("If-None-Match");
        return tags == "*" || tags.find(entityTag(info)) != std::string::npos;
    }
    if (!request.has_header("If-Modified-Since"))
        return false;
    const QString text = fromStd(request.get_header_value("If-Modified-Since"));
    if (!text.endsWith(QLatin1String(" GMT")))
        return false;
    // " GMT" is removed before parsing and the result is then marked UTC; text that fails to parse
    // gives an invalid date and so no 304.
    QDateTime since = QLocale::c().toDateTime(text.chopped(4), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss"));
    since.setTimeSpec(Qt::UTC);
    // Compared in whole seconds because HTTP dates carry no milliseconds; a file modified within
    // the same second as `since` still counts as unchanged.
    return since.isValid() && info.lastModified().toSecsSinceEpoch() <= since.toSecsSinceEpoch();
}

} // namespace

// What buildReply() decides and send() turns into a response: either in-memory `data` or a `file`
// path streamed from disk. Ranges are honoured only where `allowRange` is set.
struct DevServer::Body
{
    int status = 200;
    std::string contentType = "text/plain";
    std::string data; // the body, unless `file` is set
    QString file;
    bool allowRange = false;
};

// The start time is the zero for each log entry's "ms" and for the demo status curves.
DevServer::DevServer(const DevServerConfig &config) : m_config(config), m_startMs(nowMs()) {}

DevServer::~DevServer() = default;

std::string DevServer::baseUrl() const
{
    // Uses m_port, so the result is meaningful only after a successful bind().
    return std::string(m_config.tls ? "https://" : "http://") + m_config.host + ":" + std::to_string(m_port);
}

std::string DevServer::certificatePem() const
{
    // Empty for plain HTTP or before bind() has made the certificate.
    return m_cert ? m_cert->certificatePem() : std::string();
}

bool DevServer::bind(std::string &error)
{
    if (m_config.tls) {
        // A fresh self-signed certificate is made on each TLS bind; clients fetch it through
        // certificatePem().
        m_cert = std::make_unique<SelfSignedCert>();
        if (!m_cert->isValid()) {
            error = "cannot make a TLS certificate";
            return false;
        }
        m_server = std::make_unique<httplib::SSLServer>(m_cert->cert(), m_cert->key());
    } else {
        m_server = std::make_unique<httplib::Server>();
    }
    if (!m_server->is_valid()) {
        error = "cannot set up the server";
        return false;
    }

    // At least 16 workers whatever the configuration says, so slow or stalled transfers cannot
    // take every thread.
    const size_t threads = static_cast<size_t>(std::max(16, m_config.threads));
    // The library calls this factory to create its worker pool.
    m_server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // Idle connections must not hold workers (or a stop) for long; busy ones
    // may carry many requests, as with a real web server.
    m_server->set_keep_alive_timeout(2);
    m_server->set_keep_alive_max_count(1000);
    m_server->set_tcp_nodelay(true);
    m_server->set_read_timeout(5);
    m_server->set_write_timeout(5);

    // The pattern catches every GET; handle() forwards /_control/ paths itself, so control
    // endpoints answer both GET and POST.
    m_server->Get(".*",
                  [this](const httplib::Request &request, httplib::Response &response) { handle(request, response); });
    m_server->Post("/_control/.*", [this](const httplib::Request &request, httplib::Response &response) {
        handleControl(request, response);
    });

    // Port 0 asks for any free port; a fixed port that fails to bind is recorded as -1, so both
    // failures reach the check below.
    if (m_config.port == 0) {
        m_port = m_server->bind_to_any_port(m_config.host);
    } else {
        m_port = m_server->bind_to_port(m_config.host, m_config.port) ? m_config.port : -1;
    }
    if (m_port <= 0) {
        error = "cannot bind " + m_config.host + ":" + std::to_string(m_config.port);
        return false;
    }
    return true;
}

bool DevServer::run()
{
    // m_inRun is set before m_stopping is read, so stop() either sees m_inRun and waits for
    // listening, or this check sees m_stopping and skips listening altogether.
    m_inRun = true;
    if (m_stopping) {
        m_inRun = false;
        return true;
    }
    const bool ok = m_server->listen_after_bind();
    m_inRun = false;
    // A listen that ends because of stop() counts as success.
    return ok || m_stopping;
}

void DevServer::stop()
{
    // When run() is not active, setting the flag is enough: a later run() returns at once.
    m_stopping = true;
    // The library ignores a stop that comes before it listens; wait for that.
    while (m_inRun) {
        if (m_server->is_running()) {
            m_server->stop();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Sleeps in slices of at most 20 ms so stop() is noticed quickly. Returns true once the full time
// has passed and false when stopping; for example, 0.05 s takes three slices. A zero or negative
// time returns true at once unless a stop has already begun.
bool DevServer::sleepFor(double seconds) const
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
    while (!m_stopping) {
        const steady_clock::duration left = deadline - steady_clock::now();
        if (left <= steady_clock::duration::zero())
            return true;
        std::this_thread::sleep_for(std::min<steady_clock::duration>(left, milliseconds(20)));
    }
    return false;
}

void DevServer::handle(const httplib::Request &request, httplib::Response &response)
{
    if (request.path.rfind("/_control/", 0) == 0) {
        handleControl(request, response);
        return;
    }

    QJsonObject entry;
    // The entry is logged before the reply is built, with status 0, so a stalled request is
    // already visible in /_control/log.
    entry.insert(QStringLiteral("ms"), static_cast<double>(nowMs() - m_startMs));
    entry.insert(QStringLiteral("method"), fromStd(request.method));
    entry.insert(QStringLiteral("target"), fromStd(request.target));
    entry.insert(QStringLiteral("path"), fromStd(request.path));
    const size_t question = request.target.find('?');
    entry.insert(QStringLiteral("query"),
                 question == std::string::npos ? QString() : fromStd(request.target.substr(question + 1)));
    QJsonObject params;
    for (const auto &param : request.params) {
        // When a parameter name repeats, only its first value is kept.
        if (!params.contains(fromStd(param.first)))
            params.insert(fromStd(param.first), fromStd(param.second));
    }
    entry.insert(QStringLiteral("params"), params);
    QJsonObject headers;
    for (const auto &header : request.headers) {
        const QString name = fromStd(header.first).toLower();
        // The library files the peer's addresses among the headers.
        if (name.startsWith(QLatin1String("remote_")) || name.startsWith(QLatin1String("local_")))
            continue;
        headers.insert(name, fromStd(header.second));
    }
    entry.insert(QStringLiteral("headers"), headers);
    entry.insert(QStringLiteral("userAgent"), fromStd(request.get_header_value("User-Agent")));
    entry.insert(QStringLiteral("range"), fromStd(request.get_header_value("Range")));
    entry.insert(QStringLiteral("remotePort"), request.remote_port);
    entry.insert(QStringLiteral("status"), 0);
    // The returned index is used to fill in the real status once the reply is known.
    const size_t index = m_log.add(entry);

    // The library would cut every reply, error pages and redirects included,
    // to a requested range by itself; ranges are applied in send() instead,
    // and only to files.
    const_cast<httplib::Request &>(request).ranges.clear();

    // The fault armed for this request's path and target, if any.
    const std::optional<Fault> fault = m_faults.take(request.path, request.target);
    Body body;
    if (fault && fault->kind == FaultKind::Status) {
        body.status = fault->status;
        body.data = "fault: status " + std::to_string(fault->status) + "\n";
    } else if (fault && fault->kind == FaultKind::Redirect) {
        body.status = fault->status;
        response.set_header("Location", fault->to);
        body.data.clear();
    } else if (fault && fault->kind == FaultKind::RedirectLoop) {
        body.status = fault->status;
        // The Location is the request's own target, so a client that follows it repeats the same
        // request forever.
        response.set_header("Location", request.target);
        body.data.clear();
    } else {
        // A stall without an `after` position delays the whole reply before it is built; a stop
        // during the wait answers 503 instead.
        if (fault && fault->kind == FaultKind::Stall && fault->after < 0 && !sleepFor(fault->seconds)) {
            response.status = 503;
            response.set_content("stopping\n", "text/plain");
            m_log.setStatus(index, response.status);
            return;
        }
        buildReply(request, response, body);
    }
    // The fault is passed on even for status and redirect bodies, so their small bodies can be
    // truncated or slowed too.
    send(request, response, body, fault ? &*fault : nullptr);
    m_log.setStatus(index, response.status);
}

void DevServer::handleControl(const httplib::Request &request, httplib::Response &response)
{
    std::map<std::string, std::string> args;
    for (const auto &param : request.params)
        args.emplace(param.first, param.second);

    const std::string &path = request.path;
    const auto json = [&response](const QJsonArray &array) {
        response.set_content(QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString(), "application/json");
    };
    if (path == "/_control/fault") {
        Fault fault;
        // An empty string from parse() means the fault is valid; anything else is sent back as a
        // 400 body.
        const std::string error = FaultRules::parse(args, fault);
        if (!error.empty()) {
            response.status = 400;
            response.set_content(error + "\n", "text/plain");
            return;
        }
        m_faults.set(fault);
        response.set_content("ok\n", "text/plain");
    } else if (path == "/_control/clear") {
        const auto prefix = args.find("prefix");
        // With a prefix only the matching rules are cleared, without one every rule is cleared.
        if (prefix != args.end())
            m_faults.clear(prefix->second);
        else
            m_faults.clear();
        response.set_content("ok\n", "text/plain");
    } else if (path == "/_control/faults") {
        json(m_faults.describe());
    } else if (path == "/_control/log") {
        json(m_log.entries());
    } else if (path == "/_control/log/clear") {
        m_log.clear();
        response.set_content("ok\n", "text/plain");
    } else {
        response.status = 404;
        response.set_content("unknown control endpoint\n", "text/plain");
    }
}

// Tries the routes in a fixed order: API, ping, serv status, serv.php, redirect chains, static
// roots, mirrors, flood pictures, demo files, then 404. Returns true when some route produced a
// body.
bool DevServer::buildReply(const httplib::Request &request, httplib::Response &response, Body &body)
{
    // Status numbers are 1 to 6 digits and chain hops 1 to 4 digits, which keeps toInt() within
    // range.
    static const QRegularExpression statusPath(QStringLiteral("^/serv(\\d{1,6})\\.txt$"));
    static const QRegularExpression chainPath(QStringLiteral("^/_chain/(\\d{1,4})(/.*)$"));
    static const QRegularExpression digits(QStringLiteral("^\\d{1,6}$"));

    const QString path = fromStd(request.path);
    if (path == QLatin1String("/api_v2.php")) {
        apiReply(request, response, body);
        return true;
    }
    if (path == QLatin1String("/ping.txt")) {
        if (!staticFile(QStringLiteral("ping.txt"), body))
            body.data = "ok\n";
        return true;
    }
    QRegularExpressionMatch match = statusPath.match(path);
    if (match.hasMatch())
        return statusFile(match.captured(1), response, body);
    if (path == QLatin1String("/serv.php")) {
        const QString id = fromStd(request.get_param_value("id"));
        if (digits.match(id).hasMatch())
            return statusFile(id, response, body);
        body.status = 404;
        body.data = "no such server\n";
        return false;
    }
    match = chainPath.match(path);
    if (match.hasMatch()) {
        // /_chain/N/rest answers N redirects in a row before /rest itself.
        const int hops = match.captured(1).toInt();
        const std::string rest = match.captured(2).toStdString();
        const size_t question = request.target.find('?');
        const std::string query = question == std::string::npos ? std::string() : request.target.substr(question);
        // "/_chain/0/..." matches the pattern but is refused here.
        if (hops < 1) {
            body.status = 404;
            body.data = "a chain has at least one hop\n";
            return false;
        }
        body.status = 302;
        body.data.clear();
        response.set_header("Location", (hops == 1 ? rest : "/_chain/" + std::to_string(hops - 1) + rest) + query);
        return true;
    }
    // The leading slash is dropped; staticFile() refuses paths that are not safe relative paths.
    if (staticFile(path.mid(1), body))
        return true;
    // The demo's mirrors: the same static tree under /mirror/N/.
    static const QRegularExpression mirrorPath(QStringLiteral("^/mirror/[1-9]/(.+)$"));
    // Mirrors are tried only after the direct path fails, and only for mirror numbers 1 to 9.
    match = mirrorPath.match(path);
    if (match.hasMatch() && staticFile(match.captured(1), body))
        return true;
    if (path.startsWith(QLatin1String("/flood/"))) {
        if (std::optional<QByteArray> picture = Flood::picture(path)) {
            body.data = picture->toStdString();
            body.contentType = contentTypeFor(path);
            return true;
        }
    }
    if (m_config.demo && path.startsWith(QLatin1String("/demo/"))) {
        if (const std::optional<QByteArray> demo = Demo::file(path.mid(6))) {
            body.data = demo->toStdString();
            body.contentType = contentTypeFor(path);
            // Demo bodies live in memory but still honour ranges, so resumed downloads of the demo
            // installer can be exercised.
            body.allowRange = true;
            return true;
        }
    }
    body.status = 404;
    body.data = "not found\n";
    return false;
}

void DevServer::apiReply(const httplib::Request &request, httplib::Response &response, Body &body)
{
    Q_UNUSED(response)
    if (!request.has_param("data") || !request.has_param("hash") || !request.has_param("sig")) {
        body.status = 403;
        body.data = "unsigned request\n";
        return;
    }
    const std::string data = request.get_param_value("data");
    // The expected hash is the lower-case hex MD5 of data, sig and the salt concatenated in that
    // order; the comparison is exact, so upper-case hex is refused.
    const std::string expected =
        QCryptographicHash::hash(QByteArray::fromStdString(data + request.get_param_value("sig") + signingSalt),
                                 QCryptographicHash::Md5)
            .toHex()
            .toStdString();
    if (request.get_param_value("hash") != expected) {
        body.status = 403;
        body.data = "bad signature\n";
        return;
    }

    // The operation must be 1 to 64 lower-case letters, digits or underscores before it is used as
    // a file name below.
    static const QRegularExpression operation(QStringLiteral("^[a-z0-9_]{1,64}$"));
    const QString op = fromStd(data);
    if (!operation.match(op).hasMatch()) {
        body.status = 404;
        body.data = "unknown operation\n";
        return;
    }
    body.contentType = "application/json";
    // Sources in priority order: an <op>.json in apiDir, then flood data, then demo data, then the
    // built-in ping, then 404.
    if (!m_config.apiDir.isEmpty()) {
        QFile file(QDir(m_config.apiDir).filePath(op + QStringLiteral(".json")));
        if (file.open(QIODevice::ReadOnly)) {
            // Replies name this server's own URLs (pictures, installer) through
            // {{base}}, since the port is only known at run time.
            std::string text = file.readAll().toStdString();
            const std::string base = baseUrl();
            for (size_t at = text.find("{{base}}"); at != std::string::npos; at = text.find("{{base}}", at)) {
                text.replace(at, 8, base);
                at += base.size();
            }
            body.data = text;
            return;
        }
    }
    // Each "news" call takes the next generation number atomically, so successive flood news
    // replies differ; other operations always use 0.
    const int generation = op == QLatin1String("news") ? m_floodGeneration++ : 0;
    if (std::optional<std::string> flood = Flood::apiReply(op, baseUrl(), m_config.flood, generation)) {
        body.data = std::move(*flood);
        return;
    }
    if (m_config.demo) {
        if (std::optional<std::string> demo = Demo::apiReply(op, baseUrl(), m_config.demoUpdate)) {
            body.data = std::move(*demo);
            return;
        }
    }
    if (op == QLatin1String("ping")) {
        QJsonObject ping;
        // With no configured cdn, the server's own root with a trailing slash is used.
        ping.insert(QStringLiteral("cdn"), m_config.cdn.isEmpty() ? fromStd(baseUrl() + "/") : m_config.cdn);
        QStringList mirrors = m_config.cdnMirrors;
        if (mirrors.isEmpty() && m_config.demo) {
            // These two mirror URLs are served by buildReply()'s /mirror/N/ route from the same
            // static roots.
            for (const char *mirror : {"/mirror/1/", "/mirror/2/"})
                mirrors.append(fromStd(baseUrl() + mirror));
        }
        if (!mirrors.isEmpty())
            ping.insert(QStringLiteral("cdn_mirrors"), QJsonArray::fromStringList(mirrors));
        body.data = QJsonDocument(ping).toJson(QJsonDocument::Compact).toStdString();
        return;
    }
    // Resets the JSON type set above so the 404 body is sent as plain text.
    body.contentType = "text/plain";
    body.status = 404;
    body.data = "unknown operation\n";
}

// Looks first for servN.txt in apiDir, then for demo text, otherwise answers 404. The number is
// used as given in the file name but through toInt() for the demo, so "007" reads serv007.txt yet
// demo server 7.
bool DevServer::statusFile(const QString &number, httplib::Response &response, Body &body)
{
    Q_UNUSED(response)
    if (!m_config.apiDir.isEmpty()) {
        QFile file(QDir(m_config.apiDir).filePath(QStringLiteral("serv%1.txt").arg(number)));
        if (file.open(QIODevice::ReadOnly)) {
            body.data = file.readAll().toStdString();
            return true;
        }
    }
    if (m_config.demo) {
        // The demo count depends on the seconds since the server started, so repeated polls see it
        // drift.
        if (std::optional<std::string> demo = Demo::statusText(number.toInt(), double(nowMs() - m_startMs) / 1000.0)) {
            body.data = std::move(*demo);
            return true;
        }
    }
    body.status = 404;
    body.data = "no such server\n";
    return false;
}

// Searches the roots in order and the first regular file wins; only the path is recorded, and
// send() opens and streams the file.
bool DevServer::staticFile(const QString &relativePath, Body &body)
{
    if (!isSafeRelativePath(relativePath))
        return false;
    for (const QString &root : m_config.contentDirs) {
        // An empty result from safeJoin() means the path was refused for this root.
        const QString candidate = safeJoin(root, relativePath);
        if (!candidate.isEmpty() && QFileInfo(candidate).isFile()) {
            body.file = candidate;
            body.contentType = contentTypeFor(candidate);
            body.allowRange = true;
            return true;
        }
    }
    return false;
}

void DevServer::send(const httplib::Request &request, httplib::Response &response, Body &body, const Fault *fault)
{
    // State shared by the content-provider lambdas through a shared_ptr, so it outlives send()
    // until the library has finished streaming.
    struct Stream
    {
        std::shared_ptr<QFile> file;
        std::string data;
        std::string buffer;
        long long start = 0; // where the body begins in the file or data
        long long length = 0;
        long long truncateAt = 0;
        long long corruptFrom = 0;
        long long corruptTo = 0;
        long long stallAfter = -1;
        double stallSeconds = 0;
        bool stalled = false;
        long long rate = 0;
        std::chrono::steady_clock::time_point began;
    };
    auto stream = std::make_shared<Stream>();
    // A slow body keeps to its rate: a chunk is handed over no earlier than
    // the time its last byte is due.
    const auto paceTo = [this, stream](long long end) {
        const Stream &s = *stream;
        if (s.rate <= 0)
            return true;
        const double due = double(end) / double(s.rate);
        const double wait = due - std::chrono::duration<double>(std::chrono::steady_clock::now() - s.began).count();
        return wait <= 0 || sleepFor(wait);
    };

    long long size = static_cast<long long>(body.data.size());
    if (!body.file.isEmpty()) {
        stream->file = std::make_shared<QFile>(body.file);
        if (!stream->file->open(QIODevice::ReadOnly)) {
            response.status = 500;
            response.set_content("cannot read the file\n", "text/plain");
            return;
        }
        size = stream->file->size();
        // Validators and 304 apply only to plain 200 file replies without a fault, so faults
        // always get a full body.
        if (body.status == 200 && !fault) {
            const QFileInfo info(body.file);
            response.set_header("ETag", entityTag(info));
            response.set_header("Last-Modified", httpDate(info.lastModified()));
            if (notModified(request, info)) {
                response.status = 304;
                // The 304 is returned without a body.
                return;
            }
        }
    } else {
        stream->data = std::move(body.data);
    }

    response.status = body.status;
    stream->length = size;
    if (body.allowRange) {
        response.set_header("Accept-Ranges", "bytes");
        long long first = 0;
        long long last = 0;
        bool satisfiable = true;
        const bool ignoreRange = fault && fault->kind == FaultKind::IgnoreRange;
        // Ranges apply only to 200 replies. With size 1000, "bytes=100-199" gives 206,
        // "Content-Range: bytes 100-199/1000", start 100 and length 100.
        if (body.status == 200 && !ignoreRange && request.has_header("Range") &&
            parseRange(request.get_header_value("Range"), size, first, last, satisfiable)) {
            if (fault && fault->kind == FaultKind::WrongRange) {
                // WrongRange still answers 206 but claims and sends the whole body, whatever was
                // asked for.
                first = 0;
                last = size - 1;
                satisfiable = size > 0;
            }
            if (!satisfiable) {
                response.status = 416;
                response.set_header("Content-Range", "bytes */" + std::to_string(size));
                response.set_content("range not satisfiable\n", "text/plain");
                return;
            }
            response.status = 206;
            response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                     std::to_string(size));
            stream->start = first;
            stream->length = last - first + 1;
        }
    }

    const long long length = stream->length;
    // Setting both limits to the length means no truncation and an empty corruption window unless
    // a fault changes them.
    stream->truncateAt = length;
    stream->corruptFrom = stream->corruptTo = length;
    if (fault) {
        switch (fault->kind) {
        case FaultKind::Truncate:
            // With length 1000: bytes 300 cuts at 300, percent 30 cuts at 300, and neither cuts at
            // 500; bytes beyond the length are clamped. Positions count within the sent body,
            // ranges included.
            if (fault->bytes >= 0)
                stream->truncateAt = std::min(fault->bytes, length);
            else if (fault->percent >= 0)
                stream->truncateAt = length * fault->percent / 100;
            else
                stream->truncateAt = length / 2;
            break;
        case FaultKind::Corrupt:
            // Offset 0 to length; without an offset the window starts at half: length 1000 and
            // count 4 invert bytes 500 to 503.
            stream->corruptFrom = fault->offset >= 0 ? std::min(fault->offset, length) : length / 2;
            stream->corruptTo = std::min(length, stream->corruptFrom + fault->count);
            break;
        case FaultKind::Stall:
            // Only a stall with `after` set is handled while streaming; the others were already
            // slept in handle().
            if (fault->after >= 0) {
                stream->stallAfter = fault->after;
                stream->stallSeconds = fault->seconds;
            }
            break;
        case FaultKind::Slow:
            stream->rate = fault->rate;
            break;
        default:
            break;
        }
    }

    if (fault && fault->kind == FaultKind::Endless) {
        // The real body first, so a client that stops reading where the body
        // it expects ends is tested too, then filler that never ends.
        stream->rate = fault->rate;
        stream->began = std::chrono::steady_clock::now();
        // A non-negative length is announced as Content-Length and the stream ends there;
        // otherwise the reply is chunked and never ends by itself.
        const long long announced = fault->length;
        auto provider = [this, stream, announced, paceTo](size_t offset, httplib::DataSink &sink) -> bool {
            Stream &s = *stream;
            const long long position = static_cast<long long>(offset);
            if (m_stopping)
                return false;
            long long chunk = 64 * 1024;
            // About 20 chunks per second at the given rate, so rate 1000 gives 50-byte chunks;
            // each chunk is at least one byte.
            if (s.rate > 0)
                chunk = std::max(1LL, s.rate / 20);
            if (announced >= 0)
                chunk = std::min(chunk, announced - position);
            if (chunk <= 0)
                return false;
            // The chunk starts as filler, and the part still inside the real body is then copied
            // over it.
            s.buffer.assign(static_cast<size_t>(chunk), 'x');
            // How much of this chunk comes from the real body; zero once the position passes its
            // length.
            const long long real = std::max(0LL, std::min(chunk, s.length - position));
            if (real > 0 && s.file) {
                if (!s.file->seek(s.start + position) || s.file->read(s.buffer.data(), real) != real)
                    return false;
            } else if (real > 0) {
                std::memcpy(s.buffer.data(), s.data.data() + s.start + position, static_cast<size_t>(real));
            }
            if (!sink.write(s.buffer.data(), s.buffer.size()))
                return false;
            return paceTo(position + chunk);
        };
        if (fault->length >= 0) {
            response.set_content_provider(
                static_cast<size_t>(fault->length), body.contentType,
                [provider](size_t offset, size_t, httplib::DataSink &sink) { return provider(offset, sink); });
        } else {
            response.set_chunked_content_provider(body.contentType, provider);
        }
        return;
    }

    // An empty body is set directly, since there is nothing to stream.
    if (length == 0) {
        response.set_content(std::string(), body.contentType);
        return;
    }
    // Pacing counts from here, not from when the request arrived.
    stream->began = std::chrono::steady_clock::now();
    response.set_content_provider(
        static_cast<size_t>(length), body.contentType,
        [this, stream, paceTo](size_t offset, size_t, httplib::DataSink &sink) -> bool {
            Stream &s = *stream;
            const long long position = static_cast<long long>(offset);
            if (m_stopping)
                return false;
            // The stall happens once, at the first chunk that starts at or after stallAfter.
            if (s.stallAfter >= 0 && !s.stalled && position >= s.stallAfter) {
                s.stalled = true;
                if (!sleepFor(s.stallSeconds))
                    return false;
            }
            // Returning false closes the connection: the client sees a body
            // shorter than its Content-Length.
            if (position >= s.truncateAt)
                return false;
            // Each chunk is the smallest of the remainder, 64 KiB, the truncation point, the stall
            // point and a twentieth of the rate.
            long long chunk = std::min<long long>(s.length - position, 64 * 1024);
            chunk = std::min(chunk, s.truncateAt - position);
            if (s.stallAfter >= 0 && !s.stalled)
                chunk = std::min(chunk, s.stallAfter - position);
            if (s.rate > 0)
                chunk = std::min(chunk, std::max(1LL, s.rate / 20));
            if (chunk <= 0)
                return false;
            s.buffer.resize(static_cast<size_t>(chunk));
            if (s.file) {
                if (!s.file->seek(s.start + position) || s.file->read(s.buffer.data(), chunk) != chunk)
                    return false;
            } else {
                std::memcpy(s.buffer.data(), s.data.data() + s.start + position, static_cast<size_t>(chunk));
            }
            // Only the overlap between this chunk and the corruption window is inverted, so a
            // window that spans two chunks is handled correctly.
            for (long long at = std::max(position, s.corruptFrom); at < std::min(position + chunk, s.corruptTo); ++at)
                s.buffer[static_cast<size_t>(at - position)] ^= static_cast<char>(0xFF);
            if (!sink.write(s.buffer.data(), static_cast<size_t>(chunk)))
                return false;
            return paceTo(position + chunk);
        });
}
