#pragma once

#include <QByteArray>
#include <QList>

#include "core/edition.h"
#include "download/downloaddriver.h"
#include "storage/imgarchive.h"

// The synchronisation driver as the comparison sees it: the scheduler's view
// (progress, status line, state file) plus the edition and the IMG archives
// waiting for their rebuild at the end of the cycle. All calls come from the
// driver's own thread, except addImgToRebuild: the comparison makes it from
// the scheduler's pool thread while it records a saved member, and the set is
// read again only after the download run has waited for that thread.
class SyncDriver : public DownloadDriver
{
public:
    [[nodiscard]] virtual const Edition &edition() const = 0;
    [[nodiscard]] bool isVelora() const { return edition().isVelora(); }
    // Paths relative to the game directory, UTF-8.
    virtual void addImgToRebuild(const QByteArray &path) = 0;
    // The archives added so far, sorted; the set is empty afterwards.
    [[nodiscard]] virtual QList<QByteArray> takeImgToRebuild() = 0;

    // The progress bar and the status line as an IMG rebuild reports to them.
    [[nodiscard]] ImgArchive::RebuildProgress rebuildProgress()
    {
        return {[this](const QString &fileName) { updateCurrentFile(fileName, QString()); },
                [this](quint64 maxValue, quint64 currentValue) { updateProgressBar(maxValue, currentValue); }};
    }
};
