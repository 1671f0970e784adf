#pragma once

#include "faultrules.h"
#include "flooddata.h"
#include "requestlog.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

class SelfSignedCert;

struct DevServerConfig
{
    std::string host = "127.0.0.1";
    int port = 0;
    bool tls = false;
    QString apiDir;          // <op>.json replies and servN.txt status files
    QStringList contentDirs; // static roots, searched in order
    QString cdn;             // "cdn" of the built-in ping reply; empty: this server's root
    QStringList cdnMirrors;  // "cdn_mirrors" of that reply; with demo and none: two of this server
    int threads = 48;
    bool demo = false;  // demo servers, news, pictures (where apiDir has nothing)
    QString demoUpdate; // with demo: offer this version and a stand-in installer
    Flood::Shape flood; // servers and news beyond any bound (where apiDir has nothing)
};

// The local stand-in for every remote service the launcher talks to. See
// main.cpp's usage text for the routes and the control endpoints.
class DevServer final
{
public:
    explicit DevServer(const DevServerConfig &config);
    ~DevServer();
    DevServer(const DevServer &) = delete;
    DevServer &operator=(const DevServer &) = delete;

    // Binds the listening socket; false when that (or making the TLS
    // certificate) failed. port() is known afterwards.
    bool bind(std::string &error);
    int port() const { return m_port; }
    std::string certificatePem() const;
    bool openLogFile(const QString &path) { return m_log.openFile(path); }

    // Serves until stop(); blocking.
    bool run();
    // Safe from any thread; stalled and slow transfers end within ~50 ms.
    void stop();

private:
    struct Body;

    void handle(const httplib::Request &request, httplib::Response &response);
    void handleControl(const httplib::Request &request, httplib::Response &response);
    bool buildReply(const httplib::Request &request, httplib::Response &response, Body &body);
    void apiReply(const httplib::Request &request, httplib::Response &response, Body &body);
    bool statusFile(const QString &number, httplib::Response &response, Body &body);
    bool staticFile(const QString &relativePath, Body &body);
    void send(const httplib::Request &request, httplib::Response &response, Body &body, const Fault *fault);
    bool sleepFor(double seconds) const;
    std::string baseUrl() const;

    DevServerConfig m_config;
    std::unique_ptr<SelfSignedCert> m_cert;
    std::unique_ptr<httplib::Server> m_server;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_inRun{false};
    FaultRules m_faults;
    RequestLog m_log;
    long long m_startMs = 0;
    std::atomic<int> m_floodGeneration{0};
};
