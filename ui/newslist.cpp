/*
 * Shows news as a column of cards in a fixed-height viewport with its own scroll bar. Records are
 * added under a mutex, so another thread may add them. buildCards turns the records that have no
 * card yet into cards, grows the content height and sizes the thumb; startReveal then shows the
 * cards one after another with a slide-in. Pictures arrive later, by record index, through
 * setNewsImage. Scrolling keeps one offset in design units, which px turns into pixels with the
 * scale factor. Wheel turns, track clicks and thumb drags all pass through clampOffset, and a
 * click on a card opens its link.
 */
#include "ui/newslist.h"

#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QMutexLocker>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/shell.h"
#include "ui/customlabel.h"
#include "ui/fonts.h"

namespace {
// A card starts its slide-in this far left of its place, in design units.
constexpr int kSlideFromX = -321;
constexpr int kSlideMs = 300;
// The first card shows 200 ms after startReveal, and each further card 150 ms after the one before
// it.
constexpr int kFirstRevealMs = 200;
constexpr int kNextRevealMs = 150;
constexpr int kScrollMs = 100;
constexpr float kTextScale = 5.0f;

// The suffix comes on top of the limit: with limit 3, "abcdef" becomes "abc...", six characters
// long.
QString shortened(const QString &text, int limit)
{
    return text.size() > limit ? text.left(limit) + QStringLiteral("...") : text;
}

// A caption label sized for its place on the card; the text is laid out for
// the design size and shown at whatever size the host has.
CustomLabel *cardText(QWidget *parent, const QRect &design, const QRect &shown, const QFont &font, const QColor &color,
                      int alignment, const QString &text)
{
    auto *host = new QLabel(parent);
    host->setGeometry(shown);
    host->setAttribute(Qt::WA_TransparentForMouseEvents);
    host->setStyleSheet(QStringLiteral("background: transparent;"));
    auto *label = new CustomLabel(host, kTextScale);
    label->setAutoRender(false);
    label->setRenderSize(design.width(), design.height());
    label->setLabelFont(font);
    label->setColor(color);
    label->setLabelAlignment(alignment);
    label->setLabelText(text);
    label->setAutoRender(true);
    label->render();
    return label;
}
} // namespace

NewsList::NewsList(QWidget *parent) : QWidget(parent)
{
    // Covers the whole parent; setScale repeats this because the parent's size may have changed.
    if (parent)
        setGeometry(QRect(QPoint(0, 0), parent->size()));
    m_content = new QWidget(this);
    m_content->setObjectName(QStringLiteral("newsContent"));

    m_track = new QWidget(this);
    m_track->setObjectName(QStringLiteral("newsScrollTrack"));
    m_track->setAttribute(Qt::WA_StyledBackground);
    m_track->setStyleSheet(QStringLiteral("background: rgba(255, 255, 255, 18); border-radius: 3px;"));
    m_track->setCursor(Qt::PointingHandCursor);
    m_track->installEventFilter(this);
    m_thumb = new QWidget(m_track);
    m_thumb->setObjectName(QStringLiteral("newsScrollThumb"));
    m_thumb->setAttribute(Qt::WA_StyledBackground);
    m_thumb->setStyleSheet(QStringLiteral("background: #FFFFFF; border-radius: 3px;"));
    // The track decides whether a press hit the thumb.
    m_thumb->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Stays hidden until buildCards finds more content than fits in the viewport.
    m_track->hide();

    m_scrollAnimation = std::make_unique<QPropertyAnimation>(this, "scrollOffset");
    m_scrollAnimation->setDuration(kScrollMs);
    // With no cards yet, this sizes the content to one viewport.
    relayout();
}

NewsList::~NewsList()
{
    // Animations go before the widgets they move.
    m_scrollAnimation.reset();
    for (Card &card : m_cards)
        card.slideIn.reset();
}

uint NewsList::addNews(const QString &caption, const QString &text, const QString &date, const QString &link)
{
    QMutexLocker locker(&m_recordsLock);
    m_records.append(NewsRecord{shortened(caption, kMaxCaption), shortened(text, kMaxText), date, link});
    // The returned index is the record's position. Cards are built in record order, so it is also
    // the card's index and the idx that setNewsImage expects.
    return static_cast<uint>(m_records.size() - 1);
}

int NewsList::recordCount() const
{
    QMutexLocker locker(&m_recordsLock);
    return m_records.size();
}

