#pragma once

#include <QString>

// The synchronisation driver as the scheduler sees it: where progress and the
// status line go, and who writes the local state file. All calls come from
// the scheduler's (the driver's) own thread.
class DownloadDriver
{
public:
    virtual ~DownloadDriver() = default;

    virtual void updateProgressBar(quint64 maxValue, quint64 currentValue) = 0;
    virtual void updateCurrentFile(const QString &currentFile, const QString &speed) = 0;
    virtual void saveLocalState() = 0;
};
