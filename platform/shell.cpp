/*
 * Passes a link to the browser only when strict parsing finds a host and the scheme, compared
 * without case, is http or https.
 */
#include "platform/shell.h"

#include <QDesktopServices>
#include <QUrl>

bool shellOpen(const QString &link)
{
    const QUrl url(link.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    return QDesktopServices::openUrl(url);
}
