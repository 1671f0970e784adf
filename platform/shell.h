#pragma once

#include <QString>

// Hands a web address to the system's browser. Only http and https links are
// passed on: links come from the backend, and anything else (files, custom
// schemes) could start a program on the player's machine.
[[nodiscard]] bool shellOpen(const QString &link);
