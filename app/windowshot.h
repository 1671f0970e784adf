#pragma once

#include <QString>

class MainWindow;

// For runs without a player (the demo on a machine without a display, the
// end-to-end test): once the servers have reported their counts and the news
// cards are in place with their pictures, saves the window as a PNG at
// `path`, prints where and what it shows on standard output, and quits.
// Pictures that never come are waited for three seconds at most. `page`
// "settings" opens the settings page first, "servers" the server drop-down;
// anything else shows the main page as it is.
void saveWindowWhenReady(MainWindow *window, const QString &path, const QString &page = QString());
