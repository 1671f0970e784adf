#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>

// What `kestrin-devserver --flood-servers N --flood-news M` answers: a backend
// that sends far more than a window can show. Server names carry markup, and
// every "news" request names pictures no earlier one named (a new generation),
// so a launcher started again and again meets new pictures each time.
namespace Flood {

struct Shape
{
    int servers = 0;
    int news = 0;
    int pictureKb = 200; // size of each picture, roughly
};

// The reply of "servers" or "news" ("news" of picture generation
// `generation`); nothing for other operations or a zero count.
std::optional<std::string> apiReply(const QString &operation, const std::string &base, const Shape &shape,
                                    int generation);

// The body behind "/flood/KB/G-I.png": a picture of about KB kilobytes of
// noise, different for every G and I; nothing for other paths.
std::optional<QByteArray> picture(const QString &path);

} // namespace Flood
