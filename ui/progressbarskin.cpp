/*
 * Draws a rounded progress bar by intercepting the track widget's paint events and painting over
 * it: a dark rounded track the full size of the track, then, when the fill widget is wider than
 * zero, a lighter rounded bar as wide as the fill widget.
 */
#include "ui/progressbarskin.h"

#include <QEvent>
#include <QPainter>
#include <QWidget>

ProgressBarSkin::ProgressBarSkin(QWidget *track, QWidget *fill) : QObject(track), m_track(track), m_fill(fill)
{
    track->installEventFilter(this);
}

bool ProgressBarSkin::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_track || event->type() != QEvent::Paint)
        return QObject::eventFilter(watched, event);
    QPainter painter(m_track);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const int height = m_track->height();
    const qreal radius = height / 2.0;
    painter.setBrush(QColor(QStringLiteral("#1F1031")));
    painter.drawRoundedRect(m_track->rect(), radius, radius);
    if (m_fill && m_fill->width() > 0) {
        painter.setBrush(QColor(QStringLiteral("#CF45FF")));
        // With a radius of half the height, a fill 3 wide on an 8-high track still draws as a full
        // 8 by 8 circle.
        painter.drawRoundedRect(QRect(0, 0, qMax(m_fill->width(), height), height), radius, radius);
    }
    // Returning true stops the track's own paint handler, so only this drawing shows.
    return true;
}
