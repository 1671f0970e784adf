/*
 * Reads the backend's JSON replies into plain values: the ping's content host and mirrors, an
 * update offer checked against the current version, and server and news lists cut to their bounds.
 * Bytes that are not JSON parse to a null document whose object and array are empty. Each parser
 * therefore falls back to its empty answer, except that the server list tells a non-array apart by
 * returning nullopt.
 */
#include "backend/backendreplies.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

#include "core/mainlog.h"

namespace {
qint64 versionPart(const QStringList &parts, int i)
{
    // A part missing from the shorter version counts as 0.
    if (i >= parts.size())
        return 0;
    bool ok = false;
    const qint64 value = parts.at(i).toLongLong(&ok);
    return ok ? value : 0;
}

// An unsigned number cut to 16 bits; anything else (a text, a fraction, a
// value outside 32 bits) reads as 0 rather than as whatever a cast makes of it.
quint16 portValue(const QJsonValue &value)
{
    const double number = value.toDouble(-1);
    // A fractional number fails the round-trip comparison, so 2.5 gives 0.
    if (!(number >= 0 && number < 4294967296.0) || number != static_cast<double>(static_cast<quint32>(number)))
        return 0;
    // Values above 16 bits wrap, so 70000 becomes 4464.
    return static_cast<quint16>(static_cast<quint32>(number));
}
void logDropped(const char *what, int count, int bound)
{
    // Nothing is logged unless the list was longer than its bound.
    if (count > bound)
        writeMainLog("[LoadThread] The backend sent %d %s; the first %d are shown, the other %d dropped.", count, what,
                     bound, count - bound);
}
} // namespace

QString parsePingCdn(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object().value(QStringLiteral("cdn")).toString();
}

QStringList parsePingMirrors(const QByteArray &body)
{
    const QJsonValue member = QJsonDocument::fromJson(body).object().value(QStringLiteral("cdn_mirrors"));
    // A missing member is not logged. Only a member of the wrong type is.
    if (member.isUndefined())
        return {};
    if (!member.isArray()) {
        writeMainLog("[LoadThread] \"cdn_mirrors\" of the ping reply is not an array; no mirror is used.");
        return {};
    }
    QStringList mirrors;
    // Entries that are no strings read as empty and are dropped as no URL.
    for (const QJsonValue &entry : member.toArray())
        mirrors.append(entry.toString());
    return mirrors;
}

bool isNewerVersion(const QString &latest, const QString &current)
{
    const QStringList mine = current.split(QLatin1Char('.'));
    const QStringList theirs = latest.split(QLatin1Char('.'));
    // Both versions are compared up to the longer length. "1.2" against "1.2.0" compares 0 with 0
    // at the end, so it is not newer.
    const int length = qMax(mine.size(), theirs.size());
    for (int i = 0; i < length; ++i) {
        const qint64 a = versionPart(mine, i);
        const qint64 b = versionPart(theirs, i);
        if (a != b)
            return b > a;
    }
    // Equal versions never count as an update.
    return false;
}

UpdateInfo parseUpdateReply(const QByteArray &body, const QString &current)
{
    UpdateInfo info;
    const QJsonObject reply = QJsonDocument::fromJson(body).object();
    // The comparison ignores case, so "Update" is accepted too.
    if (reply.value(QStringLiteral("act")).toString().toLower() != QLatin1String("update"))
        return info;
    const QString latest = reply.value(QStringLiteral("latest_version")).toString();
    if (!isNewerVersion(latest, current))
        return info;
    info.found = true;
    info.latestVersion = latest;
    info.downloadUrl = reply.value(QStringLiteral("download_url")).toString();
    return info;
}

std::optional<QList<ServerEntry>> parseServerList(const QByteArray &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    // A non-array body returns nullopt, which callers can tell apart from an empty list.
    if (!document.isArray())
        return std::nullopt;
    QList<ServerEntry> servers;
    const QJsonArray array = document.array();
    // The log line reports the full array length before the loop trims it.
    logDropped("servers", array.size(), ServerListMaxCount);
    for (const QJsonValue &element : array) {
        // Later elements are never read once the bound is reached.
        if (servers.size() == ServerListMaxCount)
            break;
        // A non-object element gives an empty object, so its entry has empty strings and port 0.
        const QJsonObject server = element.toObject();
        ServerEntry entry;
        entry.name = server.value(QStringLiteral("new_name")).toString();
        entry.addr = server.value(QStringLiteral("addr")).toString();
        entry.port = portValue(server.value(QStringLiteral("port")));
        servers.append(entry);
    }
    return servers;
}

QList<NewsEntry> parseNewsList(const QByteArray &body)
{
    QList<NewsEntry> news;
    // A body that is not an array reads as an empty array, so the result is an empty list and no
    // log line is written.
    const QJsonArray array = QJsonDocument::fromJson(body).array();
    logDropped("news", array.size(), NewsMaxCount);
    for (const QJsonValue &element : array) {
        if (news.size() == NewsMaxCount)
            break;
        const QJsonObject item = element.toObject();
        NewsEntry entry;
        entry.link = item.value(QStringLiteral("link")).toString();
        entry.date = item.value(QStringLiteral("date")).toString();
        entry.text = item.value(QStringLiteral("text")).toString();
        entry.caption = item.value(QStringLiteral("caption")).toString();
        entry.image = item.value(QStringLiteral("image")).toString();
        news.append(entry);
    }
    return news;
}
