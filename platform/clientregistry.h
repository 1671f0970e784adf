#pragma once

#include <QString>

// The multiplayer client's own settings key, shared with the game client:
// HKEY_CURRENT_USER\SOFTWARE\<vendor>\ZT-MP\ReredevedaR on Windows, an INI
// file of the same path in the user's configuration folder elsewhere.
namespace ClientRegistry {
QString keyPath();
QString value(const QString &name, const QString &defaultValue = QString());
// True when the value reached its store.
bool setValue(const QString &name, const QString &value);
} // namespace ClientRegistry
