#include "net/http2.h"

#include <QHttp2Configuration>
#include <QNetworkRequest>

namespace {

// Flow-control windows. They bound the bytes on the way for one transfer and
// for the whole connection, so they must cover the link's bandwidth-delay
// product (100 Mbit/s at a 150 ms round trip is under 2 MB) with room for
// parallel transfers, yet keep what the server may push ahead of a slow
// reader small.
constexpr unsigned kStreamWindow = 4u << 20;
constexpr unsigned kSessionWindow = 16u << 20;

} // namespace

void allowHttp2(QNetworkRequest &request)
{
    if (request.url().scheme() != QLatin1String("https"))
        return;
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
    QHttp2Configuration http2 = request.http2Configuration();
    http2.setStreamReceiveWindowSize(kStreamWindow);
    http2.setSessionReceiveWindowSize(kSessionWindow);
    request.setHttp2Configuration(http2);
}
