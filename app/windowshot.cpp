/*
 * Waits for the main window to settle and then saves it as a PNG. A 100 ms timer checks that every
 * queried server has reported its count and that every news card is revealed and in place. It then
 * allows up to three more seconds for missing pictures. After that it opens the requested page,
 * waits one more tick, grabs the window, prints a summary, and exits the application. A shared
 * elapsed timer carries the picture wait across ticks and restarts whenever the conditions lapse.
 */
#include "app/windowshot.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QStringList>
#include <QTextDocument>
#include <QTimer>

#include <cstdio>
#include <memory>

#include "backend/serverquery.h"
#include "ui/mainwindow.h"
#include "ui/newslist.h"
#include "ui/serverlist.h"
#include "ui/serverwidget.h"

namespace {
constexpr int kPollMs = 100;
constexpr qint64 kPictureWaitMs = 3000;

bool serversReported(const ServerList &list)
{
    // An empty list counts as not ready, so the picture never shows an unloaded server list.
    if (list.rowCount() == 0)
        return false;
    for (int i = 0; i < list.rowCount(); ++i) {
        const ServerWidget *row = list.row(i);
        // Only rows that have a query with a non-negative id block. A negative player count means
        // no count has come in yet.
        if (row->query() && row->query()->id() >= 0 && row->players() < 0)
            return false;
    }
    return true;
}

bool cardsInPlace(const NewsList &news)
{
    if (news.cardCount() == 0)
        return false;
    for (int i = 0; i < news.cardCount(); ++i) {
        // A card that is still sliding in has a non-zero x.
        if (!news.isCardRevealed(i) || news.card(i)->x() != 0)
            return false;
    }
    return true;
}

QString plain(const QString &richText)
{
    // Rich label text is turned into plain text, so the printed summary carries no markup.
    QTextDocument document;
    document.setHtml(richText);
    return document.toPlainText();
}
} // namespace

void saveWindowWhenReady(MainWindow *window, const QString &path, const QString &page)
{
    auto *timer = new QTimer(window);
    // The pointer is shared by every copy of the lambda, so its state lasts from tick to tick.
    auto cardsSince = std::make_shared<QElapsedTimer>();
    QObject::connect(timer, &QTimer::timeout, window, [window, path, page, timer, cardsSince] {
        const ServerList &servers = *window->serverList();
        const NewsList &news = *window->newsList();
        if (!serversReported(servers) || !cardsInPlace(news)) {
            // Invalidating restarts the three-second picture wait once both conditions hold again.
            cardsSince->invalidate();
            return;
        }
        if (!cardsSince->isValid())
            cardsSince->start();
        // For example, with 5 cards and 3 pictures the tick returns at 1200 ms, but from 3000 ms
        // on it goes ahead anyway.
        if (news.pictureCount() < news.cardCount() && cardsSince->elapsed() < kPictureWaitMs)
            return;
        // Stopping here makes sure the picture is scheduled only once.
        timer->stop();
        if (page == QLatin1String("settings"))
            window->btnSettingsClick();
        else if (page == QLatin1String("servers") && !window->serverList()->isExpanded())
            window->serverList()->toggleExpanded();
        // Let the last repaint land before the window is drawn into the file.
        QTimer::singleShot(kPollMs, window, [window, path] {
            const bool saved = window->grab().toImage().save(path, "PNG");
            const ServerList &list = *window->serverList();
            const NewsList &cards = *window->newsList();
            QStringList rows;
            for (int i = 0; i < list.rowCount(); ++i)
                rows << list.row(i)->name() + QLatin1Char(' ') + plain(list.row(i)->countText());
            const QString line =
                saved ? QStringLiteral("kestrin-launcher: window saved to %1\n  server card: %2 | %3\n  servers: %4\n"
                                       "  news cards: %5, with pictures: %6")
                            .arg(path, list.title(), plain(list.onlineText()), rows.join(QStringLiteral(", ")))
                            .arg(cards.cardCount())
                            .arg(cards.pictureCount())
                      : QStringLiteral("kestrin-launcher: could not write %1").arg(path);
            // A failure goes to stderr, but only stdout is flushed.
            std::fprintf(saved ? stdout : stderr, "%s\n", line.toUtf8().constData());
            std::fflush(stdout);
            // The exit status tells the calling script whether the file was written.
            QCoreApplication::exit(saved ? 0 : 1);
        });
    });
    timer->start(kPollMs);
}
