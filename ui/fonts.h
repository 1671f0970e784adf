#pragma once

#include <QStringList>

// The font files start-up registers, in order. Only the Montserrat files ship
// with the launcher; the others are used when a build adds them.
QStringList applicationFontFiles();
// Registers them, skipping any that fail to load; returns how many loaded.
int registerApplicationFonts();
