#pragma once

#include <QByteArray>
#include <QColor>

// Pictures the backend tests serve and decode, made in code.

// A real PNG of width x height in one colour.
QByteArray pngPicture(int width, int height, QColor colour = QColor(0xCF, 0x45, 0xFF));

// A PNG of width x height 8-bit grey pixels, all black, that compresses to
// almost nothing: a few kilobytes that decode to width x height bytes. With
// `complete` false only the first rows are there, so only the header tells.
QByteArray pngBomb(quint32 width, quint32 height, bool complete = true);
