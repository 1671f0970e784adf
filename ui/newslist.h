#pragma once

#include <QImage>
#include <QMutex>
#include <QPoint>
#include <QString>
#include <QVector>
#include <QWidget>

#include <memory>
#include <vector>

#include "backend/newssink.h"

class CustomLabel;
class QLabel;
class QPropertyAnimation;

// One news record as the backend delivered it, already shortened for a card.
struct NewsRecord
{
    QString caption;
    QString text;
    QString date;
    QString link;
};

// The news column: picture cards that slide in one after another, open their
// link on a click, and scroll with the wheel or a thin scroll bar.
class NewsList final : public QWidget, public NewsSink
{
    Q_OBJECT
    Q_PROPERTY(int scrollOffset READ scrollOffset WRITE setScrollOffset)

public:
    static constexpr int kCardWidth = 261;
    static constexpr int kCardHeight = 147;
    static constexpr int kCardStep = 161;
    static constexpr int kViewportHeight = 469;
    static constexpr int kContentWidth = 275;
    static constexpr int kTrackX = 294;
    static constexpr int kTrackWidth = 6;
    static constexpr int kMaxCaption = 30;
    static constexpr int kMaxText = 160;

    explicit NewsList(QWidget *parent);
    ~NewsList() override;
    Q_DISABLE_COPY_MOVE(NewsList)

    // Called by the backend worker on its own thread while the view is idle:
    // it only stores the record. Returns the record's index.
    uint addNews(const QString &caption, const QString &text, const QString &date, const QString &link) override;

    // Main thread, after the worker reported the news complete.
    void buildCards();
    void startReveal();
    void setNewsImage(uint idx, const QImage &image);

    // Geometry is kept in design pixels; the window passes its scale factor
    // so cards made later land where the scaled-down window expects them.
    void setScale(double factor);

    int recordCount() const;
    NewsRecord record(int index) const;
    int cardCount() const { return static_cast<int>(m_cards.size()); }
    QWidget *card(int index) const;
    bool isCardRevealed(int index) const;
    const QImage &cardPicture(int index) const;
    int pictureCount() const;
    int contentHeight() const { return m_contentHeight; }
    int thumbLength() const { return m_thumbLength; }
    bool isScrollBarVisible() const;
    // The content's position in design pixels: 0 at the top, negative when
    // scrolled down.
    int scrollOffset() const { return m_offset; }
    void setScrollOffset(int offset);
    int thumbPosition() const;

public slots:
    void showNewsWidget();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    struct Card
    {
        QWidget *card = nullptr;
        QWidget *content = nullptr;
        QLabel *picture = nullptr;
        QImage shownPicture;
        std::unique_ptr<QPropertyAnimation> slideIn;
        QString link;
    };

    bool scrollable() const { return m_contentHeight > kViewportHeight; }
    int clampOffset(int offset) const;
    void animateTo(int offset);
    void dragThumbTo(int trackY);
    void placeThumb();
    void relayout();
    int px(int designValue) const;
    QRect px(const QRect &design) const;
    void makeCard(int index, const NewsRecord &record);

    // The loader thread appends here while the main thread is idle; every
    // access takes the lock, and callers get copies.
    mutable QMutex m_recordsLock;
    QVector<NewsRecord> m_records;

    std::vector<Card> m_cards;
    QWidget *m_content = nullptr;
    QWidget *m_track = nullptr;
    QWidget *m_thumb = nullptr;
    int m_contentHeight = 0;
    int m_thumbLength = 0;
    int m_revealIndex = 0;
    int m_offset = 0;
    int m_scrollTarget = 0;
    std::unique_ptr<QPropertyAnimation> m_scrollAnimation;
    bool m_thumbDragging = false;
    int m_dragStartY = 0;
    int m_dragStartThumb = 0;
    double m_scale = 1.0;
};