NewsRecord NewsList::record(int index) const
{
    QMutexLocker locker(&m_recordsLock);
    // An index out of range gives an empty record instead of failing.
    return index >= 0 && index < m_records.size() ? m_records.at(index) : NewsRecord{};
}

int NewsList::px(int designValue) const
{
    // Rounds half up: with scale 0.75, the design value 321 gives floor(240.75 + 0.5) = 241.
    return static_cast<int>(std::floor(designValue * m_scale + 0.5));
}

QRect NewsList::px(const QRect &design) const
{
    return QRect(px(design.x()), px(design.y()), px(design.width()), px(design.height()));
}

void NewsList::setScale(double factor)
{
    // Only factors between 0 and 1 take effect; 0, negatives and anything of 1 or more reset the
    // scale to 1, so the list never grows past its design size.
    m_scale = factor > 0 && factor < 1.0 ? factor : 1.0;
    if (parentWidget())
        setGeometry(QRect(QPoint(0, 0), parentWidget()->size()));
    relayout();
}

void NewsList::relayout()
{
    // The content is at least one viewport tall and sits at the current offset, scaled.
    m_content->setGeometry(0, px(m_offset), px(kContentWidth), px(std::max(m_contentHeight, kViewportHeight)));
    m_track->setGeometry(px(QRect(kTrackX, 0, kTrackWidth, kViewportHeight)));
    for (int i = 0; i < cardCount(); ++i)
        m_cards[size_t(i)].card->move(m_cards[size_t(i)].card->x(), px(kCardStep * i));
    placeThumb();
}

void NewsList::buildCards()
{
    QVector<NewsRecord> records;
    {
        QMutexLocker locker(&m_recordsLock);
        // Only records past the existing cards are copied, so a repeated call adds just the new
        // ones; working on the copy lets the lock go before any widget is built.
        records = m_records.mid(cardCount());
    }
    for (const NewsRecord &record : qAsConst(records)) {
        m_contentHeight += kCardStep;
        makeCard(cardCount(), record);
    }
    // The thumb's share of the track equals the viewport's share of the content: content twice the
    // viewport's height gives a thumb half the track long. It is capped at the full track when the
    // content is shorter.
    m_thumbLength =
        m_contentHeight > 0
            ? std::min(kViewportHeight,
                       static_cast<int>(std::lround(double(kViewportHeight) * kViewportHeight / m_contentHeight)))
            : 0;
    m_track->setVisible(scrollable());
    relayout();
}

void NewsList::makeCard(int index, const NewsRecord &record)
{
    Card card;
    card.link = record.link;
    card.card = new QWidget(m_content);
    card.card->setObjectName(QStringLiteral("newsCard%1").arg(index));
    card.card->setGeometry(px(QRect(0, kCardStep * index, kCardWidth, kCardHeight)));
    card.card->setCursor(Qt::PointingHandCursor);
    card.card->installEventFilter(this);

    // The card itself takes the clicks: nothing drawn on it catches the mouse.
    card.content = new QWidget(card.card);
    card.content->setGeometry(QRect(QPoint(0, 0), card.card->size()));
    card.content->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Hidden until the reveal chain reaches this card, while the card widget itself is already
    // shown.
    card.content->hide();

    auto *base = new QLabel(card.content);
    base->setGeometry(card.content->rect());
    base->setStyleSheet(QStringLiteral("background: #1A0B2B; border-radius: 8px;"));
    card.picture = new QLabel(card.content);
    card.picture->setObjectName(QStringLiteral("newsPicture"));
    card.picture->setGeometry(card.content->rect());
    // A dark placeholder until a picture arrives; setNewsImage clears this style sheet.
    card.picture->setStyleSheet(QStringLiteral("background: rgba(0, 0, 0, 100);"));

    // Design-unit rectangles; cardText receives both these and their scaled versions.
    const QRect textRect(12, 10, 237, 62);
    const QRect captionRect(12, 82, 170, 56);
    const QRect dateBox(185, 116, 66, 22);
    cardText(card.content, textRect, px(textRect), montserrat(50, QFont::Medium), Qt::white,
             Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, record.text);
    cardText(card.content, captionRect, px(captionRect), montserrat(68, QFont::Bold), Qt::white,
             Qt::AlignLeft | Qt::AlignBottom | Qt::TextWordWrap, record.caption);
    auto *box = new QLabel(card.content);
    box->setGeometry(px(dateBox));
    box->setStyleSheet(QStringLiteral("background: rgba(255, 255, 255, 30); border-radius: 4px;"));
    // The date text is placed relative to its box, so both of its rectangles start at 0,0.
    cardText(box, QRect(QPoint(0, 0), dateBox.size()), QRect(QPoint(0, 0), px(dateBox).size()),
             montserrat(45, QFont::Medium), Qt::white, Qt::AlignCenter | Qt::TextWordWrap, record.date);

    card.slideIn = std::make_unique<QPropertyAnimation>(card.card, "pos");
    card.slideIn->setDuration(kSlideMs);
    // The slide runs from kSlideFromX to x 0, at the card's y at build time.
    card.slideIn->setStartValue(QPoint(px(kSlideFromX), card.card->y()));
    card.slideIn->setEndValue(QPoint(0, card.card->y()));
    card.card->show();
    m_cards.push_back(std::move(card));
}

