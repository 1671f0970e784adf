/*
 * Forwards unchanged to QProcess::startDetached, which fills *pid when one is given.
 */
#include "platform/process.h"

#include <QProcess>

bool startDetached(const QString &program, const QStringList &arguments, const QString &workingDir, qint64 *pid)
{
    return QProcess::startDetached(program, arguments, workingDir, pid);
}
