/*
 * Keeps one process-wide launcher folder behind a mutex, falling back to the executable's folder
 * while none is set, and builds paths by plain concatenation.
 */
#include "core/launcherdir.h"

#include <QCoreApplication>
#include <QDir>
#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex g_mutex;
QString g_dir;
} // namespace

QString launcherDir()
{
    QMutexLocker lock(&g_mutex);
    if (g_dir.isEmpty())
        return QCoreApplication::applicationDirPath();
    return g_dir;
}

void setLauncherDir(const QString &dir)
{
    QString clean = QDir::cleanPath(QDir(dir).absolutePath());
    QMutexLocker lock(&g_mutex);
    g_dir = clean;
}

QString launcherPath(const QString &name)
{
    return launcherDir() + name;
}
