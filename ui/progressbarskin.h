#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

// Paints the launcher's rounded progress bar on the track widget. The fill is
// at least as wide as the track is high, so a small value still shows a dot.
class ProgressBarSkin final : public QObject
{
    Q_OBJECT

public:
    ProgressBarSkin(QWidget *track, QWidget *fill);
    Q_DISABLE_COPY_MOVE(ProgressBarSkin)

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_track;
    QPointer<QWidget> m_fill;
};
