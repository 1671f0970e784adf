#pragma once

#include <QColor>
#include <QFrame>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <map>
#include <memory>
#include <vector>

class QLabel;
class QPropertyAnimation;
class ServerQuery;
class ServerWidget;

// The glowing dot beside the chosen server's name.
class StatusDot final : public QWidget
{
public:
    explicit StatusDot(QWidget *parent);
    Q_DISABLE_COPY_MOVE(StatusDot)

    void setColor(const QColor &color);
    QColor color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_color;
};

// The server chooser: a card with the chosen server and a drop-down above it
// with the other servers, each with its live online count. The choice is kept
// in user.ini, so the next start offers the same server.
class ServerList final : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int listOffset READ listOffset WRITE setListOffset)

public:
    static constexpr int kRowStep = 45;
    static constexpr int kRowHeight = 41;
    static constexpr int kRowX = 7;
    static constexpr int kMaxVisibleRows = 5;
    static constexpr int kCardWidth = 266;
    static constexpr int kCardHeight = 56;

    // The drop-down is placed on the parent's parent (the window's central
    // widget), so it can open above the card.
    explicit ServerList(QWidget *parent);
    ~ServerList() override;
    Q_DISABLE_COPY_MOVE(ServerList)

    // Geometry is kept in design pixels; rows made later are sized by this.
    void setScale(double factor);

    // The choice stored in user.ini, after the whole list has arrived.
    void loadCurrent();
    void collapse();
    // The chosen row's address and port; the first row's with no valid
    // choice; empty and 0 with no rows at all.
    QString currentAddr() const;
    quint16 currentPort() const;
    // Whether a widget lies inside the card or its drop-down.
    bool containsWidget(const QWidget *widget) const;

    bool isExpanded() const { return m_expanded; }
    int currentIndex() const { return m_current; }
    int rowCount() const { return static_cast<int>(m_rows.size()); }
    ServerWidget *row(int index) const;
    // Rows in the drop-down: all but the current one.
    int shownRowCount() const;
    QString title() const;
    QString onlineText() const;
    QColor statusColor() const;
    QWidget *popup() const { return m_popup; }
    QWidget *viewport() const { return m_viewport; }
    QWidget *listContainer() const { return m_list; }
    QWidget *scrollThumb() const { return m_thumb; }
    // The list's position in design pixels: 0 at the top, negative scrolled.
    int listOffset() const { return m_offset; }
    void setListOffset(int offset);

public slots:
    void addElement(const QString &name, const QString &addr, ushort port);
    void serverClicked(int id);
    void serverDataUpdated();
    void toggleExpanded();

signals:
    void onServerClicked(int id);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool validIndex(int index) const { return index >= 0 && index < rowCount(); }
    bool scrollable() const { return shownRowCount() > kMaxVisibleRows; }
    int lowestOffset() const;
    int viewportHeight() const;
    int contentHeight() const;
    int thumbLength() const;
    void layoutRows();
    void refreshCard();
    void setTitle(const QString &text);
    void placePopup();
    void placeThumb();
    // Animated; rounded to whole rows unless told otherwise.
    void scrollTo(int offset, bool wholeRows = true);
    void updateHover();
    ServerQuery *queryFor(const QString &addr, quint16 port);
    // Players and slots reported, so the row shows a count.
    static bool hasKnownCount(const ServerWidget &row);
    int px(int designValue) const;
    QRect px(const QRect &design) const;
    bool filterWheel(QEvent *event);
    bool filterListDrag(QEvent *event);
    bool filterThumbDrag(QEvent *event);

    std::vector<std::unique_ptr<ServerWidget>> m_rows;
    // One status query per status number, shared by its rows.
    std::map<int, std::unique_ptr<ServerQuery>> m_queries;
    int m_current = -1;
    bool m_expanded = false;

    QWidget *m_popupParent = nullptr;
    QFrame *m_popup = nullptr;
    QWidget *m_viewport = nullptr;
    QWidget *m_list = nullptr;
    QWidget *m_thumb = nullptr;
    QLabel *m_title = nullptr;
    QString m_titleText;
    QLabel *m_online = nullptr;
    StatusDot *m_dot = nullptr;
    QWidget *m_chevron = nullptr;
    QPixmap m_cardPicture;

    int m_offset = 0;
    int m_scrollTarget = 0;
    std::unique_ptr<QPropertyAnimation> m_scrollAnimation;

    bool m_listPressed = false;
    bool m_listDragging = false;
    bool m_thumbDragging = false;
    int m_pressY = 0;
    int m_pressOffset = 0;
    // Wheel movement (angle units times row height) not yet a whole pixel.
    int m_wheelRest = 0;
    double m_scale = 1.0;
};
