#pragma once

#include <QString>

// Puts the finished temporary file in place of target in one step, replacing
// a file already there: a reader sees the old or the new content, never a gap.
// On failure the temporary file is left where it was and *error tells why.
[[nodiscard]] bool replaceFile(const QString &temporary, const QString &target, QString *error);
