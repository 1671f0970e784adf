/*
 * Serves fixed demo data for a development server. apiReply builds JSON for the server list, the
 * news feed and the update check, and status strings come from statusText. file() answers the
 * names that those JSON URLs end in: it draws news pictures as PNG and builds a 6 MiB installer
 * body on request. Servers and stories live in constant tables, and their order sets ports, status
 * numbers and picture numbers. Anything unknown gives std::nullopt.
 */
#include "demodata.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRegularExpression>

#include <cmath>

namespace Demo {
namespace {

// capacity is the upper bound of the player count in statusText. phase shifts the slow wave so the
// servers do not rise and fall together.
struct Server
{
    const char *name;
    int capacity;
    double phase;
};

// Table order sets each server's port (7771 + index) and its 1-based number in statusText.
const Server servers[ServerCount] = {
    {"Москва", 200, 0.0},
    {"Санкт-Петербург", 150, 1.9},
    {"Казань", 100, 3.7},
    {"Новосибирск", 50, 5.2},
};

struct Story
{
    const char *caption;
    const char *text;
    const char *date;
};

const Story stories[] = {
    {"Открыт новый сервер в Новосибирске",
     "Четвёртый сервер проекта принимает игроков. Пинг из Сибири и с Дальнего Востока стал заметно ниже.",
     "12.12.2026"},
    {"Зимнее обновление уже в лаунчере",
     "Снег в Лос-Сантосе, новые праздничные задания и переработанный автосалон. Лаунчер скачает всё сам.",
     "05.12.2026"},
    {"Турнир гонщиков: регистрация открыта",
     "Три этапа, призовой фонд и отдельный зачёт для новичков. Заявки принимаются до конца месяца.", "28.11.2026"},
};
// Derived from the table, so adding a story also makes its newsN.png picture and news entry valid.
constexpr int StoryCount = int(sizeof stories / sizeof stories[0]);

// The window's palette.
const QColor Violet(0x2B, 0x1B, 0x3E);
const QColor Night(0x1F, 0x10, 0x31);
const QColor Pink(0xCF, 0x45, 0xFF);
const QColor Cyan(0x00, 0xE0, 0xFF);
const QColor Green(0x26, 0xEF, 0x5E);

QByteArray png(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A city skyline at dusk, a road with moving lights, or a winter sky: simple
// shapes in the window's colours, one picture per story.
QImage drawPicture(int story)
{
    // The memory starts uninitialised, but the sky fill below covers every pixel.
    QImage image(480, 240, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Story 0 is cyan, story 1 is pink, and every other story is green.
    const QColor accent = story == 0 ? Cyan : story == 1 ? Pink : Green;

    QLinearGradient sky(0, 0, 0, 240);
    sky.setColorAt(0, Night);
    sky.setColorAt(0.7, Violet);
    sky.setColorAt(1, accent.darker(250));
    p.fillRect(image.rect(), sky);

    QRadialGradient glow(360, 70, 90);
    glow.setColorAt(0, accent.lighter(130));
    glow.setColorAt(0.25, accent);
    glow.setColorAt(1, Qt::transparent);
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(QPointF(360, 70), 90, 90);

    // Skyline: towers of a height that depends on the story, lit windows.
    quint32 seed = 2166136261u ^ quint32(story * 7919);
    // Linear congruential step. It returns the high 24 bits because the low bits of a power-of-two
    // LCG repeat quickly.
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    // Starting at -10 lets the left edge cut the first tower. Towers are 24 to 63 wide and 50 to
    // 169 high, with 4 px gaps.
    for (int x = -10; x < 480;) {
        const int width = 24 + int(next() % 40);
        const int height = 50 + int(next() % 120);
        p.setBrush(Night.darker(130));
        p.drawRect(x, 240 - height, width, height);
        p.setBrush(accent.lighter(150));
        // Rows of windows sit 14 px apart and stop above y 230, and about one window in three is
        // lit. Every call to next() moves the sequence forward, so reordering draws changes every
        // later shape.
        for (int wy = 240 - height + 8; wy < 230; wy += 14) {
            for (int wx = x + 5; wx < x + width - 6; wx += 10) {
                if (next() % 3 == 0)
                    p.drawRect(wx, wy, 4, 6);
            }
        }
        x += width + 4;
    }

    if (story == 1) { // snow
        p.setBrush(QColor(255, 255, 255, 200));
        for (int i = 0; i < 140; ++i)
            p.drawEllipse(QPointF(next() % 480, next() % 240), 1.5, 1.5);
    } else if (story == 2) { // a road with light trails
        QPainterPath road;
        road.moveTo(0, 240);
        road.cubicTo(160, 170, 320, 230, 480, 180);
        p.setBrush(Qt::NoBrush);
        for (int lane = 0; lane < 3; ++lane) {
            // Pen widths are 3, 2.4 and 1.8. The middle lane is pink, and each lane sits 9 px
            // below the last.
            p.setPen(QPen(lane == 1 ? Pink : Green, 3 - lane * 0.6));
            p.drawPath(road.translated(0, lane * 9));
        }
    }
    // Ends painting before the image is returned and copied.
    p.end();
    return image;
}

QByteArray installer()
{
    // Not a program: a recognisable stand-in of a realistic size, so the
    // window has a download to show.
    QByteArray bytes("KESTRIN DEMO INSTALLER - this file is a stand-in, not a program.\n");
    // Reserving the final size avoids regrowth while bytes are appended one at a time.
    bytes.reserve(6 * 1024 * 1024);
    quint32 state = 12345;
    while (bytes.size() < 6 * 1024 * 1024) {
        state = state * 1103515245u + 12345u;
        // The top byte of the state is used, and a fixed start state makes every call return
        // identical bytes.
        bytes.append(char(state >> 24));
    }
    return bytes;
}

std::string json(const QJsonValue &value)
{
    // Non-array values go through toObject, so a scalar would serialise as {}.
    const QJsonDocument document = value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    return document.toJson(QJsonDocument::Compact).toStdString();
}

} // namespace

std::optional<std::string> apiReply(const QString &operation, const std::string &base, const QString &updateVersion)
{
    const QString root = QString::fromStdString(base);
    if (operation == QLatin1String("servers")) {
        QJsonArray list;
        for (int i = 0; i < ServerCount; ++i) {
            // For example, Казань at index 2 gets port 7773. Every address is loopback.
            list.append(QJsonObject{
                {"new_name", QString::fromUtf8(servers[i].name)}, {"addr", "127.0.0.1"}, {"port", 7771 + i}});
        }
        return json(list);
    }
    if (operation == QLatin1String("news")) {
        QJsonArray list;
        for (int i = 0; i < StoryCount; ++i) {
            list.append(QJsonObject{{"caption", QString::fromUtf8(stories[i].caption)},
                                    {"text", QString::fromUtf8(stories[i].text)},
                                    {"date", QString::fromUtf8(stories[i].date)},
                                    {"link", QStringLiteral("https://example.org/news/%1").arg(i + 1)},
                                    {"image", root + QStringLiteral("/demo/news%1.png").arg(i + 1)}});
        }
        return json(list);
    }
    if (operation == QLatin1String("updates")) {
        // An empty version means no update is offered. Otherwise download_url points at the
        // installer that file() builds.
        if (updateVersion.isEmpty())
            return json(QJsonObject{{"act", "none"}});
        return json(QJsonObject{{"act", "update"},
                                {"latest_version", updateVersion},
                                {"download_url", root + QStringLiteral("/demo/update_installer.exe")}});
    }
    return std::nullopt;
}

std::optional<std::string> statusText(int number, double seconds)
{
    // Numbers are 1-based: 1 to ServerCount.
    if (number < 1 || number > ServerCount)
        return std::nullopt;
    const Server &server = servers[number - 1];
    // A slow evening wave and a faster ripple: counts that visibly move
    // between two polls without jumping about.
    const double load = 0.45 + 0.3 * std::sin(seconds / 90.0 + server.phase) + 0.08 * std::sin(seconds / 7.0);
    // load stays between 0.07 and 0.83, and qBound still keeps the rounded count within
    // 0..capacity.
    const int players = qBound(0, int(std::lround(server.capacity * load)), server.capacity);
    return std::to_string(players) + "/" + std::to_string(server.capacity);
}

std::optional<QByteArray> file(const QString &path)
{
    // One digit only: news1 to news9 match. news0 maps to -1 and is rejected below, as is any
    // number above StoryCount.
    static const QRegularExpression picture(QStringLiteral("^news(\\d)\\.png$"));
    const QRegularExpressionMatch match = picture.match(path);
    if (match.hasMatch()) {
        const int story = match.captured(1).toInt() - 1;
        if (story < 0 || story >= StoryCount)
            return std::nullopt;
        // The picture is drawn again on every request and nothing is cached.
        return png(drawPicture(story));
    }
    if (path == QLatin1String("update_installer.exe"))
        return installer();
    return std::nullopt;
}

} // namespace Demo
