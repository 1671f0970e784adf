/*
 * Runs nginx as a child process that keeps all its files in one temporary folder. start() finds
 * the program, makes the folder and a self-signed P-256 certificate with openssl, then calls
 * startOnce() up to five times. Each attempt picks two ports, writes nginx.conf from the
 * deployment's server block with its placeholders filled in, launches nginx and waits for its pid
 * file. requests(), errorLog() and clearRequests() then read the logs in that folder, and
 * clearRequests() moves an offset that requests() reads from. stop() ends the process, first
 * politely and then by force, and the destructor calls it.
 */
#include "support/nginxprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTcpServer>

#include <unistd.h>

namespace {

// A missing or unreadable file gives an empty array. Callers take that as "not there yet" for the
// pid file and as an error for the server block.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Two ports that were free a moment ago. nginx cannot pick its own, so a
// port taken in between shows as "Address already in use" and start() picks
// again.
bool freePorts(quint16 *a, quint16 *b)
{
    // Both servers listen at the same time, so the two ports differ. They close when the function
    // returns, which frees the ports again for nginx to bind.
    QTcpServer first, second;
    if (!first.listen(QHostAddress::LocalHost) || !second.listen(QHostAddress::LocalHost))
        return false;
    *a = first.serverPort();
    *b = second.serverPort();
    return true;
}

} // namespace

// The root is made absolute because it is written into nginx.conf, and nginx runs with the
// temporary folder as its prefix. A worker count below one becomes one.
NginxProcess::NginxProcess(const QString &root, int workers)
    : m_root(QFileInfo(root).absoluteFilePath()), m_workers(qMax(1, workers))
{
}

NginxProcess::~NginxProcess()
{
    stop();
}

// Looks in PATH first, then in /usr/sbin alone. The result is empty when neither place has the
// program.
QString NginxProcess::program()
{
    const QString inPath = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    if (!inPath.isEmpty())
        return inPath;
    return QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin")});
}

// Uses the port picked by the last start attempt, which is 0 before start().
QString NginxProcess::httpUrl(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_httpPort).arg(path);
}

QString NginxProcess::httpsUrl(const QString &path) const
{
    return QStringLiteral("https://127.0.0.1:%1%2").arg(m_httpsPort).arg(path);
}

// Builds the whole nginx.conf around the server block whose path is fixed at build time. It must
// run after the ports are picked and after start() has made the certificate, key and tmp folder it
// names.
bool NginxProcess::writeConfig(QString *error)
{
    const QString dir = m_dir->path();
    QByteArray block = readFile(QStringLiteral(KESTRIN_NGINX_SERVER_BLOCK));
    if (block.isEmpty()) {
        *error = QStringLiteral("cannot read %1").arg(QStringLiteral(KESTRIN_NGINX_SERVER_BLOCK));
        return false;
    }
    block.replace("@HTTPS_LISTEN@", "127.0.0.1:" + QByteArray::number(m_httpsPort))
        .replace("@HTTP_LISTEN@", "127.0.0.1:" + QByteArray::number(m_httpPort))
        .replace("@CERT@", QFile::encodeName(dir + QStringLiteral("/cert.pem")))
        .replace("@KEY@", QFile::encodeName(dir + QStringLiteral("/key.pem")))
        .replace("@ROOT@", QFile::encodeName(m_root));

    const QByteArray d = QFile::encodeName(dir);
    QByteArray config;
    // The workers must read files in folders that only we may enter.
    if (::geteuid() == 0)
        config += "user root root;\n";
    // The access log format writes five space-separated fields per request, and requests() splits
    // them back. The stream and rate lines appear only when their setting is above 0, so 0 keeps
    // nginx's default. Every temp path points under tmp/, so nginx needs no system folder.
    config += "daemon off;\n"
              "worker_processes " +
              QByteArray::number(m_workers) +
              ";\n"
              "pid " +
              d + "/nginx.pid;\n" + "error_log " + d +
              "/error.log info;\n"
              "events { worker_connections 1024; }\n"
              "http {\n"
              "    log_format kestrin '$request_method $uri $server_protocol $status $body_bytes_sent';\n"
              "    access_log " +
              d + "/access.log kestrin;\n" +
              (m_maxStreams > 0 ? "    http2_max_concurrent_streams " + QByteArray::number(m_maxStreams) + ";\n"
                                : QByteArray()) +
              (m_responseRate > 0 ? "    limit_rate " + QByteArray::number(m_responseRate) + ";\n" : QByteArray()) +
              "    client_body_temp_path " + d + "/tmp/body;\n    proxy_temp_path " + d +
              "/tmp/proxy;\n    fastcgi_temp_path " + d + "/tmp/fastcgi;\n    uwsgi_temp_path " + d +
              "/tmp/uwsgi;\n    scgi_temp_path " + d + "/tmp/scgi;\n" + block + "}\n";
    QFile file(dir + QStringLiteral("/nginx.conf"));
    // A short write counts as a failure, so nginx is never started on a truncated configuration.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config) != config.size()) {
        *error = QStringLiteral("cannot write nginx.conf");
        return false;
    }
    return true;
}

