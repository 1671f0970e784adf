/*
 * Puts the temporary file in the target's place with the system's own move or rename call, so the
 * swap is one step. On failure the system's error code is turned into text for *error.
 */
#include "platform/replacefile.h"

#include <QDir>
#include <QFile>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <cstring>
#endif

bool replaceFile(const QString &temporary, const QString &target, QString *error)
{
#ifdef Q_OS_WIN
    const std::wstring from = QDir::toNativeSeparators(temporary).toStdWString();
    const std::wstring to = QDir::toNativeSeparators(target).toStdWString();
    // With write-through, the call returns only once the move has reached the disk.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    if (error)
        *error = qt_error_string(static_cast<int>(GetLastError()));
    return false;
#else
    const QByteArray from = QFile::encodeName(temporary);
    const QByteArray to = QFile::encodeName(target);
    if (std::rename(from.constData(), to.constData()) == 0)
        return true;
    if (error)
        *error = qt_error_string(errno);
    return false;
#endif
}
