#pragma once

#include <QString>

#include <memory>

class QLockFile;

// Holds the launcher's process-wide name for as long as the object lives.
// On Windows this is a named mutex whose handle is never closed (the system
// releases it when the process ends); elsewhere it is a lock file of the same
// name in the temporary folder, removed when the object goes away and taken
// over automatically when the process that held it has died.
class SingleInstance final
{
public:
    SingleInstance();
    ~SingleInstance();
    Q_DISABLE_COPY_MOVE(SingleInstance)

    // True when another process already holds the name. Any failure to create
    // the lock counts as being the first instance, so a broken temp folder
    // never keeps the launcher from starting.
    [[nodiscard]] bool anotherInstanceRunning(const QString &name);

    // The lock file used for a name where no named mutex exists.
    static QString lockFilePath(const QString &name);

private:
    std::unique_ptr<QLockFile> m_lock;
};
