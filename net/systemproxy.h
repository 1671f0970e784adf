#pragma once

// Makes every network access manager of the process ask the system for its
// proxy: the desktop's settings on Windows and macOS, the http_proxy,
// https_proxy and no_proxy variables on Linux. Players behind a company or
// school proxy then need no setting of ours. Call once, before any request.
void useSystemProxy();
