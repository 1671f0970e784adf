#pragma once

#include <QFont>
#include <QStringList>

// The font files start-up registers, in order. Only the Montserrat files ship
// with the launcher; the others are used when a build adds them.
QStringList applicationFontFiles();
// Registers them, skipping any that fail to load; returns how many loaded.
int registerApplicationFonts();

// "Montserrat" at a pixel size. CustomLabel captions use it: their sizes are
// meant for the large image they render, so points would scale twice.
QFont montserrat(int pixelSize, int weight);

// "Montserrat" sized in pixels from a size given in points at 96 DPI, times
// the window's scale factor. Point sizes grow with the screen's DPI while the
// window's boxes do not, so at 120 or 144 DPI a point-sized text no longer
// fits the box drawn for it; pixel sizes keep text and box in proportion.
QFont montserratScaled(double points, int weight, double scale = 1.0);

// `text` as it fits into `width` pixels in `font`: whole when it fits, else
// cut and ended with "...".
QString elidedToWidth(const QString &text, const QFont &font, int width);