bool NginxProcess::start(int timeoutMs)
{
    const QString nginx = program();
    if (nginx.isEmpty()) {
        m_error = QStringLiteral("nginx is not installed (scripts/deps.sh installs it)");
        return false;
    }
    // Replacing the unique_ptr drops any earlier folder, so logs and offsets from a previous run
    // do not carry over.
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid() || !QDir().mkpath(m_dir->filePath(QStringLiteral("tmp")))) {
        m_error = QStringLiteral("cannot make a temporary folder");
        return false;
    }

    // A P-256 key is made in milliseconds, an RSA key takes a while.
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-keyout"),
                   m_dir->filePath(QStringLiteral("key.pem")), QStringLiteral("-out"),
                   m_dir->filePath(QStringLiteral("cert.pem"))});
    // The output is merged, so on failure the message carries openssl's own output followed by
    // QProcess's error string.
    if (!openssl.waitForFinished(timeoutMs) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0) {
        m_error = QStringLiteral("openssl could not make a certificate: ") + QString::fromLocal8Bit(openssl.readAll()) +
                  openssl.errorString();
        return false;
    }

    // Another program can take a port between freePorts() and nginx binding it. Only that case is
    // retried with fresh ports; any other failure returns false at once.
    for (int attempt = 0; attempt < 5; ++attempt) {
        bool portTaken = false;
        if (startOnce(timeoutMs, &portTaken))
            return true;
        if (!portTaken)
            return false;
    }
    return false;
}

bool NginxProcess::startOnce(int timeoutMs, bool *portTaken)
{
    const QString dir = m_dir->path();
    // Removing the last attempt's pid file and error log means the checks below see only this
    // attempt.
    QFile::remove(dir + QStringLiteral("/nginx.pid"));
    QFile::remove(dir + QStringLiteral("/error.log"));
    if (!freePorts(&m_httpPort, &m_httpsPort)) {
        m_error = QStringLiteral("no free port");
        return false;
    }
    if (!writeConfig(&m_error))
        return false;

    // nginx's stderr passes through to the test's stderr, and its stdout is discarded. -e names
    // the error log used before the configuration has been read.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.start(program(),
                    {QStringLiteral("-p"), dir + QLatin1Char('/'), QStringLiteral("-c"),
                     dir + QStringLiteral("/nginx.conf"), QStringLiteral("-e"), dir + QStringLiteral("/error.log")});
    if (!m_process.waitForStarted(timeoutMs)) {
        m_error = QStringLiteral("cannot start nginx: ") + m_process.errorString();
        return false;
    }
    // nginx writes its pid file after it has bound its ports, and exits at
    // once when it cannot.
    const QDeadlineTimer deadline(timeoutMs);
    // Polls every 20 ms. A nonempty pid file means nginx is up. If waitForFinished returns true,
    // nginx has ended, and the loop falls through to reading its error log.
    while (!m_process.waitForFinished(20)) {
        if (!readFile(dir + QStringLiteral("/nginx.pid")).trimmed().isEmpty())
            return true;
        if (deadline.hasExpired()) {
            m_error = QStringLiteral("nginx did not come up");
            // Stops the process that never came up, so the next attempt and the destructor find it
            // not running.
            stop();
            return false;
        }
    }
    const QByteArray log = readFile(dir + QStringLiteral("/error.log"));
    *portTaken = log.contains("Address already in use");
    m_error = QStringLiteral("nginx ended at start: ") + QString::fromLocal8Bit(log.right(2000));
    return false;
}

void NginxProcess::stop()
{
    // Returns at once when nothing runs, so calling it after an explicit stop(), as the destructor
    // does, has no effect.
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // Waits 5 s after terminate(), then kills nginx and waits up to 5 s more.
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QList<NginxProcess::Request> NginxProcess::requests() const
{
    QList<Request> out;
    if (!m_dir)
        return out;
    QFile log(m_dir->filePath(QStringLiteral("access.log")));
    // The offset is clamped to the file's size, so a log shorter than the offset reads as no
    // requests.
    if (!log.open(QIODevice::ReadOnly) || !log.seek(qMin(m_logOffset, log.size())))
        return out;
    while (!log.atEnd()) {
        const QList<QByteArray> fields = log.readLine().trimmed().split(' ');
        // Lines that do not split into exactly five fields are skipped. For example, "GET /a.txt
        // HTTP/2.0 200 17" gives method GET, path /a.txt, protocol HTTP/2.0, status 200 and 17
        // body bytes.
        if (fields.size() != 5)
            continue;
        Request request;
        request.method = QString::fromLatin1(fields[0]);
        request.path = QString::fromUtf8(fields[1]);
        request.protocol = QString::fromLatin1(fields[2]);
        request.status = fields[3].toInt();
        request.bodyBytes = fields[4].toLongLong();
        out << request;
    }
    return out;
}

QByteArray NginxProcess::errorLog() const
{
    return m_dir ? readFile(m_dir->filePath(QStringLiteral("error.log"))) : QByteArray();
}

void NginxProcess::clearRequests()
{
    // Records the log's current size instead of truncating the file, so nginx keeps appending to
    // the same log. Before start() this does nothing.
    if (m_dir)
        m_logOffset = QFileInfo(m_dir->filePath(QStringLiteral("access.log"))).size();
}
