#include "platform/singleinstance.h"

#include <QDir>
#include <QLockFile>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

SingleInstance::SingleInstance() = default;
SingleInstance::~SingleInstance() = default;

QString SingleInstance::lockFilePath(const QString &name)
{
    // The mutex name contains ":" and blanks; keep the file name portable.
    QString fileName;
    fileName.reserve(name.size() + 5);
    for (const QChar c : name) {
        const bool plain =
            (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
            (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') || c == QLatin1Char('.');
        fileName += plain ? c : QLatin1Char('_');
    }
    return QDir::tempPath() + QLatin1Char('/') + fileName + QStringLiteral(".lock");
}

bool SingleInstance::anotherInstanceRunning(const QString &name)
{
#ifdef Q_OS_WIN
    const std::wstring wide = name.toStdWString();
    HANDLE handle = CreateMutexW(nullptr, TRUE, wide.c_str());
    // The handle is left open on purpose: the name must stay taken until exit.
    Q_UNUSED(handle);
    return GetLastError() == ERROR_ALREADY_EXISTS;
#else
    if (m_lock)
        return false;
    auto lock = std::make_unique<QLockFile>(lockFilePath(name));
    // A launcher stays open for hours; a lock must never expire by age, only
    // when its owner process is gone.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        m_lock = std::move(lock);
        return false;
    }
    return lock->error() == QLockFile::LockFailedError;
#endif
}
