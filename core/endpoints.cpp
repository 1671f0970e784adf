#include "core/endpoints.h"

#include <QMutex>
#include <QMutexLocker>

#include "core/buildconfig.h"
#include "core/edition.h"

namespace {
QMutex g_mutex;
QString g_cdnBase;
int g_statusUrlIndex = 0;

QString fromEnv(const char *name, const QString &fallback)
{
    const QByteArray value = qgetenv(name);
    return value.isEmpty() ? fallback : QString::fromUtf8(value);
}
} // namespace

namespace Endpoints {
QString primaryWebHost()
{
    return fromEnv("KESTRIN_PRIMARY_URL", QStringLiteral("https://" KESTRIN_PRIMARY_HOST));
}

QString contentHost()
{
    return fromEnv("KESTRIN_CDN_URL", QStringLiteral("https://" KESTRIN_CDN_HOST "/"));
}

QString fallbackHost()
{
    return fromEnv("KESTRIN_FALLBACK_URL", QStringLiteral("https://" KESTRIN_FALLBACK_HOST));
}

QString statusFallbackFormat()
{
    return fromEnv("KESTRIN_STATUS_FALLBACK_URL",
                   QStringLiteral("http://" KESTRIN_STATUS_FALLBACK_HOST "/serv.php?id=%1"));
}
} // namespace Endpoints

QString cdnBase()
{
    QMutexLocker lock(&g_mutex);
    return g_cdnBase;
}

void setCdnBase(const QString &base)
{
    QMutexLocker lock(&g_mutex);
    g_cdnBase = base;
}

QString cdnChannelUrl(const Edition &edition)
{
    return cdnBase() + edition.channel;
}

int statusUrlIndex()
{
    QMutexLocker lock(&g_mutex);
    return g_statusUrlIndex;
}

void setStatusUrlIndex(int index)
{
    QMutexLocker lock(&g_mutex);
    g_statusUrlIndex = index;
}

QString statusUrlFormat()
{
    if (statusUrlIndex() == 1)
        return Endpoints::statusFallbackFormat();
    return Endpoints::primaryWebHost() + QStringLiteral("/serv%1.txt");
}
