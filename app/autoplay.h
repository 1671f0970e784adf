#pragma once

#include <QString>
#include <QStringList>

class MainWindow;

// A player for runs without one (the demo on a machine without a display,
// the end-to-end test). It works the window through its own widgets, as a
// player would with the mouse and keyboard:
//   - once a download is part-way, saves `shotDir`/sync.png;
//   - each time the game is ready, saves ready-<edition>.png; while editions
//     remain, opens the settings page (settings.png), switches the
//     "Старая версия" row and saves, which synchronises the other edition;
//   - when the last edition is ready, types `nickname` and presses ИГРАТЬ.
// What it does is printed on standard output, one line per step.
struct AutoplayPlan
{
    QString nickname;
    QStringList editions; // "velora" and/or "classic", in order
    QString shotDir;      // empty: no pictures
};

// The plan from KESTRIN_AUTOPLAY_NICKNAME, KESTRIN_AUTOPLAY_EDITIONS (comma
// separated, default "velora") and KESTRIN_AUTOPLAY_SHOTS; empty nickname
// when autoplay is off.
AutoplayPlan autoplayPlanFromEnvironment();

void startAutoplay(MainWindow *window, const AutoplayPlan &plan);
