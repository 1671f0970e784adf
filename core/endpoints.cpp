/*
 * Holds the deployment's host URLs: build-time defaults that environment variables can replace,
 * plus the content host, its mirrors and the status-source choice, which are set at run time and
 * shared across threads behind one mutex. Callers set cdnBase before the mirrors, because
 * setCdnMirrors drops a mirror equal to it. cdnChannelUrls then joins each host with an edition's
 * channel.
 */
#include "core/endpoints.h"

#include <QMutex>
#include <QMutexLocker>

#include "core/buildconfig.h"
#include "core/edition.h"
#include "core/mainlog.h"

#include <QUrl>

namespace {
QMutex g_mutex;
QString g_cdnBase;
QStringList g_cdnMirrors;
int g_statusUrlIndex = 0;

QString fromEnv(const char *name, const QString &fallback)
{
    const QByteArray value = qgetenv(name);
    // An unset variable and one set to an empty string both give the fallback.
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

QStringList cdnMirrors()
{
    QMutexLocker lock(&g_mutex);
    return g_cdnMirrors;
}

QStringList setCdnMirrors(const QStringList &mirrors)
{
    QMutexLocker lock(&g_mutex);
    QStringList kept;
    for (const QString &entry : mirrors) {
        QString base = entry.trimmed();
        const QUrl url(base, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || url.host().isEmpty() ||
            (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
            writeMainLog("[Endpoints] mirror dropped, not an http(s) URL: %s", qUtf8Printable(entry.left(200)));
            continue;
        }
        if (!base.endsWith(QLatin1Char('/')))
            base += QLatin1Char('/');
        if (base == g_cdnBase || kept.contains(base)) {
            writeMainLog("[Endpoints] mirror dropped, named twice: %s", qUtf8Printable(base));
            continue;
        }
        // The limit is checked after validity and repeats, so bad or repeated entries never use up
        // a slot; of 20 distinct valid URLs the last 4 are dropped.
        if (kept.size() >= MaxCdnMirrors) {
            writeMainLog("[Endpoints] mirror dropped, more than %d: %s", MaxCdnMirrors, qUtf8Printable(base));
            continue;
        }
        kept.append(base);
    }
    // The list is replaced whole, never merged with the mirrors of an earlier call.
    g_cdnMirrors = kept;
    return kept;
}

QStringList cdnHosts()
{
    QMutexLocker lock(&g_mutex);
    return QStringList{g_cdnBase} + g_cdnMirrors;
}

QStringList cdnChannelUrls(const Edition &edition)
{
    QStringList urls;
    for (const QString &host : cdnHosts())
        urls.append(host + edition.channel);
    return urls;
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
    // Any index other than 1, including out-of-range values, selects the primary host's status
    // files.
    if (statusUrlIndex() == 1)
        return Endpoints::statusFallbackFormat();
    return Endpoints::primaryWebHost() + QStringLiteral("/serv%1.txt");
}
