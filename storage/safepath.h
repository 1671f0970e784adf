#pragma once

#include <QString>

// Paths that come from outside (remote lists, archive member names, saved
// state, backend replies) are joined to a root only when they cannot leave it:
// relative, "/"-separated, no "." or ".." component, no empty component, no
// backslash, no drive letter or colon, no control characters.
[[nodiscard]] bool isSafeRelativePath(const QString &path);

// root + "/" + path when path is safe; an empty string otherwise.
[[nodiscard]] QString safeJoin(const QString &root, const QString &path);
