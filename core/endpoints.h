#pragma once

#include <QString>
#include <QStringList>

// The four hosts of a deployment. Build-time defaults (CMake cache variables)
// can be replaced at run time by environment variables, which is how the demo
// and the tests point a launcher at kestrin-devserver:
//   KESTRIN_PRIMARY_URL          e.g. "http://127.0.0.1:8080"   (no trailing "/")
//   KESTRIN_CDN_URL              e.g. "http://127.0.0.1:8080/"  (trailing "/")
//   KESTRIN_FALLBACK_URL         e.g. "http://127.0.0.1:8081"   (no trailing "/")
//   KESTRIN_STATUS_FALLBACK_URL  e.g. "http://127.0.0.1:8080/serv.php?id=%1"
namespace Endpoints {
QString primaryWebHost();       // "https://" + host
QString contentHost();          // "https://" + host + "/"
QString fallbackHost();         // "https://" + host
QString statusFallbackFormat(); // "http://" + host + "/serv.php?id=%1"
} // namespace Endpoints

// Base URL of the content-delivery host, ending in "/". Empty until set.
QString cdnBase();
void setCdnBase(const QString &base);

// Further hosts that serve the same published tree as cdnBase, each a base
// URL ending in "/". The most a deployment may name; more are dropped.
inline constexpr int MaxCdnMirrors = 16;
QStringList cdnMirrors();
// Keeps the http(s) URLs of `mirrors` in their order ("/" appended where
// missing); one that is not http(s), repeats an earlier one or cdnBase, or
// comes after MaxCdnMirrors is dropped with a line in the log. Set cdnBase
// first. Returns what was kept.
QStringList setCdnMirrors(const QStringList &mirrors);
// cdnBase, then the mirrors: every host of the published tree, primary first.
QStringList cdnHosts();

struct Edition;

// Root of one edition's remote tree: cdnBase + the edition's channel.
QString cdnChannelUrl(const Edition &edition);
// One edition's remote tree on every host of cdnHosts(), primary first.
QStringList cdnChannelUrls(const Edition &edition);

// 0: status files on the primary web host; 1: the status fallback script.
int statusUrlIndex();
void setStatusUrlIndex(int index);

// The status URL with "%1" in place of the server number.
QString statusUrlFormat();
