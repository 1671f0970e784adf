#pragma once

#include <QString>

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

struct Edition;

// Root of one edition's remote tree: cdnBase + the edition's channel.
QString cdnChannelUrl(const Edition &edition);

// 0: status files on the primary web host; 1: the status fallback script.
int statusUrlIndex();
void setStatusUrlIndex(int index);

// The status URL with "%1" in place of the server number.
QString statusUrlFormat();
