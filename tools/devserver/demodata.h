#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>

// What `kestrin-devserver --demo` answers where its --api folder has nothing:
// four servers whose online counts drift over time, news with pictures drawn
// here, and (with --demo-update) an update offer with a stand-in installer.
namespace Demo {

// Number of demo servers; their ports are 7771 upwards.
inline constexpr int ServerCount = 4;

// The reply of one API operation, "{{base}}" already replaced by `base`;
// nothing for operations the demo does not know. `updateVersion` empty:
// no update is offered.
std::optional<std::string> apiReply(const QString &operation, const std::string &base, const QString &updateVersion);

// "players/slots" of server `number` (1-based) `seconds` after the start.
std::optional<std::string> statusText(int number, double seconds);

// The body behind a "/demo/..." path: "newsN.png" pictures and
// "update_installer.exe"; nothing for other paths.
std::optional<QByteArray> file(const QString &path);

} // namespace Demo
