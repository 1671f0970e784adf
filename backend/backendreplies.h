#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// The backend's JSON replies read into plain values. Pure functions: no I/O,
// no state, any bytes accepted (malformed input gives the empty answer).

// Largest API reply or status file read from the network.
inline constexpr qint64 ApiReplyMaxSize = 4 * 1024 * 1024;

// "cdn" of a ping reply as a string; empty when missing or not an object.
QString parsePingCdn(const QByteArray &body);

// True when `latest` is a later version than `current`: both split at ".",
// empty parts kept, parts compared as integers (a missing part or one that is
// not a number counts as 0) up to the longer length.
bool isNewerVersion(const QString &latest, const QString &current);

struct UpdateInfo
{
    bool found = false;
    QString latestVersion;
    QString downloadUrl;
};

// An "updates" reply: found when "act" is "update" in any case and
// "latest_version" is newer than `current`.
UpdateInfo parseUpdateReply(const QByteArray &body, const QString &current);

struct ServerEntry
{
    QString name;
    QString addr;
    quint16 port = 0;
};

// A "servers" reply: nullopt unless the body is a JSON array (an error page
// served with status 200 is not a server list); elements that are not objects
// read as empty entries, as the members of a missing object read empty.
std::optional<QList<ServerEntry>> parseServerList(const QByteArray &body);

struct NewsEntry
{
    QString caption;
    QString text;
    QString date;
    QString link;
    QString image;
};

// A "news" reply: one entry per array element; empty for anything else.
QList<NewsEntry> parseNewsList(const QByteArray &body);
