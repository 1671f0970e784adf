#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The backend's JSON replies read into plain values. No state, any bytes
// accepted (malformed input gives the empty answer); the only I/O is the log
// line of a list cut to its bound.

// Largest API reply or status file read from the network.
inline constexpr qint64 ApiReplyMaxSize = 4 * 1024 * 1024;
// Servers and news a reply may add to the window; the rest of a longer list
// is dropped (with a line in the log), so a broken or hostile backend cannot
// make the window build rows and cards until it hangs.
inline constexpr int ServerListMaxCount = 100;
inline constexpr int NewsMaxCount = 50;

// "cdn" of a ping reply as a string; empty when missing or not an object.
QString parsePingCdn(const QByteArray &body);
// "cdn_mirrors" of a ping reply: each array element as a string (an element
// that is none reads empty), in order, unchecked (setCdnMirrors keeps what is
// usable); empty when the member is missing or is no array.
QStringList parsePingMirrors(const QByteArray &body);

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
// read as empty entries, as the members of a missing object read empty. At
// most the first ServerListMaxCount.
std::optional<QList<ServerEntry>> parseServerList(const QByteArray &body);

struct NewsEntry
{
    QString caption;
    QString text;
    QString date;
    QString link;
    QString image;
};

// A "news" reply: one entry per array element, at most the first
// NewsMaxCount; empty for anything else.
QList<NewsEntry> parseNewsList(const QByteArray &body);
