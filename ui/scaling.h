#pragma once

#include <QRect>
#include <QSize>
#include <QStringList>

class QWidget;

// The window's design size; it is only ever scaled down from this.
constexpr int kDesignWidth = 1440;
constexpr int kDesignHeight = 776;

// The first "--scale=" argument in (0.1, 1.0], else the factor that fits the
// design size into the primary screen's available area (never above 1.0).
double computeScaleFactor();
double computeScaleFactor(const QStringList &arguments, const QSize &availableArea);

// Scales geometry, fonts and pictures of window and all its descendants and
// fixes the window's size. Does nothing for a factor of 1.0 or more.
void applyScale(QWidget *window, double factor);

// A design rectangle at the given factor, each value rounded half up.
QRect scaledRect(const QRect &rect, double factor);
