#pragma once

#include "download/downloaddriver.h"
#include "storage/imgarchive.h"

// The synchronisation driver as its helpers see it: the scheduler's view
// (progress, status line, state file) and the progress of an IMG rebuild.
// All calls come from the driver's own thread.
class SyncDriver : public DownloadDriver
{
public:
    // The progress bar and the status line as an IMG rebuild reports to them.
    [[nodiscard]] ImgArchive::RebuildProgress rebuildProgress()
    {
        return {[this](const QString &fileName) { updateCurrentFile(fileName, QString()); },
                [this](quint64 maxValue, quint64 currentValue) { updateProgressBar(maxValue, currentValue); }};
    }
};
