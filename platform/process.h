#pragma once

#include <QString>
#include <QStringList>

// Starts a program that outlives the launcher; the launcher keeps no handle.
[[nodiscard]] bool startDetached(const QString &program, const QStringList &arguments, const QString &workingDir,
                                 qint64 *pid = nullptr);
