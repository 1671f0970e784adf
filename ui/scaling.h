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
// fixes the window's size; a factor of 1.0 or more leaves geometry and
// pictures alone. Fonts are always turned into pixel sizes (usePixelFonts).
void applyScale(QWidget *window, double factor);

// Gives `root` and every widget under it whose font is sized in points the
// size in pixels that those points have at 96 DPI, times `factor`. The
// window's boxes are laid out in pixels, and a point grows with the screen's
// DPI: at 120 or 144 DPI point-sized text no longer fits its box.
void usePixelFonts(QWidget *root, double factor = 1.0);

// Pixels of `points` at 96 DPI, times `factor`, rounded; at least 1.
int pixelsForPoints(double points, double factor = 1.0);

// A design rectangle at the given factor, each value rounded half up.
QRect scaledRect(const QRect &rect, double factor);
