#pragma once

#include <QString>

// The folder of the launcher's own files (user.ini, state files, cache/, the
// installer). Defaults to the executable's folder; tools may set it once at
// start, before any worker runs.
QString launcherDir();
void setLauncherDir(const QString &dir);

// launcherDir() + name, where name begins with "/" ("/user.ini").
QString launcherPath(const QString &name);