void NewsList::startReveal()
{
    m_revealIndex = 0;
    QTimer::singleShot(kFirstRevealMs, this, &NewsList::showNewsWidget);
}

void NewsList::showNewsWidget()
{
    // cardCount is read at every step, so cards built while the chain runs are revealed too; the
    // chain ends after the last card.
    if (m_revealIndex >= cardCount())
        return;
    Card &card = m_cards[size_t(m_revealIndex)];
    card.content->show();
    card.slideIn->start();
    ++m_revealIndex;
    QTimer::singleShot(kNextRevealMs, this, &NewsList::showNewsWidget);
}

QWidget *NewsList::card(int index) const
{
    return index >= 0 && index < cardCount() ? m_cards[size_t(index)].card : nullptr;
}

bool NewsList::isCardRevealed(int index) const
{
    // isVisibleTo(this) reports the card's own state even while the list itself is hidden.
    return index >= 0 && index < cardCount() && m_cards[size_t(index)].content->isVisibleTo(this);
}

const QImage &NewsList::cardPicture(int index) const
{
    // A static empty image, so an out-of-range index can still be answered with a reference.
    static const QImage none;
    return index >= 0 && index < cardCount() ? m_cards[size_t(index)].shownPicture : none;
}

int NewsList::pictureCount() const
{
    return static_cast<int>(
        std::count_if(m_cards.begin(), m_cards.end(), [](const Card &card) { return !card.shownPicture.isNull(); }));
}

