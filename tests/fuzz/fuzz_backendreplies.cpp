// The backend's JSON replies (servers, news, updates, ping) and the version
// comparison behind the update offer: any body, read by every parser.

#include "backend/backendreplies.h"
#include "tests/fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), int(size));

    (void)parsePingCdn(body);
    (void)parseNewsList(body);
    const std::optional<QList<ServerEntry>> servers = parseServerList(body);
    if (servers && servers->size() > body.size())
        Fuzz::broken("more servers than bytes", servers->size(), body.size());

    const QString current = QStringLiteral("1.4.2");
    const UpdateInfo update = parseUpdateReply(body, current);
    // An offer that is not newer would send the player into an update loop.
    if (update.found && !isNewerVersion(update.latestVersion, current))
        Fuzz::broken("update offered that is not newer", 0, 0);

    // The body's text cut in two gives two versions: the order must be strict.
    const QString text = QString::fromUtf8(body);
    const int cut = text.indexOf(QLatin1Char('|'));
    const QString a = cut < 0 ? text : text.left(cut);
    const QString b = cut < 0 ? current : text.mid(cut + 1);
    if (isNewerVersion(a, a))
        Fuzz::broken("a version is newer than itself", a.size(), 0);
    if (isNewerVersion(a, b) && isNewerVersion(b, a))
        Fuzz::broken("two versions each newer than the other", a.size(), b.size());
    return 0;
}
