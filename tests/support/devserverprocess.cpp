/*
 * Runs kestrin-devserver as a child process, learns its port from the first line it prints, and
 * then talks to its /_control/ endpoints over HTTP with cpp-httplib. start() must succeed before
 * any control call, because m_port stays 0 until then and control() refuses with "not started".
 * setFault, clearFaults, clearLog and both log readers all go through control(), and each failure
 * leaves its reason in m_error. The destructor stops the server.
 */
#include "support/devserverprocess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

#include <httplib.h>

DevServerProcess::DevServerProcess() : DevServerProcess(Options()) {}

DevServerProcess::DevServerProcess(const Options &options) : m_options(options) {}

DevServerProcess::~DevServerProcess()
{
    stop();
}

bool DevServerProcess::start(int timeoutMs)
{
    // Same lookup as binDir() in the fixtures: KESTRIN_BIN_DIR, else the test executable's folder.
    QString binDir = qEnvironmentVariable("KESTRIN_BIN_DIR");
    if (binDir.isEmpty())
        binDir = QCoreApplication::applicationDirPath();
    const QString program = QDir(binDir).filePath(QStringLiteral("kestrin-devserver"));

    // Port 0 lets the server pick a free port and report it, so no fixed port has to be free.
    QStringList arguments{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--watch-stdin")};
    if (m_options.tls)
        arguments << QStringLiteral("--tls");
    if (!m_options.apiDir.isEmpty())
        arguments << QStringLiteral("--api") << m_options.apiDir;
    for (const QString &dir : m_options.contentDirs)
        arguments << QStringLiteral("--content") << dir;
    arguments << m_options.extraArguments;

    // Its messages go straight to the test's output; standard output carries
    // only the port line, so nothing can fill the pipe later.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(program, arguments);
    if (!m_process.waitForStarted(timeoutMs)) {
        m_error = QStringLiteral("cannot start %1: %2").arg(program, m_process.errorString());
        return false;
    }
    // The deadline starts only after the process has started, so the whole start can take up to
    // twice timeoutMs.
    const QDeadlineTimer deadline(timeoutMs);
    while (!m_process.canReadLine()) {
        // At least 1 ms is passed, so an expired remaining time never reaches waitForReadyRead as
        // 0 or below.
        if (m_process.state() != QProcess::Running || deadline.hasExpired() ||
            !m_process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())))) {
            // The port line may arrive together with the exit or the timeout, so it is checked
            // once more before giving up.
            if (m_process.canReadLine())
                break;
            m_error = QStringLiteral("kestrin-devserver printed no port");
            stop();
            return false;
        }
    }
    bool ok = false;
    // Trimming drops the newline, so "41237\n" gives 41237. Zero, anything above 65535 and a
    // non-number are refused, and the server is stopped.
    const uint port = QString::fromLatin1(m_process.readLine()).trimmed().toUInt(&ok);
    if (!ok || port == 0 || port > 65535) {
        m_error = QStringLiteral("kestrin-devserver printed no valid port");
        stop();
        return false;
    }
    m_port = static_cast<quint16>(port);
    return true;
}

bool DevServerProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return false;
    m_process.terminate();
    // A server that ignores SIGTERM for 5 seconds is killed, and that counts as an unclean stop.
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
        return false;
    }
    return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

void DevServerProcess::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(5000);
}

bool DevServerProcess::isRunning() const
{
    return m_process.state() == QProcess::Running;
}

// Before a successful start m_port is 0, so the URL ends in :0.
QString DevServerProcess::baseUrl() const
{
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(m_options.tls ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(m_port);
}

bool DevServerProcess::control(const QString &path, const QMap<QString, QString> &args, QByteArray *body) const
{
    if (!m_port) {
        m_error = QStringLiteral("not started");
        return false;
    }
    // Certificate checks are off because with tls the server uses a certificate made at start. The
    // timeouts are 5 s to connect and 10 s to read.
    httplib::Client client(baseUrl().toStdString());
    client.enable_server_certificate_verification(false);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    httplib::Params params;
    for (auto it = args.cbegin(); it != args.cend(); ++it)
        params.emplace(it.key().toStdString(), it.value().toStdString());
    // The arguments travel as form parameters in the POST body.
    const httplib::Result result = client.Post(path.toStdString().c_str(), params);
    if (!result) {
        m_error = QStringLiteral("control request %1 failed: %2")
                      .arg(path, QString::fromStdString(httplib::to_string(result.error())));
        return false;
    }
    // Any status other than 200 is a refusal, and the server's answer text is kept in the error
    // for the test output.
    if (result->status != 200) {
        m_error = QStringLiteral("control request %1 refused (%2): %3")
                      .arg(path)
                      .arg(result->status)
                      .arg(QString::fromStdString(result->body).trimmed());
        return false;
    }
    if (body)
        *body = QByteArray::fromStdString(result->body);
    return true;
}

bool DevServerProcess::setFault(const QString &prefix, const QString &kind, const QMap<QString, QString> &args)
{
    // prefix and kind are inserted after the copy, so they replace any same-named keys in args.
    QMap<QString, QString> all = args;
    all.insert(QStringLiteral("prefix"), prefix);
    all.insert(QStringLiteral("kind"), kind);
    return control(QStringLiteral("/_control/fault"), all);
}

bool DevServerProcess::clearFaults(const QString &prefix)
{
    QMap<QString, QString> args;
    // An empty prefix sends no prefix parameter at all.
    if (!prefix.isEmpty())
        args.insert(QStringLiteral("prefix"), prefix);
    return control(QStringLiteral("/_control/clear"), args);
}

bool DevServerProcess::clearLog()
{
    return control(QStringLiteral("/_control/log/clear"), {});
}

QJsonArray DevServerProcess::requestLogJson() const
{
    QByteArray body;
    if (!control(QStringLiteral("/_control/log"), {}, &body))
        return QJsonArray();
    // A failed request and a body that is not a JSON array both give an empty array; only
    // errorString() tells a failure from an empty log.
    return QJsonDocument::fromJson(body).array();
}

QList<DevServerProcess::Request> DevServerProcess::requestLog(const QString &pathPrefix) const
{
    // Values that are not JSON strings become empty strings.
    const auto toMap = [](const QJsonObject &object) {
        QMap<QString, QString> map;
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            map.insert(it.key(), it.value().toString());
        return map;
    };
    QList<Request> list;
    const QJsonArray entries = requestLogJson();
    for (const QJsonValue &value : entries) {
        const QJsonObject entry = value.toObject();
        Request request;
        request.path = entry.value(QStringLiteral("path")).toString();
        // An empty pathPrefix keeps every entry; missing fields stay empty or 0.
        if (!request.path.startsWith(pathPrefix))
            continue;
        request.method = entry.value(QStringLiteral("method")).toString();
        request.target = entry.value(QStringLiteral("target")).toString();
        request.query = entry.value(QStringLiteral("query")).toString();
        request.params = toMap(entry.value(QStringLiteral("params")).toObject());
        request.headers = toMap(entry.value(QStringLiteral("headers")).toObject());
        request.userAgent = entry.value(QStringLiteral("userAgent")).toString();
        request.range = entry.value(QStringLiteral("range")).toString();
        request.remotePort = entry.value(QStringLiteral("remotePort")).toInt();
        request.status = entry.value(QStringLiteral("status")).toInt();
        list.append(request);
    }
    return list;
}