void NewsList::setNewsImage(uint idx, const QImage &image)
{
    // An index with no card yet is dropped, so a picture that arrives before its card is built is
    // never shown.
    if (idx >= uint(cardCount()) || image.isNull())
        return;
    Card &card = m_cards[idx];
    const QSize size = card.picture->size();
    if (size.width() < 1 || size.height() < 1)
        return;

    // Cover fit: a 400x200 picture on a 200x200 card stays 400x200 and is drawn at x -100, cutting
    // 100 px from each side.
    const QImage cover = image.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QImage result(size, QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    {
        QPainter painter(&result);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath rounded;
        rounded.addRoundedRect(QRectF(result.rect()), 8, 8);
        painter.setClipPath(rounded);
        painter.drawImage(QPoint((size.width() - cover.width()) / 2, (size.height() - cover.height()) / 2), cover);
        // The caption sits on the lower part; darkening it keeps white text
        // readable on bright pictures.
        QLinearGradient shade(0, size.height() * 0.35, 0, size.height());
        shade.setColorAt(0, QColor(10, 4, 18, 0));
        shade.setColorAt(1, QColor(10, 4, 18, 225));
        painter.fillRect(result.rect(), shade);
    }
    // The finished image is kept for cardPicture, and the placeholder style is removed so it does
    // not paint over the pixmap.
    card.shownPicture = result;
    card.picture->setStyleSheet(QString());
    card.picture->setPixmap(QPixmap::fromImage(result));
}

bool NewsList::isScrollBarVisible() const
{
    return m_track->isVisibleTo(this);
}

int NewsList::clampOffset(int offset) const
{
    // The allowed range is from min(0, viewport - content) up to 0: a 300-high viewport over 500
    // of content gives -200..0, and content shorter than the viewport allows only 0.
    return std::clamp(offset, std::min(0, kViewportHeight - m_contentHeight), 0);
}

void NewsList::setScrollOffset(int offset)
{
    m_offset = clampOffset(offset);
    m_content->move(0, px(m_offset));
    placeThumb();
}

int NewsList::thumbPosition() const
{
    if (!scrollable())
        return 0;
    const int room = kViewportHeight - m_thumbLength;
    // With viewport 300, thumb 180 and content 500, room is 120, and offset -200 maps to 200 * 120
    // / 200 = 120, the bottom of the track.
    return std::min(room, std::abs(m_offset) * room / (m_contentHeight - kViewportHeight));
}

void NewsList::placeThumb()
{
    if (!scrollable())
        return;
    m_thumb->setGeometry(0, px(thumbPosition()), px(kTrackWidth), px(m_thumbLength));
}

void NewsList::animateTo(int offset)
{
    m_scrollTarget = clampOffset(offset);
    // Stopped first, so the new run starts from the offset reached so far rather than from an old
    // start value.
    m_scrollAnimation->stop();
    m_scrollAnimation->setStartValue(m_offset);
    m_scrollAnimation->setEndValue(m_scrollTarget);
    m_scrollAnimation->start();
}

void NewsList::wheelEvent(QWheelEvent *event)
{
    const int delta = event->angleDelta().y();
    // Ignored, so the wheel event travels on to the parent.
    if (!scrollable() || delta == 0) {
        event->ignore();
        return;
    }
    // Notches that arrive while a scroll runs add to where it is going, so a
    // fast spin is not slowed down to one notch per animation.
    const bool running = m_scrollAnimation->state() == QAbstractAnimation::Running;
    animateTo((running ? m_scrollTarget : m_offset) + delta);
    event->accept();
}

void NewsList::dragThumbTo(int trackY)
{
    const int room = kViewportHeight - m_thumbLength;
    // A thumb that fills the track leaves nothing to drag.
    if (room <= 0)
        return;
    const int thumbY = std::clamp(trackY, 0, room);
    // The inverse of thumbPosition: thumbY 60 with room 120 and 200 of overflow gives offset -100.
    setScrollOffset(-static_cast<int>(std::lround(double(thumbY) * (m_contentHeight - kViewportHeight) / room)));
}

bool NewsList::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    // A synthesized wheel event stops at the card it was sent to; scroll
    // from there too, not only when the list itself gets it.
    if (type == QEvent::Wheel && watched != m_track && watched != this) {
        wheelEvent(static_cast<QWheelEvent *>(event));
        // Returns whether the list scrolled, so an unused wheel event still travels on.
        return event->isAccepted();
    }
    const bool mouseEvent =
        type == QEvent::MouseButtonPress || type == QEvent::MouseMove || type == QEvent::MouseButtonRelease;
    if (!mouseEvent)
        return QWidget::eventFilter(watched, event);
    auto *mouse = static_cast<QMouseEvent *>(event);

    if (watched == m_track && scrollable()) {
        // Converts the press point to design units, the same units as the thumb's position.
        const int y = static_cast<int>(std::lround(mouse->pos().y() / m_scale));
        switch (type) {
        case QEvent::MouseButtonPress: {
            if (mouse->button() != Qt::LeftButton)
                break;
            m_scrollAnimation->stop();
            const int thumbY = thumbPosition();
            // A press outside the thumb first jumps the thumb so its middle lands under the
            // cursor; dragging then continues from there.
            if (y < thumbY || y >= thumbY + m_thumbLength)
                dragThumbTo(y - m_thumbLength / 2);
            m_thumbDragging = true;
            m_dragStartY = y;
            // Read after the possible jump, so the drag is measured from where the thumb is now.
            m_dragStartThumb = thumbPosition();
            return true;
        }
        case QEvent::MouseMove:
            if (m_thumbDragging)
                dragThumbTo(m_dragStartThumb + y - m_dragStartY);
            // Mouse moves are consumed only while a drag is under way.
            return m_thumbDragging;
        case QEvent::MouseButtonRelease:
            if (mouse->button() == Qt::LeftButton && m_thumbDragging) {
                m_thumbDragging = false;
                return true;
            }
            break;
        default:
            break;
        }
        return QWidget::eventFilter(watched, event);
    }

    for (const Card &card : m_cards) {
        if (watched != card.card)
            continue;
        if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton)
            return true; // so the release comes back to this card
        if (type == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton) {
            // A release outside the card cancels the click, and the result of opening the link is
            // not checked.
            if (card.card->rect().contains(mouse->pos()))
                (void)shellOpen(card.link);
            return true;
        }
        break;
    }
    return QWidget::eventFilter(watched, event);
}
