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
