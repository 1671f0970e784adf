/*
 * Opens the multiplayer client's settings store afresh for each read or write: the registry key on
 * Windows, a UTF-8 INI file under the generic configuration folder elsewhere. Nothing is cached
 * between calls, so each value() sees what was last written to the store, by this process or
 * another.
 */
#include "platform/clientregistry.h"

#include <QSettings>
#include <QStandardPaths>

#include <memory>

namespace {
// Named after the multiplayer client's web domain, as the game client expects.
constexpr char kVendor[] = "kestrin-mp.net";

std::unique_ptr<QSettings> openKey()
{
#ifdef Q_OS_WIN
    return std::make_unique<QSettings>(ClientRegistry::keyPath(), QSettings::NativeFormat);
#else
    auto settings = std::make_unique<QSettings>(ClientRegistry::keyPath(), QSettings::IniFormat);
    // Keys and values are read and written as UTF-8, so nicknames outside Latin-1 come back
    // unchanged.
    settings->setIniCodec("UTF-8");
    return settings;
#endif
}
} // namespace

namespace ClientRegistry {
QString keyPath()
{
#ifdef Q_OS_WIN
    return QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\") + QLatin1String(kVendor) +
           QStringLiteral("\\ZT-MP\\ReredevedaR");
#else
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') +
           QLatin1String(kVendor) + QStringLiteral("/ZT-MP/ReredevedaR.ini");
#endif
}

QString value(const QString &name, const QString &defaultValue)
{
    const auto settings = openKey();
    // A name that is not stored returns defaultValue as text.
    return settings->value(name, defaultValue).toString();
}

bool setValue(const QString &name, const QString &value)
{
    const auto settings = openKey();
    settings->setValue(name, value);
    // sync() writes at once, so status() reports how this write went.
    settings->sync();
    return settings->status() == QSettings::NoError;
}
} // namespace ClientRegistry
